#!/bin/sh
# The loopback protocol benchmark against its peers in one command: installs the peers
# when missing (bench/install-peers), builds nbd_bench and the yardstick server as
# Release in build-bench, and runs nbd_bench with the arguments given.
#
#   bench/nbd_peers.sh [nbd_bench arguments...]      e.g. bench/nbd_peers.sh --runs 7
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/bench/install-peers"
cmake -S "$here" -B "$here/build-bench" -DCMAKE_BUILD_TYPE=Release -DZELVAR_BENCH=ON -DZELVAR_TESTS=OFF >/dev/null
cmake --build "$here/build-bench" -j4 --target nbd_bench nbd_rawserver >/dev/null
exec "$here/build-bench/bench/nbd_bench" "$@"
