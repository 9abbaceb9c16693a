# The host file system fills up under the export: a small tmpfs holds the COW file, a
# file written through the export makes it grow until a write fails; the Retry/Abort
# question appears on the console, Abort ends the tool with its messages, and the disk
# still opens once there is room again.
# Disks: full.cow (partition 1: ext2 of 32 MiB with hello.txt).
. /scenarios/lib.sh
dev=nbd6
mkdir -p /full /mnt/full
# Room for the file as it is and one more MiB.
room=$(($(stat -c %s full.cow) / 1024 + 1024))
mount -t tmpfs -o size=${room}k tmpfs /full || fail "cannot mount the small tmpfs"
cp full.cow /full/full.cow
disk=/full/full.cow

# 1 is Abort.
echo 1 >answers
export_bg full $disk 1 /dev/$dev <answers
if wait_connected $dev 30 && mount -t ext2 /dev/$dev /mnt/full; then
  client=$(client_of $dev)
  dd if=/dev/urandom of=/mnt/full/fill.bin bs=64k count=256 conv=fsync 2>/dev/null &&
    fail "writing 16 MiB into 1 MiB of room succeeded"
  wait $pid
  rc=$?
  [ $rc = 255 ] || fail "the export ended with status $rc after Abort (want 255)"
  [ -n "$client" ] && { wait_gone "$client" 30 || fail "the client did not end after Abort"; }
  umount /mnt/full 2>/dev/null || umount -l /mnt/full
  wait_released $dev 30 || fail "$dev was not released after Abort"
else
  fail "the export did not mount: $(cat full.err)"
  kill -INT $pid
fi
grep -q "Operation on file $disk failed (write: No space left on device)." full.out ||
  fail "no Retry/Abort question: $(cat full.out)"
grep -q "The host filesystem may be full." full.out || fail "the question does not say the disk may be full"
grep -q "0) Retry" full.out && grep -q "1) Abort" full.out || fail "the question does not offer Retry and Abort"
grep -q "File $disk may be corrupted." full.err || fail "no corruption warning: $(cat full.err)"
grep -q "Panic: Exiting because of failed disk operation." full.err || fail "no exit message: $(cat full.err)"

# With room again the disk opens: the listing runs (removing the lock the abort left).
mount -o remount,size=64m /full
zelvar-nbd -q -p $disk </dev/null >after.out 2>after.err
rc=$?
[ $rc = 0 ] || fail "the disk does not open after the abort (status $rc): $(cat after.err)"
grep -Eq '^ *1 ' after.out || fail "the listing after the abort has no partition 1"
cp $disk full.cow
umount /full
echo full.cow >>back.list
finish
