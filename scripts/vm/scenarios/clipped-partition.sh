# A partition whose table entry reaches past the end of the disk is exported up to the
# disk's end, with a warning: every sector of the device reads, none gives an I/O error.
# Disks: clip.cow (partition 1 claims 2000 sectors more than the disk has); part.sha256,
# the sum of the sectors it really has; clip.sectors, their count.
. /scenarios/lib.sh
dev=nbd10
mkdir -p /mnt/clip

export_bg clip clip.cow 1 /dev/$dev
if wait_connected $dev 30; then
  [ "$(sectors_of $dev)" = "$(cat clip.sectors)" ] || fail "the device has $(sectors_of $dev) sectors"
  [ "$(device_sum $dev)" = "$(cat part.sha256)" ] || fail "the clipped partition does not read whole"
  if mount -t ext2 -o ro /dev/$dev /mnt/clip; then
    [ "$(cat /mnt/clip/hello.txt)" = "hello from the root disk" ] || fail "hello.txt reads other text"
    umount /mnt/clip
  else
    fail "the clipped partition did not mount"
  fi
  stop_export $pid INT 0 $dev
else
  fail "the export did not connect: $(cat clip.err)"
  kill -INT $pid
fi
grep -q "Warning: Partition 1 reaches past the end of the disk: exporting its first $(cat clip.sectors) of" clip.err ||
  fail "no clipping warning: $(cat clip.err)"
grep -q "error" clip.err && fail "the export reported errors: $(cat clip.err)"
no_lock_files "after the export"
finish
