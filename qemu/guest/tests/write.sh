# Boot 1 of a flash file: the driver serves the variables; create, read, append, delete at runtime.
. /tests/lib.sh

counter=$V/MonotonicCounter-$DRIVER
[ -e "$counter" ] || fail "no MonotonicCounter-$DRIVER: the variable services are not the driver's"
seen=$(u32 "$counter" 4)
ok "the driver's MonotonicCounter is $seen (attributes $(hex "$counter" | cut -c1-8))"
echo "  listing: $(ls $V | wc -l) variables"; ls $V | sed 's/^/    /'
[ "$(hex $V/HwErrRecSupport-$GLOBAL)" = "070000000100" ] || fail "HwErrRecSupport reads $(hex $V/HwErrRecSupport-$GLOBAL)"
ok "HwErrRecSupport reads NV,BS,RT 0x0001"

# The Secure Boot mode variables, published at driver entry: no platform key, so setup mode.
[ "$(hex $V/SetupMode-$GLOBAL)" = "0600000001" ] || fail "SetupMode reads $(hex $V/SetupMode-$GLOBAL 2>&1)"
[ "$(hex $V/SecureBoot-$GLOBAL)" = "0600000000" ] || fail "SecureBoot reads $(hex $V/SecureBoot-$GLOBAL 2>&1)"
ok "SetupMode 1 and SecureBoot 0 (BS,RT): no platform key"
# A key database written without an authentication descriptor is refused.
SECURITY=d719b2cb-3d3a-4596-a3bc-dad00e67656f
if put $V/db-$SECURITY '\047\000\000\000not signed' 2>/dev/null; then fail "an unauthenticated db was accepted"; fi
[ -e $V/db-$SECURITY ] && chattr -i $V/db-$SECURITY && rm -f $V/db-$SECURITY
ok "an unauthenticated write of db is refused"

# statfs is QueryVariableInfo of the non-volatile store.
set -- $(stat -f -c '%S %b %a' $V)
[ "$2" -gt 0 ] && [ "$3" -gt 0 ] && [ "$3" -lt "$2" ] || fail "statfs of efivarfs: block size $1, $2 blocks, $3 free"
ok "statfs (QueryVariableInfo): $(( $1 * $2 )) bytes of storage, $(( $1 * $3 )) remaining"

put $V/QemuNote-$G '\007\000\000\000boot one' || fail "create QemuNote"
[ "$(cat $V/QemuNote-$G | tail -c +5)" = "boot one" ] || fail "QemuNote reads back $(hex $V/QemuNote-$G)"
ok "created and read QemuNote"
chattr -i $V/QemuNote-$G || fail "chattr -i"
put $V/QemuNote-$G '\107\000\000\000, appended' || fail "append to QemuNote"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot one, appended" ] || fail "after the append QemuNote reads $(hex $V/QemuNote-$G)"
[ "$(stat -c %s $V/QemuNote-$G)" = 22 ] || fail "QemuNote has size $(stat -c %s $V/QemuNote-$G)"
ok "appended to QemuNote"

put $V/QemuGone-$G '\007\000\000\000short-lived' || fail "create QemuGone"
chattr -i $V/QemuGone-$G && rm $V/QemuGone-$G || fail "delete QemuGone"
[ ! -e $V/QemuGone-$G ] || fail "QemuGone still there"
ok "created and deleted QemuGone"

# After ExitBootServices a variable without NV is read-only data: creating one is refused.
if put $V/QemuVolatile-$G '\006\000\000\000volatile' 2>/dev/null; then fail "a volatile variable was created at runtime"; fi
# efivarfs keeps the file it made for the open; the variable itself does not exist.
[ -e $V/QemuVolatile-$G ] && chattr -i $V/QemuVolatile-$G && rm -f $V/QemuVolatile-$G
ok "creating the volatile QemuVolatile (BS,RT) at runtime is refused"
put $V/QemuCounterSeen-$G "\\007\\000\\000\\000$seen" || fail "record the counter"
[ "$(u32 "$counter" 4)" = "$seen" ] || fail "MonotonicCounter moved from $seen to $(u32 "$counter" 4) during the test"

remount
[ -e $V/QemuNote-$G ] && [ -e $V/QemuCounterSeen-$G ] && [ ! -e $V/QemuGone-$G ] && [ ! -e $V/QemuVolatile-$G ] &&
  [ ! -e $V/db-$SECURITY ] || fail "a fresh enumeration: $(ls $V | tr '\n' ' ')"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot one, appended" ] || fail "after remount QemuNote reads $(hex $V/QemuNote-$G)"
ok "a fresh mount enumerates QemuNote and QemuCounterSeen, neither QemuGone nor QemuVolatile"
