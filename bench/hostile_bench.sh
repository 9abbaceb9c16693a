#!/bin/sh
# Bounded work on hostile files: the commands a user runs, on files of a few KB on disk
# that claim the most the format allows, each with its seconds and peak memory (GNU
# time). The target for each is 2 s and 64 MiB, or a refusal with a message.
#
#   bench/hostile_bench.sh [OLD_BUILD]
#
# ZELVAR_BUILD names the build folder (default build-bench, built here as Release when
# missing). OLD_BUILD, the build folder of another version, is measured in the same run.
# Every command runs under a limit of 60 s and 4 GiB of address space, so that one that
# does not end or grows without bound is stopped (exit 124, or a failed allocation).
#
# Fixtures: a chain of 64 sparse COW files of granularity 1 and capacity 0xFFFFFE00,
# each the child of the next (32 MiB of root directory each, no table: about 4 KB on
# disk); configuration files that include themselves twice, a pipe and a link to
# /dev/zero as the user's configuration file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELVAR_BUILD:-$here/build-bench}
old=${1:-}
if [ ! -x "$build/zelvar-nbd" ] || [ ! -x "$build/zelvar-disk" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target zelvar-nbd zelvar-disk >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/hostile-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'EOF'
import os, struct, sys
work = sys.argv[1]
capacity, g = 0xFFFFFE00, 1
entries = (512 * g + capacity - 1) // (512 * g)
end = 4 + (entries * 4 + 511) // 512
below = None
for i in range(64):
    name = os.path.join(work, "h%d.cow" % i)
    h = bytearray(2048)
    struct.pack_into("<8I", h, 0, 0x44574F43, 1, 1 if below is None else 0, capacity, g, 4, entries, end)
    if below is None:
        struct.pack_into("<3I", h, 32, capacity // 512, 1, 512)
    else:
        h[32:32 + len(below)] = below.encode()
        struct.pack_into("<I", h, 1056, 7)
    struct.pack_into("<I", h, 1060, 7)
    with open(name, "wb") as f:
        f.write(h)
        f.truncate(end * 512)
    below = name
EOF
top=$work/h63.cow

# Each configuration case is a home folder of its own.
for c in self fifo zero; do mkdir -p "$work/$c/.zelvar"; done
printf 'include %s\ninclude %s\n' "$work/self/.zelvar/config" "$work/self/.zelvar/config" >"$work/self/.zelvar/config"
mkfifo "$work/fifo/.zelvar/config"
ln -s /dev/zero "$work/zero/.zelvar/config"
HOME=$work "$build/zelvar-disk" create "$work/small.cow" 1M >/dev/null

# run LABEL BUILD HOME PROGRAM ARGS...: one line of the table.
run() {
  label=$1 bin=$2 home=$3 prog=$4
  shift 4
  out=$work/out
  set +e
  (ulimit -v 4194304
    HOME=$home exec timeout 60 /usr/bin/time -f '%e %M' -o "$work/time" "$bin/$prog" "$@") </dev/null >"$out" 2>&1
  rc=$?
  set -e
  # time's own line, or none when the limit stopped the command.
  t=$(grep -E '^[0-9.]+ [0-9]+$' "$work/time" 2>/dev/null | tail -1 || true)
  secs=${t%% *} peak=-
  [ -n "$t" ] && peak=$(( ${t##* } / 1024 ))
  [ -n "$t" ] || secs=60+
  # The first message about the files, else the last line.
  said=$(grep -m1 -E 'includes itself|regular file|larger than|More than|chain|of map|Panic|Committed|sound' "$out" ||
    grep -v '^ *$' "$out" | tail -1)
  [ "$rc" -eq 124 ] && said="(stopped after 60 s)"
  said=$(printf '%s' "$said" | sed "s|$work/||g" | cut -c1-80)
  printf '| %s | %s %s | %s s | %s MiB | %s | %s |\n' "$label" "$prog" "$*" "$secs" "$peak" "$rc" "$said" |
    sed "s|$work/||g"
}

measure() {
  bin=$1
  echo "| build | command | time | peak | exit | what it said |"
  echo "|---|---|---|---|---|---|"
  run "$2" "$bin" "$work" zelvar-nbd -p "$top"
  run "$2" "$bin" "$work" zelvar-nbd -r "$top" 1 /dev/nbd15
  run "$2" "$bin" "$work" zelvar-disk info "$top"
  run "$2" "$bin" "$work" zelvar-disk check "$top"
  run "$2" "$bin" "$work" zelvar-disk commit --keep "$top"
  run "$2" "$bin" "$work/self" zelvar-nbd -p "$work/small.cow"
  run "$2" "$bin" "$work/fifo" zelvar-nbd -p "$work/small.cow"
  run "$2" "$bin" "$work/zero" zelvar-nbd -p "$work/small.cow"
}

measure "$build" this
if [ -n "$old" ]; then
  measure "$old" old
fi
