#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, ASan and UBSan) and runs each of them for a while, side by side.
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
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_setup fuzz_defaults fuzz_record_walk fuzz_x509 fuzz_signature_lists fuzz_auth_write fuzz_requests fuzz_smm fuzz_hob fuzz_gpnv)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings build/fuzz/logs
# The targets run side by side, as many at a time as there are cores; each one's log is kept in
# build/fuzz/logs/<target>.log and its last lines are printed when all have ended.
run_target() {
  local target="$1" corpus="build/fuzz/corpus/$1" status=0
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$target" ] && cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  # fuzz_auth_write adds the updates it signs at start-up with this run's keys.
  NVRAM_FUZZ_SEEDS="$corpus" ./build/fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=20000 -timeout=10 \
    -artifact_prefix=build/fuzz/findings/"$target"- "$corpus" >"build/fuzz/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"build/fuzz/logs/$target.status"
}
cores="$(nproc)"
for target in "${targets[@]}"; do
  rm -f "build/fuzz/logs/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  run_target "$target" &
done
wait
failed=0
for target in "${targets[@]}"; do
  status="$(cat "build/fuzz/logs/$target.status" 2>/dev/null || echo missing)"
  echo "== $target for ${seconds}s: exit $status"
  tail -n 3 "build/fuzz/logs/$target.log"
  [ "$status" = 0 ] || failed=1
done
exit "$failed"
