#!/bin/sh
# Import and export of a 1 GiB raw image, half of it zeros, with zelvar-disk, next to
# cp --sparse=always of the same image. The steps run in turn, one of each per round
# (cp, import, export, then the same with each program given to compare with), so
# that a change in the machine's load touches all of them alike. Prints for each step
# the median seconds over RUNS rounds and the median of its per-round ratio to the cp
# of the same round (with the lowest and highest), whole-process wall time.
#
#   bench/diskcli_bench.sh [WORKDIR]
#
# ZELVAR_DISK names the program (default build-bench/zelvar-disk, built here as Release
# when missing); ZELVAR_DISK_BASE others to measure beside it, as NAME=PATH words
# ("main=/tmp/main/zelvar-disk"), each giving the steps import-NAME and export-NAME.
# SYNC=1 adds "cp + sync" (cp, then sync of the copy) as a step, for a tool whose
# output is on the storage when it ends. When ZELVAR_DISK has the copy command, the
# steps also hold "copy" (the disk the exports read into a new disk, synced before it
# takes its name) and "cp-cow+sync" (cp --sparse=always of that disk's file, then sync),
# and each step's ratio to the latter is printed as well. COLD=1 empties the page cache before every
# step (as root; it slows every program on the machine for a moment). Pin it to one
# processor with taskset. WORKDIR needs about 4 GiB free (default: a new folder under
# $TMPDIR).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
zdisk=${ZELVAR_DISK:-$here/build-bench/zelvar-disk}
bases=${ZELVAR_DISK_BASE:-}
if [ ! -x "$zdisk" ]; then
  cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF >/dev/null
  cmake --build "$here/build-bench" -j4 --target zelvar-disk >/dev/null
fi
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/diskcli-bench.XXXXXX")}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
export HOME="$work"  # no user configuration of the caller's

img=$work/image.raw
# 1 GiB in 64 KiB pieces: data and zeros alternate in runs of 1 to 4 pieces, so zero runs
# start and end inside grains as well as on their borders. The zeros are real bytes,
# not holes: every tool has to read them.
python3 - "$img" <<'EOF'
import os, random, sys
random.seed(1)
piece = 65536
total = 1 << 30
data = os.urandom(4 * piece)
with open(sys.argv[1], "wb") as f:
    done, zero, zeros = 0, False, 0
    while done < total:
        n = min(random.randint(1, 4), (total - done) // piece)
        f.write(bytes(n * piece) if zero else data[: n * piece])
        zeros += n * piece if zero else 0
        done += n * piece
        zero = not zero
    print(f"image: {done} bytes, {zeros * 100 // done}% zeros", file=sys.stderr)
EOF
# The disks the exports read, made once by each program.
"$zdisk" import "$img" "$work/src.cow" >/dev/null 2>&1
for b in $bases; do
  "${b#*=}" import "$img" "$work/src-${b%%=*}.cow" >/dev/null 2>&1
done
sync  # no write-back of the set-up left for the steps to wait behind

now() { date +%s%N; }
# step NAME OUTPUT COMMAND...: one timed run, its output file removed before and after;
# appends "NAME ROUND MILLISECONDS" to the record.
step() {
  name=$1
  output=$2
  shift 2
  rm -f "$output"
  if [ "${COLD:-0}" = 1 ]; then
    echo 3 >/proc/sys/vm/drop_caches
  fi
  t0=$(now)
  "$@" >/dev/null 2>&1
  t1=$(now)
  if [ "$name" != "${name#export}" ]; then
    cmp "$img" "$output"
  fi
  rm -f "$output"
  echo "$name $round $(((t1 - t0) / 1000000))" >>"$work/times"
}
copy_and_sync() {
  cp --sparse=always "$1" "$2" && sync "$2"
}
has_copy=0
if "$zdisk" copy --help >/dev/null 2>&1; then
  has_copy=1
fi

: >"$work/times"
for round in $(seq "$runs"); do
  step cp "$work/copy.raw" cp --sparse=always "$img" "$work/copy.raw"
  [ "${SYNC:-0}" != 1 ] || step "cp+sync" "$work/copy.raw" copy_and_sync "$img" "$work/copy.raw"
  step import "$work/image.cow" "$zdisk" import "$img" "$work/image.cow"
  step export "$work/out.raw" "$zdisk" export "$work/src.cow" "$work/out.raw"
  if [ "$has_copy" = 1 ]; then
    step "cp-cow+sync" "$work/copy.cow" copy_and_sync "$work/src.cow" "$work/copy.cow"
    step copy "$work/copy.cow" "$zdisk" copy "$work/src.cow" "$work/copy.cow"
  fi
  for b in $bases; do
    step "import-${b%%=*}" "$work/image.cow" "${b#*=}" import "$img" "$work/image.cow"
    step "export-${b%%=*}" "$work/out.raw" "${b#*=}" export "$work/src-${b%%=*}.cow" "$work/out.raw"
  done
done

cow_kib=$(du -k "$work/src.cow" | cut -f1)
"$zdisk" export "$work/src.cow" "$work/out.raw" >/dev/null 2>&1
out_kib=$(du -k "$work/out.raw" | cut -f1)
python3 - "$work/times" <<'EOF'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    name, rnd, ms = line.split()
    times.setdefault(name, {})[int(rnd)] = int(ms) / 1000
cp = times["cp"]
cowcp = times.get("cp-cow+sync")
for name, t in times.items():
    ratios = [t[r] / cp[r] for r in t]
    line = (f"{name:14} {statistics.median(t.values()):.3f} s  {statistics.median(ratios):.2f} x cp"
            f" ({min(ratios):.2f} to {max(ratios):.2f})")
    if cowcp is not None:
        line += f"  {statistics.median([t[r] / cowcp[r] for r in t]):.2f} x cp-cow+sync"
    print(line)
EOF
echo "COW file ${cow_kib} KiB on disk, exported raw file ${out_kib} KiB on disk"
