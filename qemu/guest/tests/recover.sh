# The boot after a power cut during boot 1's compactions: what boot 1 finished reads back whole,
# the variable that was being updated holds one complete value (old or new), and writes work.
. /tests/lib.sh

[ -e $V/MonotonicCounter-$DRIVER ] || fail "no MonotonicCounter-$DRIVER: the variable services are not the driver's"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot one, appended" ] || fail "QemuNote reads $(hex $V/QemuNote-$G 2>&1)"
ok "QemuNote, finished before the cut, reads back"
big=$V/QemuBig-$G
if [ -e $big ]; then
  tail -c +5 $big > /tmp/big.data
  first=$(head -n 1 /tmp/big.data)
  yes "$first" | head -c 3000 | cmp -s - /tmp/big.data || fail "QemuBig is not one whole value: $(stat -c %s $big) bytes, first line $first"
  ok "QemuBig holds one whole value: $first"
else
  ok "QemuBig was never completely written before the cut"
fi
put $V/QemuAfterCut-$G '\007\000\000\000written after the cut' || fail "write after the cut"
[ "$(tail -c +5 $V/QemuAfterCut-$G)" = "written after the cut" ] || fail "QemuAfterCut reads $(hex $V/QemuAfterCut-$G)"
remount
[ "$(tail -c +5 $V/QemuAfterCut-$G)" = "written after the cut" ] || fail "QemuAfterCut after remount"
ok "a new variable is written and enumerated after the cut"
