# Durable writes through the kernel: a writable export is a write-back device with
# forced unit access, and a sync in the guest's file system makes the server sync its
# disk file. A read-only export is a read-only device: a plain mount mounts it
# read-only, and the disk file stays byte for byte as it was.
# Disks: dur.cow (partition 1: ext4 with hello.txt).
. /scenarios/lib.sh
dev=nbd11
mkdir -p /mnt/dur

export_bg dur dur.cow 1 /dev/$dev
if wait_connected $dev 30; then
  [ "$(cat /sys/block/$dev/queue/write_cache)" = "write back" ] ||
    fail "write_cache reads $(cat /sys/block/$dev/queue/write_cache)"
  [ "$(cat /sys/block/$dev/queue/fua)" = 1 ] || fail "fua reads $(cat /sys/block/$dev/queue/fua)"
  [ "$(cat /sys/block/$dev/ro)" = 0 ] || fail "the writable export's device is read-only"
  # Every sync of the server's files, from the moment the tracer is in place, by any of
  # its threads (the syncs run on one of their own).
  : >strace.err
  strace -f -e trace=fsync,fdatasync -o sync.trace -p $pid 2>strace.err &
  tracer=$!
  echo $tracer >>pids
  wait_for 30 grep -q attached strace.err || fail "strace did not attach: $(cat strace.err)"
  if mount -t ext4 /dev/$dev /mnt/dur; then
    # The mount itself writes and flushes; count from here.
    synced=$(grep -c "fdatasync(.*= 0" sync.trace)
    echo "made durable by a sync" >/mnt/dur/durable.txt
    sync
    # sync returns once the flush was answered, which the server does after its sync.
    [ "$(grep -c "fdatasync(.*= 0" sync.trace)" -gt "$synced" ] ||
      fail "a sync in the guest did not sync the disk file: $(cat sync.trace)"
    umount /mnt/dur || fail "umount failed"
  else
    fail "the writable export did not mount"
  fi
  kill -INT $tracer
  wait $tracer
  stop_export $pid INT 0 $dev
else
  fail "the writable export did not connect: $(cat dur.err)"
  kill -INT $pid
fi
[ -s dur.err ] && fail "the writable export warned: $(cat dur.err)"
no_lock_files "after the writable export"

before=$(sum_of dur.cow)
export_bg ro -r dur.cow 1 /dev/$dev
if wait_connected $dev 30; then
  [ "$(cat /sys/block/$dev/ro)" = 1 ] || fail "/sys/block/$dev/ro reads $(cat /sys/block/$dev/ro)"
  [ "$(blockdev --getro /dev/$dev)" = 1 ] || fail "blockdev --getro says $(blockdev --getro /dev/$dev)"
  # No -o ro: mount finds the device read-only by itself.
  if mount -t ext4 /dev/$dev /mnt/dur 2>mount.err; then
    grep " /mnt/dur " /proc/mounts | grep -q " ro[ ,]" || fail "mounted writable: $(grep /mnt/dur /proc/mounts)"
    [ "$(cat /mnt/dur/durable.txt)" = "made durable by a sync" ] || fail "durable.txt reads other text"
    (echo x >/mnt/dur/refused.txt) 2>/dev/null && fail "a file was written on the read-only mount"
    umount /mnt/dur || fail "umount of the read-only mount failed"
  else
    fail "a plain mount of the read-only export failed: $(cat mount.err)"
  fi
  stop_export $pid INT 0 $dev
else
  fail "the read-only export did not connect: $(cat ro.err)"
  kill -INT $pid
fi
[ "$(sum_of dur.cow)" = "$before" ] || fail "the read-only export changed its disk file"
[ -s ro.err ] && fail "the read-only export warned: $(cat ro.err)"
no_lock_files "after the read-only export"
echo dur.cow >back.list
finish
