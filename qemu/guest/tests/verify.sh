# Boot 2 of the same flash file: what boot 1 wrote is there, what it deleted or kept volatile is not.
. /tests/lib.sh

counter=$V/MonotonicCounter-$DRIVER
[ -e "$counter" ] || fail "no MonotonicCounter-$DRIVER: the variable services are not the driver's"
[ -e $V/QemuCounterSeen-$G ] || fail "QemuCounterSeen of boot 1 is missing: $(ls $V | tr '\n' ' ')"
before=$(tail -c +5 $V/QemuCounterSeen-$G)
now=$(u32 "$counter" 4)
[ "$now" -gt "$before" ] || fail "MonotonicCounter is $now, boot 1 saw $before"
ok "MonotonicCounter advanced from $before to $now"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot one, appended" ] || fail "QemuNote reads $(hex $V/QemuNote-$G 2>&1)"
[ "$(hex $V/QemuNote-$G | cut -c1-8)" = 07000000 ] || fail "QemuNote has attributes $(hex $V/QemuNote-$G | cut -c1-8)"
ok "QemuNote kept its value and attributes"
[ ! -e $V/QemuGone-$G ] || fail "the deleted QemuGone is back"
ok "QemuGone stays deleted"
big=$V/QemuBig-$G
[ "$(tail -c +5 $big | head -n 1)" = "QemuBig round 100 of 100" ] && [ "$(stat -c %s $big)" = 3004 ] ||
  fail "QemuBig reads $(tail -c +5 $big | head -n 1), $(stat -c %s $big) bytes"
ok "QemuBig holds the last of boot 1's updates"
chattr -i $V/QemuNote-$G && put $V/QemuNote-$G '\007\000\000\000boot two' || fail "update QemuNote"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot two" ] || fail "QemuNote reads $(hex $V/QemuNote-$G)"
ok "QemuNote updated in boot 2"
