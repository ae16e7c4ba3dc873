#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, ASan and UBSan) and runs each of them for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# The committed seed corpus in fuzz/corpus/<target> is copied into a working corpus under
# build/fuzz/corpus/<target>, which grows from run to run; findings land in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
nvram_ensure_deps
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_setup fuzz_defaults fuzz_record_walk fuzz_x509 fuzz_signature_lists fuzz_auth_write fuzz_requests fuzz_smm fuzz_hob)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  echo "== $target for ${seconds}s"
  # fuzz_auth_write adds the updates it signs at start-up with this run's keys.
  NVRAM_FUZZ_SEEDS="$corpus" ./build/fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=20000 -timeout=10 \
    -artifact_prefix=build/fuzz/findings/"$target"- "$corpus" 2>&1 | tail -n 3
done
