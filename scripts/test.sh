#!/usr/bin/env bash
# Builds the whole project and runs the whole test suite.
#   scripts/test.sh            debug build
#   scripts/test.sh asan       with AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh release    optimised build
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
nvram_ensure_deps
preset="${1:-debug}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
