// Makes the largest disks the format holds, for the memory benchmarks: a root of the
// largest capacity (1511/111/25, 4,193,025 sectors, granularity 32, unless told) that stores every
// grain, and over it children that each have every one of the 256 tables: child k of
// n - 1 stores the grains g with g % (n - 1) == k - 1, so that reading every sector of
// the top disk reads every table of every disk. The grains are holes (a hole counts as
// stored: the map points at it and it reads as zeros), so each file takes about 512 KiB
// of the file system while it is 2 GiB long (the root) or its share of that (a child).
//
//   make_chain DIR N [G C H S [SPREAD]]
//                                writes DIR/d0.cow (the root) .. DIR/d<N-1>.cow (the top),
//                                of granularity G and geometry C/H/S when given (the file
//                                must stay below 2 GiB: 1 1024 64 63 for the finest grain).
//                                With SPREAD only every SPREAD-th root entry has a table,
//                                which stores every other grain: 1 8388607 1 512 1024 is
//                                the largest capacity at the finest grain, a table in
//                                each of the 8,192 pages of its 32 MiB root directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cowdisk/cowformat.h"

namespace {

// The disks' shape; by default the largest capacity at the granularity files are made with.
uint32_t kCylinders = 1511, kHeads = 111, kSectorsPerTrack = 25;
uint32_t kGrain = COWDISK_GRANULARITY;
uint32_t kSpread = 0;  // 0: a table for every root entry
uint32_t kCapacity, kRootEntries, kGrains, kFirstData;

void SetShape() {
  kCapacity = kCylinders * kHeads * kSectorsPerTrack;
  kRootEntries = (kCapacity + kGrain * 512 - 1) / (kGrain * 512);
  kGrains = (kCapacity + kGrain - 1) / kGrain;
  kFirstData = COWDISK_ROOTDIR_OFFSET + (kRootEntries * 4 + 511) / 512;
}

[[noreturn]] void Die(const std::string &what) {
  perror(what.c_str());
  exit(1);
}

// Disk level of n: every grain for the root, every (n - 1)th from level - 1 for a child.
void MakeDisk(const std::string &path, const std::string &parent, uint32_t level, uint32_t n) {
  COWDiskHeader h{};
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.capacity = kCapacity;
  h.granularity = kGrain;
  h.rootDirOffset = COWDISK_ROOTDIR_OFFSET;
  h.numRootEntries = kRootEntries;
  h.endSector = kFirstData;
  h.generation = level + 1;
  if (level == 0) {
    h.flags = COWDISK_FLAG_ROOT;
    h.cylinders = kCylinders;
    h.heads = kHeads;
    h.sectors = kSectorsPerTrack;
  } else {
    snprintf(h.parentFileName, sizeof h.parentFileName, "%s", parent.c_str());
    h.parentGeneration = level;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    Die(path);
  }
  std::vector<uint8_t> head(size_t{kFirstData} * 512, 0);
  COWDisk_EncodeHeader(&h, head.data());
  uint32_t next = kFirstData;
  std::vector<uint8_t> table(COWDISK_TABLE_BYTES);
  for (uint32_t r = 0; r < kRootEntries; r++) {
    if (kSpread != 0 && r % kSpread != 0) {
      continue;
    }
    COWDisk_SetEntry(head.data() + size_t{COWDISK_ROOTDIR_OFFSET} * 512, r, next);
    const uint32_t tableSector = next;
    next += COWDISK_TABLE_SECTORS;
    std::fill(table.begin(), table.end(), 0);
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint32_t g = r * COWDISK_TABLE_ENTRIES + t;
      if (g < kGrains && (level == 0 || g % (n - 1) == level - 1) && (kSpread == 0 || t % 2 == 0)) {
        COWDisk_SetEntry(table.data(), t, next);
        next += kGrain;
      }
    }
    if (pwrite(fd, table.data(), table.size(), static_cast<off_t>(tableSector) * 512) !=
        static_cast<ssize_t>(table.size())) {
      Die(path);
    }
  }
  if (pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      ftruncate(fd, static_cast<off_t>(next) * 512) != 0 || close(fd) != 0) {
    Die(path);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if ((argc != 3 && argc != 7 && argc != 8) || atoi(argv[2]) < 1) {
    fprintf(stderr, "usage: make_chain DIR N [GRANULARITY CYLINDERS HEADS SECTORS [SPREAD]]\n");
    return 1;
  }
  if (argc == 8) {
    kSpread = static_cast<uint32_t>(atoi(argv[7]));
  }
  if (argc >= 7) {
    kGrain = static_cast<uint32_t>(atoi(argv[3]));
    kCylinders = static_cast<uint32_t>(atoi(argv[4]));
    kHeads = static_cast<uint32_t>(atoi(argv[5]));
    kSectorsPerTrack = static_cast<uint32_t>(atoi(argv[6]));
  }
  SetShape();
  const std::string dir = argv[1];
  const auto n = static_cast<uint32_t>(atoi(argv[2]));
  for (uint32_t level = 0; level < n; level++) {
    char name[32];
    char parent[32] = "";
    snprintf(name, sizeof name, "/d%u.cow", level);
    if (level > 0) {
      snprintf(parent, sizeof parent, "d%u.cow", level - 1);
    }
    MakeDisk(dir + name, parent, level, n);
  }
  return 0;
}
