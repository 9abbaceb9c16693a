#include "cowdisk/cowstream.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cowtest.h"
#include "diskcli/diskcli_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGrain = COWDISK_GRANULARITY;
constexpr uint32_t kSpan = COWDISK_TABLE_ENTRIES * kGrain;  // sectors one table maps

struct Piece {
  uint32_t first;
  uint32_t count;
};

struct COWStreamTest : ::testing::Test {
  zt::TempDir dir;
  std::string path = dir.File("stream.cow");
  // 80 x 16 x 63 = 80,640 sectors: four spans and most of a fifth.
  static constexpr uint32_t kCapacity = 80 * 16 * 63;

  void SetUp() override { cowtest::MakeRoot(path, 80, 16, 63); }
};

// Pieces in ascending order: several in one grain, one across two grains, one across two
// spans, one that skips a whole span, the last sector. What reads back is the pieces
// with zeros between them; each touched grain is in the file once (header, directory,
// one table per touched span, one grain per touched grain and nothing else), and the
// structure check finds nothing wrong.
TEST_F(COWStreamTest, PiecesInOrderReadBackAndEachGrainIsWrittenOnce) {
  const Piece pieces[] = {
      {0, 1}, {5, 3}, {kGrain - 1, 2}, {kSpan - 1, 2}, {3 * kSpan + 100, 40}, {kCapacity - 1, 1},
  };
  Bytes want(size_t{kCapacity} * SECTOR_SIZE, 0);
  Disk *d = Disk_Open(path.c_str(), true, true);
  ASSERT_NE(d, nullptr);
  const off_t before = cowtest::FileSize(path);
  COWStream w{};
  ASSERT_TRUE(COWStream_Begin(&w, d));
  uint8_t seed = 1;
  for (const Piece &p : pieces) {
    Bytes data = cowtest::Pattern(p.count, seed);
    seed = static_cast<uint8_t>(seed + 50);
    std::copy(data.begin(), data.end(), want.begin() + static_cast<long>(size_t{p.first} * SECTOR_SIZE));
    ASSERT_TRUE(COWStream_Write(&w, p.first, p.count, data.data())) << p.first;
  }
  ASSERT_TRUE(COWStream_Finish(&w));
  // Readable at once through the same open disk, then after reopening.
  Bytes now(want.size());
  ASSERT_EQ(d->read(d, 0, kCapacity, now.data()), 0);
  EXPECT_TRUE(now == want);
  d->close(d);
  EXPECT_TRUE(cowtest::ReadSectors(path, 0, kCapacity) == want);

  // Grains touched: 0, 1, the last of span 0, the first of span 1, two in span 3, and
  // the last; spans touched: 0, 1, 3, 4.
  const off_t grains = 7;
  const off_t tables = 4;
  EXPECT_EQ(cowtest::FileSize(path), before + (grains * kGrain + tables * COWDISK_TABLE_SECTORS) * SECTOR_SIZE);
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(DiskCliCheck_Chain(path.c_str(), out));
  fclose(out);
}

TEST_F(COWStreamTest, RefusesWritesThatGoBackOrPastTheMapAndDisksThatStoreData) {
  Disk *d = Disk_Open(path.c_str(), true, true);
  ASSERT_NE(d, nullptr);
  COWStream w{};
  ASSERT_TRUE(COWStream_Begin(&w, d));
  Bytes data = cowtest::Pattern(8, 3);
  ASSERT_TRUE(COWStream_Write(&w, 100, 8, data.data()));
  EXPECT_FALSE(COWStream_Write(&w, 104, 8, data.data())) << "overlaps the last write";
  EXPECT_FALSE(COWStream_Write(&w, 50, 8, data.data())) << "behind the last write";
  const uint32_t mapEnd = 5 * kSpan;
  EXPECT_FALSE(COWStream_Write(&w, mapEnd - 4, 8, data.data())) << "past the map";
  ASSERT_TRUE(COWStream_Write(&w, 108, 8, data.data()));
  ASSERT_TRUE(COWStream_Finish(&w));
  d->close(d);
  EXPECT_TRUE(cowtest::ReadSectors(path, 100, 8) == data);

  // The disk stores a grain now: a second writer would write over the map.
  d = Disk_Open(path.c_str(), true, true);
  ASSERT_NE(d, nullptr);
  COWStream again{};
  EXPECT_FALSE(COWStream_Begin(&again, d));
  d->close(d);
}

}  // namespace
