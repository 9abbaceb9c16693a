#include "cowdisk/cowtables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cowdisk/cowfile.h"
#include "cowtest.h"
#include "support/cowfixture.h"

namespace {

// The slot's first byte tells which table it was filled with.
void Fill(COWTableCache *c, uint32_t sector, uint32_t owner = 0) {
  uint8_t *b = COWTables_Claim(c);
  memset(b, static_cast<int>((sector + owner) & 0xFF), COWDISK_TABLE_BYTES);
  COWTables_Keep(c, b, owner, sector);
}

bool Holds(COWTableCache *c, uint32_t sector, uint32_t owner = 0) {
  const uint8_t *b = COWTables_Find(c, owner, sector);
  return b != nullptr && b[0] == static_cast<uint8_t>((sector + owner) & 0xFF) && b[COWDISK_TABLE_BYTES - 1] == b[0];
}

// The least recently used table goes first; a hit makes a table the most recent; tables
// whose sectors share a hash bucket are kept apart; Forget drops one owner's tables and
// their slots are the next taken.
TEST(COWTables, LeastRecentlyUsedGoesFirst) {
  COWTableCache *c = COWTables_New(3);
  ASSERT_NE(c, nullptr);
  // 8 apart in the sector's hashed part: sectors of one bucket and of others.
  Fill(c, 4);
  Fill(c, 4 + 4 * 1024);
  Fill(c, 36);
  EXPECT_TRUE(Holds(c, 4));  // now the most recent: 4+4096 is the least
  Fill(c, 100);
  EXPECT_EQ(COWTables_Find(c, 0, 4 + 4 * 1024), nullptr);
  EXPECT_TRUE(Holds(c, 36));
  EXPECT_TRUE(Holds(c, 4));
  EXPECT_TRUE(Holds(c, 100));
  Fill(c, 200);  // 36 was used least lately
  EXPECT_EQ(COWTables_Find(c, 0, 36), nullptr);
  EXPECT_TRUE(Holds(c, 4) && Holds(c, 100) && Holds(c, 200));
  // Owner 1's table at sector 4 is another table than owner 0's.
  EXPECT_EQ(COWTables_Find(c, 1, 4), nullptr);
  Fill(c, 4, 1);  // in the place of owner 0's 4, the least recent
  EXPECT_EQ(COWTables_Find(c, 0, 4), nullptr);
  EXPECT_TRUE(Holds(c, 4, 1) && Holds(c, 100) && Holds(c, 200));
  COWTables_Forget(c, 0);
  EXPECT_EQ(COWTables_Find(c, 0, 100), nullptr);
  EXPECT_EQ(COWTables_Find(c, 0, 200), nullptr);
  Fill(c, 36);
  Fill(c, 40);
  EXPECT_TRUE(Holds(c, 4, 1)) << "a forgotten slot is taken before a table in use";
  EXPECT_TRUE(Holds(c, 36) && Holds(c, 40));
  COWTables_Release(c);
}

// Sharing disks add their slots up to the chain's bound; the last one out frees it.
TEST(COWTables, SharedCacheGrowsUpToTheChainBound) {
  COWTableCache *c = COWTables_New(200);
  ASSERT_NE(c, nullptr);
  uint32_t first = COWTables_NewOwner(c);
  Fill(c, 4, first);
  ASSERT_TRUE(COWTables_Share(c, 200));
  uint32_t second = COWTables_NewOwner(c);
  EXPECT_NE(first, second);
  EXPECT_EQ(c->slots, 400u);
  EXPECT_EQ(COWTables_Find(c, first, 4), nullptr) << "grown, it starts empty";
  ASSERT_TRUE(COWTables_Share(c, 256));
  EXPECT_EQ(c->slots, COWTABLES_CHAIN_SLOTS);
  EXPECT_EQ(c->refs, 3u);
  for (uint32_t i = 0; i < 2 * COWTABLES_CHAIN_SLOTS; i++) {
    Fill(c, 4 + 4 * i, i % 3);
  }
  for (uint32_t i = 0; i < 2 * COWTABLES_CHAIN_SLOTS; i++) {
    EXPECT_EQ(Holds(c, 4 + 4 * i, i % 3), i >= COWTABLES_CHAIN_SLOTS) << i;
  }
  COWTables_Release(c);
  COWTables_Release(c);
  COWTables_Release(c);  // the last: under AddressSanitizer a leak or a double free shows
}

TEST(COWTables, SlotsFollowTheMapUpToTheBound) {
  EXPECT_EQ(COWTables_SlotsFor(0), 1u);
  EXPECT_EQ(COWTables_SlotsFor(17), 17u);
  EXPECT_EQ(COWTables_SlotsFor(256), 256u);  // a 2 GiB disk: all of its tables
  EXPECT_EQ(COWTables_SlotsFor(262144), COWTABLES_MAX_SLOTS);
}

// Reads of the file: the root directory at sector 4, tables of 2 KiB, the test's data
// reads of 4 KiB.
int rootReads = 0;
int tableReads = 0;
int dataReads = 0;
ssize_t CountingPread(int fd, void *buf, size_t len, off_t offset) {
  (offset == 4 * 512 ? rootReads : len == COWDISK_TABLE_BYTES ? tableReads : dataReads)++;
  return cowFileSystemOps.pread(fd, buf, len, offset);
}

// Random 4 KiB reads through a chain of four filled disks read each table once: after
// that every read is one transfer of data, at whatever level holds the sectors. Writes
// keep the cached tables true: a sector written later reads back through the cache.
TEST(COWTables, RandomReadsThroughAFilledChainReadEachTableOnce) {
  zt::TempDir dir;
  constexpr uint32_t kCylinders = 64;  // 64 x 16 x 63: 64,512 sectors, 4 tables a disk
  constexpr uint32_t kCapacity = kCylinders * 16 * 63;
  // Level i stores every fourth grain, offset by i: each level holds a quarter of every
  // table's span, and a read finds its sectors at any level. A level is filled before its child is made (writing a parent
  // would renew its generation under the child).
  std::vector<std::string> chain;
  std::vector<uint8_t> want(size_t{kCapacity} * SECTOR_SIZE);
  for (int i = 0; i < 4; i++) {
    chain.push_back(dir.File("d" + std::to_string(i) + ".cow"));
    if (i == 0) {
      cowtest::MakeRoot(chain[0], kCylinders, 16, 63);
    } else {
      cowtest::MakeChild(chain[i], chain[i - 1]);
    }
    Disk *d = Disk_Open(chain[i].c_str(), true, true);
    ASSERT_NE(d, nullptr);
    for (uint32_t g = static_cast<uint32_t>(i); g < kCapacity / COWDISK_GRANULARITY; g += 4) {
      std::vector<uint8_t> data = cowtest::Pattern(COWDISK_GRANULARITY, static_cast<uint8_t>(g * 5 + i));
      ASSERT_EQ(d->write(d, g * COWDISK_GRANULARITY, COWDISK_GRANULARITY, data.data()), 0);
      memcpy(want.data() + size_t{g} * COWDISK_GRANULARITY * SECTOR_SIZE, data.data(), data.size());
    }
    d->close(d);
  }
  Disk *top = Disk_Open(chain[3].c_str(), true, true);
  ASSERT_NE(top, nullptr);
  COWFileOps counting = cowFileSystemOps;
  counting.pread = CountingPread;
  const COWFileOps *old = COWFile_SetOps(&counting);
  uint64_t seed = 12345;
  constexpr int kReads = 2000;
  std::vector<uint8_t> buf(4096);
  for (int n = 0; n < kReads; n++) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    uint32_t b = static_cast<uint32_t>((seed >> 33) % (kCapacity / 8));
    ASSERT_EQ(top->read(top, b * 8, 8, buf.data()), 0);
    ASSERT_EQ(memcmp(buf.data(), want.data() + size_t{b} * 4096, 4096), 0) << b;
  }
  // Every root directory and table of every level at most once; one data transfer a read.
  EXPECT_LE(rootReads, 4);
  EXPECT_LE(tableReads, 4 * 4);
  EXPECT_EQ(dataReads, kReads);

  // A write through the top makes a new grain and changes a cached table; the sector
  // reads back new, and its neighbours as they were.
  std::vector<uint8_t> fresh = cowtest::Pattern(8, 201);
  ASSERT_EQ(top->write(top, 8 * 8, 8, fresh.data()), 0);
  memcpy(want.data() + size_t{8} * 4096, fresh.data(), 4096);
  std::vector<uint8_t> span(64 * 512);
  ASSERT_EQ(top->read(top, 0, 64, span.data()), 0);
  EXPECT_EQ(memcmp(span.data(), want.data(), span.size()), 0);
  COWFile_SetOps(old);
  top->close(top);
  EXPECT_TRUE(cowtest::ReadSectors(chain[3], 0, kCapacity) == want);
}


// A chain opened by name caches its tables in one cache, no larger than the chain's
// bound though its disks hold more tables than that. The three files lay their tables
// out alike, so each disk's tables lie at the same sectors as the others': reads that
// evict one disk's tables for another's must still find each disk's own.
TEST(COWTables, AChainSharesOneBoundedCacheAndEachDiskFindsItsOwnTables) {
  zt::TempDir dir;
  // Granularity 1, 131,072 sectors: 256 root entries. Level L stores sector r * 512 + L
  // of every table r: 256 tables in each file, 768 in all.
  constexpr uint32_t kTables = 256;
  std::vector<std::string> chain;
  uint32_t generation = 0;
  for (uint32_t level = 0; level < 3; level++) {
    zt::CowBuilder b = level == 0 ? zt::CowBuilder::Root(128, 16, 64, 1)
                                  : zt::CowBuilder::Child(chain.back(), generation, 128 * 16 * 64, 1);
    b.Generation(level + 1);
    for (uint32_t r = 0; r < kTables; r++) {
      b.StoreGrain(r * 512 + level, level + 1);
    }
    generation = b.Generation();
    chain.push_back(b.Write(dir.File("d" + std::to_string(level) + ".cow")));
  }
  Disk *top = Disk_Open(chain[2].c_str(), false, false);
  ASSERT_NE(top, nullptr);
  COWTableCache *shared = COWDisk_State(top)->tables;
  for (Disk *d = top; d != nullptr; d = d->parent) {
    EXPECT_EQ(COWDisk_State(d)->tables, shared);
  }
  EXPECT_EQ(shared->slots, COWTABLES_CHAIN_SLOTS);
  std::vector<uint8_t> buf(4 * SECTOR_SIZE);
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t r = 0; r < kTables; r++) {
      uint32_t t = (r * 97) % kTables;  // every table, in an order that is not the file's
      ASSERT_EQ(top->read(top, t * 512, 4, buf.data()), 0);
      for (uint32_t level = 0; level < 3; level++) {
        std::vector<uint8_t> want = zt::SectorPattern(level + 1, t * 512 + level);
        ASSERT_EQ(memcmp(buf.data() + level * SECTOR_SIZE, want.data(), SECTOR_SIZE), 0)
            << "pass " << pass << ", table " << t << ", level " << level;
      }
      EXPECT_EQ(std::count(buf.begin() + 3 * SECTOR_SIZE, buf.end(), 0), SECTOR_SIZE);
    }
  }
  top->close(top);
}

}  // namespace
