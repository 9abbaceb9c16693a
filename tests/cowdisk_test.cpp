// The COW disk: open checks, the map, reads and writes through parents, file growth,
// damaged files, close, remove, information and the retry-or-abort question. Files are
// built byte by byte by the fixture, not by the library.
#include "cowdisk/cowdisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msg/msgconsole.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace {

using zt::CowBuilder;
using zt::FileSpy;
using zt::Pattern;

constexpr uint32_t kParentGen = 0x5eed0077;
const std::vector<uint8_t> kZeroSector(512, 0);

class CowDiskTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir.File(name); }

  Disk *Open(const std::string &path, bool writable, Disk *parent = nullptr) {
    DiskOpenResult r = COWDisk_OpenWithParent(path.c_str(), writable, parent);
    EXPECT_EQ(r.outcome, DISK_OPENED) << msgs.TakePending();
    return r.disk;
  }

  static std::vector<uint8_t> Read(Disk *disk, uint32_t first, uint32_t count) {
    std::vector<uint8_t> buf(size_t{count} * 512, 0xEE);
    EXPECT_EQ(disk->read(disk, first, count, buf.data()), 0);
    return buf;
  }

  static std::vector<uint8_t> Zeros(uint32_t count) { return std::vector<uint8_t>(size_t{count} * 512, 0); }

  static std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  static uint64_t FileSize(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }

  int CountPosts(const std::string &id) const {
    int n = 0;
    for (const auto &p : msgs.posts) {
      n += p.id == id ? 1 : 0;
    }
    return n;
  }

  zt::TempDir dir;
  zt::MsgRecorder msgs;
};

// A small root disk: 2048 sectors, one root entry, root directory in sector 4, five
// sectors long when empty.
CowBuilder SmallRoot() {
  return CowBuilder::Root(16, 4, 32);
}

struct HostileCase {
  const char *what;
  std::function<void(CowBuilder &)> damage;
  DiskOpenOutcome outcome;
  const char *message;  // expected in the pending text
  uint64_t truncateTo = 0;  // the file's final length, when not 0
};

TEST_F(CowDiskTest, OpenRefusesForeignAndHostileHeadersAndClosesEverything) {
  const HostileCase cases[] = {
      {"1635 bytes", [](CowBuilder &b) { b.Bytes().resize(1635); }, DISK_NOT_THIS_TYPE, "Bad magic number."},
      {"other magic", [](CowBuilder &b) { b.Field(0, 0x44574F44); }, DISK_NOT_THIS_TYPE, "Bad magic number."},
      {"version 2", [](CowBuilder &b) { b.Field(4, 2); }, DISK_OPEN_FAILED, "Unsupported version (2)."},
      {"granularity 0", [](CowBuilder &b) { b.Field(16, 0); }, DISK_OPEN_FAILED, "grain size (0 sectors)"},
      {"granularity 48", [](CowBuilder &b) { b.Field(16, 48); }, DISK_OPEN_FAILED, "grain size (48 sectors)"},
      {"granularity 2^17", [](CowBuilder &b) { b.Field(16, 1u << 17); }, DISK_OPEN_FAILED, "grain size (131072"},
      {"granularity 2^31", [](CowBuilder &b) { b.Field(16, 1u << 31); }, DISK_OPEN_FAILED, "grain size"},
      {"endSector past the end", [](CowBuilder &b) { b.Field(28, 6); }, DISK_OPEN_FAILED,
       "Size in header does not match file size (3072 != 2560)"},
      {"endSector wraps in 32 bits", [](CowBuilder &b) { b.Field(28, 0x800001); }, DISK_OPEN_FAILED,
       "Size in header does not match file size"},
      {"root entries mismatch", [](CowBuilder &b) { b.Field(24, 2); }, DISK_OPEN_FAILED,
       "Number root entries mismatch (1 != 2)"},
      {"root directory in the header", [](CowBuilder &b) { b.Field(20, 2); }, DISK_OPEN_FAILED,
       "does not fit the file"},
      {"root directory past the end", [](CowBuilder &b) { b.Field(20, 5); }, DISK_OPEN_FAILED,
       "does not fit the file"},
      {"root directory at the top of the sector range", [](CowBuilder &b) { b.Field(20, 0xFFFFFFFF); },
       DISK_OPEN_FAILED, "does not fit the file"},
      {"geometry mismatch", [](CowBuilder &b) { b.Field(32, 17); }, DISK_OPEN_FAILED,
       "Number sectors does not match geometry (2048 != 17/4/32)"},
      {"file of 2 GiB", [](CowBuilder &) {}, DISK_OPEN_FAILED, "larger than a COW disk can be", uint64_t{1} << 31},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.what);
    CowBuilder b = SmallRoot();
    c.damage(b);
    std::string path = b.Write(Path("hostile.cow"));
    if (c.truncateTo != 0) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.truncateTo)), 0);
    }
    int fds = zt::OpenDescriptorCount();
    DiskOpenResult r = COWDisk_Open(path.c_str(), true);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.disk, nullptr);
    EXPECT_NE(msgs.TakePending().find(c.message), std::string::npos);
    EXPECT_EQ(zt::OpenDescriptorCount(), fds);
  }
}

TEST_F(CowDiskTest, ChildWithUnterminatedParentNameIsRefused) {
  CowBuilder b = CowBuilder::Child(std::string(1023, 'p'), kParentGen, 2048);
  b.Bytes()[32 + 1023] = 'p';
  std::string path = b.Write(Path("child.cow"));
  DiskOpenResult r = COWDisk_Open(path.c_str(), false);
  EXPECT_EQ(r.outcome, DISK_OPEN_FAILED);
  EXPECT_NE(msgs.TakePending().find("parent disk is not terminated"), std::string::npos);
}

TEST_F(CowDiskTest, FileLengthRulesAndEndOfFileSector) {
  struct Case {
    uint64_t length;
    bool warned;
  };
  // The empty disk is 5 sectors; sectors 5 to 19 are unused space before the end.
  for (Case c : {Case{10240, false}, Case{10241, false}, Case{10247, true}}) {
    SCOPED_TRACE(c.length);
    std::string path = SmallRoot().Write(Path("len.cow"));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.length)), 0);
    msgs.posts.clear();
    Disk *disk = Open(path, true);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(CountPosts("msg.cowdisk.badFileLen"), c.warned ? 1 : 0);
    if (c.warned) {
      EXPECT_EQ(msgs.posts[0].text, "Bad file size (10247) in " + path + ".");
      EXPECT_EQ(msgs.posts[0].severity, MSG_WARNING);
    }
    DiskInfo info{};
    disk->getInfo(disk, &info);
    EXPECT_EQ(info.usedSectors, 15u);
    EXPECT_EQ(info.allocatedSectors, 15u);
    Disk_ClearInfo(&info);

    // The next table goes at sector 20, the partial sector included.
    std::vector<uint8_t> data = zt::SectorPattern(1, 0);
    ASSERT_EQ(disk->write(disk, 0, 1, data.data()), 0);
    disk->close(disk);
    std::vector<uint8_t> bytes = zt::ReadBytes(path);
    EXPECT_EQ(zt::GetLe32(bytes, 4 * 512), 20u);
    EXPECT_EQ(bytes.size(), 56u * 512);
  }
}

// A new table is all zero whatever the bytes of a partial last sector held: those bytes
// become the start of the table, and an entry read from them would send the next write
// into a grain of another part of the disk.
TEST_F(CowDiskTest, NewTableIgnoresTheBytesOfAPartialLastSector) {
  for (size_t extra : {size_t{1}, size_t{7}}) {
    SCOPED_TRACE(extra);
    // 32768 sectors: two root entries. Grain 0 is stored at sector 9, the file ends at 41.
    CowBuilder b = CowBuilder::Root(64, 16, 32).StoreGrain(0, 1);
    ASSERT_EQ(b.EndSector(), 41u);
    std::vector<uint8_t> &bytes = b.Bytes();
    bytes.push_back(9);  // as an entry: file sector 9, the grain of virtual sector 0
    bytes.resize(bytes.size() + extra - 1, 0);
    std::string path = b.Write(Path("tail.cow"));
    Disk *disk = Open(path, true);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> data = zt::SectorPattern(2, 16384);
    ASSERT_EQ(disk->write(disk, 16384, 1, data.data()), 0);
    EXPECT_EQ(Read(disk, 16384, 1), data);
    EXPECT_EQ(Read(disk, 0, 32), Pattern(1, 0, 32)) << "another grain was overwritten";
    disk->close(disk);
    std::vector<uint8_t> file = zt::ReadBytes(path);
    EXPECT_EQ(zt::GetLe32(file, 4 * 512 + 4), 41u);
    EXPECT_EQ(zt::GetLe32(file, 41 * 512), 45u);
  }
}

TEST_F(CowDiskTest, MapArithmeticFollowsTheFormat) {
  // 1,032,192 sectors: 63 root entries. Sector 1,000,005 has root index 61, table index
  // 18 and offset 5; its table is the first in the file (sector 5), its grain sector 9.
  CowBuilder b = CowBuilder::Root(1024, 16, 63);
  b.StoreGrain(1000005, 3);
  ASSERT_EQ(b.RootEntry(61), 5u);
  ASSERT_EQ(b.TableEntry(61, 18), 9u);
  Disk *disk = Open(b.Write(Path("big.cow")), false);
  ASSERT_NE(disk, nullptr);
  struct Case {
    uint32_t sector;
    uint32_t fileSector;
    uint32_t grainLeft;
  };
  for (Case c : {Case{1000005, 14, 27}, Case{1000000, 9, 32}, Case{1000031, 40, 1}, Case{1000032, 0, 0},
                 Case{999999, 0, 0}, Case{0, 0, 0}, Case{1032191, 0, 0}}) {
    SCOPED_TRACE(c.sector);
    uint32_t left = 99;
    uint32_t at = 99;
    EXPECT_TRUE(COWDisk_MapSector(disk, c.sector, false, &at, &left));
    EXPECT_EQ(at, c.fileSector);
    EXPECT_EQ(left, c.grainLeft);
  }
  EXPECT_EQ(Read(disk, 1000005, 1), zt::SectorPattern(3, 1000005));
  disk->close(disk);
}

TEST_F(CowDiskTest, RootReadsZerosWhereNothingIsStored) {
  CowBuilder b = SmallRoot();
  b.StoreGrain(32, 4);
  Disk *disk = Open(b.Write(Path("root.cow")), false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(Read(disk, 0, 1), Zeros(1));
  EXPECT_EQ(Read(disk, 30, 36), Cat(Cat(Zeros(2), Pattern(4, 32, 32)), Zeros(2)));
  EXPECT_EQ(Read(disk, 2047, 1), Zeros(1));
  EXPECT_EQ(disk->write, nullptr);
  disk->close(disk);
}

TEST_F(CowDiskTest, FirstWriteGrowsTheFileBy36SectorsAndWritesTheGrainBeforeTheMap) {
  std::string path = SmallRoot().Write(Path("grow.cow"));
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->write(disk, 0, 0, nullptr), 0);  // renews the generation only
  FileSpy spy;
  std::vector<uint8_t> data = zt::SectorPattern(5, 40);
  ASSERT_EQ(disk->write(disk, 40, 1, data.data()), 0);

  // One zero byte at the end of the grown file (it ended at sector 5, so the sectors
  // before that byte read as zeros), the grain whole with the data in it, the table that
  // points at it, then the root directory that points at the table.
  const std::vector<zt::FileCall> expected = {
      {true, 41 * 512 - 1, 1},
      {true, 9 * 512, 32 * 512},
      {true, 5 * 512, 2048},
      {true, 4 * 512, 4},
  };
  std::vector<zt::FileCall> writes;
  for (const zt::FileCall &c : spy.Calls()) {
    if (c.write) {
      writes.push_back(c);
    }
  }
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < writes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].offset, expected[i].offset);
    EXPECT_EQ(writes[i].length, expected[i].length);
  }
  disk->close(disk);

  std::vector<uint8_t> bytes = zt::ReadBytes(path);
  ASSERT_EQ(bytes.size(), 41u * 512);
  EXPECT_EQ(zt::GetLe32(bytes, 4 * 512), 5u);
  EXPECT_EQ(zt::GetLe32(bytes, 5 * 512 + 4), 9u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 17 * 512));
  disk = Open(path, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(Read(disk, 39, 3), Cat(Cat(Zeros(1), data), Zeros(1)));
  disk->close(disk);
}

// The bytes of the growth rule itself: each new sector gets one zero byte at its end.
std::vector<uint8_t> GrownSectorBySector(std::vector<uint8_t> bytes, uint32_t eofSector, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    eofSector++;
    size_t last = size_t{eofSector} * 512 - 1;
    if (bytes.size() <= last) {
      bytes.resize(last + 1, 0);
    }
    bytes[last] = 0;
  }
  return bytes;
}

TEST_F(CowDiskTest, GrowthLeavesTheBytesOfAZeroByteAtTheEndOfEachNewSector) {
  // The empty disk ends at sector 5. Bytes of 0xA5 behind it, appended after the open,
  // stand for space reserved at creation or a partial last sector: where a new sector
  // ends inside them its zero byte must be written; past them one byte at the end does.
  struct Case {
    const char *what;
    size_t trailing;  // bytes behind sector 5
    uint32_t n;
    int writes;
  };
  const Case cases[] = {
      {"file ends with its last sector", 0, 32, 1},
      {"one byte more", 1, 4, 1},
      {"a partial sector", 7, 36, 1},
      {"reserved space longer than the growth", 10 * 512, 4, 4},
      {"reserved space as long as the growth", 4 * 512, 4, 4},
      {"reserved space shorter than the growth", 10 * 512 + 100, 32, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = SmallRoot().Write(Path("grow.cow"));
    Disk *disk = Open(path, true);
    ASSERT_NE(disk, nullptr);
    {
      std::vector<uint8_t> tail(c.trailing, 0xA5);
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
      close(fd);
    }
    std::vector<uint8_t> before = zt::ReadBytes(path);
    FileSpy spy;
    COWDisk_ExtendFile(disk, c.n);
    EXPECT_EQ(spy.Writes(), c.writes);
    EXPECT_EQ(COWDisk_State(disk)->eofSector, 5 + c.n);
    disk->close(disk);
    EXPECT_TRUE(zt::ReadBytes(path) == GrownSectorBySector(before, 5, c.n));
  }
}

TEST_F(CowDiskTest, ZeroSectorsAreSkippedInRootDisksOnly) {
  struct Case {
    const char *what;
    bool child;
    uint64_t growth;  // sectors the file grows by
  };
  for (Case c : {Case{"root", false, 0}, Case{"child", true, 36}}) {
    SCOPED_TRACE(c.what);
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
    CowBuilder b = c.child ? CowBuilder::Child("parent.cow", kParentGen, 2048) : SmallRoot();
    std::string path = b.Write(Path("zero.cow"));
    Disk *disk = Open(path, true, c.child ? parent.disk : nullptr);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> zeros = Zeros(3);
    ASSERT_EQ(disk->write(disk, 100, 3, zeros.data()), 0);
    EXPECT_EQ(FileSize(path), (5 + c.growth) * 512);
    if (c.child) {
      // The grain holds the parent's data around the stored zeros.
      EXPECT_EQ(Read(disk, 99, 5), Cat(Cat(Pattern(9, 99, 1), zeros), Pattern(9, 103, 1)));
      ASSERT_EQ(parent.reads.size(), 1u);
      EXPECT_EQ(parent.reads[0].first, 96u);
      EXPECT_EQ(parent.reads[0].count, 32u);
    }
    // A zero sector into a stored grain of a root disk is written like any other.
    if (!c.child) {
      std::vector<uint8_t> mixed = Cat(Pattern(2, 200, 1), Zeros(1));
      ASSERT_EQ(disk->write(disk, 200, 2, mixed.data()), 0);
      ASSERT_EQ(disk->write(disk, 201, 1, Pattern(2, 201, 1).data()), 0);
      ASSERT_EQ(disk->write(disk, 201, 1, zeros.data()), 0);
      EXPECT_EQ(Read(disk, 200, 2), mixed);
      EXPECT_EQ(FileSize(path), (5 + 36) * 512u);
    }
    disk->close(disk);
  }
}

TEST_F(CowDiskTest, ChildReadsStoredRunsFromItsFileAndTheRestFromTheParentInOneRead) {
  zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
  CowBuilder b = CowBuilder::Child("parent.cow", kParentGen, 2048);
  b.StoreGrain(0, 1).StoreGrain(64, 2);
  Disk *disk = Open(b.Write(Path("child.cow")), false, parent.disk);
  ASSERT_NE(disk, nullptr);
  FileSpy spy;
  EXPECT_EQ(Read(disk, 30, 40), Cat(Cat(Pattern(1, 30, 2), Pattern(9, 32, 32)), Pattern(2, 64, 6)));
  ASSERT_EQ(parent.reads.size(), 1u);
  EXPECT_EQ(parent.reads[0].first, 32u);
  EXPECT_EQ(parent.reads[0].count, 32u);
  // The root directory's one entry (read when first needed), one table read, then one
  // transfer per stored run.
  ASSERT_EQ(spy.Reads(), 4);
  EXPECT_EQ(spy.Calls()[0].length, 4u);
  EXPECT_EQ(spy.Calls()[1].length, 2048u);
  EXPECT_EQ(spy.Calls()[2].length, 2u * 512);
  EXPECT_EQ(spy.Calls()[3].length, 6u * 512);

  // Sector 0 of a child whose first grain is not stored comes from the parent.
  parent.reads.clear();
  EXPECT_EQ(Read(disk, 96, 1), Pattern(9, 96, 1));
  EXPECT_EQ(parent.reads.size(), 1u);
  disk->close(disk);
  EXPECT_TRUE(parent.closed);
}

TEST_F(CowDiskTest, OneTransferPerRunOfSectorsThatFollowEachOtherInTheFile) {
  // Layout "in order": grains 0-2 and 4-7 one after the other in the file, grain 3 not
  // stored. Layout "reversed": all eight, grain 7 first, so no two neighbours touch.
  struct Case {
    uint32_t first;
    uint32_t count;
    int inOrder;  // transfers in each layout
    int reversed;
  };
  const Case cases[] = {
      {0, 96, 1, 3},  // three whole grains
      {30, 4, 1, 2},  // across one grain boundary
      {33, 8, 1, 1},  // inside one grain
      {31, 34, 1, 3},
      {64, 96, 2, 3},  // grain 3 between: contiguous in the file, not in the buffer
  };
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    CowBuilder b = SmallRoot();
    for (int g = 0; g < 8; g++) {
      int grain = reversed ? 7 - g : g;
      if (reversed || grain != 3) {
        b.StoreGrain(static_cast<uint32_t>(grain) * 32, 6);
      }
    }
    Disk *disk = Open(b.Write(Path("layout.cow")), true);
    ASSERT_NE(disk, nullptr);
    Read(disk, 0, 1);
    ASSERT_EQ(disk->write(disk, 0, 0, nullptr), 0);
    for (Case c : cases) {
      SCOPED_TRACE(c.first);
      std::vector<uint8_t> expected = Pattern(6, c.first, c.count);
      if (!reversed && c.first + c.count > 96 && c.first < 128) {
        std::fill(expected.begin() + (96 - c.first) * 512, expected.begin() + (128 - c.first) * 512, 0);
      }
      FileSpy spy;
      EXPECT_EQ(Read(disk, c.first, c.count), expected);
      EXPECT_EQ(spy.Reads(), reversed ? c.reversed : c.inOrder);
      EXPECT_EQ(spy.Writes(), 0);
    }
    for (Case c : cases) {
      if (!reversed && c.first + c.count > 96) {
        continue;  // writing grain 3 would allocate it
      }
      SCOPED_TRACE(c.first);
      FileSpy spy;
      std::vector<uint8_t> data = Pattern(7, c.first, c.count);
      ASSERT_EQ(disk->write(disk, c.first, c.count, data.data()), 0);
      EXPECT_EQ(spy.Writes(), reversed ? c.reversed : c.inOrder);
      EXPECT_EQ(spy.Reads(), 0);
      EXPECT_EQ(Read(disk, c.first, c.count), data);
    }
    disk->close(disk);
  }
}

TEST_F(CowDiskTest, SectorsBeyondTheMapReadAsZerosAndRefuseWrites) {
  // 1000 sectors: one root entry whose tables address 16,384 sectors; the last grain
  // runs to sector 1023.
  zt::ScriptedParent parent("parent.cow", 1000, kParentGen, 9, false);
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "root");
    CowBuilder b = child ? CowBuilder::Child("parent.cow", kParentGen, 1000) : CowBuilder::Root(10, 10, 10);
    std::string path = b.Write(Path("edge.cow"));
    Disk *disk = Open(path, true, child ? parent.disk : nullptr);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> tail = Pattern(3, 1000, 24);
    ASSERT_EQ(disk->write(disk, 1000, 24, tail.data()), 0);
    EXPECT_EQ(Read(disk, 1000, 24), tail);

    parent.reads.clear();
    uint64_t size = FileSize(path);
    EXPECT_EQ(Read(disk, 20000, 2), Zeros(2));
    EXPECT_EQ(Read(disk, 16380, 8), Cat(child ? Pattern(9, 16380, 4) : Zeros(4), Zeros(4)));
    EXPECT_EQ(Read(disk, 0xFFFFFFF0u, 32), Zeros(32));
    std::vector<uint8_t> data = Pattern(4, 0, 32);
    EXPECT_NE(disk->write(disk, 16384, 1, data.data()), 0);
    EXPECT_NE(disk->write(disk, 16380, 8, data.data()), 0);
    EXPECT_NE(disk->write(disk, 0xFFFFFFF0u, 32, data.data()), 0);
    EXPECT_EQ(FileSize(path), size);
    if (child) {
      // Only the part inside the map went to the parent.
      ASSERT_EQ(parent.reads.size(), 1u);
      EXPECT_EQ(parent.reads[0].first, 16380u);
      EXPECT_EQ(parent.reads[0].count, 4u);
      disk->parent = nullptr;  // the parent serves the next round too
    }
    disk->close(disk);
  }
}

TEST_F(CowDiskTest, GrowthStopsBelowTwoGiBSoTheFileStillOpens) {
  // The first write needs 36 new sectors; 2^31 bytes are 4,194,304 sectors.
  struct Case {
    uint32_t eofSector;
    bool written;
  };
  for (Case c : {Case{4194304 - 37, true}, Case{4194304 - 36, false}}) {
    SCOPED_TRACE(c.eofSector);
    std::string path = SmallRoot().Write(Path("full.cow"));
    ASSERT_EQ(truncate(path.c_str(), off_t{c.eofSector} * 512), 0);
    msgs.posts.clear();
    Disk *disk = Open(path, true);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> data = Pattern(2, 0, 1);
    EXPECT_EQ(disk->write(disk, 0, 1, data.data()) == 0, c.written);
    EXPECT_EQ(CountPosts("msg.cowdisk.fileFull"), c.written ? 0 : 1);
    disk->close(disk);
    EXPECT_EQ(FileSize(path), (uint64_t{c.eofSector} + (c.written ? 36 : 0)) * 512);
    disk = Open(path, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(Read(disk, 0, 1), c.written ? data : Zeros(1));
    disk->close(disk);
  }
}

// The map reaches past the capacity to the end of its last table's span; a grain that
// starts past the capacity would break the map rules (the open takes it for damage), so
// such a write is refused and leaves the file as it was.
TEST_F(CowDiskTest, WritePastTheCapacityIsRefused) {
  std::string path = SmallRoot().Write(Path("cap.cow"));  // 2,048 sectors, a map of 16,384
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> data = Pattern(6, 2047, 2);
  ASSERT_EQ(disk->write(disk, 2047, 1, data.data()), 0);
  const uint64_t size = FileSize(path);
  EXPECT_NE(disk->write(disk, 2047, 2, data.data()), 0);
  EXPECT_NE(disk->write(disk, 2048, 1, data.data()), 0);
  EXPECT_NE(disk->write(disk, 16383, 1, data.data()), 0);
  disk->close(disk);
  EXPECT_EQ(FileSize(path), size);
  msgs.posts.clear();
  disk = Open(path, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(Read(disk, 2047, 1), Pattern(6, 2047, 1));
  EXPECT_EQ(CountPosts("msg.cowdisk.damagedMap"), 0);
  disk->close(disk);
}

TEST_F(CowDiskTest, OneGiBDiskUsesItsWholeOneSectorRootDirectory) {
  // 2,097,152 sectors: 128 root entries fill sector 4; a new file is 5 sectors long.
  CowBuilder b = CowBuilder::Root(2048, 16, 64);
  ASSERT_EQ(b.EndSector(), 5u);
  std::string path = b.Write(Path("gib.cow"));
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> data = Pattern(5, 2097150, 2);
  ASSERT_EQ(disk->write(disk, 2097150, 2, data.data()), 0);
  EXPECT_EQ(zt::GetLe32(zt::ReadBytes(path), 4 * 512 + 127 * 4), 5u);
  EXPECT_EQ(Read(disk, 2097150, 4), Cat(data, Zeros(2)));
  EXPECT_NE(disk->write(disk, 2097152, 1, data.data()), 0);
  disk->close(disk);
}

// An entry that reaches past the end of the file is what a power cut leaves when the
// file's growth is lost: nothing of it reached the file, so a write stores the grain
// anew there. Every other damaged entry refuses writes.
TEST_F(CowDiskTest, DamagedMapEntriesAreReportedOnceReadAsUnstoredAndRefuseWrites) {
  // The stored grain 0 has its table at sector 5 and data at sector 9; the file is 41
  // sectors long. Each case points one entry somewhere it may not point.
  struct Case {
    const char *what;
    bool table;  // damage the table entry (else the root entry)
    uint32_t value;
    bool pastTheEnd;
  };
  const Case cases[] = {
      {"root entry into the header", false, 2, false},
      {"root entry onto the root directory", false, 4, false},
      {"root entry at the end of the file", false, 41, true},
      {"root entry running past the end", false, 39, true},
      {"root entry at the top of the range", false, 0xFFFFFFFF, true},
      {"grain in the header", true, 1, false},
      {"grain over the root directory", true, 4, false},
      {"grain at the end of the file", true, 41, true},
      {"grain cut by the end of the file", true, 20, true},
      {"grain at the top of the range", true, 0xFFFFFFF0, true},
      {"grain over its own table", true, 5, false},
  };
  for (bool child : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(child ? "child: " : "root: ") + c.what);
      zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
      CowBuilder b = child ? CowBuilder::Child("parent.cow", kParentGen, 2048) : SmallRoot();
      b.StoreGrain(0, 1);
      if (c.table) {
        b.SetTableEntry(0, 0, c.value);
      } else {
        b.SetRootEntry(0, c.value);
      }
      std::string path = b.Write(Path("damaged.cow"));
      msgs.posts.clear();
      Disk *disk = Open(path, true, child ? parent.disk : nullptr);
      ASSERT_NE(disk, nullptr);
      std::vector<uint8_t> expected = child ? Pattern(9, 0, 4) : Zeros(4);
      EXPECT_EQ(Read(disk, 0, 4), expected);
      EXPECT_EQ(Read(disk, 2, 2), std::vector<uint8_t>(expected.begin() + 1024, expected.end()));
      EXPECT_EQ(CountPosts("msg.cowdisk.damagedMap"), 1);
      std::vector<uint8_t> data = Pattern(2, 0, 1);
      std::copy(data.begin(), data.end(), expected.begin());
      if (c.pastTheEnd) {
        EXPECT_EQ(disk->write(disk, 0, 1, data.data()), 0);
        EXPECT_EQ(Read(disk, 0, 4), expected);
        disk->close(disk);
        msgs.posts.clear();
        zt::ScriptedParent again("parent.cow", 2048, kParentGen, 9, false);
        disk = Open(path, false, child ? again.disk : nullptr);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(Read(disk, 0, 4), expected) << "the new grain is not in the map";
        EXPECT_EQ(CountPosts("msg.cowdisk.damagedMap"), 0);
        disk->close(disk);
        continue;
      }
      EXPECT_NE(disk->write(disk, 0, 1, data.data()), 0);
      EXPECT_EQ(CountPosts("msg.cowdisk.damagedMap"), 1);
      disk->close(disk);

      // Nothing but the generation word changed.
      std::vector<uint8_t> after = zt::ReadBytes(path);
      ASSERT_EQ(after.size(), b.Bytes().size());
      std::copy(b.Bytes().begin() + 1060, b.Bytes().begin() + 1064, after.begin() + 1060);
      EXPECT_TRUE(after == b.Bytes());
    }
  }
}

TEST_F(CowDiskTest, ReadThroughAClippingParent) {
  using Range = zt::ScriptedParent::Range;
  struct Case {
    const char *what;
    std::function<Range(uint32_t, uint32_t)> clip;
    int hintAnswer;
    std::vector<Range> parentReads;
    uint32_t copiedFrom, copiedCount;  // sectors of the run that the parent filled
    bool hinted;
    const char *warning = "";  // on standard error
  };
  const Case cases[] = {
      {"all allowed", [](uint32_t s, uint32_t n) { return Range{s, n}; }, 0, {{34, 20}}, 34, 20, false},
      {"cut short", [](uint32_t s, uint32_t n) { return Range{s + 2, n - 5}; }, 0, {{36, 15}}, 36, 15, false,
       "Warning: Truncated <34 for 20> to <36 for 15>\n"},
      {"run refused, grain partly allowed",
       [](uint32_t s, uint32_t n) { return n == 32 ? Range{s, 1} : Range{0, 0}; }, 0, {}, 0, 0, false,
       "Warning: Truncated <34 for 20> to <0 for 0>\n"},
      {"whole grain refused, OK", [](uint32_t, uint32_t) { return Range{0, 0}; }, 0, {}, 0, 0, true,
       "Warning: Truncated <34 for 20> to <0 for 0>\n"},
      {"whole grain refused, hint hidden", [](uint32_t, uint32_t) { return Range{0, 0}; }, 2, {}, 0, 0, true,
       "Warning: Truncated <34 for 20> to <0 for 0>\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
    parent.clip = [&c](uint32_t s, uint32_t n, bool) { return c.clip(s, n); };
    parent.EnableClip();
    Disk *disk = Open(CowBuilder::Child("parent.cow", kParentGen, 2048).Write(Path("c.cow")), false, parent.disk);
    ASSERT_NE(disk, nullptr);
    msgs.hints.clear();
    msgs.defaultHintAnswer = c.hintAnswer;
    testing::internal::CaptureStderr();
    std::vector<uint8_t> got = Read(disk, 34, 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    std::vector<uint8_t> expected(20 * 512, 0xEE);
    if (c.copiedCount > 0) {
      std::vector<uint8_t> part = Pattern(9, c.copiedFrom, c.copiedCount);
      std::copy(part.begin(), part.end(), expected.begin() + (c.copiedFrom - 34) * 512);
    }
    EXPECT_EQ(got, expected);
    ASSERT_EQ(parent.reads.size(), c.parentReads.size());
    for (size_t i = 0; i < parent.reads.size(); i++) {
      EXPECT_EQ(parent.reads[i].first, c.parentReads[i].first);
      EXPECT_EQ(parent.reads[i].count, c.parentReads[i].count);
    }
    ASSERT_EQ(msgs.hints.size(), c.hinted ? 1u : 0u);
    if (c.hinted) {
      EXPECT_EQ(msgs.hints[0].rfind("hint.cowdisk.wildread: There was an attempt to read 20 sector(s) starting at "
                                    "sector 34.  This is outside the allowable range for safe rawdisk 'parent.cow'.",
                                    0),
                0u);
    }
    disk->close(disk);
  }
}

// The export reads only what Disk.locate does not call zeros: a run called zeros that a
// disk of the chain stores would lose that data. Root: grains 1, 2 and 10 stored, grain
// 3 behind a damaged entry; child over it: grains 2 and 5, grain 6 damaged.
TEST_F(CowDiskTest, LocateCallsZerosOnlyWhatNoDiskOfTheChainStores) {
  CowBuilder rootBuilder = SmallRoot();
  rootBuilder.StoreGrain(32, 1).StoreGrain(64, 2).StoreGrain(320, 3).SetTableEntry(0, 3, 1);
  Disk *root = Open(rootBuilder.Write(Path("root.cow")), false);
  ASSERT_NE(root, nullptr);
  CowBuilder childBuilder = CowBuilder::Child(Path("root.cow"), rootBuilder.Generation(), 2048);
  childBuilder.StoreGrain(64, 4).StoreGrain(160, 5).SetTableEntry(0, 6, 2);
  Disk *child = Open(childBuilder.Write(Path("child.cow")), false, root);
  ASSERT_NE(child, nullptr);
  // The run from first of one kind, as the export joins the extents.
  auto run = [](Disk *disk, uint32_t first, uint32_t count, bool *zeros) {
    uint32_t n = 0;
    DiskExtent e{};
    while (n < count) {
      EXPECT_EQ(disk->locate(disk, first + n, count - n, &e), 0);
      if (n != 0 && (e.fd < 0) != *zeros) {
        break;
      }
      *zeros = e.fd < 0;
      n += e.count;
    }
    return n;
  };
  struct Case {
    bool onChild;
    uint32_t first, count;
    uint32_t run;
    bool zeros;
  } cases[] = {
      {true, 0, 2048, 32, true},      // grain 0: stored nowhere
      {true, 32, 2016, 64, false},    // grains 1 (root) and 2 (both)
      {true, 96, 1952, 64, true},     // 3 (damaged in the root) and 4
      {true, 160, 1888, 32, false},   // 5 (child)
      {true, 200, 10, 10, true},      // inside grain 6 (damaged in the child): no more than asked
      {true, 192, 1856, 128, true},   // 6 to 9
      {true, 330, 1718, 22, false},   // the rest of grain 10 (root)
      {true, 352, 1696, 1696, true},  // to the end of the disk
      {true, 33, 3, 3, false},
      {false, 64, 64, 32, false},     // the root alone: grain 2, then 3 reads as zeros
      {false, 96, 1952, 224, true},   // the root does not store the child's grain 5
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.onChild ? "child " : "root ") << c.first << "+" << c.count);
    Disk *disk = c.onChild ? child : root;
    bool zeros = !c.zeros;
    EXPECT_EQ(run(disk, c.first, c.count, &zeros), c.run);
    EXPECT_EQ(zeros, c.zeros);
    if (c.zeros) {
      EXPECT_EQ(Read(disk, c.first, c.run), Zeros(c.run));
    }
  }
  child->close(child);

  // Behind a parent that cannot tell, nothing is known.
  zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
  Disk *over = Open(CowBuilder::Child("parent.cow", kParentGen, 2048).Write(Path("over.cow")), false, parent.disk);
  ASSERT_NE(over, nullptr);
  DiskExtent e{};
  EXPECT_NE(over->locate(over, 0, 2048, &e), 0);
  over->close(over);
}

// Disk.locateWrite places only what COWDisk_Write would overwrite in place: the child's
// own grains (joined where they follow each other in the file), not a grain its parent
// holds, one stored nowhere, a damaged entry or a range past the last grain, and nothing
// before a write has renewed the generation. Bytes put at a placed extent read back.
// Child: grains 2, 3, 6, 5 and 63 in that file order, grain 8 damaged; root: 1 and 2.
TEST_F(CowDiskTest, LocateWritePlacesOnlyWhatAWriteWouldOverwrite) {
  CowBuilder rootBuilder = SmallRoot();
  rootBuilder.StoreGrain(32, 1).StoreGrain(64, 2);
  Disk *root = Open(rootBuilder.Write(Path("root.cow")), false);
  ASSERT_NE(root, nullptr);
  CowBuilder childBuilder = CowBuilder::Child(Path("root.cow"), rootBuilder.Generation(), 2048);
  childBuilder.StoreGrain(64, 4).StoreGrain(96, 5).StoreGrain(192, 6).StoreGrain(160, 7).StoreGrain(2016, 8);
  childBuilder.SetTableEntry(0, 8, 2);
  Disk *child = Open(childBuilder.Write(Path("child.cow")), true, root);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->locateWrite, nullptr);
  DiskExtent e{};
  // The first write renews the generation: until then nothing is placed.
  EXPECT_NE(child->locateWrite(child, 64, 64, &e), 0);
  const uint32_t generation = child->generation;
  ASSERT_EQ(child->write(child, 0, 1, Zeros(1).data()), 0);
  EXPECT_NE(child->generation, generation);
  struct Case {
    uint32_t first, count;
    uint32_t placed;  // 0: not placed
  } cases[] = {
      {64, 64, 64},     // grains 2 and 3, one after the other in the file
      {70, 10, 10},     // no more than asked
      {96, 128, 32},    // grain 3; grain 4 is stored nowhere
      {160, 64, 32},    // grain 5; grain 6 lies before it in the file
      {192, 40, 32},    // grain 6; grain 7 is stored nowhere
      {32, 32, 0},      // grain 1 lives in the parent
      {128, 32, 0},     // stored nowhere
      {256, 8, 0},      // damaged entry
      {2016, 32, 32},   // the last grain
      {2016, 40, 0},    // past it
      {0, 0, 0},
  };
  uint8_t tag = 50;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.count);
    e = {};
    int rc = child->locateWrite(child, c.first, c.count, &e);
    EXPECT_EQ(rc == 0, c.placed != 0);
    if (rc != 0 || c.placed == 0) {
      continue;
    }
    ASSERT_EQ(e.count, c.placed);
    ASSERT_GE(e.fd, 0);
    std::vector<uint8_t> data = Pattern(tag++, c.first, e.count);
    ASSERT_EQ(pwrite(e.fd, data.data(), data.size(), static_cast<off_t>(e.offset)), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(Read(child, c.first, e.count), data);
  }
  child->close(child);
}

TEST_F(CowDiskTest, WildReadCancelEndsTheProcess) {
  std::string path = CowBuilder::Child("parent.cow", kParentGen, 2048).Write(Path("c.cow"));
  zt::ChildResult r = zt::RunInChild([&] {
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
    parent.clip = [](uint32_t, uint32_t, bool) { return zt::ScriptedParent::Range{0, 0}; };
    parent.EnableClip();
    msgs.defaultHintAnswer = 1;
    Disk *disk = COWDisk_OpenWithParent(path.c_str(), false, parent.disk).disk;
    std::vector<uint8_t> buf(512);
    disk->read(disk, 0, 1, buf.data());
  });
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_NE(r.err.find("Panic: CowRead error\n"), std::string::npos);
}

TEST_F(CowDiskTest, ChildOpenChecksAgainstAHandedInParent) {
  struct Case {
    const char *what;
    CowBuilder file;
    const char *message;
  };
  const Case cases[] = {
      {"parent generation one bit off", CowBuilder::Child("parent.cow", kParentGen ^ 0x80000000u, 2048),
       "Disk version mismatch between 'parent.cow' and '"},
      {"capacity differs", CowBuilder::Child("parent.cow", kParentGen, 4096), "differs from its parent's"},
      {"other parent name", CowBuilder::Child("parent.cow2", kParentGen, 2048), "Child opened from different parent"},
      {"root disk handed a parent", SmallRoot(), "Child opened from different parent"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, true);
    std::string path = c.file.Write(Path("child.cow"));
    DiskOpenResult r = COWDisk_OpenWithParent(path.c_str(), true, parent.disk);
    EXPECT_EQ(r.outcome, DISK_OPEN_FAILED);
    EXPECT_NE(msgs.TakePending().find(c.message), std::string::npos);
    EXPECT_FALSE(parent.closed);  // still the caller's
  }
}

TEST_F(CowDiskTest, ChildOpensItsParentByNameAndClosesTheChain) {
  std::string rootPath = CowBuilder::Root(16, 4, 32).Generation(kParentGen).StoreGrain(0, 5).Write(Path("r.cow"));
  std::string midPath = CowBuilder::Child(rootPath, kParentGen, 2048).Generation(42).StoreGrain(32, 6).Write(
      Path("m.cow"));
  std::string leafPath = CowBuilder::Child(midPath, 42, 2048).StoreGrain(64, 7).Write(Path("l.cow"));
  char real[PATH_MAX];
  ASSERT_NE(realpath(rootPath.c_str(), real), nullptr);
  std::string rootLock = std::string(real) + ".READLOCK";

  int fds = zt::OpenDescriptorCount();
  Disk *leaf = Open(leafPath, false);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(Read(leaf, 0, 96), Cat(Cat(Pattern(5, 0, 32), Pattern(6, 32, 32)), Pattern(7, 64, 32)));
  EXPECT_EQ(Read(leaf, 96, 1), Zeros(1));
  EXPECT_EQ(leaf->heads, 4u);
  EXPECT_EQ(leaf->cylinders, 16u);
  EXPECT_EQ(leaf->sectors, 32u);
  EXPECT_TRUE(zt::ReadFile(rootLock).size() > 0) << "the parents are read-locked while open";

  DiskInfo info{};
  leaf->getInfo(leaf, &info);
  EXPECT_STREQ(info.name, leafPath.c_str());
  EXPECT_FALSE(info.isRoot);
  EXPECT_STREQ(info.parentName, midPath.c_str());
  EXPECT_EQ(info.type, DISK_TYPE_COW);
  EXPECT_EQ(info.capacity, 2048u);
  EXPECT_EQ(info.usedSectors, 36u);
  EXPECT_FALSE(info.readOnly);
  EXPECT_STREQ(info.shortText, "");
  Disk_ClearInfo(&info);

  leaf->close(leaf);
  EXPECT_EQ(zt::OpenDescriptorCount(), fds);
  EXPECT_EQ(access(rootLock.c_str(), F_OK), -1) << "closing the child releases the chain's locks";
}

TEST_F(CowDiskTest, ChildWhoseParentCannotBeOpenedFailsWithBothMessages) {
  struct Case {
    const char *what;
    std::function<std::string()> make;  // returns the child's path
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"parent missing",
       [&] { return CowBuilder::Child(Path("gone.cow"), 1, 2048).Write(Path("c.cow")); },
       {"Failed to open disk " + Path("gone.cow") + ": No such file or directory\nFailure opening parent disk " +
        Path("gone.cow") + " of " + Path("c.cow")}},
      {"parent is the child itself",
       [&] { return CowBuilder::Child(Path("self.cow"), 1, 2048).Write(Path("self.cow")); },
       {"loops or is too long", "Failure opening parent disk"}},
      {"two files naming each other",
       [&] {
         CowBuilder::Child(Path("b.cow"), 1, 2048).Generation(1).Write(Path("a.cow"));
         return CowBuilder::Child(Path("a.cow"), 1, 2048).Generation(1).Write(Path("b.cow"));
       },
       {"loops or is too long"}},
      {"parent of another generation",
       [&] {
         CowBuilder::Root(16, 4, 32).Generation(5).Write(Path("p.cow"));
         return CowBuilder::Child(Path("p.cow"), 6, 2048).Write(Path("c.cow"));
       },
       {"Disk version mismatch between '" + Path("p.cow") + "' and '" + Path("c.cow") + "' "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.make();
    int fds = zt::OpenDescriptorCount();
    DiskOpenResult r = COWDisk_Open(path.c_str(), false);
    EXPECT_EQ(r.outcome, DISK_OPEN_FAILED);
    std::string pending = msgs.TakePending();
    for (const std::string &m : c.messages) {
      EXPECT_NE(pending.find(m), std::string::npos) << pending;
    }
    EXPECT_EQ(zt::OpenDescriptorCount(), fds);
  }
  char real[PATH_MAX];
  ASSERT_NE(realpath(Path("p.cow").c_str(), real), nullptr);
  EXPECT_EQ(access((std::string(real) + ".READLOCK").c_str(), F_OK), -1) << "the parent's read lock was released";
}

TEST_F(CowDiskTest, WritableDiskKeepsItsGenerationUntilTheFirstWrite) {
  CowBuilder b = SmallRoot().Generation(0xABCD0123);
  std::string path = b.Write(Path("gen.cow"));
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->generation, 0xABCD0123u);
  Read(disk, 0, 8);
  disk->close(disk);
  EXPECT_TRUE(zt::ReadBytes(path) == b.Bytes());
}

TEST_F(CowDiskTest, FlushSyncsTheDisksOwnFileAndAFailedSyncIsNeverForgotten) {
  std::string rootPath = SmallRoot().Generation(kParentGen).StoreGrain(0, 5).Write(Path("root.cow"));
  Disk *ro = Open(rootPath, false);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->flush, nullptr) << "a disk opened read-only has nothing to make durable";
  ro->close(ro);

  std::string childPath = CowBuilder::Child(rootPath, kParentGen, 2048).Write(Path("child.cow"));
  Disk *child = Open(childPath, true);
  ASSERT_NE(child, nullptr);
  ASSERT_NE(child->flush, nullptr);
  EXPECT_EQ(child->parent->flush, nullptr) << "the parent is read-only";
  ASSERT_EQ(child->write(child, 0, 0, nullptr), 0);  // renews the generation, which is synced at once
  FileSpy spy;
  // A whole grain: it carries none of the parent's data, which would be synced first.
  ASSERT_EQ(child->write(child, 0, 32, Pattern(8, 0, 32).data()), 0);
  EXPECT_EQ(spy.Syncs(), 0) << "a write alone does not sync";
  EXPECT_EQ(child->flush(child), 0);
  EXPECT_EQ(spy.Syncs(), 1);

  // After a failed sync the kernel may have dropped the pages it could not write; a
  // later sync could succeed without them, so no later flush may report success.
  spy.FailSync(2, EIO);
  EXPECT_EQ(child->flush(child), -1);
  EXPECT_EQ(CountPosts("msg.cowdisk.syncFailed"), 1);
  EXPECT_NE(msgs.posts.back().text.find("Failed to make the writes to " + childPath +
                                        " durable (Input/output error)"),
            std::string::npos)
      << msgs.posts.back().text;
  spy.FailSync(0, 0);
  EXPECT_EQ(child->flush(child), -1);
  EXPECT_EQ(spy.Syncs(), 2) << "the failure sticks without another sync";
  EXPECT_EQ(CountPosts("msg.cowdisk.syncFailed"), 1) << "reported once";
  child->close(child);
}

// Disk.sync runs on a thread beside the one that uses the disk: it posts nothing, and a
// failure it met is the next flush's to report (with the sync's error). Its failure and
// that of a new grain's own sync on the disk's thread are one state: after either,
// neither a sync nor a flush syncs again or succeeds.
TEST_F(CowDiskTest, SyncBesideTheDisksThreadLeavesItsFailureToTheNextFlush) {
  std::string rootPath = SmallRoot().Generation(kParentGen).StoreGrain(0, 5).Write(Path("root.cow"));
  Disk *ro = Open(rootPath, false);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->sync, nullptr) << "a disk opened read-only has nothing to make durable";
  ro->close(ro);
  for (bool grainSyncFails : {false, true}) {
    SCOPED_TRACE(grainSyncFails ? "a new grain's sync failed" : "a sync beside failed");
    msgs.posts.clear();
    std::string childPath = CowBuilder::Child(rootPath, kParentGen, 2048).Write(Path("child.cow"));
    Disk *child = Open(childPath, true);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->sync, nullptr);
    ASSERT_EQ(child->write(child, 0, 32, Pattern(8, 0, 32).data()), 0);
    FileSpy spy;
    int rc = -2;
    auto syncBeside = [&] { std::thread([&] { rc = child->sync(child); }).join(); };
    syncBeside();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(spy.Syncs(), 1);
    spy.FailSync(2, EIO);
    if (grainSyncFails) {
      // Part of a new grain of the child: its parent's sectors are synced before its entry.
      EXPECT_NE(child->write(child, 64, 4, Pattern(9, 64, 4).data()), 0);
      EXPECT_EQ(CountPosts("msg.cowdisk.syncFailed"), 1) << "the disk's own thread reports at once";
    } else {
      syncBeside();
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(CountPosts("msg.cowdisk.syncFailed"), 0) << "a sync beside posts nothing";
    }
    spy.FailSync(0, 0);
    syncBeside();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(spy.Syncs(), 2) << "the failure sticks without another sync";
    EXPECT_EQ(child->flush(child), -1);
    EXPECT_EQ(spy.Syncs(), 2);
    ASSERT_EQ(CountPosts("msg.cowdisk.syncFailed"), 1) << "reported once";
    EXPECT_NE(msgs.posts.back().text.find("durable (Input/output error)"), std::string::npos)
        << msgs.posts.back().text;
    child->close(child);
  }
}

TEST_F(CowDiskTest, RemoveDeletesTheFileAndClosesTheParent) {
  zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, false);
  std::string path = CowBuilder::Child("parent.cow", kParentGen, 2048).Write(Path("redo.cow"));
  Disk *disk = Open(path, true, parent.disk);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->remove(disk));
  EXPECT_TRUE(parent.closed);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);

  path = SmallRoot().Write(Path("gone.cow"));
  disk = Open(path, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(disk->remove(disk));
  EXPECT_EQ(msgs.TakePending(), "Failed to remove " + path + " for the file system.");
}

// The bytes of a file after opening it writable, renewing the generation, failing the
// nth file write (0: none) of one write of sector 40 once and answering Retry.
std::vector<uint8_t> WriteWithOneFailure(const std::string &path, int nth, zt::MsgRecorder &msgs) {
  SmallRoot().Generation(1).Write(path);
  Disk *disk = COWDisk_Open(path.c_str(), true).disk;
  EXPECT_NE(disk, nullptr);
  disk->write(disk, 0, 0, nullptr);
  std::vector<uint8_t> data = zt::SectorPattern(8, 40);
  {
    FileSpy spy;
    if (nth > 0) {
      spy.FailWrite(nth, ENOSPC);
    }
    msgs.questions.clear();
    msgs.defaultQuestionAnswer = 0;
    EXPECT_EQ(disk->write(disk, 40, 1, data.data()), 0);
    EXPECT_EQ(msgs.questions.size(), nth > 0 ? 1u : 0u);
  }
  disk->close(disk);
  std::vector<uint8_t> bytes = zt::ReadBytes(path);
  std::fill(bytes.begin() + 1060, bytes.begin() + 1064, 0);
  return bytes;
}

TEST_F(CowDiskTest, RetryRepeatsAFailedWriteAtTheSameOffset) {
  std::vector<uint8_t> reference = WriteWithOneFailure(Path("ref.cow"), 0, msgs);
  ASSERT_EQ(reference.size(), 41u * 512);
  // The growth byte, the grain holding the data, the table, the root directory.
  for (int nth : {1, 2, 3, 4}) {
    SCOPED_TRACE(nth);
    EXPECT_TRUE(WriteWithOneFailure(Path("retry.cow"), nth, msgs) == reference);
    ASSERT_EQ(msgs.questions.size(), 1u);
    EXPECT_EQ(msgs.questions[0],
              "Operation on file " + Path("retry.cow") +
                  " failed (write: No space left on device).\n\nThe host filesystem may be full.  If this is the "
                  "case, then you may be able to create some space on the host file system by deleting some "
                  "files.  Then press the retry button to continue.");
  }
}

TEST_F(CowDiskTest, RetryRepeatsAFailedReadAndOnlyWritesMentionAFullFileSystem) {
  CowBuilder b = SmallRoot();
  b.StoreGrain(0, 3);
  std::string path = b.Write(Path("read.cow"));
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->write(disk, 0, 0, nullptr), 0);
  FileSpy spy;
  spy.FailWrite(1, EIO);
  std::vector<uint8_t> data = Pattern(3, 4, 2);
  ASSERT_EQ(disk->write(disk, 4, 2, data.data()), 0);
  ASSERT_EQ(msgs.questions.size(), 1u);
  EXPECT_NE(msgs.questions[0].find("The host filesystem may be full."), std::string::npos);

  spy.Clear();
  spy.FailRead(1, EIO, 2);  // the data, twice
  msgs.questions.clear();
  std::vector<uint8_t> got = Read(disk, 4, 2);
  EXPECT_EQ(got, data);
  ASSERT_EQ(msgs.questions.size(), 2u);
  EXPECT_EQ(msgs.questions[1], "Operation on file " + path + " failed (read: Input/output error).");
  ASSERT_EQ(spy.Reads(), 3);
  EXPECT_EQ(spy.Calls()[0].offset, spy.Calls()[2].offset);
  disk->close(disk);
}

TEST_F(CowDiskTest, OpenFailureNamesTheWayTheFileWasOpened) {
  for (bool writable : {true, false, true}) {
    DiskOpenResult r = COWDisk_Open(Path("missing.cow").c_str(), writable);
    EXPECT_EQ(r.outcome, DISK_OPEN_FAILED);
    EXPECT_EQ(msgs.TakePending(), "Can't open " + Path("missing.cow") + " for " + (writable ? "writing" : "reading") +
                                      ": No such file or directory");
  }
}

TEST_F(CowDiskTest, AbortEndsTheProcessAfterTheCorruptionWarning) {
  std::string path = SmallRoot().Write(Path("abort.cow"));
  zt::ChildResult r = zt::RunInChild([&] {
    MsgCallbacks cb;
    Msg_GetCallbacks(&cb);
    cb.post = MsgConsole_Post;
    cb.question = [](const MsgButton *, const char *) { return 1; };
    Msg_SetCallbacks(&cb);
    Disk *disk = COWDisk_Open(path.c_str(), true).disk;
    disk->write(disk, 0, 0, nullptr);
    FileSpy spy;
    spy.FailWrite(1, ENOSPC, 1000);
    std::vector<uint8_t> data = zt::SectorPattern(1, 0);
    disk->write(disk, 0, 1, data.data());
  });
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_NE(r.err.find("File " + path + " may be corrupted."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Panic: Exiting because of failed disk operation.\n"), std::string::npos) << r.err;
}

TEST_F(CowDiskTest, FullFileSystemAsksAndRetrySucceedsOnceSpaceIsFreed) {
  zt::SmallTmpfs fs(Path("small"));
  if (!fs.Mounted()) {
    GTEST_SKIP() << fs.Reason();
  }
  std::string path = SmallRoot().Write(Path("small/disk.cow"));
  std::string filler = Path("small/filler");
  {
    std::ofstream f(filler, std::ios::binary);
    std::vector<char> chunk(4096, 'x');
    while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  Disk *disk = Open(path, true);
  ASSERT_NE(disk, nullptr);
  msgs.onQuestion = [&] { unlink(filler.c_str()); };
  std::vector<uint8_t> data = Pattern(4, 0, 64);
  ASSERT_EQ(disk->write(disk, 0, 64, data.data()), 0);
  ASSERT_GE(msgs.questions.size(), 1u);
  EXPECT_NE(msgs.questions[0].find("(write: No space left on device)"), std::string::npos);
  EXPECT_EQ(Read(disk, 0, 64), data);
  disk->close(disk);
  EXPECT_EQ(FileSize(path), (5 + 4 + 64) * 512u);
}

// ---- hostile maps ----

// Writes the header of a file of the largest capacity at granularity 1 and makes the
// file as long as its 32 MiB root directory, sparse: a map that holds nothing.
void WriteHugeEmptyMap(const std::string &path, const std::string &parent) {
  constexpr uint32_t kCapacity = 0xFFFFFE00;  // 8,388,607 root entries
  COWDiskHeader h{};
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.flags = parent.empty() ? COWDISK_FLAG_ROOT : 0;
  h.capacity = kCapacity;
  h.granularity = 1;
  h.rootDirOffset = 4;
  h.numRootEntries = COWDisk_RootEntriesFor(kCapacity, 1);
  h.endSector = 4 + COWDisk_RootDirSectors(h.numRootEntries);
  if (parent.empty()) {
    h.cylinders = kCapacity / 512;
    h.heads = 1;
    h.sectors = 512;
  } else {
    snprintf(h.parentFileName, sizeof h.parentFileName, "%s", parent.c_str());
    h.parentGeneration = 7;
  }
  h.generation = 7;
  uint8_t bytes[COWDISK_HEADER_SIZE];
  COWDisk_EncodeHeader(&h, bytes);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  ASSERT_EQ(ftruncate(fd, off_t{h.endSector} * 512), 0);
  close(fd);
}

// 64 files of a few KB on disk, each the child of the next: the open keeps no root
// directory page for maps without tables, so the chain costs the page lists (a bit and
// a byte a page) and one cached page (it cost 32 MiB a file, 2 GiB in all, then 64 KiB
// of page slots a file).
TEST_F(CowDiskTest, ChainOfHugeEmptyMapsOpensInLittleMemory) {
  constexpr int kFiles = 64;
  std::string below;
  for (int i = 0; i < kFiles; i++) {
    std::string name = Path("h" + std::to_string(i) + ".cow");
    WriteHugeEmptyMap(name, below);
    below = name;
  }
  Disk *top = Open(below, false);
  ASSERT_NE(top, nullptr);
  int depth = 0;
  size_t mapBytes = 0;
  for (Disk *d = top; d != nullptr; d = d->parent) {
    depth++;
    mapBytes += COWDisk_State(d)->mapBytes;
  }
  EXPECT_EQ(depth, kFiles);
  // Per file: its page list, a one-sector grain buffer and one cached table (a file
  // opened for reading gets no more than it holds, and these hold none); the chain's
  // root directory cache of one page.
  EXPECT_LE(mapBytes, size_t{kFiles} * (COWRoot_Bytes(0xFFFFFE00 / 512) + 512 + COWTables_Bytes(1)) +
                          COWROOT_PAGE_ENTRIES * 4 + 64);
  EXPECT_EQ(Read(top, 0xFFFFFE00 - 2, 2), Zeros(2));
  top->close(top);
}

// A huge map as above with a table in every one of its 8,192 root directory pages (the
// tables are holes, so each is empty): 32 MiB of root directory in use.
void WriteHugeMapWithATablePerPage(const std::string &path, const std::string &parent) {
  WriteHugeEmptyMap(path, parent);
  constexpr uint32_t kRootEnd = 4 + 65536;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (uint32_t p = 0; p < 8192; p++) {
    uint8_t entry[4];
    Bytes_PutLe32(entry, kRootEnd + p * COWDISK_TABLE_SECTORS);
    ASSERT_EQ(pwrite(fd, entry, 4, off_t{4} * 512 + off_t{p} * COWROOT_PAGE_ENTRIES * 4), 4);
  }
  ASSERT_EQ(ftruncate(fd, (off_t{kRootEnd} + 8192 * COWDISK_TABLE_SECTORS) * 512), 0);
  close(fd);
}

// The maps of a chain are held to a budget, and what grows with the file no longer
// comes near it: two files of 32 MiB of root directory in use each (refused while their
// pages were all kept) open in the chain's table cache, its root directory cache and
// two page lists, and read through every page. The grain buffer counts only for the
// disk that is written, and is made when it stores its first grain: a chain of two
// files of the largest granularity (32 MiB grains) opens, and its top stores a grain.
TEST_F(CowDiskTest, ChainOfTheLargestMapsOpensInItsCachesAndTheGrainBufferCountsWhenWritten) {
  std::string hugeRoot = Path("huge-root.cow");
  std::string hugeChild = Path("huge-child.cow");
  WriteHugeMapWithATablePerPage(hugeRoot, "");
  WriteHugeMapWithATablePerPage(hugeChild, hugeRoot);
  Disk *huge = Open(hugeChild, false);
  ASSERT_NE(huge, nullptr);
  size_t mapBytes = COWDisk_State(huge)->mapBytes + COWDisk_State(huge->parent)->mapBytes;
  EXPECT_LE(mapBytes, COWTables_Bytes(COWTABLES_CHAIN_SLOTS) + 2 * COWRoot_Bytes(0xFFFFFE00 / 512) +
                          COWROOT_CHAIN_PAGES * (COWROOT_PAGE_ENTRIES * 4 + 16) + 64);
  constexpr uint32_t kPageSpan = COWROOT_PAGE_ENTRIES * 512;
  for (uint32_t p = 0; p < 8192; p++) {
    ASSERT_EQ(Read(huge, p * kPageSpan + p, 1), Zeros(1)) << "page " << p;
  }
  EXPECT_EQ(COWDisk_State(huge)->root.usedPages, 8192u);
  huge->close(huge);

  CowBuilder root = CowBuilder::Root(2, 16, 63, COWDISK_MAX_GRANULARITY);
  std::string rootPath = root.Write(Path("big-grain-root.cow"));
  std::string childPath =
      CowBuilder::Child(rootPath, root.Generation(), root.Capacity(), COWDISK_MAX_GRANULARITY).Write(Path("c.cow"));
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    Disk *top = Open(childPath, writable);
    ASSERT_NE(top, nullptr) << msgs.TakePending();
    EXPECT_EQ(COWDisk_State(top->parent)->grainBuffer, nullptr);
    EXPECT_EQ(COWDisk_State(top)->grainBuffer, nullptr);
    if (writable) {
      std::vector<uint8_t> data = Pattern(3, 7, 2);
      ASSERT_EQ(top->write(top, 7, 2, data.data()), 0);
      EXPECT_EQ(Read(top, 6, 4), Cat(Cat(Zeros(1), data), Zeros(1)));
      EXPECT_EQ(COWDisk_State(top->parent)->grainBuffer, nullptr);
    }
    top->close(top);
  }
}

}  // namespace
