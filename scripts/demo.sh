#!/usr/bin/env bash
# A short demonstration of the nvram tool on a fresh flash image: create it, set a few variables,
# list and read them, update one until the driver compacts the full area (reclaim), then show
# the storage figures and check the image.
#   scripts/demo.sh [PATH_TO_NVRAM]     (default: build/release/tools/nvram)
set -euo pipefail
cd "$(dirname "$0")/.."
nvram="$(realpath "${1:-build/release/tools/nvram}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

vendor=3a0c1e57-6b9d-4f21-8e44-519a207cd316
step() {
  printf '\n$ nvram'
  for arg in "$@"; do
    if [[ "$arg" =~ [[:space:]] ]]; then printf ' "%s"' "$arg"; else printf ' %s' "$arg"; fi
  done
  printf '\n'
  "$nvram" "$@"
}

step create demo.bin
step set demo.bin BootOrder --guid global --hex "0100 0000"
# A load option: attributes, path list length, description "UEFI Shell", an end-of-path node.
step set demo.bin Boot0001 --guid global --hex "01000000 0400 550045004600490020005300680065006c006c000000 7fff0400"
step set demo.bin Lang --guid global --string eng
step set demo.bin "Counter-$vendor" --string "0"
step list demo.bin
step get demo.bin BootOrder --guid global --hex
step list demo.bin --decode
# Several writes in one run, all or nothing.
step edit demo.bin --set "Timeout-8be4df61-93ca-11d2-aa0d-00e098032b8c=0500" --set "Note-$vendor=string:hello" \
  --append "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c=0200"

printf '\n$ nvram set demo.bin Counter-%s --file value.bin    # repeated with a new 3000-byte value\n' "$vendor"
for i in $(seq 1 200); do
  head -c 3000 /dev/zero | tr '\0' "$(printf '\\%03o' $((65 + i % 26)))" > value.bin
  printf '%d' "$i" | dd of=value.bin conv=notrunc status=none
  note="$("$nvram" set demo.bin "Counter-$vendor" --file value.bin 2>&1)"
  if [ -n "$note" ]; then
    printf 'update %d: %s\n' "$i" "$note"
    break
  fi
  if [ $((i % 10)) -eq 0 ]; then
    printf 'update %d: %s\n' "$i" "$("$nvram" info demo.bin | grep 'free before compaction' | sed 's/^ *//')"
  fi
done

step get demo.bin "Counter-$vendor" --output counter.bin
printf 'counter.bin holds %s bytes, starting "%s"\n' "$(stat -c %s counter.bin)" "$(head -c 8 counter.bin)"
step info demo.bin
step check demo.bin

# A whole simulated boot: the driver's image entry, ExitBootServices, the virtual address change
# (runtime memory moves), then the operating system's calls at the new addresses.
step boot demo.bin "OsNote-$vendor" --string "written at runtime"
step get demo.bin "OsNote-$vendor"
echo
