#!/usr/bin/env bash
# Makes sure the build dependencies are present. As root it installs what is missing with
# apt-get; otherwise it names the Debian packages to install and stops.
set -euo pipefail

NVRAM_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl ca-certificates efitools sbsigntool)

nvram_missing_packages() {
  local missing=()
  for pkg in "${NVRAM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  echo "${missing[@]:-}"
}

nvram_ensure_deps() {
  local missing
  missing=$(nvram_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
  else
    echo "missing build dependencies; install them with:" >&2
    echo "  sudo apt-get install $missing" >&2
    exit 1
  fi
}
