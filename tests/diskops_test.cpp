#include "disk/diskops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "cowtest.h"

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
  EXPECT_EQ(FileSize(name), 24 * 512);
  Disk *d = Disk_Open(name.c_str(), true, true);  // not left locked by the creation
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->capacity, 1032192u);
  d->close(d);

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
  cowtest::WriteSectors(child, 35, Pattern(10, 0x90));
  std::vector<uint8_t> contents = ReadSectors(child, 0, 2016);

  ASSERT_TRUE(Disk_Copy(copy.c_str(), child.c_str(), &kCow));
  EXPECT_EQ(ReadSectors(copy, 0, 2016), contents);
  EXPECT_EQ(cowtest::FileWord(copy, COWDISK_OFF_FLAGS), 1u);
  EXPECT_EQ(cowtest::FileWord(copy, COWDISK_OFF_CYLINDERS), 2u);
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
  EXPECT_EQ(FileSize(copy), 5 * 512);
}

TEST(DiskCopy, RefusesToOverwriteWhatItCopies) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 0, Pattern(4, 0x10));
  cowtest::MakeChild(child, parent);
  std::string parentBytes = zt::ReadFile(parent);
  std::string childBytes = zt::ReadFile(child);
  for (const std::string &destination : {child, parent}) {
    SCOPED_TRACE(destination);
    zt::ChildResult r = RunOp([&] { return Disk_Copy(destination.c_str(), child.c_str(), &kCow); }, "0\n");
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "it holds the data being copied")) << r.err;
  }
  EXPECT_EQ(zt::ReadFile(parent), parentBytes);
  EXPECT_EQ(zt::ReadFile(child), childBytes);
}

TEST(DiskCopy, FailedReadRemovesTheDestination) {
  zt::TempDir dir;
  std::string source = dir.File("source.fake");
  std::string copy = dir.File("copy.dsk");
  zt::WriteFile(source, "raw");
  zt::ChildResult r = RunOp([&] {
    cowtest::fakeFailReadFrom = 3;
    Disk_SetTypes(cowtest::fakeTypes);
    return Disk_Copy(copy.c_str(), source.c_str(), &kCow);
  });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Aborting creation of disk " + copy)) << r.err;
  EXPECT_FALSE(Exists(copy));
}

TEST(DiskDelete, DeletesACOWDiskAndRefusesATypeWithoutRemove) {
  zt::TempDir dir;
  std::string disk = dir.File("gone.dsk");
  cowtest::MakeRoot(disk, 2, 16, 63);
  EXPECT_TRUE(Disk_Delete(disk.c_str()));
  EXPECT_FALSE(Exists(disk));

  std::string fake = dir.File("kept.fake");
  zt::WriteFile(fake, "raw");
  zt::ChildResult r = RunOp([&] {
    Disk_SetTypes(cowtest::fakeTypes);
    return Disk_Delete(fake.c_str());
  });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Cannot delete " + fake + ": operation not supported.")) << r.err;
  EXPECT_EQ(zt::ReadFile(fake), "raw");
}

TEST(DiskCreateChild, ChildShowsTheParentAndIsClosedWithIt) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 3, Pattern(2, 0x51));
  ASSERT_TRUE(Disk_CreateChild(child.c_str(), parent.c_str(), 0));
  EXPECT_EQ(ReadSectors(child, 3, 2), Pattern(2, 0x51));
  // Both are closed and unlocked: the parent opens for writing at once.
  Disk *p = Disk_Open(parent.c_str(), true, true);
  ASSERT_NE(p, nullptr);
  p->close(p);

  zt::ChildResult r = RunOp([&] { return Disk_CreateChild(dir.File("orphan.dsk").c_str(), dir.File("none").c_str(), 0); });
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Failed to open disk " + dir.File("none"))) << r.err;
  EXPECT_FALSE(Exists(dir.File("orphan.dsk")));
}

}  // namespace
