# Helpers of the guest scenarios (busybox sh), sourced by each scenario script. A
# scenario runs in its own folder under /work with its own disks and nbd devices, prints
# what it checks, and exits 0 when nothing failed.

failed=0
say() { echo "$*"; }
fail() {
  echo "FAIL: $*"
  failed=1
}
finish() { exit $failed; }

. /guestlib.sh

# The task blocked in the driver for the device: the export's client process.
client_of() { cat /sys/block/"$1"/pid 2>/dev/null; }

# Starts an export in the background: export NAME ARGS... runs zelvar-nbd ARGS with
# standard output and error in NAME.out and NAME.err (standard input stays the caller's
# redirection). Sets $pid; every pid goes into ./pids so the runner can end leftovers.
export_bg() {
  name=$1
  shift
  zelvar-nbd "$@" >"$name.out" 2>"$name.err" &
  pid=$!
  echo $pid >>pids
}

# Stops an export with its stop signal ($2, default INT) and checks the status ($3,
# default 0) and the release of device $4.
stop_export() {
  kill -"${2:-INT}" "$1"
  wait "$1"
  rc=$?
  [ $rc = "${3:-0}" ] || fail "the export ended with status $rc after SIG${2:-INT} (want ${3:-0})"
  if [ -n "${4:-}" ]; then
    wait_released "$4" 30 || fail "$4 was not released"
  fi
}

no_lock_files() {
  if ls -a | grep -q LOCK; then
    fail "lock files remain $1: $(ls -a | grep LOCK | tr '\n' ' ')"
  fi
}

sum_of() { sha256sum "$1" | cut -d' ' -f1; }

# The whole device's sha256, read with O_DIRECT so the export serves every byte.
device_sum() { dd if=/dev/"$1" bs=64k iflag=direct 2>/dev/null | sha256sum | cut -d' ' -f1; }
