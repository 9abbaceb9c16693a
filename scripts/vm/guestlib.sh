# Helpers of every guest script (busybox sh); the test bed puts this file at /guestlib.sh.

sectors_of() { cat /sys/block/"$1"/size 2>/dev/null || echo 0; }

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds; 1 when it
# still fails after SECONDS.
wait_for() {
  _wf_limit=$(($1 * 10))
  shift
  _wf_n=0
  until "$@"; do
    _wf_n=$((_wf_n + 1))
    [ $_wf_n -gt $_wf_limit ] && return 1
    usleep 100000
  done
  return 0
}

is_connected() { [ "$(sectors_of "$1")" != 0 ]; }
# No size and no task serving it.
is_released() { [ "$(sectors_of "$1")" = 0 ] && [ ! -e /sys/block/"$1"/pid ]; }
is_gone() { ! kill -0 "$1" 2>/dev/null; }

# wait_connected DEV SECONDS, wait_released DEV SECONDS, wait_gone PID SECONDS
wait_connected() { wait_for "$2" is_connected "$1"; }
wait_released() { wait_for "$2" is_released "$1"; }
wait_gone() { wait_for "$2" is_gone "$1"; }
