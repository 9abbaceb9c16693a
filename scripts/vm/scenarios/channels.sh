# The export's two channels through the kernel's driver: the default socket pair, and
# loopback TCP when the setting export.channel says "tcp". The first export writes a
# block through the device; the second, over the other channel, must read it back, put
# the old bytes back and read the whole partition as it was.
# Disks: chan.cow (partition 1: ext2 with hello.txt); part.sha256, the partition's sum.
. /scenarios/lib.sh
dev=nbd7
want=$(cat part.sha256)
HOME=$PWD/home
export HOME
mkdir -p "$HOME/.zelvar"

# The kind of socket the export's client holds: unix or tcp, found by its inode in the
# kernel's socket tables.
socket_kind() {
  for fd in /proc/"$1"/fd/*; do
    link=$(readlink "$fd")
    case $link in
      socket:*) ino=${link#socket:[} && ino=${ino%]} ;;
      *) continue ;;
    esac
    awk -v i="$ino" '$7 == i { found = 1 } END { exit !found }' /proc/net/unix && echo unix && return
    awk -v i="$ino" '$10 == i { found = 1 } END { exit !found }' /proc/net/tcp && echo tcp && return
  done
  echo none
}

# export_on CHANNEL LINE: an export over the channel; checks the socket kind and the line.
export_on() {
  export_bg "$1" chan.cow 1 /dev/$dev
  if ! wait_connected $dev 30; then
    fail "the export over $1 did not connect: $(cat "$1.err")"
    return 1
  fi
  kind=$(socket_kind "$(client_of $dev)")
  [ "$kind" = "$1" ] || fail "the export meant for $1 hands the driver a $kind socket"
  grep -q "$2" "$1.out" || fail "no line \"$2\" for $1: $(cat "$1.out")"
}

head -c 65536 /dev/urandom >block
export_on unix "Server: Ready to handle the connection on a socket pair" && {
  dd if=/dev/$dev of=old bs=64k skip=16 count=1 iflag=direct 2>/dev/null
  dd if=block of=/dev/$dev bs=64k seek=16 count=1 conv=fsync 2>/dev/null || fail "the write over unix failed"
  stop_export $pid INT 0 $dev
}

echo 'export.channel = "tcp"' >"$HOME/.zelvar/config"
export_on tcp "Server: Ready to handle the connection on port " && {
  dd if=/dev/$dev of=back bs=64k skip=16 count=1 iflag=direct 2>/dev/null
  cmp -s block back || fail "the export over tcp does not read what the one over unix wrote"
  dd if=old of=/dev/$dev bs=64k seek=16 count=1 conv=fsync 2>/dev/null || fail "the write over tcp failed"
  [ "$(device_sum $dev)" = "$want" ] || fail "the partition over tcp reads other data"
  stop_export $pid INT 0 $dev
}
[ -s unix.err ] && fail "the export over unix warned: $(cat unix.err)"
[ -s tcp.err ] && fail "the export over tcp warned: $(cat tcp.err)"
no_lock_files "after the exports"
finish
