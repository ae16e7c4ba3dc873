# Updates one large variable until the area is full several times over: the driver compacts the
# store into the other NVRAM area at runtime (erase, program, commit through the backup area).
. /tests/lib.sh

big=$V/QemuBig-$G
rounds=100
i=1
while [ $i -le $rounds ]; do
  printf '\007\000\000\000' > /tmp/big.bin
  yes "QemuBig round $i of $rounds" | head -c 3000 >> /tmp/big.bin
  [ -e $big ] && chattr -i $big
  cat /tmp/big.bin > $big || fail "update $i of QemuBig"
  i=$(( i + 1 ))
done
cmp -s /tmp/big.bin $big || fail "QemuBig does not read what round $rounds wrote"
ok "$rounds updates of a 3000-byte variable ($(( rounds * 3 )) KB through a 128 KiB area), the last one reads back"
remount
cmp -s /tmp/big.bin $big || fail "after a fresh mount QemuBig does not read what round $rounds wrote"
[ "$(tail -c +5 $V/QemuNote-$G)" = "boot one, appended" ] || fail "QemuNote did not survive the compactions"
ok "QemuNote and QemuBig survive the compactions"
