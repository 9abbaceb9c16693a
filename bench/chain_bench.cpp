// Random 4 KiB reads through chains of COW disks: a fully allocated 256 MiB root alone,
// and with 1, 2, 4 or 8 children over it, each child either empty (every read falls
// through to the root) or filled (child k of n stores every grain g with g % n == k - 1,
// so every grain is stored once in the children and a read stops at the child that holds
// it). The figure to read is the time per read against the root alone; counters give the
// file reads per request (table_reads, data_reads).
//
// The disks are made once per run in $ZELVAR_BENCH_DIR (default $TMPDIR/zelvar-bench).
// $ZELVAR_CHAIN_DISK names one more disk to read ("randread4k/given"), such as the top
// of a chain bench/make_chain made.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowfile.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"

namespace {

constexpr uint32_t kCylinders = 520, kHeads = 16, kSectorsPerTrack = 63;  // 256 MiB
constexpr uint32_t kCapacity = kCylinders * kHeads * kSectorsPerTrack;
constexpr uint32_t kGrain = COWDISK_GRANULARITY;
constexpr uint32_t kGrains = kCapacity / kGrain;
constexpr uint32_t kReadSectors = 8;

uint64_t tableReads = 0;
uint64_t dataReads = 0;

ssize_t CountingPread(int fd, void *buf, size_t len, off_t offset) {
  (len == COWDISK_TABLE_BYTES ? tableReads : dataReads)++;
  return cowFileSystemOps.pread(fd, buf, len, offset);
}

std::string BenchDir() {
  const char *dir = getenv("ZELVAR_BENCH_DIR");
  if (dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelvar-bench";
}

std::string DiskPath(const char *kind, int depth, int level) {
  return BenchDir() + "/chain-" + kind + "-" + std::to_string(depth) + "-" + std::to_string(level) + ".cow";
}

[[noreturn]] void Die(const std::string &what) {
  fprintf(stderr, "chain_bench: %s\n", what.c_str());
  exit(1);
}

std::string RootPath() {
  return BenchDir() + "/chain-root.cow";
}

void MakeRoot() {
  std::string path = RootPath();
  unlink(path.c_str());
  DiskOpenResult r = COWDisk_Create(path.c_str(), kCylinders, kHeads, kSectorsPerTrack, nullptr, 0);
  if (r.outcome != DISK_OPENED) {
    Die("cannot create " + path);
  }
  std::vector<uint8_t> chunk(size_t{2048} * 512);
  for (uint32_t s = 0; s < kCapacity; s += 2048) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = (uint64_t{s} << 20 | i) | 1;  // never a zero sector
      memcpy(chunk.data() + i, &v, 8);
    }
    if (r.disk->write(r.disk, s, std::min(2048u, kCapacity - s), chunk.data()) != 0) {
      Die("cannot fill " + path);
    }
  }
  r.disk->close(r.disk);
}

// The chain of depth children over the root; the name of its top.
std::string MakeChain(int depth, bool filled) {
  const char *kind = filled ? "filled" : "empty";
  std::string below = RootPath();
  std::vector<uint8_t> grain(size_t{kGrain} * 512, 0x5A);
  for (int level = 1; level <= depth; level++) {
    std::string path = DiskPath(kind, depth, level);
    unlink(path.c_str());
    Disk *parent = Disk_Open(below.c_str(), false, false);
    if (parent == nullptr) {
      Die("cannot open " + below);
    }
    DiskOpenResult r = COWDisk_Create(path.c_str(), 0, 0, 0, parent, 0);
    if (r.outcome != DISK_OPENED) {
      Die("cannot create " + path);
    }
    // The child fills before the next one is made over it: a write to a parent would
    // renew its generation under its child.
    for (uint32_t g = static_cast<uint32_t>(level - 1); filled && g < kGrains; g += static_cast<uint32_t>(depth)) {
      grain[0] = static_cast<uint8_t>(level);
      if (r.disk->write(r.disk, g * kGrain, kGrain, grain.data()) != 0) {
        Die("cannot fill " + path);
      }
    }
    r.disk->close(r.disk);
    below = path;
  }
  return below;
}

// given: a disk made elsewhere (its capacity, granularity 32) instead of a chain made here.
void RandomReads(benchmark::State &state, int depth, bool filled, const std::string &given = "") {
  static bool rootMade = false;
  if (!rootMade && given.empty()) {
    MakeRoot();
    rootMade = true;
  }
  std::string top = given.empty() ? MakeChain(depth, filled) : given;
  Disk *disk = Disk_Open(top.c_str(), false, false);
  if (disk == nullptr) {
    Die("cannot open " + top);
  }
  const uint32_t capacity = disk->capacity;
  std::vector<uint8_t> buf(size_t{kReadSectors} * 512);
  // Warm: every table of the chain read once, as a long-running export has.
  for (uint32_t s = 0; s < capacity; s += kGrain) {
    if (disk->read(disk, s, 1, buf.data()) != 0) {
      Die("read failed");
    }
  }
  COWFileOps counting = cowFileSystemOps;
  counting.pread = CountingPread;
  const COWFileOps *old = COWFile_SetOps(&counting);
  tableReads = dataReads = 0;
  uint64_t seed = 0x9E3779B97F4A7C15;
  for (auto _ : state) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    auto first = static_cast<uint32_t>(seed % (capacity / kReadSectors)) * kReadSectors;
    if (disk->read(disk, first, kReadSectors, buf.data()) != 0) {
      Die("read failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  COWFile_SetOps(old);
  auto n = static_cast<double>(state.iterations());
  state.counters["table_reads"] = static_cast<double>(tableReads) / n;
  state.counters["data_reads"] = static_cast<double>(dataReads) / n;
  disk->close(disk);
}

}  // namespace

int main(int argc, char **argv) {
  std::string mkdir = "mkdir -p '" + BenchDir() + "'";
  if (system(mkdir.c_str()) != 0) {
    Die("cannot make " + BenchDir());
  }
  setenv("HOME", BenchDir().c_str(), 1);  // lock files and settings stay in the folder
  benchmark::RegisterBenchmark("randread4k/root", [](benchmark::State &s) { RandomReads(s, 0, false); });
  for (bool filled : {false, true}) {
    for (int depth : {1, 2, 4, 8}) {
      std::string name = std::string("randread4k/") + (filled ? "filled" : "empty") + "/depth:" + std::to_string(depth);
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { RandomReads(s, depth, filled); });
    }
  }
  // A chain too large to make here (bench/make_chain makes the largest), read the same way.
  const char *given = getenv("ZELVAR_CHAIN_DISK");
  if (given != nullptr && *given != '\0') {
    std::string path = given;
    benchmark::RegisterBenchmark("randread4k/given", [=](benchmark::State &s) { RandomReads(s, 0, false, path); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
