# Runs inside the benchmark virtual machine (busybox): the same data served by zelvar-nbd
# (partition 1 of disk.cow: on nbd0 over its socket pair, on nbd4 over loopback TCP, and
# when the boot has one, by a baseline build on nbd5 over its socket pair), by
# qemu-nbd (part.raw, on nbd1) and by nbdkit attached with nbd-client (part.raw: on nbd2
# over a Unix socket, on nbd3 over loopback TCP), through the kernel's NBD driver, in
# alternating runs A B C ... Prints one line per measurement:
#   VMBENCH <figure> <zelvar|zelvar-tcp|zelvar-base|qemu|nbdkit|nbdkit-tcp> <value>
# and for each timed run what it cost the guest, as ticks() before and after it:
#   VMTICKS <figure> <server> <guest> <server's> <guest> <server's>
# Settings from /work/bench.conf: MIB (size of the sequential runs), ROUNDS, READS.
. /work/bench.conf
cd /work || exit 1
mkdir -p /var/lock /mnt/bench /work/tcphome/.zelvar
echo 'export.channel = "tcp"' >/work/tcphome/.zelvar/config
SERVERS="zelvar zelvar-tcp qemu nbdkit nbdkit-tcp"
[ -x /bin/zelvar-nbd-base ] && SERVERS="zelvar-base $SERVERS"

now() { cut -d' ' -f1 /proc/uptime; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
report() { echo "VMBENCH $1 $2 $3"; }

connected() {
  n=0
  while [ "$(cat /sys/block/"$1"/size)" = 0 ]; do
    n=$((n + 1))
    [ $n -gt 3000 ] && return 1
    usleep 10000
  done
}
released() {
  n=0
  while [ "$(cat /sys/block/"$1"/size)" != 0 ] || [ -e /sys/block/"$1"/pid ]; do
    n=$((n + 1))
    [ $n -gt 3000 ] && return 1
    usleep 10000
  done
}

# start SERVER / stop SERVER: one export run. $dev is the server's device, $srv
# the pid of its serving process, $cli the task the driver serves.
start() {
  case $1 in
    zelvar)
      dev=nbd0
      zelvar-nbd -q disk.cow 1 /dev/nbd0 </dev/null >zelvar.out 2>zelvar.err &
      srv=$!
      ;;
    zelvar-base)
      dev=nbd5
      zelvar-nbd-base -q disk.cow 1 /dev/nbd5 </dev/null >zelvar-base.out 2>zelvar-base.err &
      srv=$!
      ;;
    zelvar-tcp)
      dev=nbd4
      HOME=/work/tcphome zelvar-nbd -q disk.cow 1 /dev/nbd4 </dev/null >zelvar-tcp.out 2>zelvar-tcp.err &
      srv=$!
      ;;
    nbdkit | nbdkit-tcp)
      # A private socket or port; nbd-client (no netlink) stays in the driver as the
      # export's client, as zelvar-nbd's child does.
      rm -f /tmp/nbdkit.sock
      if [ "$1" = nbdkit ]; then
        dev=nbd2
        nbdkit -f -U /tmp/nbdkit.sock file part.raw >nbdkit.out 2>&1 &
        srv=$!
        until [ -S /tmp/nbdkit.sock ]; do usleep 10000; done
        nbd-client -L -u /tmp/nbdkit.sock /dev/nbd2 >nbdkit-client.out 2>&1 ||
          echo "VMBENCH-ERROR nbd-client: $(cat nbdkit-client.out)"
      else
        dev=nbd3
        nbdkit -f -i 127.0.0.1 -p 10809 file part.raw >nbdkit.out 2>&1 &
        srv=$!
        n=0
        until nbd-client -L 127.0.0.1 10809 /dev/nbd3 >nbdkit-client.out 2>&1; do
          n=$((n + 1))
          [ $n -gt 300 ] && echo "VMBENCH-ERROR nbd-client: $(cat nbdkit-client.out)" && break
          usleep 10000
        done
      fi
      ;;
    qemu)
      dev=nbd1
      qemu-nbd -c /dev/nbd1 -f raw --cache=writeback part.raw >qemu.out 2>&1 || echo "VMBENCH-ERROR qemu-nbd: $(cat qemu.out)"
      srv=""
      ;;
  esac
  connected $dev || echo "VMBENCH-ERROR $1 did not connect"
  # The task waiting in the driver: zelvar-nbd's client process, nbd-client, a thread of
  # qemu-nbd's one process.
  cli=$(cat /sys/block/$dev/pid)
  [ -n "$srv" ] || srv=$cli
}
stop() {
  case $1 in
    zelvar | zelvar-tcp | zelvar-base)
      kill -USR1 "$srv"
      wait "$srv"
      ;;
    nbdkit | nbdkit-tcp)
      nbd-client -d /dev/$dev >/dev/null 2>&1
      kill "$srv"
      wait "$srv" 2>/dev/null
      ;;
    qemu) qemu-nbd -d /dev/nbd1 >/dev/null 2>&1 ;;
  esac
  released $dev || echo "VMBENCH-ERROR $1 did not release $dev"
}

# The peak resident memory of the export's processes together, in KiB.
peak() {
  if [ "$srv" = "$cli" ]; then
    awk '/^VmHWM/ { print $2 }' /proc/"$srv"/status
  else
    cat /proc/"$srv"/status /proc/"$cli"/status | awk '/^VmHWM/ { n += $2 } END { print n }'
  fi
}

# The guest's processor time so far in ticks of 1/100 s, every state counted (so the
# ticks a run adds are its length), and the part the serving process has used (user
# and system, all its threads). The rest of a run is the kernel's driver, the network
# stack outside the server's calls and the program that reads or writes the device.
ticks() {
  awk '/^cpu / { t = 0; for (i = 2; i <= 8; i++) t += $i; printf "%d ", t }' /proc/stat
  awk '{ print $14 + $15 }' /proc/"$srv"/stat
}

# timed FIGURE SERVER COMMAND...: one run of MIB MiB, its rate and its cost. The ticks
# are read outside the timed span.
timed() {
  fig=$1 name=$2
  shift 2
  a=$(ticks)
  t=$(now)
  "$@" 2>/dev/null
  e=$(now)
  echo "VMTICKS $fig $name $a $(ticks)"
  report "$fig" "$name" "$(awk -v a="$t" -v b="$e" -v m="$MIB" 'BEGIN { printf "%.1f", m / (b - a) }')"
}

# The time from starting the tool to a mounted file system.
mount_time() {
  t=$(now)
  start "$1"
  until mount -t ext2 -o ro /dev/$dev /mnt/bench 2>/dev/null; do usleep 10000; done
  report mount-seconds "$1" "$(since "$t")"
  umount /mnt/bench
  stop "$1"
}

measure() {
  start "$1"
  echo 3 >/proc/sys/vm/drop_caches
  timed seqread-MiB/s "$1" dd if=/dev/$dev of=/dev/null bs=1M count="$MIB"
  timed seqread-direct-MiB/s "$1" dd if=/dev/$dev of=/dev/null bs=1M count="$MIB" iflag=direct
  # The writes put back the bytes the partition holds, so every run reads the same.
  timed seqwrite-MiB/s "$1" dd if=part.raw of=/dev/$dev bs=1M count="$MIB" conv=fsync
  timed seqwrite-direct-MiB/s "$1" dd if=part.raw of=/dev/$dev bs=1M count="$MIB" oflag=direct
  a=$(ticks)
  r=$(randread /dev/$dev "$READS" | awk '{ print $4 }')
  echo "VMTICKS randread-4k-qd1-reads/s $1 $a $(ticks)"
  report randread-4k-qd1-reads/s "$1" "$r"
  report peak-memory-KiB "$1" "$(peak)"
  stop "$1"
}

[ "$(sha256sum part.raw | cut -d' ' -f1)" = "$(cat part.sha256)" ] || echo "VMBENCH-ERROR part.raw arrived damaged"
r=0
while [ $r -lt "$ROUNDS" ]; do
  for s in $SERVERS; do mount_time $s; done
  for s in $SERVERS; do measure $s; done
  r=$((r + 1))
done
# Both servers wrote the source bytes back: the data is what it was.
for s in $SERVERS; do
  start $s
  [ "$(dd if=/dev/$dev bs=1M iflag=direct 2>/dev/null | sha256sum | cut -d' ' -f1)" = "$(cat part.sha256)" ] ||
    echo "VMBENCH-ERROR $s serves other data after the runs"
  stop $s
done
