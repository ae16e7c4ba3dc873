#!/usr/bin/env bash
# Power cuts on real firmware: boot 1 creates a few variables and then updates a large one until
# the driver compacts the store at runtime; QEMU is killed at a random moment of those updates
# (the flash file keeps exactly what was written); the next boot from the file must find every
# finished variable, the one being updated whole (old or new value), and write again. The host's
# nvram check reports what the cut left in the file before and after the recovery boot.
#
#   scripts/qemu-powercut.sh [--cuts N] [--seed S]     (default 5 cuts, seed 1)
set -euo pipefail
cd "$(dirname "$0")/.."
cuts=5
seed=1
while [ $# -gt 0 ]; do
  case "$1" in
    --cuts) cuts=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "qemu-powercut.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
work=build/qemu
flash=$work/powercut-flash.bin
mkdir -p "$work"
cmake --preset debug >/dev/null
cmake --build --preset debug --target nvram >/dev/null
tool=build/debug/tools/nvram
RANDOM=$seed
passed=0
failed=0
for i in $(seq 1 "$cuts"); do
  # The 100 updates take 3 to 5 s under TCG.
  ms=$(( (RANDOM * 32768 + RANDOM) % 2500 ))
  if ! scripts/qemu.sh --flash "$flash" --fresh --tests write,reclaim --cut reclaim "$ms" \
       --log "$work/powercut-$i.log" > "$work/powercut-$i.out"; then
    echo "cut $i at $ms ms: $(tail -1 "$work/powercut-$i.out")"
    continue
  fi
  before=$("$tool" check "$flash" | tail -1)
  recovered=0
  scripts/qemu.sh --flash "$flash" --tests recover --log "$work/powercut-$i-recover.log" \
    > "$work/powercut-$i-recover.out" && recovered=1
  after=$("$tool" check "$flash" | tail -1)
  value=$(grep -o 'QemuBig holds one whole value: .*\|QemuBig was never.*' "$work/powercut-$i-recover.log" | head -1 || true)
  if [ "$recovered" = 1 ]; then passed=$((passed + 1)); verdict=recovered; else failed=$((failed + 1)); verdict=FAILED; fi
  echo "cut $i at $ms ms into the updates: $verdict; ${value:-?}; check after the cut: ${before#result: }; after the recovery boot: ${after#result: }"
done
echo "qemu-powercut.sh: $passed passed, $failed failed"
[ "$failed" = 0 ]
