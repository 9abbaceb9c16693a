// COW disk reads and writes ("/cow") next to plain pread/pwrite of the same bytes of the
// same page-cached file ("/plain"): sequential and random, 4 KiB and 128 KiB, on a fully
// allocated root disk of the largest capacity (4,193,025 sectors, a 2 GiB file) and on
// a child over it.
//
// The root file is made once in $ZELVAR_BENCH_DIR (default $TMPDIR/zelvar-bench) and
// kept; children are made afresh. Counters: allocs/op (heap allocations per request,
// counted by wrapping malloc), state_bytes (what an open disk holds), rss_kb (growth of
// the resident set from opening the disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"
#include "msg/msg.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t size);
extern "C" void *malloc(size_t size);
extern "C" void *calloc(size_t n, size_t size);
extern "C" void *realloc(void *p, size_t size);

namespace {

std::atomic<uint64_t> heapCalls{0};

constexpr uint32_t kCylinders = 1511, kHeads = 111, kSectorsPerTrack = 25;
constexpr uint32_t kCapacity = kCylinders * kHeads * kSectorsPerTrack;  // 4,193,025
constexpr uint32_t kGrain = COWDISK_GRANULARITY;
constexpr uint32_t kRootEntries = (kCapacity + kGrain * 512 - 1) / (kGrain * 512);
constexpr uint32_t kGrains = (kCapacity + kGrain - 1) / kGrain;
constexpr uint32_t kRootDirSectors = (kRootEntries * 4 + 511) / 512;
constexpr uint32_t kFirstData = COWDISK_ROOTDIR_OFFSET + kRootDirSectors;
constexpr uint32_t kFileSectors = kFirstData + kRootEntries * COWDISK_TABLE_SECTORS + kGrains * kGrain;

std::string BenchDir() {
  const char *dir = getenv("ZELVAR_BENCH_DIR");
  if (dir != nullptr && *dir != '\0') {
    return dir;
  }
  const char *tmp = getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelvar-bench";
}

std::string RootPath() {
  return BenchDir() + "/root.cow";
}
std::string ChildPath() {
  return BenchDir() + "/child.cow";
}

void Die(const char *what) {
  perror(what);
  exit(1);
}

void WriteAll(int fd, const void *buf, size_t len, off_t off) {
  if (pwrite(fd, buf, len, off) != static_cast<ssize_t>(len)) {
    Die("pwrite");
  }
}

// The header fields a root and a child of the benchmark's disk share.
COWDiskHeader BaseHeader() {
  COWDiskHeader h{};
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.capacity = kCapacity;
  h.granularity = kGrain;
  h.rootDirOffset = COWDISK_ROOTDIR_OFFSET;
  h.numRootEntries = kRootEntries;
  h.endSector = kFirstData;
  return h;
}

// Lays the whole root disk out in allocation order: per root entry its table, then the
// table's 512 grains. Every data byte is non-zero.
void MakeFullRoot(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    Die(path.c_str());
  }
  COWDiskHeader h = BaseHeader();
  h.flags = COWDISK_FLAG_ROOT;
  h.cylinders = kCylinders;
  h.heads = kHeads;
  h.sectors = kSectorsPerTrack;
  h.generation = 1;
  std::vector<uint8_t> head(size_t{kFirstData} * 512, 0);
  COWDisk_EncodeHeader(&h, head.data());
  uint32_t next = kFirstData;
  uint32_t grain = 0;
  std::vector<uint8_t> chunk;
  for (uint32_t r = 0; r < kRootEntries; r++) {
    COWDisk_SetEntry(head.data() + size_t{COWDISK_ROOTDIR_OFFSET} * 512, r, next);
    uint32_t tableSector = next;
    next += COWDISK_TABLE_SECTORS;
    chunk.assign(COWDISK_TABLE_BYTES, 0);
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES && grain < kGrains; t++, grain++) {
      COWDisk_SetEntry(chunk.data(), t, next);
      next += kGrain;
      size_t at = chunk.size();
      chunk.resize(at + size_t{kGrain} * 512);
      for (size_t i = 0; i < size_t{kGrain} * 512; i++) {
        chunk[at + i] = static_cast<uint8_t>((grain * 131 + i) | 1);
      }
    }
    WriteAll(fd, chunk.data(), chunk.size(), static_cast<off_t>(tableSector) * 512);
  }
  WriteAll(fd, head.data(), head.size(), 0);
  if (next != kFileSectors) {
    fprintf(stderr, "layout error: %u != %u\n", next, kFileSectors);
    exit(1);
  }
  close(fd);
}

void EnsureRoot() {
  static bool done = false;
  if (done) {
    return;
  }
  mkdir(BenchDir().c_str(), 0755);
  struct stat st {};
  if (stat(RootPath().c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != uint64_t{kFileSectors} * 512) {
    fprintf(stderr, "making %s (%u sectors)...\n", RootPath().c_str(), kFileSectors);
    MakeFullRoot(RootPath());
  }
  // Bring the whole file into the page cache, so that both sides read cached pages.
  int fd = open(RootPath().c_str(), O_RDONLY);
  std::vector<uint8_t> buf(8 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
  done = true;
}

uint32_t FileGeneration(const std::string &path) {
  uint8_t word[4] = {};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, word, 4, COWDISK_OFF_GENERATION) != 4) {
    Die(path.c_str());
  }
  close(fd);
  return Bytes_Le32(word);
}

// An empty child of the root, made anew so it matches the root's present generation.
void MakeEmptyChild() {
  COWDiskHeader h = BaseHeader();
  snprintf(h.parentFileName, sizeof h.parentFileName, "%s", RootPath().c_str());
  h.parentGeneration = FileGeneration(RootPath());
  h.generation = 2;
  std::vector<uint8_t> head(size_t{kFirstData} * 512, 0);
  COWDisk_EncodeHeader(&h, head.data());
  int fd = open(ChildPath().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    Die(ChildPath().c_str());
  }
  WriteAll(fd, head.data(), head.size(), 0);
  close(fd);
}

long ResidentKb() {
  FILE *f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = 0;
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kb = strtol(line + 6, nullptr, 10);
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return kb;
}

enum Target { kRoot, kChild };

struct Request {
  uint32_t sector;  // virtual sector
  off_t fileOffset;  // where its bytes lie in the file that holds them
};

// Request sectors: sequential from 0 (wrapping) or random, aligned to the request size.
std::vector<uint32_t> RequestSectors(uint32_t sectorsPerRequest, bool random) {
  std::vector<uint32_t> out;
  const uint32_t slots = (kCapacity - kGrain) / sectorsPerRequest;
  std::mt19937 rng(12345);
  for (uint32_t i = 0; i < 4096; i++) {
    uint32_t slot = random ? static_cast<uint32_t>(rng() % slots) : i % slots;
    out.push_back(slot * sectorsPerRequest);
  }
  return out;
}

Disk *OpenDisk(Target target, bool writable) {
  if (target == kChild) {
    MakeEmptyChild();
  }
  DiskOpenResult r = COWDisk_Open(target == kChild ? ChildPath().c_str() : RootPath().c_str(), writable);
  if (r.outcome != DISK_OPENED) {
    Msg_Post(MSG_ERROR, nullptr, nullptr);
    exit(1);
  }
  return r.disk;
}

// One figure: the disk's own Disk.read/Disk.write ("cow"), or plain pread/pwrite of the
// same bytes at the offsets where the disk keeps them ("plain"). Both sides run after the
// same set-up, on the same page-cached files.
void Run(benchmark::State &state, Target target, bool write, bool random, bool plain) {
  EnsureRoot();
  const auto sectors = static_cast<uint32_t>(state.range(0)) / 512;
  long rssBefore = ResidentKb();
  Disk *disk = OpenDisk(target, write);
  std::vector<uint32_t> sectorList = RequestSectors(sectors, random);
  std::vector<uint8_t> buf(size_t{sectors} * 512, 0x5A);
  if (write) {
    // The first write renews the generation; keep it out of the figures.
    disk->write(disk, 0, 0, nullptr);
    if (target == kChild) {
      // Store the grains the requests touch, so that the loop writes in place.
      for (uint32_t s : sectorList) {
        disk->write(disk, s, sectors, buf.data());
      }
    }
  }
  disk->read(disk, sectorList[0], sectors, buf.data());
  state.counters["rss_kb"] = static_cast<double>(ResidentKb() - rssBefore);
  COWDiskState *st = COWDisk_State(disk);
  state.counters["state_bytes"] = static_cast<double>(
      sizeof(COWDiskState) + size_t{COWDisk_RootDirSectors(st->numRootEntries)} * 512 + size_t{st->granularity} * 512);

  // Where the bytes are: in the child's file once it stores them, else in the root's.
  Disk *holder = target == kChild && !write ? disk->parent : disk;
  std::vector<Request> requests;
  for (uint32_t s : sectorList) {
    uint32_t left = 0;
    uint32_t at = 0;
    COWDisk_MapSector(holder, s, false, &at, &left);
    requests.push_back({s, static_cast<off_t>(at) * 512});
  }
  int fd = COWDisk_State(holder)->fd;

  size_t i = 0;
  uint64_t heapBefore = heapCalls.load();
  for (auto _ : state) {
    const Request &r = requests[i++ & 4095];
    bool ok;
    if (plain) {
      ok = write ? pwrite(fd, buf.data(), buf.size(), r.fileOffset) == static_cast<ssize_t>(buf.size())
                 : pread(fd, buf.data(), buf.size(), r.fileOffset) == static_cast<ssize_t>(buf.size());
    } else {
      ok = (write ? disk->write(disk, r.sector, sectors, buf.data()) : disk->read(disk, r.sector, sectors, buf.data())) ==
           0;
    }
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(heapCalls.load() - heapBefore), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
  disk->close(disk);
}

// Writes into grains a child does not store yet: each allocates a table or grain,
// copies the parent's grain and grows the file sector by sector.
void ChildAllocatingWrite(benchmark::State &state) {
  EnsureRoot();
  Disk *disk = OpenDisk(kChild, true);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5A);
  disk->write(disk, 0, 0, nullptr);
  uint32_t grain = 0;
  uint64_t heapBefore = heapCalls.load();
  for (auto _ : state) {
    if (disk->write(disk, grain * kGrain, static_cast<uint32_t>(buf.size() / 512), buf.data()) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    grain = (grain + 7) % kGrains;  // a new grain every time while iterations < kGrains
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(heapCalls.load() - heapBefore), benchmark::Counter::kAvgIterations);
  disk->close(disk);
  unlink(ChildPath().c_str());
}

void Register() {
  for (Target target : {kRoot, kChild}) {
    for (bool write : {false, true}) {
      for (bool random : {false, true}) {
        for (bool plain : {false, true}) {
          std::string name = std::string(target == kRoot ? "root" : "child") + (write ? "/write" : "/read") +
                             (random ? "/random" : "/seq") + (plain ? "/plain" : "/cow");
          benchmark::RegisterBenchmark(name.c_str(),
                                       [=](benchmark::State &s) { Run(s, target, write, random, plain); })
              ->Arg(4096)
              ->Arg(128 * 1024);
        }
      }
    }
  }
  benchmark::RegisterBenchmark("child/write/allocating/cow", ChildAllocatingWrite)->Arg(4096)->Iterations(kGrains / 8);
}

}  // namespace

extern "C" void *malloc(size_t size) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size) {
  heapCalls.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

int main(int argc, char **argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
