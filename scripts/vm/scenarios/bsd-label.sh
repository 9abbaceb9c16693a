# A BSD disklabel partition: slot 1 of the MBR is a FreeBSD slice whose label holds a
# swap entry (number 5), an unused entry (no number) and a 4.2BSD entry carrying an ext2
# file system (number 6). Number 6 is exported and mounts; the slice itself is refused.
# Disks: bsd.cow; bsd.sectors, the size of the 4.2BSD entry.
. /scenarios/lib.sh
dev=nbd5

zelvar-nbd -q -p bsd.cow >list.out 2>list.err || fail "the listing failed: $(cat list.err)"
sed 's/^/listing: /' list.out
grep -Eq '^ *5 +[0-9]+ +[0-9]+ +BSD +1 ' list.out || fail "the listing has no BSD swap partition 5"
grep -Eq "^ *6 +[0-9]+ +$(cat bsd.sectors) +BSD +7 " list.out || fail "the listing has no 4.2BSD partition 6"

zelvar-nbd bsd.cow 1 /dev/$dev </dev/null >slice.out 2>slice.err
rc=$?
[ $rc = 1 ] || fail "the export of the slice ended with status $rc (want 1)"
grep -q "The specified partition actually is a container for other partitions." slice.err ||
  fail "no container message for the slice: $(cat slice.err)"

mkdir -p /mnt/bsd
export_bg bsd bsd.cow 6 /dev/$dev
if wait_connected $dev 30 && mount -t ext2 /dev/$dev /mnt/bsd; then
  [ "$(sectors_of $dev)" = "$(cat bsd.sectors)" ] || fail "the device does not have the entry's size"
  [ "$(cat /mnt/bsd/hello.txt)" = "hello from the BSD label" ] || fail "hello.txt reads other text"
  echo "written into the BSD partition" >/mnt/bsd/new.txt
  umount /mnt/bsd || fail "umount failed"
else
  fail "partition 6 did not mount: $(cat bsd.err)"
fi
stop_export $pid INT 0 $dev
export_bg again -r bsd.cow 6 /dev/$dev
if wait_connected $dev 30 && mount -t ext2 -o ro /dev/$dev /mnt/bsd; then
  [ "$(cat /mnt/bsd/new.txt)" = "written into the BSD partition" ] || fail "new.txt did not stay"
  umount /mnt/bsd
else
  fail "partition 6 did not mount again: $(cat again.err)"
fi
stop_export $pid INT 0 $dev
no_lock_files "after the BSD exports"
finish
