# Helpers of the guest tests (busybox sh).
V=/sys/firmware/efi/efivars
G=3a0c1e57-6b9d-4f21-8e44-519a207cd316         # vendor GUID of the test variables
DRIVER=01368881-c4ad-4b1d-b631-d57a8ec8db6b    # DRIVER_VARIABLE_GUID: the driver's own variables
GLOBAL=8be4df61-93ca-11d2-aa0d-00e098032b8c

fail() { echo "  FAIL: $*"; exit 1; }
ok() { echo "  ok: $*"; }
# A file's bytes in lower-case hex, without spaces.
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
# Writes an efivarfs file with one write(2): attributes (printf escapes) then data.
put() { printf "$2" > /tmp/put.bin && cat /tmp/put.bin > "$1"; }
# The little-endian u32 of a file at byte offset $2.
# (From a copy: od cannot seek in an efivarfs file.)
u32() { cat "$1" > /tmp/u32.bin && od -An -tu4 -j "$2" -N 4 /tmp/u32.bin | tr -d ' '; }
# The variables the firmware enumerates now (a fresh mount enumerates through GetNextVariableName).
remount() { umount $V && mount -t efivarfs none $V || fail "efivarfs remount"; }
