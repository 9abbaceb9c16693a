# A redo log over a root disk: the export of the child writes into the child only; the
# next run offers the leftover redo log for commit, and the commit folds it into the root.
# Disks: root.cow (partition 1: ext2 with hello.txt), root.cow.REDO (an empty child).
. /scenarios/lib.sh
dev=nbd0
root_before=$(sum_of root.cow)
mkdir -p /mnt/chain

export_bg child root.cow.REDO 1 /dev/$dev
if wait_connected $dev 30 && mount -t ext2 /dev/$dev /mnt/chain; then
  [ "$(cat /mnt/chain/hello.txt)" = "hello from the root disk" ] || fail "hello.txt reads other text through the child"
  echo "written through the redo log" >/mnt/chain/new.txt
  dd if=/dev/urandom of=/mnt/chain/new.bin bs=64k count=16 2>/dev/null
  sum_of /mnt/chain/new.bin >new.sha256
  umount /mnt/chain || fail "umount failed"
else
  fail "the export of the child did not mount: $(cat child.err)"
fi
stop_export $pid INT 0 $dev
[ "$(sum_of root.cow)" = "$root_before" ] || fail "the root disk changed while its child was exported"
no_lock_files "after the export of the child"

# The next run finds the redo log and asks; 0 is Commit.
echo 0 | zelvar-nbd -p root.cow >commit.out 2>commit.err
rc=$?
[ $rc = 0 ] || fail "the run with the commit ended with status $rc: $(cat commit.err)"
grep -q "A redo log for persistent disk root.cow was found." commit.out || fail "no redo-log question: $(cat commit.out)"
grep -q "0) Commit" commit.out || fail "the question does not offer Commit"
[ -e root.cow.REDO ] && fail "the redo log is still there after the commit"
[ "$(sum_of root.cow)" != "$root_before" ] || fail "the commit did not change the root disk"
no_lock_files "after the commit"

# The root disk alone now holds the files.
export_bg root -r root.cow 1 /dev/$dev
if wait_connected $dev 30 && mount -t ext2 -o ro /dev/$dev /mnt/chain; then
  [ "$(cat /mnt/chain/new.txt)" = "written through the redo log" ] || fail "new.txt is not in the root disk"
  [ "$(sum_of /mnt/chain/new.bin)" = "$(cat new.sha256)" ] || fail "new.bin in the root disk differs"
  [ "$(cat /mnt/chain/hello.txt)" = "hello from the root disk" ] || fail "hello.txt was lost"
  umount /mnt/chain
else
  fail "the root disk did not mount after the commit: $(cat root.err)"
fi
stop_export $pid INT 0 $dev
echo root.cow >>back.list
finish
