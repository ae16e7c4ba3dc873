#!/usr/bin/env bash
# Builds (release) and runs the full power-loss sweep: every scenario, every cut point, with and
# without a backup area. Options go to the sweep, e.g. --stride 5, --seed 7, --steps 400,
# --only reclaim. Then the Secure Boot mode transitions, cut after every flash operation and byte,
# and the writes of the board's GPNV area, cut before every SPI command, after every flash
# operation and byte, and with a torn byte.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
nvram_ensure_deps
cmake --preset release >/dev/null
cmake --build --preset release --target nvram_powerloss nvram_mode_powerloss nvram_gpnv_powerloss
./build/release/tests/nvram_powerloss "$@"
NVRAM_POWERLOSS_FULL=1 NVRAM_POWERLOSS_VERBOSE=1 ./build/release/tests/nvram_mode_powerloss
# With a stride (what CI runs) the GPNV sweep takes its own stride through each kind of cut point
# too; the full run takes about three minutes.
if [[ " $* " == *" --stride "* ]]; then
  NVRAM_POWERLOSS_VERBOSE=1 ./build/release/tests/nvram_gpnv_powerloss
else
  NVRAM_POWERLOSS_FULL=1 NVRAM_POWERLOSS_VERBOSE=1 ./build/release/tests/nvram_gpnv_powerloss
fi
