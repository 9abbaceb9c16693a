# -q: no banner, ready line or size line; SIGINT is ignored by both processes, SIGUSR1
# stops the export with status 0.
# Disks: q.cow (partition 1: ext2 with hello.txt); part.sha256, the partition's sum.
. /scenarios/lib.sh
dev=nbd4

export_bg quiet -q q.cow 1 /dev/$dev
if wait_connected $dev 30; then
  client=$(client_of $dev)
  kill -INT $pid
  [ -n "$client" ] && kill -INT "$client"
  sleep 1
  kill -0 $pid 2>/dev/null || fail "the server ended on SIGINT"
  [ -n "$client" ] && { kill -0 "$client" 2>/dev/null || fail "the client ended on SIGINT"; }
  [ "$(device_sum $dev)" = "$(cat part.sha256)" ] || fail "the export reads other data after SIGINT"
  stop_export $pid USR1 0 $dev
  [ -n "$client" ] && { wait_gone "$client" 30 || fail "the client did not end after SIGUSR1"; }
else
  fail "the quiet export did not connect: $(cat quiet.err)"
  kill -USR1 $pid
fi
grep -q "Client: The partition is now mapped on the /dev/$dev Network Block Device." quiet.out ||
  fail "no mapped line: $(cat quiet.out)"
grep -q "Zelvar for Linux" quiet.out && fail "-q printed the banner"
grep -q "Server: Ready" quiet.out && fail "-q printed the ready line"
grep -q "Client: Got partition size" quiet.out && fail "-q printed the size line"
[ -s quiet.err ] && fail "the quiet export warned: $(cat quiet.err)"
no_lock_files "after the quiet export"
finish
