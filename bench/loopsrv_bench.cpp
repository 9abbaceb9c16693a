// Throughput of the export server's request loop: a thread plays the block-device driver
// on a socket pair, sending one request at a time and reading its reply, against a disk
// held in memory. Measures the server's own cost per request (header handling, one
// write of header and data, no allocation), not the disk's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "partition/partition.h"
#include "tests/tools/memdisk.h"

namespace {

void RunLoop(benchmark::State &state, uint32_t type) {
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  const uint32_t sectors = 65536 + 64;
  static lt::MemDisk disk(sectors, true);
  PartitionEntry entry = {1, 0, PART_KIND_BIOS, 0x83, 64, 65536};
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread server([&] { LoopSrv_RequestLoop(disk.Get(), sv[1], &entry, false, -1); });
  std::vector<uint8_t> data(len, 0x5A);
  uint64_t handle = 0;
  for (auto _ : state) {
    uint64_t from = (handle * len) % (uint64_t{65536} * 512 - len + 1) / 512 * 512;
    NbdFake_SendRequest(sv[0], type, handle, from, len, type == 0 ? nullptr : data.data());
    uint32_t magic, error;
    uint64_t h;
    NbdFake_ReadReply(sv[0], &magic, &error, &h);
    if (type == 0) {
      Net_ReadAll(sv[0], data.data(), static_cast<int>(len));
    }
    handle++;
  }
  shutdown(sv[0], SHUT_WR);
  server.join();
  close(sv[0]);
  close(sv[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

void BM_Read(benchmark::State &state) {
  RunLoop(state, 0);
}
void BM_Write(benchmark::State &state) {
  RunLoop(state, 1);
}

// 4 KiB (a file system block), 128 KiB (the driver's default maximum), 1 MiB, 32 MiB.
BENCHMARK(BM_Read)->Arg(4096)->Arg(128 << 10)->Arg(1 << 20)->Arg(32 << 20);
BENCHMARK(BM_Write)->Arg(4096)->Arg(128 << 10)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace

BENCHMARK_MAIN();
