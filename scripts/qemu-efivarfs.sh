#!/usr/bin/env bash
# Linux's efivarfs on the driver, on real UEFI firmware in QEMU, across a reboot:
#   boot 1 from an erased flash file: the driver formats its areas; efivarfs lists, reads,
#          creates, appends to and deletes variables at runtime; a large variable is updated
#          until the driver has compacted the store at runtime; then the kernel's efivarfs
#          selftests (tools/testing/selftests/efivarfs of Debian's linux-source) run;
#   boot 2 from the same flash file: boot 1's variables are there, its deleted one is not;
#   host:  the nvram tool lists the flash file and checks it (the board's layout is the tool's
#          default one).
#
#   scripts/qemu-efivarfs.sh [--smoke] [--preset PRESET]
#
#   --smoke          boot 1 without the selftests (what CI runs)
#   --preset PRESET  the host build whose nvram tool reads the file (default debug)
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
preset=debug
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; shift ;;
    --preset) preset=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "qemu-efivarfs.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
work=build/qemu
flash=$work/efivarfs-flash.bin
mkdir -p "$work"
boot1=write,reclaim
[ "$smoke" = 1 ] || boot1=write,reclaim,selftests

status=0
scripts/qemu.sh --flash "$flash" --fresh --tests "$boot1" --log "$work/boot1.log" > "$work/boot1.out" || status=1
tail -1 "$work/boot1.out"
scripts/qemu.sh --flash "$flash" --tests verify --log "$work/boot2.log" > "$work/boot2.out" || status=1
tail -1 "$work/boot2.out"
for log in "$work/boot1.log" "$work/boot2.log"; do
  grep -E '^(NVRAM-TEST: (BEGIN|PASS|FAIL)|  (ok|FAIL): )' "$log" | sed 's/^/  /'
done
if [ "$smoke" = 0 ]; then
  echo "efivarfs selftests (boot 1):"
  awk '/^running / {name=$2} /^  \[(PASS|FAIL|SKIP)\]/ {gsub(/[][ ]/, "", $0); printf "  %-24s %s\n", name, $0}' "$work/boot1.log"
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target nvram >/dev/null
tool=build/$preset/tools/nvram
echo "host: nvram list $flash"
"$tool" list "$flash" | sed 's/^/  /' || status=1
note=$("$tool" get "$flash" QemuNote-3a0c1e57-6b9d-4f21-8e44-519a207cd316 || true)
[ "$note" = "boot two" ] && echo "host: QemuNote reads \"$note\", as boot 2 wrote it" ||
  { echo "host: QemuNote reads \"$note\", not what boot 2 wrote"; status=1; }
echo "host: nvram check $flash"
"$tool" check "$flash" > "$work/check.out" || status=1
sed 's/^/  /' "$work/check.out"
grep -q '^result: clean' "$work/check.out" || status=1
[ "$status" = 0 ] && echo "qemu-efivarfs.sh: 1 passed, 0 failed" || echo "qemu-efivarfs.sh: 0 passed, 1 failed"
exit "$status"
