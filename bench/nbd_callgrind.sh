#!/bin/sh
# Instructions and system calls per request of the export server's path, for each
# workload of nbd_bench. Each workload runs twice, with N1 and N2 requests, and the
# figures are the differences divided by N2 - N1, so the set-up, the handshake and the
# data checks of nbd_bench drop out.
#   instructions: callgrind, counted inside LoopSrv_RequestLoop and the export's sync
#   thread (user space only);
#   system calls: strace of the server process, all its threads together.
#
#   bench/nbd_callgrind.sh [path/to/nbd_bench]     (default: build-bench/bench/nbd_bench)
#
# WORKLOADS (nbd_bench's names, separated by blanks) chooses the workloads.
# SERVER=zelvar-tcp counts the export over loopback TCP instead of its socket pair.
# READS=spliced|copied makes the export move its large read replies that way
# (nbd_bench --reads).
set -eu
bench=${1:-build-bench/bench/nbd_bench}
SERVER=${SERVER:-zelvar}
READS=${READS:-chosen}
[ -x "$bench" ] || { echo "nbd_callgrind: no $bench (configure with -DZELVAR_BENCH=ON)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "nbd_callgrind: valgrind is missing" >&2; exit 1; }
command -v strace >/dev/null || { echo "nbd_callgrind: strace is missing" >&2; exit 1; }
N1=${N1:-500}
N2=${N2:-2500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The Ir total of the process that ran the request loop (the other file counts none).
instructions() {
  rm -f "$work"/cg.*
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" '--toggle-collect=LoopSrv_RequestLoop*' \
    '--toggle-collect=*LoopSyncMain*' \
    "$bench" --only "$SERVER" --reads "$READS" --size 8 --dir "$work" --workload "$1" --requests "$2" >/dev/null 2>"$work/vg.log"
  for f in "$work"/cg.*; do
    callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
  done | sort -n | tail -1
}

# The system calls of the server process: the trace files that are not the client's
# (one a thread: the server's loop and its sync thread), added.
syscalls() {
  rm -f "$work"/st.*
  strace -f -ff -o "$work/st" "$bench" --only "$SERVER" --reads "$READS" --size 8 --dir "$work" --workload "$1" --requests "$2" \
    >/dev/null 2>&1
  main=$(cd "$work" && ls st.* | sort -t. -k2 -n | head -1)
  for f in $(cd "$work" && ls st.*); do
    [ "$f" = "$main" ] || grep -c -v -e '^+++' -e '^---' "$work/$f"
  done | awk '{ n += $1 } END { print n }'
}

printf '| workload | instructions/request | system calls/request |\n|---|---:|---:|\n'
WORKLOADS=${WORKLOADS:-"randread-4k-qd1 randread-4k-qd16 seqread-128k-qd1 seqread-128k-qd16 seqwrite-128k-qd1
  seqwrite-128k-qd16 seqwrite-128k-fua-qd16 randwrite-4k-qd1 randwrite-4k-flush-qd1"}
for w in $WORKLOADS; do
  i1=$(instructions "$w" "$N1")
  i2=$(instructions "$w" "$N2")
  s1=$(syscalls "$w" "$N1")
  s2=$(syscalls "$w" "$N2")
  awk -v w="$w" -v i1="$i1" -v i2="$i2" -v s1="$s1" -v s2="$s2" -v n1="$N1" -v n2="$N2" \
    'BEGIN { printf "| %s | %.0f | %.2f |\n", w, (i2 - i1) / (n2 - n1), (s2 - s1) / (n2 - n1) }'
done
