# A second export onto a device that is in use is refused before it changes anything:
# the first export goes on serving, and the file it has just written reaches its disk.
# Paths that are no network block device are refused as well.
# Disks: a.cow and b.cow (partition 1: ext2 with hello.txt).
. /scenarios/lib.sh
dev=nbd8
mkdir -p /mnt/busy

# second_export WHEN: a second export onto the device must be refused and leave it alone.
second_export() {
  size=$(sectors_of $dev)
  zelvar-nbd -q b.cow 1 /dev/$dev </dev/null >b.out 2>b.err
  rc=$?
  [ $rc = 1 ] || fail "a second export $1 ended with status $rc (want 1)"
  grep -q "The network block device /dev/$dev is in use" b.err || fail "no busy message $1: $(cat b.err)"
  grep -q "Client:" b.out && fail "the second export $1 got as far as its client: $(cat b.out)"
  kill -0 $pid 2>/dev/null || fail "the first export ended when a second one was started $1"
  [ "$(client_of $dev)" = "$client" ] || fail "the device's task changed $1"
  [ "$(sectors_of $dev)" = "$size" ] || fail "the device was resized $1"
  ls -a | grep -q "^b.cow.*LOCK" && fail "the refused export left a lock on b.cow $1"
}

export_bg a a.cow 1 /dev/$dev
if wait_connected $dev 30 && wait_for 30 test -e /sys/block/$dev/pid; then
  client=$(client_of $dev)
  second_export "on a connected device"
  if mount -t ext2 /dev/$dev /mnt/busy; then
    # Still in the page cache when the second export comes.
    echo "written before the second export" >/mnt/busy/a.txt
    second_export "on a mounted device"
    sync
    [ "$(cat /mnt/busy/a.txt)" = "written before the second export" ] || fail "a.txt reads other text"
    umount /mnt/busy || fail "umount failed: the first export no longer serves"
  else
    fail "the first export did not mount"
  fi
  stop_export $pid INT 0 $dev
else
  fail "the first export did not connect: $(cat a.err)"
  kill -INT $pid
fi
[ -s a.err ] && fail "the first export warned: $(cat a.err)"

for path in /dev/vda /dev/null; do
  zelvar-nbd -q b.cow 1 $path </dev/null >b.out 2>b.err
  rc=$?
  [ $rc = 1 ] || fail "an export onto $path ended with status $rc (want 1)"
  grep -q "$path is not a network block device" b.err || fail "no refusal of $path: $(cat b.err)"
done
zelvar-nbd -q b.cow 1 /dev/nbd99 </dev/null >b.out 2>b.err
grep -q "Unable to use the network block device /dev/nbd99: No such file or directory" b.err ||
  fail "no refusal of a missing device: $(cat b.err)"
no_lock_files "after the exports"
echo a.cow >back.list
finish
