#!/bin/sh
# Runs inside the test virtual machine (busybox), in the folder that holds the disks:
# lists the sample disk, exports its logical partition through the kernel's NBD driver,
# mounts it, reads and writes files, stops the export, and checks a read-only export and
# the driver's disconnect. Every line for the host starts with "VMTEST".
# Expects: sample.cow, ro.cow, disc.cow here; /expected/* from the host.

failed=0
say() { echo "VMTEST: $*"; }
fail() { echo "VMTEST FAIL: $*"; failed=1; }

. /guestlib.sh

# The device released and no export process left.
export_ended() { is_released "$1" && ! pidof zelvar-nbd >/dev/null; }
wait_ended() { wait_for "$2" export_ended "$1"; }

no_lock_files() {
  ls -a | grep -q LOCK && return 1
  return 0
}

# 1. The listing.
zelvar-nbd -p sample.cow >list.out 2>list.err
rc=$?
sed 's/^/VMTEST list: /' list.out
[ $rc = 0 ] || fail "listing exit status $rc: $(cat list.err)"
grep -Eq '^ *5 ' list.out || fail "the listing has no partition 5"
no_lock_files || fail "a lock file remains after the listing"

# 2. A writable export: mount, read, write, unmount, stop with SIGINT.
zelvar-nbd sample.cow 5 /dev/nbd0 >export.out 2>export.err &
pid=$!
if wait_connected nbd0 15; then
  say "nbd0 connected: $(cat /sys/block/nbd0/size) sectors, max_sectors_kb $(cat /sys/block/nbd0/queue/max_sectors_kb)"
  # The driver's largest requests, as a raised max_sectors_kb makes them.
  echo 32768 >/sys/block/nbd0/queue/max_sectors_kb
  sum=$(dd if=/dev/nbd0 bs=32M count=1 iflag=direct 2>/dev/null | sha256sum | cut -d' ' -f1)
  [ "$sum" = "$(cat /expected/partition.sha256)" ] || fail "the partition read in 32 MiB requests differs"
  echo 128 >/sys/block/nbd0/queue/max_sectors_kb
  mkdir -p /mnt
  if mount -t ext2 /dev/nbd0 /mnt; then
    [ "$(cat /mnt/hello.txt)" = "$(cat /expected/hello.txt)" ] || fail "hello.txt differs"
    sum=$(sha256sum /mnt/big.bin | cut -d' ' -f1)
    [ "$sum" = "$(cat /expected/big.sha256)" ] || fail "big.bin differs"
    echo "written in the virtual machine" >/mnt/new.txt
    dd if=/dev/urandom of=/mnt/new.bin bs=64k count=40 2>/dev/null
    mkdir /mnt/newdir && cp /mnt/hello.txt /mnt/newdir/copy.txt
    sha256sum /mnt/new.bin | cut -d' ' -f1 >new.sha256
    umount /mnt || fail "umount failed"
  else
    fail "mount of /dev/nbd0 failed"
  fi
else
  fail "nbd0 never connected: $(cat export.err)"
fi
kill -INT $pid
wait $pid
rc=$?
[ $rc = 0 ] || fail "the export ended with status $rc after SIGINT (want 0)"
wait_ended nbd0 15 || fail "nbd0 was not released after the stop"
grep -q "mapped on the /dev/nbd0 Network Block Device" export.out || fail "no mapped line: $(cat export.out)"
grep -q "Server: Ready to handle the connection on a socket pair" export.out || fail "no ready line"
[ -s export.err ] && fail "the export warned: $(cat export.err)"
no_lock_files || fail "a lock file remains after the export: $(ls)"

# 3. A read-only export is a read-only device: the kernel refuses writes before they
# reach the server; the disk file stays as it was.
before=$(sha256sum ro.cow | cut -d' ' -f1)
zelvar-nbd -r ro.cow 5 /dev/nbd1 >ro.out 2>ro.err &
pid=$!
if wait_connected nbd1 15; then
  [ "$(cat /sys/block/nbd1/ro)" = 1 ] || fail "the -r export's device is not read-only"
  dd if=/dev/zero of=/dev/nbd1 bs=4k count=1 oflag=direct 2>/dev/null && fail "a write to the -r export succeeded"
  sum=$(dd if=/dev/nbd1 bs=1M iflag=direct 2>/dev/null | sha256sum | cut -d' ' -f1)
  [ "$sum" = "$(cat /expected/partition.sha256)" ] || fail "the -r export reads other data"
else
  fail "nbd1 never connected: $(cat ro.err)"
fi
kill -INT $pid
wait $pid
rc=$?
[ $rc = 0 ] || fail "the -r export ended with status $rc after SIGINT (want 0)"
wait_ended nbd1 15 || fail "nbd1 was not released"
[ -s ro.err ] && fail "the -r export warned: $(cat ro.err)"
[ "$(sha256sum ro.cow | cut -d' ' -f1)" = "$before" ] || fail "the -r export changed its disk file"
no_lock_files || fail "a lock file remains after the -r export"

# 4. The driver's disconnect ends the export without touching the disk.
before=$(sha256sum disc.cow | cut -d' ' -f1)
zelvar-nbd -q disc.cow 5 /dev/nbd0 >disc.out 2>disc.err &
pid=$!
if wait_connected nbd0 15; then
  dd if=/dev/nbd0 of=/dev/null bs=64k count=4 iflag=direct 2>/dev/null || fail "read before the disconnect failed"
  nbddisconnect /dev/nbd0 || fail "NBD_DISCONNECT failed"
  wait_ended nbd0 15 || fail "nbd0 hangs after the disconnect"
else
  fail "nbd0 never connected for the disconnect: $(cat disc.err)"
fi
wait $pid
rc=$?
# The server returned because its connection ended: status 1.
[ $rc = 1 ] || fail "the export ended with status $rc after the disconnect (want 1)"
grep -qx "Server: The /dev/nbd0 Network Block Device was disconnected." disc.out ||
  fail "the disconnect was not reported: $(cat disc.out)"
[ "$(sha256sum disc.cow | cut -d' ' -f1)" = "$before" ] || fail "the disconnect changed the disk file"
no_lock_files || fail "a lock file remains after the disconnect"

if [ $failed = 0 ]; then
  echo "VMTEST RESULT: PASS"
else
  echo "VMTEST RESULT: FAIL"
fi
