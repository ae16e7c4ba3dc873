#!/usr/bin/env bash
# Builds the project (release) and runs its main program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
nvram_ensure_deps
cmake --preset release >/dev/null
cmake --build --preset release --target nvram-example
./build/release/tools/nvram-example "$@"
