#!/bin/sh
# Import and export of a 1 GiB raw image, half of it zeros, with zelvar-disk, next to
# cp --sparse=always of the same image. Prints seconds (the median of RUNS runs, warm
# page cache) and the ratios to cp.
#
#   bench/diskcli_bench.sh [WORKDIR]
#
# ZELVAR_DISK names the program (default build-bench/zelvar-disk, built here as Release
# when missing). WORKDIR needs about 3 GiB free (default: a new folder under $TMPDIR).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-3}
zdisk=${ZELVAR_DISK:-$here/build-bench/zelvar-disk}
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

now() { date +%s%N; }
# Runs the command RUNS times, removing its output file first; prints the median in seconds.
timed() {
  output=$1
  shift
  for _ in $(seq "$runs"); do
    rm -f "$output"
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    echo $(((t1 - t0) / 1000000))
  done | sort -n | sed -n "$(((runs + 1) / 2))p" | awk '{printf "%.3f", $1 / 1000}'
}

cp_s=$(timed "$work/copy.raw" cp --sparse=always "$img" "$work/copy.raw")
import_s=$(timed "$work/image.cow" "$zdisk" import "$img" "$work/image.cow")
export_s=$(timed "$work/out.raw" "$zdisk" export "$work/image.cow" "$work/out.raw")
cmp "$img" "$work/out.raw"

cow_kib=$(du -k "$work/image.cow" | cut -f1)
out_kib=$(du -k "$work/out.raw" | cut -f1)
echo "cp --sparse=always    ${cp_s} s"
echo "zelvar-disk import    ${import_s} s  ($(echo "$import_s $cp_s" | awk '{printf "%.2f", $1 / $2}') x cp)  COW file ${cow_kib} KiB on disk"
echo "zelvar-disk export    ${export_s} s  ($(echo "$export_s $cp_s" | awk '{printf "%.2f", $1 / $2}') x cp)  raw file ${out_kib} KiB on disk"
