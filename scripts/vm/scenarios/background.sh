# -b returns once the device serves: a mount straight after it succeeds, and what is
# written reaches the disk. zelvar-nbd -d then ends the export from another command:
# the server has ended when it returns, with its disk closed, no lock file and no pid
# file left; a second -d finds nothing to disconnect. Without --log-file the export's
# later messages (the disconnect) reach the system log.
# Disks: bg.cow and sys.cow (partition 1: ext2 with hello.txt).
. /scenarios/lib.sh
dev=nbd14
mkdir -p mnt

zelvar-nbd -b -q --pid-file bg.pid --log-file bg.log bg.cow 1 /dev/$dev </dev/null >bg.out 2>bg.err
rc=$?
[ $rc = 0 ] || fail "-b ended with status $rc: $(cat bg.err)"
server=$(cat bg.pid 2>/dev/null)
[ -n "$server" ] && echo "$server" >>pids
if mount -t ext2 /dev/$dev mnt; then
  [ "$(cat mnt/hello.txt)" = "hello from the root disk" ] || fail "hello.txt reads wrong through the export"
  echo "written behind -b" >mnt/new.txt
  umount mnt || fail "umount failed"
else
  fail "mount straight after -b failed"
fi
[ -n "$server" ] && kill -0 "$server" 2>/dev/null || fail "no export runs after -b (pid file: $server)"
ls -a | grep -q LOCK || fail "the running export holds no lock"
grep -q "Client: The partition is now mapped on the /dev/$dev Network Block Device." bg.out ||
  fail "the mapped line did not reach the command's output: $(cat bg.out)"

# A second -b on the busy device fails before the point of serving: status 1, with
# the reason on the command's own output, and the first export goes on.
zelvar-nbd -b -q sys.cow 1 /dev/$dev </dev/null >busy.out 2>busy.err
rc=$?
[ $rc = 1 ] || fail "-b on a busy device ended with status $rc (want 1)"
grep -q "is in use" busy.err || fail "no reason for the refused -b: $(cat busy.err)"
kill -0 "$server" 2>/dev/null || fail "the first export ended after the refused -b"

zelvar-nbd -d /dev/$dev >d.out 2>d.err || fail "-d failed: $(cat d.err)"
# Nothing to wait for: -d returns once the server has ended.
[ -n "$server" ] && { is_gone "$server" || fail "the server still runs after -d returned"; }
no_lock_files "after -d"
[ -e bg.pid ] && fail "the pid file is left after -d"
grep -q "Server: The /dev/$dev Network Block Device was disconnected." bg.log ||
  fail "the disconnect is not in the log file: $(cat bg.log)"
wait_released $dev 30 || fail "$dev is still connected after -d"
zelvar-nbd -d /dev/$dev >d2.out 2>d2.err && fail "a second -d succeeded"
grep -q "No export serves /dev/$dev" d2.err || fail "no word on a second -d: $(cat d2.err)"

# Without a log file the disconnect is reported in the system log.
syslogd -O "$PWD/messages"
sdev=nbd15
zelvar-nbd -b -r sys.cow 1 /dev/$sdev </dev/null >sys.out 2>sys.err || fail "-b -r failed: $(cat sys.err)"
zelvar-nbd -d /dev/$sdev 2>sd.err || fail "-d of the -r export failed: $(cat sd.err)"
wait_for 10 grep -q "zelvar-nbd\[[0-9]*\]: Server: The /dev/$sdev Network Block Device was disconnected." messages ||
  fail "the disconnect is not in the system log: $(cat messages)"
no_lock_files "after the -r export"
killall syslogd 2>/dev/null

echo "bg.cow" >back.list
finish
