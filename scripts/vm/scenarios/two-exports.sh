# Two exports of one disk: while a writable export runs, a second export (writable or
# read-only) is refused because the disk is locked; two read-only exports on two devices
# both work at once and read the same data.
# Disks: two.cow (partition 1: ext2 with hello.txt); part.sha256, the partition's sum.
. /scenarios/lib.sh
want=$(cat part.sha256)

export_bg writer two.cow 1 /dev/nbd1
wait_connected nbd1 30 || fail "the writable export did not connect: $(cat writer.err)"
for mode in writable read-only; do
  opt=""
  [ $mode = read-only ] && opt=-r
  # Nothing to answer: the hint's only button is OK.
  zelvar-nbd $opt two.cow 1 /dev/nbd2 </dev/null >second.out 2>second.err
  rc=$?
  [ $rc = 1 ] || fail "a second $mode export ended with status $rc (want 1)"
  grep -q "Opening disk two.cow failed because it is locked by other VMs." second.out ||
    fail "no locked hint for a second $mode export: $(cat second.out)"
  grep -q "Unable to open the virtual hard disk two.cow" second.err || fail "no open failure: $(cat second.err)"
  [ "$(sectors_of nbd2)" = 0 ] || fail "nbd2 was connected by a refused export"
done
[ "$(device_sum nbd1)" = "$want" ] || fail "the writable export reads other data"
stop_export $pid INT 0 nbd1
no_lock_files "after the writable export"

export_bg reader1 -r two.cow 1 /dev/nbd1
p1=$pid
export_bg reader2 -r two.cow 1 /dev/nbd2
p2=$pid
if wait_connected nbd1 30 && wait_connected nbd2 30; then
  [ "$(wc -l <two.cow.READLOCK)" = 2 ] || fail "the read list does not name both readers"
  [ "$(device_sum nbd1)" = "$want" ] || fail "the first read-only export reads other data"
  [ "$(device_sum nbd2)" = "$want" ] || fail "the second read-only export reads other data"
  mkdir -p /mnt/two1 /mnt/two2
  if mount -t ext2 -o ro /dev/nbd1 /mnt/two1 && mount -t ext2 -o ro /dev/nbd2 /mnt/two2; then
    cmp -s /mnt/two1/hello.txt /mnt/two2/hello.txt || fail "hello.txt differs between the two exports"
    [ "$(cat /mnt/two2/hello.txt)" = "hello from the root disk" ] || fail "hello.txt reads other text"
  else
    fail "the two read-only exports did not both mount"
  fi
  umount /mnt/two1 2>/dev/null
  umount /mnt/two2 2>/dev/null
else
  fail "the two read-only exports did not both connect: $(cat reader1.err reader2.err)"
fi
stop_export $p1 INT 0 nbd1
stop_export $p2 INT 0 nbd2
no_lock_files "after the read-only exports"
finish
