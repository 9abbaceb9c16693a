/*
 * Runs the create, copy, delete and make-child operations on disk files in temporary directories.
 * Calls that should succeed are judged by return value, file size and the sectors read back. Calls
 * that should fail go through RunOp, whose result carries the error text, and the test then checks
 * which files are left and whether their bytes changed. Where a child is used, its parent is
 * filled first, so the child starts from known data. The stop cases link a progress callback to
 * Disk_Copy through the shared flag copyStop.
 */
#include "disk/diskops.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "cowtest.h"
#include "msg/msg.h"

using cowtest::Contains;
using cowtest::Exists;
using cowtest::FileSize;
using cowtest::Pattern;
using cowtest::ReadSectors;
using cowtest::RunOp;
using cowtest::Succeeded;

namespace {

const DiskCreateSpec kCow = {DISK_TYPE_COW, 0};

TEST(DiskCreate, MakesAClosedRootDiskOfTheGeometry) {
  zt::TempDir dir;
  std::string name = dir.File("new.dsk");
  DiskCreateSpec reserve = {DISK_TYPE_COW, 10};
  ASSERT_TRUE(Disk_Create(name.c_str(), 1024, 16, 63, &reserve));
  // The capacity is 1024 * 16 * 63 = 1032192 sectors, yet the new file takes only 24, so creation
  // must not allocate space for the data.
  EXPECT_EQ(FileSize(name), 24 * 512);
  Disk *d = Disk_Open(name.c_str(), true, true);  // not left locked by the creation
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->capacity, 1032192u);
  d->close(d);

  // An unknown type must be refused before a file appears under the name, hence the Exists check
  // after the message.
  zt::ChildResult r = RunOp([&] {
    DiskCreateSpec other = {7, 0};
    return Disk_Create(dir.File("other.dsk").c_str(), 2, 16, 63, &other);
  });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "disk type 7 cannot be created")) << r.err;
  EXPECT_FALSE(Exists(dir.File("other.dsk")));
}

TEST(DiskCopy, CopiesTheChainsDataIntoARootDiskAndSkipsZeroSectors) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  std::string copy = dir.File("copy.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 0, Pattern(40, 0x10));
  cowtest::MakeChild(child, parent);
  // Sectors 35 to 39 are now written in both disks and 40 to 44 only in the child, so the copy has
  // to merge the chain with the child's data winning.
  cowtest::WriteSectors(child, 35, Pattern(10, 0x90));
  // 2 * 16 * 63 = 2016 sectors is the whole disk, so the comparison also covers the sectors
  // neither disk wrote.
  std::vector<uint8_t> contents = ReadSectors(child, 0, 2016);

  ASSERT_TRUE(Disk_Copy(copy.c_str(), child.c_str(), &kCow));
  EXPECT_EQ(ReadSectors(copy, 0, 2016), contents);
  EXPECT_EQ(cowtest::FileWord(copy, COWDISK_OFF_FLAGS), 1u);
  EXPECT_EQ(cowtest::FileWord(copy, COWDISK_OFF_CYLINDERS), 2u);
  // The data ends at sector 44. With grains of 32 sectors that touches grain 0 (0 to 31) and grain
  // 1 (32 to 63), giving 5 + 4 + 64 = 73 sectors in the file.
  EXPECT_EQ(FileSize(copy), (5 + 4 + 2 * 32) * 512);  // grains 0 and 1 only
}

TEST(DiskCopy, AllZeroSourceWritesNothing) {
  zt::TempDir dir;
  std::string source = dir.File("zero.dsk");
  std::string copy = dir.File("copy.dsk");
  cowtest::MakeRoot(source, 2, 16, 63);
  cowtest::WriteSectors(source, 0, std::vector<uint8_t>(64 * SECTOR_SIZE, 0));
  cowtest::MakeChild(dir.File("zero-child.dsk"), source);
  // A child stores zero sectors it was given; the copy still writes none of them.
  cowtest::WriteSectors(dir.File("zero-child.dsk"), 0, std::vector<uint8_t>(64 * SECTOR_SIZE, 0));
  ASSERT_TRUE(Disk_Copy(copy.c_str(), dir.File("zero-child.dsk").c_str(), &kCow));
  // Only the first 5 sectors exist. Even the 4 sectors that come with the first stored grain in
  // the test above are absent.
  EXPECT_EQ(FileSize(copy), 5 * 512);
}

TEST(DiskCopy, RefusesToOverwriteWhatItCopies) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 0, Pattern(4, 0x10));
  cowtest::MakeChild(child, parent);
  // Whole files are compared rather than sectors, so a change to the header or tables would show
  // as well.
  std::string parentBytes = zt::ReadFile(parent);
  std::string childBytes = zt::ReadFile(child);
  // The child is the source itself, while the parent is reached only through the chain; both must
  // be recognised as holding the copied data.
  for (const std::string &destination : {child, parent}) {
    SCOPED_TRACE(destination);
    zt::ChildResult r = RunOp([&] { return Disk_Copy(destination.c_str(), child.c_str(), &kCow); }, "0\n");
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "it holds the data being copied")) << r.err;
  }
  EXPECT_EQ(zt::ReadFile(parent), parentBytes);
  EXPECT_EQ(zt::ReadFile(child), childBytes);
}

// Disk_Copy gets the address of this flag and can see it change during the call. The type is one a
// signal handler may write.
volatile sig_atomic_t copyStop = 0;

// A stop asked for once the copy is under way, as the signal handler of the command asks.
void StopOnProgress(const char *, int percent) {
  // A report of 0 percent does not count, so the stop comes only after the copy has made progress.
  if (percent > 0) {
    copyStop = 1;
  }
}

// A copy that fails or is stopped after it wrote part of the copy leaves no disk under
// the name: none where there was none, the old disk byte for byte where the user had
// agreed to replace it.
TEST(DiskCopy, FailureOrStopLeavesNoCopyAndTheOldDiskAsItWas) {
  struct Case {
    const char *what;
    bool stop;  // else a read of the source fails past its first sectors
    bool overwrite;
  };
  const Case cases[] = {
      {"failed read, new name", false, false},
      {"failed read over an existing disk", false, true},
      {"stop, new name", true, false},
      {"stop over an existing disk", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    std::string source = dir.File(c.stop ? "source.dsk" : "source.fake");
    std::string copy = dir.File("copy.dsk");
    if (c.stop) {
      cowtest::MakeRoot(source, 2, 16, 63);
      cowtest::WriteSectors(source, 0, Pattern(2016, 0x33));
    } else {
      zt::WriteFile(source, "raw");
    }
    std::string old;
    if (c.overwrite) {
      // The old disk has 4 cylinders and the stop cases' source has 2, with different data too, so
      // a partly replaced file cannot pass for the old one.
      cowtest::MakeRoot(copy, 4, 16, 63);
      cowtest::WriteSectors(copy, 100, Pattern(8, 0x77));
      old = zt::ReadFile(copy);
    }
    zt::ChildResult r = RunOp(
        [&] {
          // Agrees in advance to replacing an existing file; without a yes the overwrite cases
          // would not get as far as the copying they test.
          Msg_PresetAnswer("msg.cowdisk.fileExists", "yes");
          cowtest::fakeFailReadFrom = 1000;
          Disk_SetTypes(cowtest::fakeTypes);
          if (c.stop) {
            MsgCallbacks cb{};
            // The current callbacks are fetched first so that only progress is replaced and the
            // others stay in force.
            Msg_GetCallbacks(&cb);
            cb.progress = StopOnProgress;
            Msg_SetCallbacks(&cb);
          }
          return Disk_Copy(copy.c_str(), source.c_str(), &kCow, &copyStop);
        });
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "Aborting creation of disk " + copy)) << r.err;
    // Checks both directions: a stop must be reported as an interruption, and a failed read must
    // not be.
    EXPECT_EQ(Contains(r.err, "Interrupted"), c.stop) << r.err;
    EXPECT_EQ(Exists(copy), c.overwrite);
    if (c.overwrite) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the short message instead of two
      // binary files.
      EXPECT_TRUE(zt::ReadFile(copy) == old) << "the old disk changed";
    }
    EXPECT_FALSE(Exists(copy + ".WRITELOCK")) << "the lock goes with the copy";
    EXPECT_FALSE(Exists(copy + ".tmp"));
  }
}

TEST(DiskDelete, DeletesACOWDiskAndRefusesATypeWithoutRemove) {
  zt::TempDir dir;
  std::string disk = dir.File("gone.dsk");
  cowtest::MakeRoot(disk, 2, 16, 63);
  EXPECT_TRUE(Disk_Delete(disk.c_str()));
  EXPECT_FALSE(Exists(disk));

  std::string fake = dir.File("kept.fake");
  zt::WriteFile(fake, "raw");
  // The fake types are installed inside the operation, so the delete is looked up among them and
  // meets one that has no remove.
  zt::ChildResult r = RunOp([&] {
    Disk_SetTypes(cowtest::fakeTypes);
    return Disk_Delete(fake.c_str());
  });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Cannot delete " + fake + ": operation not supported.")) << r.err;
  // The refusal has to come before the file is touched, so its content is still the same.
  EXPECT_EQ(zt::ReadFile(fake), "raw");
}

TEST(DiskCreateChild, ChildShowsTheParentAndIsClosedWithIt) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 3, Pattern(2, 0x51));
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), parent.c_str(), 0));
  // Nothing was written to the child, so sectors 3 and 4 can only come from the parent.
  EXPECT_EQ(ReadSectors(child, 3, 2), Pattern(2, 0x51));
  // Both are closed and unlocked: the parent opens for writing at once.
  Disk *p = Disk_Open(parent.c_str(), true, true);
  ASSERT_NE(p, nullptr);
  p->close(p);

  // The parent named here does not exist. The call must fail on opening it and leave no child file
  // that points to nothing.
  zt::ChildResult r = RunOp([&] { return Disk_CreateChild(dir.File("orphan.dsk").c_str(), dir.File("none").c_str(), 0); });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Failed to open disk " + dir.File("none"))) << r.err;
  EXPECT_FALSE(Exists(dir.File("orphan.dsk")));
}

}  // namespace
