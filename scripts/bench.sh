#!/usr/bin/env bash
# Builds the benchmarks (release) and runs them; prints the table of ratios. The lines of the
# single benchmarks go to build/release/benchmarks/last-run.txt.
#   scripts/bench.sh                         stores of 100, 1,000, 4,000 and 10,000 variables
#   scripts/bench.sh --sizes=1000,4000       other store sizes (variables per store)
#   scripts/bench.sh --area=0x40000          the area of the reclaim and update runs
#   scripts/bench.sh --benchmark_filter=GetVariable   any Google Benchmark option
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
nvram_ensure_deps
cmake --preset release >/dev/null
cmake --build --preset release --target nvram_benchmarks >/dev/null
log=build/release/benchmarks/last-run.txt
# One core: the figures are ratios of runs made one after the other on the same core.
runner=()
if command -v taskset >/dev/null 2>&1; then runner=(taskset -c "${NVRAM_BENCH_CPU:-0}"); fi
"${runner[@]}" build/release/benchmarks/nvram_benchmarks --benchmark_min_time=0.2 "$@" 2>"$log"
