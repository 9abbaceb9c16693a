# What kill and service managers send ends the export as its stop signal does: status
# 0, the device released, no lock file left. A terminal's Ctrl-C reaches both processes
# and ends the export without a word. With -q only SIGUSR1 stops it.
# Disks: sig.cow (partition 1: ext2 with hello.txt); part.sha256, the partition's sum.
. /scenarios/lib.sh
dev=nbd9

for sig in TERM HUP; do
  export_bg $sig sig.cow 1 /dev/$dev
  if wait_connected $dev 30; then
    [ "$(device_sum $dev)" = "$(cat part.sha256)" ] || fail "the export reads other data"
    stop_export $pid $sig 0 $dev
  else
    fail "the export did not connect: $(cat $sig.err)"
    kill -INT $pid
  fi
  [ -s $sig.err ] && fail "SIG$sig made the export warn: $(cat $sig.err)"
  no_lock_files "after SIG$sig"
done

# In a process group of its own, as a terminal's foreground job: Ctrl-C signals the group.
setsid zelvar-nbd sig.cow 1 /dev/$dev >int.out 2>int.err &
pid=$!
echo $pid >>pids
if wait_connected $dev 30 && wait_for 30 test -e /sys/block/$dev/pid; then
  client=$(client_of $dev)
  kill -INT -$pid
  wait $pid
  rc=$?
  [ $rc = 0 ] || fail "the export ended with status $rc after Ctrl-C (want 0)"
  wait_gone "$client" 30 || fail "the client did not end after Ctrl-C"
  wait_released $dev 30 || fail "$dev was not released after Ctrl-C"
else
  fail "the export did not connect: $(cat int.err)"
  kill -INT $pid
fi
[ -s int.err ] && fail "Ctrl-C made the export warn: $(cat int.err)"
no_lock_files "after Ctrl-C"

export_bg quiet -q sig.cow 1 /dev/$dev
if wait_connected $dev 30; then
  kill -TERM $pid
  kill -HUP $pid
  [ "$(device_sum $dev)" = "$(cat part.sha256)" ] || fail "the quiet export does not serve after SIGTERM and SIGHUP"
  kill -0 $pid 2>/dev/null || fail "SIGTERM or SIGHUP ended the quiet export"
  stop_export $pid USR1 0 $dev
else
  fail "the quiet export did not connect: $(cat quiet.err)"
  kill -USR1 $pid
fi
no_lock_files "after the quiet export"
finish
