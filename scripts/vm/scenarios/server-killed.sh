# The export server killed with SIGKILL in the middle of a write-heavy workload: the
# client ends and the device is released; the next run removes the stale lock with its
# warning; what was written before the last completed sync is there. (The host checks the
# disk's structure afterwards.)
# Disks: kill.cow (partition 1: ext2 with hello.txt, room for 40 MiB of files).
. /scenarios/lib.sh
dev=nbd3
mkdir -p /mnt/kill

export_bg kill kill.cow 1 /dev/$dev
server=$pid
if wait_connected $dev 30 && mount -t ext2 /dev/$dev /mnt/kill; then
  client=$(client_of $dev)
  echo "synced before the kill" >/mnt/kill/before.txt
  dd if=/dev/urandom of=/mnt/kill/before.bin bs=64k count=32 2>/dev/null
  sync
  sum_of /mnt/kill/before.bin >before.sha256
  # The workload: a large file written and flushed while the server dies under it.
  dd if=/dev/urandom of=/mnt/kill/during.bin bs=64k count=480 conv=fsync 2>/dev/null &
  writer=$!
  start=$(awk '{ print $7 }' /sys/block/$dev/stat)
  n=0
  while [ "$(awk '{ print $7 }' /sys/block/$dev/stat)" -lt $((start + 2048)) ] && [ $n -lt 300 ]; do
    n=$((n + 1))
    usleep 100000
  done
  [ $n -lt 300 ] || fail "the workload wrote nothing to the device"
  kill -KILL $server
  wait $server
  rc=$?
  [ $rc = 137 ] || fail "the server ended with status $rc (want 137, killed)"
  [ -n "$client" ] && { wait_gone "$client" 30 || fail "the client did not end after the kill"; }
  wait $writer
  # The mount holds the device until it goes; then the driver lets it go.
  umount /mnt/kill 2>/dev/null || umount -l /mnt/kill
  wait_released $dev 30 || fail "$dev was not released after the kill"
else
  fail "the export did not mount: $(cat kill.err)"
fi
[ -e kill.cow.WRITELOCK ] || fail "the killed server left no write lock behind"

# The next run finds the dead server's lock and removes it.
zelvar-nbd -p kill.cow >next.out 2>next.err
rc=$?
[ $rc = 0 ] || fail "the run after the kill ended with status $rc: $(cat next.err)"
grep -q "It appears that a previous instance of Zelvar" next.err || fail "no stale-lock warning: $(cat next.err)"
grep -q "kill.cow.WRITELOCK.  It will be" next.err || fail "the warning does not name the write lock"
no_lock_files "after the run that removed the stale lock"

# Everything synced before the kill is on the disk.
export_bg after -r kill.cow 1 /dev/$dev
if wait_connected $dev 30 && mount -t ext2 -o ro /dev/$dev /mnt/kill; then
  [ "$(cat /mnt/kill/before.txt)" = "synced before the kill" ] || fail "before.txt was lost"
  [ "$(sum_of /mnt/kill/before.bin)" = "$(cat before.sha256)" ] || fail "before.bin differs from what was synced"
  [ "$(cat /mnt/kill/hello.txt)" = "hello from the root disk" ] || fail "hello.txt was lost"
  umount /mnt/kill
else
  fail "the disk did not mount after the kill: $(cat after.err)"
fi
stop_export $pid INT 0 $dev
echo kill.cow >>back.list
finish
