// zelvar-disk resize and rebase: a root disk grows with its data in place and zeros
// beyond, a child points at a moved copy of its parent; every refusal leaves the files
// as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "host/hostlock.h"
#include "support/diskclirun.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zt::RunDiskCli;

// Offsets into disk files are given as sector numbers times this size, so 5 * kSector is the start
// of file sector 5.
constexpr size_t kSector = 512;

bool Has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// Reads four bytes with the lowest first, whatever the byte order of the host. The top byte is
// widened to unsigned before its shift, since a value of 0x80 or more shifted by 24 would not fit
// an int. The caller must keep offset + 3 inside the buffer, as the index is not checked.
uint32_t Word(const Bytes &b, size_t offset) {
  return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

// The inverse of Word: it overwrites four bytes in place, lowest first, and never grows the
// buffer.
void PutWord(Bytes *b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    (*b)[offset + i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

void Save(const std::string &path, const Bytes &b) {
  zt::WriteFile(path, std::string(b.begin(), b.end()));
}

// gtest builds a new fixture for each test, so each one starts with its own directory and file
// names cannot clash between tests.
class DiskCliEdit : public ::testing::Test {
 protected:
  std::string F(const std::string &name) const { return dir_.File(name); }

  // A failed command is recorded with its output but does not stop the test, so callers that
  // depend on the result check it themselves.
  zt::ChildResult Ok(const std::vector<std::string> &words, const char *input = "") {
    zt::ChildResult r = RunDiskCli(words, input);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    return r;
  }

  // The disk's whole contents through its chain, by export.
  Bytes Contents(const std::string &disk) {
    std::string raw = disk + ".raw";
    // A raw file left under this name would bring up the overwrite question, and Ok gives it no
    // answer here.
    unlink(raw.c_str());
    Ok({"export", disk, raw});
    Bytes b = zt::ReadBytes(raw);
    unlink(raw.c_str());
    return b;
  }

  // A disk whose sectors carry their own number, written through a raw image.
  void MakeNumbered(const std::string &disk, const std::string &size, uint32_t sectors) {
    Bytes raw(sectors * kSector, 0);
    for (uint32_t s = 0; s < sectors; s++) {
      // The high bits make even sector 0 non-zero, so each sector counts as data and cannot be
      // mistaken for the zeros expected beyond the old end.
      PutWord(&raw, s * kSector, 0xA0000000 + s);
    }
    Save(disk + ".in", raw);
    Ok({"import", disk + ".in", disk, "-g", size});
    unlink((disk + ".in").c_str());
  }

  // Stores one sector of 0x3C through the library.
  void WriteOne(const std::string &disk, uint32_t sector) {
    zt::ChildResult w = zt::RunInChild([&] {
      Disk *d = Disk_Open(disk.c_str(), true, true);
      std::vector<uint8_t> data(kSector, 0x3C);
      // The comma expression closes the disk and then yields 0, so a successful write exits with 0
      // only after the close. A failed open or write exits with 1, which the assertion below
      // reports.
      _exit(d != nullptr && d->write(d, sector, 1, data.data()) == 0 ? (d->close(d), 0) : 1);
    });
    ASSERT_EQ(w.exitStatus, 0) << w.err;
  }

  void ExpectSound(const std::string &disk) {
    zt::ChildResult r = RunDiskCli({"check", disk});
    EXPECT_EQ(r.exitStatus, 0) << r.out;
  }

  zt::TempDir dir_;
};

TEST_F(DiskCliEdit, ResizeGrowsTheMapAndKeepsTheDataWhereItIs) {
  // 2 x 16 x 32 = 1,024 sectors.
  MakeNumbered(F("d.cow"), "2/16/32", 1024);
  Bytes before = zt::ReadBytes(F("d.cow"));
  Ok({"child", F("d.cow"), F("c.cow")});
  // 3 MiB / 512 = 6,144 sectors, which 8 x 16 x 48 matches exactly.
  zt::ChildResult r = Ok({"resize", F("d.cow"), "3M"});
  EXPECT_TRUE(Has(r.out, "Resized " + F("d.cow") + " to 6144 sectors (3.0 MiB), geometry 8/16/48")) << r.out;

  Bytes after = zt::ReadBytes(F("d.cow"));
  ASSERT_EQ(after.size(), before.size()) << "nothing is added or moved";
  // Bytes 12, 32 and 40 of a root disk's header hold the capacity, the cylinders and the sectors
  // per track.
  EXPECT_EQ(Word(after, 12), 6144u);
  EXPECT_EQ(Word(after, 32), 8u);
  EXPECT_EQ(Word(after, 40), 48u);
  EXPECT_EQ(Word(after, 1060), Word(before, 1060)) << "the generation stays";
  // Only the first four sectors, the header, may differ; the root directory starts right after
  // them.
  EXPECT_TRUE(std::equal(after.begin() + 2048, after.end(), before.begin() + 2048)) << "map and data untouched";

  Bytes contents = Contents(F("d.cow"));
  ASSERT_EQ(contents.size(), 6144 * kSector);
  for (uint32_t s : {0u, 1023u}) {
    EXPECT_EQ(Word(contents, s * kSector), 0xA0000000 + s);
  }
  EXPECT_TRUE(std::all_of(contents.begin() + 1024 * kSector, contents.end(), [](unsigned char c) { return c == 0; }));
  ExpectSound(F("d.cow"));

  // The child still records the 1,024 sectors it was made with, so growing its parent makes the
  // pair unusable and info must say so.
  zt::ChildResult child = RunDiskCli({"info", F("c.cow")});
  EXPECT_EQ(child.exitStatus, 1);
  EXPECT_TRUE(Has(child.err, "its capacity (1024 sectors) differs from its parent's (6144 sectors)")) << child.err;
}

TEST_F(DiskCliEdit, ResizeClearsWhatADamagedFileHeldPastTheOldCapacity) {
  // 40 sectors: grain 1 (sectors 32-63) is stored at file sector 9 + 32 = 41, after the
  // table at 5 and grain 0 at 9; its sectors 40-63 lie past the capacity.
  MakeNumbered(F("d.cow"), "1/1/40", 40);
  Bytes file = zt::ReadBytes(F("d.cow"));
  ASSERT_EQ(Word(file, 5 * kSector + 4), 41u) << "the layout this test expects";
  // Sector 32 is at file sector 41, so sector 40 is at 41 + 8 = 49 and the grain ends before 41 +
  // 32 = 73.
  for (size_t s = 41 + 8; s < 41 + 32; s++) {
    memset(&file[s * kSector], 0xEE, kSector);  // junk past the capacity in grain 1
  }
  // Entry 5 maps sectors 160-191, outside the old 40 but inside the new 256. Left in place, it
  // would show the numbered sectors of grain 1 a second time.
  PutWord(&file, 5 * kSector + 5 * 4, 41);  // and a table entry past it, at grain 1's data
  Save(F("d.cow"), file);

  Ok({"resize", F("d.cow"), "-g", "1/1/256"});
  Bytes contents = Contents(F("d.cow"));
  ASSERT_EQ(contents.size(), 256 * kSector);
  EXPECT_EQ(Word(contents, 39 * kSector), 0xA0000000 + 39);
  EXPECT_TRUE(std::all_of(contents.begin() + 40 * kSector, contents.end(), [](unsigned char c) { return c == 0; }));
  ExpectSound(F("d.cow"));
}

TEST_F(DiskCliEdit, ResizeGrowsTheRootDirectoryOfAnEmptyDiskOnly) {
  // 1 GiB takes the whole first root directory sector; more needs a second one.
  Ok({"create", F("empty.cow"), "1G"});
  // A root entry reaches 16,384 sectors, so the 128 entries of one directory sector reach
  // 2,097,152, or 1 GiB. 1536M is 3,145,728 sectors and needs 192 entries, hence two directory
  // sectors after the four of the header: 6 in all.
  Ok({"resize", F("empty.cow"), "1536M"});
  Bytes grown = zt::ReadBytes(F("empty.cow"));
  EXPECT_EQ(grown.size(), 6 * kSector);
  EXPECT_EQ(Word(grown, 24), 192u) << "root entries";
  EXPECT_EQ(Word(grown, 28), 6u) << "end sector";
  ExpectSound(F("empty.cow"));

  // The raw image has only 64 sectors, far fewer than the geometry. That is enough to put a table
  // and grains right behind the root directory, which blocks its growth.
  MakeNumbered(F("full.cow"), "2080/16/63", 64);  // 2,096,640 sectors, data in grains 0-1
  Bytes before = zt::ReadBytes(F("full.cow"));
  zt::ChildResult r = RunDiskCli({"resize", F("full.cow"), "1536M"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(Has(r.err, "its root directory maps at most 2097152 sectors, and the tables and grains after it cannot "
                         "move"))
      << r.err;
  EXPECT_EQ(zt::ReadBytes(F("full.cow")), before);
  // 1 GiB is exactly the 2,097,152 sectors that one directory sector maps, so this is the largest
  // size the disk can still take.
  Ok({"resize", F("full.cow"), "1G"});  // inside the first sector's reach
}

TEST_F(DiskCliEdit, ResizeRefusals) {
  Ok({"create", F("r.cow"), "2M"});
  Ok({"child", F("r.cow"), F("c.cow")});
  struct Case {
    std::vector<std::string> words;
    std::string file;
    std::string message;
  } cases[] = {
      {{"resize", F("c.cow"), "4M"}, F("c.cow"), "it is a child, whose capacity is its parent's"},
      {{"resize", F("r.cow"), "1M"}, F("r.cow"), "it holds 4096 already, and a disk only grows"},
      {{"resize", F("r.cow"), "2M"}, F("r.cow"), "it holds 4096 already, and a disk only grows"},
      {{"resize", F("r.cow"), "3G"}, F("r.cow"), "3G is too large: 6291456 sectors, and a COW disk holds at most 4193025"},
      {{"resize", F("r.cow")}, F("r.cow"), "Give the SIZE of " + F("r.cow")},
      {{"resize", F("nope.cow"), "4M"}, F("r.cow"), "Failed to open disk " + F("nope.cow")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Bytes before = zt::ReadBytes(c.file);
    zt::ChildResult r = RunDiskCli(c.words);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_EQ(zt::ReadBytes(c.file), before);
  }
  // The exact list also shows that the failed open of nope.cow did not create it.
  EXPECT_EQ(zt::DirEntries(dir_.Path()), (std::vector<std::string>{"c.cow", "r.cow"})) << "no lock left behind";
}

TEST_F(DiskCliEdit, ResizeDealsWithALeftoverRedoLogFirst) {
  Ok({"create", F("r.cow"), "1M"});
  // A child named after the disk with .REDO added is what resize takes for a leftover redo log.
  Ok({"child", F("r.cow"), F("r.cow.REDO")});
  WriteOne(F("r.cow.REDO"), 7);
  Bytes before = zt::ReadBytes(F("r.cow"));
  zt::ChildResult r = RunDiskCli({"resize", F("r.cow"), "2M"}, "2\n");  // Cancel
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(Has(r.out, "A redo log for persistent disk " + F("r.cow") + " was found.")) << r.out;
  EXPECT_EQ(zt::ReadBytes(F("r.cow")), before);
}

// A child over p.cow that stores sector 100, and q.cow, a byte-for-byte copy of p.cow.
class Rebase : public DiskCliEdit {
 protected:
  // The expected contents are read through p.cow after the child's own write. They mix sector 100
  // from the child with the rest from the parent, so a later comparison notices a loss on either
  // side.
  void SetUp() override {
    MakeNumbered(F("p.cow"), "2/16/32", 1024);
    Ok({"child", F("p.cow"), F("c.cow")});
    Bytes raw = zt::ReadBytes(F("p.cow"));
    Save(F("q.cow"), raw);
    WriteOne(F("c.cow"), 100);
    expected_ = Contents(F("c.cow"));
  }
  Bytes expected_;
};

TEST_F(Rebase, ChildFollowsACopyOfItsParent) {
  // A name shorter than the old one, relative: found beside the child from anywhere.
  zt::ChildResult r = RunDiskCli({"rebase", F("c.cow"), "q.cow"}, "", dir_.Path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With p.cow gone, the export below can only succeed through q.cow.
  unlink(F("p.cow").c_str());
  EXPECT_EQ(Contents(F("c.cow")), expected_);
  Bytes header = zt::ReadBytes(F("c.cow"));
  // A child keeps its parent's name at byte 32, where a root disk has its geometry. The field runs
  // to byte 1055: 1,023 bytes of name and a terminating zero.
  std::string name(reinterpret_cast<const char *>(&header[32]));
  EXPECT_EQ(name, "q.cow");
  // The old name was a longer absolute path, whose tail would remain here if only the new name
  // were written.
  EXPECT_TRUE(std::all_of(header.begin() + 32 + name.size(), header.begin() + 1056, [](unsigned char c) { return c == 0; }))
      << "the rest of the name field is zero";
  ExpectSound(F("c.cow"));
}

TEST_F(Rebase, RefusalsLeaveTheChildAsItWas) {
  // 512 KiB is 1,024 sectors, so the capacity check cannot be what refuses this disk.
  Ok({"create", F("other.cow"), "512K"});  // same capacity, another generation
  Bytes forged = zt::ReadBytes(F("q.cow"));
  PutWord(&forged, 12, 2048);  // the generation of p.cow, another capacity
  // Four cylinders keep the header consistent: 4 x 16 x 32 = 2,048.
  PutWord(&forged, 32, 4);
  Save(F("big.cow"), forged);
  // g.cow lies over c.cow, so taking it as the parent would close the chain into a loop.
  Ok({"child", F("c.cow"), F("g.cow")});
  struct Case {
    std::string parent;
    std::string message;
    std::function<void()> during = nullptr;
  } cases[] = {
      {F("other.cow"), "but " + F("c.cow") + " was made over generation"},
      {F("big.cow"), F("big.cow") + " holds 2048 sectors, but " + F("c.cow") + " holds 1024"},
      {F("c.cow"), "the child is that disk or one of its parents"},
      {F("g.cow"), "the child is that disk or one of its parents"},
      {F("gone.cow"), "Cannot open " + F("gone.cow") + " as the new parent"},
      {std::string(1024, 'n'), "must hold 1 to 1023 bytes"},
      {F("q.cow"), "is in use: another process holds its lock",
       [&] { ASSERT_EQ(Hostinfo_LockFile(F("c.cow").c_str(), true, nullptr, 0), 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // The test process takes the lock itself, before the file is read and the command started, so
    // that rebase meets a holder that is another process.
    if (c.during) {
      c.during();
    }
    Bytes before = zt::ReadBytes(F("c.cow"));
    zt::ChildResult r = RunDiskCli({"rebase", F("c.cow"), c.parent});
    // Released before the checks, with the same arguments as it was taken with, so that the lock
    // does not outlast its case.
    if (c.during) {
      Hostinfo_UnlockFile(F("c.cow").c_str(), true, nullptr, 0);
    }
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_TRUE(Has(r.err, "Warning: The parent of " + F("c.cow") + " was not changed")) << r.err;
    EXPECT_EQ(zt::ReadBytes(F("c.cow")), before);
  }
  zt::ChildResult root = RunDiskCli({"rebase", F("p.cow"), F("q.cow")});
  EXPECT_TRUE(Has(root.err, "is a root disk: it has no parent to replace")) << root.err;
}

TEST_F(Rebase, UnsafeOnlyWritesTheName) {
  // No moved/p.cow exists, so a checked rebase would be refused as with gone.cow; here the name is
  // written all the same and info fails on it later.
  zt::ChildResult r = Ok({"rebase", "--unsafe", F("c.cow"), F("moved/p.cow")});
  EXPECT_TRUE(Has(r.out, "(not checked against the data it was made over)")) << r.out;
  zt::ChildResult info = RunDiskCli({"info", F("c.cow")});
  EXPECT_EQ(info.exitStatus, 1);
  EXPECT_TRUE(Has(info.err, "Failure opening parent disk " + F("moved/p.cow"))) << info.err;
  // The option is accepted after the file names too. Getting the old contents back once the name
  // is restored shows that the first rebase left the child's data alone.
  Ok({"rebase", F("c.cow"), F("p.cow"), "--unsafe"});
  EXPECT_EQ(Contents(F("c.cow")), expected_);
}

}  // namespace
