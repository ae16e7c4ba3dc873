#!/usr/bin/env bash
# Builds the project's main program, the nvram flash image tool (release). Without arguments it
# runs a short demonstration on a fresh image (scripts/demo.sh); with arguments it runs the tool
# with them in the caller's directory, e.g. scripts/main.sh list flash.bin.
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/deps.sh
nvram_ensure_deps
cmake --preset release >/dev/null
cmake --build --preset release --target nvram
if [ "$#" -eq 0 ]; then
  exec scripts/demo.sh build/release/tools/nvram
fi
cd "$caller"
exec "$root/build/release/tools/nvram" "$@"
