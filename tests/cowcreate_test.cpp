#include "cowdisk/cowcreate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "cowtest.h"
#include "host/hostinfo.h"
#include "host/hostlock.h"

using cowtest::Contains;
using cowtest::Exists;
using cowtest::FileSize;
using cowtest::FileWord;
using cowtest::Pattern;
using cowtest::ReadSectors;
using cowtest::RunOp;
using cowtest::Succeeded;

namespace {

// A new file bigger than limit bytes cannot be written: the file system is full for the
// process, while the files it only reads stay as they are.
void LimitFileSize(rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit rl{limit, limit};
  setrlimit(RLIMIT_FSIZE, &rl);
}

bool CreateAndClose(const std::string &name, uint32_t c, uint32_t h, uint32_t s, uint32_t reserveKB = 0) {
  DiskOpenResult r = COWDisk_Create(name.c_str(), c, h, s, nullptr, reserveKB);
  if (r.outcome != DISK_OPENED) {
    return false;
  }
  r.disk->close(r.disk);
  return true;
}

TEST(COWDiskCreate, SizeLimitOfARootDisk) {
  struct Case {
    uint32_t c, h, s;
    bool ok;
    const char *message;
  };
  const Case cases[] = {
      {1511, 111, 25, true, ""},  // 4,193,025 sectors
      {2096513, 2, 1, false, "Could not create disk with 4193026 sectors. Specified size is too large."},
      {65536, 65536, 1, false, "Specified size is too large."},  // the product leaves 32 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << "x" << c.h << "x" << c.s);
    zt::TempDir dir;
    std::string name = dir.File("big.dsk");
    zt::ChildResult r = RunOp([&] { return CreateAndClose(name, c.c, c.h, c.s); });
    EXPECT_EQ(Succeeded(r), c.ok) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(Exists(name), c.ok);
    if (c.ok) {
      EXPECT_EQ(FileWord(name, COWDISK_OFF_NUMROOTENTRIES), 256u);
      EXPECT_EQ(FileWord(name, COWDISK_OFF_ENDSECTOR), 6u);
      EXPECT_EQ(FileSize(name), 6 * 512);
    }
  }
}

TEST(COWDiskCreate, LayoutOfANewRootDisk) {
  zt::TempDir dir;
  std::string name = dir.File("new.dsk");
  DiskOpenResult r = COWDisk_Create(name.c_str(), 1024, 16, 63, nullptr, 0);
  ASSERT_EQ(r.outcome, DISK_OPENED);
  uint32_t generation = r.disk->generation;
  EXPECT_NE(r.disk->write, nullptr);
  EXPECT_EQ(r.disk->capacity, 1032192u);
  r.disk->close(r.disk);

  std::vector<unsigned char> bytes = zt::ReadBytes(name);
  ASSERT_EQ(bytes.size(), 2560u);
  const std::pair<size_t, uint32_t> words[] = {
      {COWDISK_OFF_MAGIC, COWDISK_MAGIC}, {COWDISK_OFF_VERSION, 1},     {COWDISK_OFF_FLAGS, 1},
      {COWDISK_OFF_CAPACITY, 1032192},   {COWDISK_OFF_GRANULARITY, 32}, {COWDISK_OFF_ROOTDIROFFSET, 4},
      {COWDISK_OFF_NUMROOTENTRIES, 63},  {COWDISK_OFF_ENDSECTOR, 5},    {COWDISK_OFF_CYLINDERS, 1024},
      {COWDISK_OFF_HEADS, 16},           {COWDISK_OFF_SECTORS, 63},     {COWDISK_OFF_PARENTGENERATION, 0},
      {COWDISK_OFF_GENERATION, generation},
  };
  for (const auto &[offset, value] : words) {
    EXPECT_EQ(Bytes_Le32(bytes.data() + offset), value) << "offset " << offset;
  }
  EXPECT_TRUE(Bytes_AllZero(bytes.data() + 44, COWDISK_OFF_PARENTGENERATION - 44));
  EXPECT_TRUE(Bytes_AllZero(bytes.data() + COWDISK_OFF_SHORTTEXT, bytes.size() - COWDISK_OFF_SHORTTEXT));
  EXPECT_EQ(ReadSectors(name, 1032191, 1), std::vector<uint8_t>(SECTOR_SIZE, 0));
}

TEST(COWDiskCreate, ReservedSpaceTakesTheFirstTables) {
  zt::TempDir dir;
  std::string name = dir.File("reserved.dsk");
  DiskOpenResult r = COWDisk_Create(name.c_str(), 1024, 16, 63, nullptr, 10);
  ASSERT_EQ(r.outcome, DISK_OPENED);
  EXPECT_EQ(FileSize(name), 24 * 512);
  std::vector<uint8_t> data = Pattern(1, 0x5A);
  ASSERT_EQ(r.disk->write(r.disk, 0, 1, data.data()), 0);
  r.disk->close(r.disk);
  EXPECT_EQ(FileWord(name, 4 * 512), 5u);      // root entry 0: the table right after the root directory
  EXPECT_EQ(FileWord(name, 5 * 512), 9u);      // its first grain right after the table
  EXPECT_EQ(FileSize(name), (9 + 32) * 512);
  EXPECT_EQ(ReadSectors(name, 0, 1), data);
}

// A reservation that would make the file 2 GiB or more (which the open refuses) is
// refused before the file exists; twice the kilobytes no longer wraps in 32 bits.
TEST(COWDiskCreate, ReservationTheFormatCannotHoldIsRefusedBeforeWriting) {
  zt::TempDir dir;
  // 2,097,150 KB is the first that does not fit behind a 5-sector layout.
  for (uint32_t reserveKB : {2097150u, 2097152u, 2147483648u, UINT32_MAX}) {
    SCOPED_TRACE(reserveKB);
    std::string name = dir.File("reserve.dsk");
    zt::ChildResult r = RunOp([&] {
      DiskOpenResult created = COWDisk_Create(name.c_str(), 1024, 16, 63, nullptr, reserveKB);
      return created.outcome == DISK_OPENED;
    });
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "makes a file larger than a COW disk can be")) << r.err;
    EXPECT_FALSE(Exists(name));
  }
}

TEST(COWDiskCreate, OverwriteOnlyAfterYes) {
  struct Case {
    const char *input;
    bool overwritten;
  };
  for (const Case &c : {Case{"1\n", false}, Case{"", false}, Case{"0\n", true}}) {
    SCOPED_TRACE(c.input);
    zt::TempDir dir;
    std::string name = dir.File("precious.dsk");
    zt::WriteFile(name, "precious data");
    zt::ChildResult r = RunOp([&] { return CreateAndClose(name, 1024, 16, 63); }, c.input);
    EXPECT_TRUE(Contains(r.out, name + " exists, overwrite it?")) << r.out;
    EXPECT_EQ(Succeeded(r), c.overwritten) << r.err;
    if (c.overwritten) {
      EXPECT_EQ(FileSize(name), 2560);
    } else {
      EXPECT_EQ(zt::ReadFile(name), "precious data");
      EXPECT_TRUE(Contains(r.out, "\nERRNO=" + std::to_string(EEXIST) + "\n")) << r.out;
      EXPECT_EQ(r.err, "");  // a refusal is no error to report
    }
  }
}

// A disk made without its name is filled first and named by the publication only: before
// it the name leads to nothing new (to the old file, when one is replaced), and dropping
// the disk leaves the name alone; a file that takes a new name meanwhile is never
// replaced. Each case with a new name and (but the last) over an existing file.
TEST(COWDiskCreate, AnUnnamedDiskTakesItsNameOnlyWhenPublished) {
  enum End { PUBLISH, REMOVE, NAME_TAKEN };
  for (End end : {PUBLISH, REMOVE, NAME_TAKEN}) {
    for (bool overwrite : {false, true}) {
      if (end == NAME_TAKEN && overwrite) {
        continue;  // the old file is under the write lock: the rename replaces what is there
      }
      SCOPED_TRACE(testing::Message() << "end " << end << (overwrite ? ", over a file" : ", new name"));
      zt::TempDir dir;
      std::string name = dir.File("new.cow");
      if (overwrite) {
        zt::WriteFile(name, "precious data");
      }
      zt::ChildResult r = RunOp(
          [&] {
            Msg_PresetAnswer("msg.cowdisk.fileExists", "yes");
            DiskOpenResult made = COWDisk_CreateUnnamed(name.c_str(), 16, 4, 32, 0);
            if (made.outcome != DISK_OPENED) {
              return false;
            }
            Disk *disk = made.disk;
            std::vector<uint8_t> data = Pattern(40, 7);
            bool wrote = disk->write(disk, 100, 40, data.data()) == 0;
            printf("before=%s\n", Exists(name) ? zt::ReadFile(name).substr(0, 13).c_str() : "none");
            if (end == REMOVE) {
              return disk->remove(disk) && wrote;
            }
            if (end == NAME_TAKEN) {
              zt::WriteFile(name, "someone else");
            }
            bool published = COWDisk_Publish(disk);
            disk->close(disk);
            return published && wrote;
          });
      EXPECT_TRUE(Contains(r.out, overwrite ? "before=precious data\n" : "before=none\n")) << r.out;
      EXPECT_EQ(Succeeded(r), end != NAME_TAKEN) << r.out << r.err;
      if (end == PUBLISH) {
        EXPECT_EQ(ReadSectors(name, 100, 40), Pattern(40, 7));
      } else if (end == REMOVE) {
        EXPECT_EQ(overwrite ? zt::ReadFile(name) : "", overwrite ? "precious data" : "");
        EXPECT_EQ(Exists(name), overwrite);
      } else {
        EXPECT_EQ(zt::ReadFile(name), "someone else");
        EXPECT_TRUE(Contains(r.err, "Failed to create " + name)) << r.err;
      }
      EXPECT_FALSE(Exists(name + ".tmp"));
      EXPECT_FALSE(Exists(name + ".WRITELOCK")) << "the lock goes with the disk";
    }
  }
}

// The disk that replaces a file keeps its mode, and the write lock it holds guards the
// file under the name: with flock locks, that is the locked file itself.
TEST(COWDiskCreate, OverwriteKeepsTheModeAndTheLockOfTheFileUnderTheName) {
  for (bool useFlock : {false, true}) {
    SCOPED_TRACE(useFlock ? "flock" : "lock files");
    zt::TempDir dir;
    std::string name = dir.File("old.dsk");
    zt::WriteFile(name, "precious data");
    ASSERT_EQ(chmod(name.c_str(), 0604), 0);
    zt::ChildResult r = RunOp(
        [&] {
          Config_SetBool(useFlock, "host.useFlock");
          DiskOpenResult d = COWDisk_Create(name.c_str(), 1024, 16, 63, nullptr, 0);
          if (d.outcome != DISK_OPENED) {
            return false;
          }
          int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
          bool locked = useFlock ? flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK
                                 : Exists(name + ".WRITELOCK");
          close(fd);
          d.disk->close(d.disk);
          return locked;
        },
        "0\n");
    EXPECT_TRUE(Succeeded(r)) << r.err;
    EXPECT_EQ(FileSize(name), 2560);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(zt::DirEntries(dir.Path()), std::vector<std::string>{"old.dsk"});
  }
}

TEST(COWDiskCreate, OverwriteOfADiskInUseLeavesItUntouched) {
  zt::TempDir dir;
  std::string name = dir.File("busy.dsk");
  cowtest::MakeRoot(name, 2, 16, 63);
  cowtest::WriteSectors(name, 0, Pattern(4, 0x21));
  std::string before = zt::ReadFile(name);
  ASSERT_EQ(Hostinfo_LockFile(name.c_str(), true, nullptr, 0), 1);  // someone reads it
  zt::ChildResult r = RunOp([&] { return CreateAndClose(name, 1024, 16, 63); }, "0\n");
  EXPECT_EQ(Hostinfo_UnlockFile(name.c_str(), true, nullptr, 0), 1);
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "is locked by other VMs")) << r.err;
  EXPECT_EQ(zt::ReadFile(name), before);
}

TEST(COWDiskCreate, ChildRecordsItsParentAndDiesWithItsGeneration) {
  zt::TempDir dir;
  std::string parent = dir.File("parent.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(parent, 2, 16, 63);
  cowtest::WriteSectors(parent, 7, Pattern(1, 0x44));
  uint32_t parentGeneration = FileWord(parent, COWDISK_OFF_GENERATION);

  Disk *p = Disk_Open(parent.c_str(), false, false);
  ASSERT_NE(p, nullptr);
  DiskOpenResult r = COWDisk_Create(child.c_str(), 9, 9, 9, p, 0);
  ASSERT_EQ(r.outcome, DISK_OPENED);
  EXPECT_EQ(r.disk->parent, p);
  EXPECT_EQ(r.disk->capacity, 2016u);
  EXPECT_EQ(r.disk->cylinders, 2u);
  r.disk->close(r.disk);  // closes the parent too

  std::vector<unsigned char> bytes = zt::ReadBytes(child);
  ASSERT_EQ(bytes.size(), 2560u);
  EXPECT_EQ(Bytes_Le32(bytes.data() + COWDISK_OFF_FLAGS), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data() + COWDISK_OFF_PARENTFILENAME)), parent);
  EXPECT_EQ(Bytes_Le32(bytes.data() + COWDISK_OFF_PARENTGENERATION), parentGeneration);
  EXPECT_EQ(ReadSectors(child, 7, 1), Pattern(1, 0x44));

  cowtest::WriteSectors(parent, 8, Pattern(1, 0x45));
  zt::ChildResult open = RunOp([&] { return Disk_Open(child.c_str(), false, false) != nullptr; });
  EXPECT_FALSE(Succeeded(open));
  EXPECT_TRUE(Contains(open.err, "Disk version mismatch")) << open.err;
}

TEST(COWDiskCreate, ChildCannotReplaceADiskOfItsChain) {
  zt::TempDir dir;
  std::string root = dir.File("root.dsk");
  std::string middle = dir.File("middle.dsk");
  cowtest::MakeRoot(root, 2, 16, 63);
  cowtest::WriteSectors(root, 0, Pattern(2, 0x61));
  cowtest::MakeChild(middle, root);
  std::string rootBytes = zt::ReadFile(root);
  std::string middleBytes = zt::ReadFile(middle);
  for (const std::string &target : {root, middle}) {
    SCOPED_TRACE(target);
    zt::ChildResult r = RunOp(
        [&] {
          Disk *p = Disk_Open(middle.c_str(), false, false);
          DiskOpenResult c = COWDisk_Create(target.c_str(), 0, 0, 0, p, 0);
          p->close(p);  // still ours after the failure
          return c.outcome == DISK_OPENED;
        },
        "0\n");
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "it is the file of its parent disk")) << r.err;
    EXPECT_FALSE(Contains(r.out, "overwrite it?")) << r.out;
  }
  EXPECT_EQ(zt::ReadFile(root), rootBytes);
  EXPECT_EQ(zt::ReadFile(middle), middleBytes);
}

TEST(COWDiskCreate, ParentNameThatDoesNotFitTheHeader) {
  zt::TempDir dir;
  cowtest::MakeRoot(dir.File("p.dsk"), 2, 16, 63);
  std::string longName;
  for (int i = 0; i < 520; i++) {
    longName += "./";
  }
  longName += "p.dsk";  // 1045 bytes naming the same file
  zt::ChildResult r = RunOp([&] {
    if (chdir(dir.Path().c_str()) != 0) {
      return false;
    }
    Disk *p = Disk_Open(longName.c_str(), false, false);
    if (p == nullptr) {
      return false;
    }
    DiskOpenResult c = COWDisk_Create("child.dsk", 0, 0, 0, p, 0);
    p->close(p);
    return c.outcome == DISK_OPENED;
  });
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "is too long")) << r.err;
  EXPECT_FALSE(Exists(dir.File("child.dsk")));
}

// A creation that fails once it has begun writing leaves nothing of its own behind: no
// file and no lock file; an existing file the user agreed to overwrite stays as it was.
// Under flock locks the lock is on that file itself, so it is emptied and rewritten in
// place, and a failure deletes it as it does a new file.
TEST(COWDiskCreate, FailureAfterTheFileExistsLeavesNothingOfItsOwn) {
  struct Case {
    const char *what;
    const char *existing;  // contents of a file already there, or null
    const char *input;
    bool useFlock;
    bool kept;  // the existing file is there as it was
  };
  const Case cases[] = {
      {"new file", nullptr, "", false, false},
      {"overwritten file", "precious data", "0\n", false, true},
      {"overwritten file under flock locks", "precious data", "0\n", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::TempDir dir;
    std::string name = dir.File("full.dsk");
    if (c.existing != nullptr) {
      zt::WriteFile(name, c.existing);
    }
    zt::ChildResult r = RunOp(
        [&] {
          Config_SetBool(c.useFlock, "host.useFlock");
          LimitFileSize(4096);
          return CreateAndClose(name, 1024, 16, 63, 10);
        },
        c.input);
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, "Failed to reserve blocks on " + name)) << r.err;
    if (c.kept) {
      EXPECT_EQ(zt::DirEntries(dir.Path()), std::vector<std::string>{"full.dsk"});
      EXPECT_EQ(zt::ReadFile(name), c.existing);
    } else {
      EXPECT_EQ(zt::DirEntries(dir.Path()), std::vector<std::string>{});
    }
  }
}

// A disk made on a network file system (the setting "fake.diskremote" makes the test's
// folder count as one) first shows the remote-disk hint; Cancel there makes nothing.
TEST(COWDiskCreate, DiskOnANetworkFileSystemShowsTheRemoteHint) {
  struct Case {
    bool remote;
    bool hintOn;
    const char *input;
    bool hinted;
    bool created;
  };
  const Case cases[] = {
      {false, true, "1\n", false, true},
      {true, true, "0\n", true, true},
      {true, true, "1\n", true, false},
      {true, false, "1\n", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.remote ? "remote" : "local") + (c.hintOn ? " hint " : " hidden ") + c.input);
    zt::TempDir dir;
    std::string name = dir.File("new.dsk");
    zt::ChildResult r = RunOp(
        [&] {
          if (c.remote && Hostinfo_HostName() == nullptr) {
            printf("skip");
            return false;
          }
          Config_SetBool(c.remote, "fake.diskremote");
          Config_SetBool(c.hintOn, "hint.cowdisk.nfsmounted");
          return CreateAndClose(name, 16, 4, 32);
        },
        c.input);
    if (r.out.rfind("skip", 0) == 0) {
      GTEST_SKIP() << "the host name does not resolve, which the lock lines of a network disk need";
    }
    EXPECT_EQ(Contains(r.out, "The redo log for one or more of your disks is being stored on a remote file system."),
              c.hinted)
        << r.out;
    EXPECT_EQ(Succeeded(r), c.created) << r.err;
    EXPECT_EQ(Exists(name), c.created);
    if (!c.created) {
      EXPECT_TRUE(Contains(r.err, "Disk open canceled by user request.")) << r.err;
    }
    // Nothing of the lock is left either way.
    for (const char *suffix : {".WRITELOCK", ".READLOCK", ".MULTILOCK"}) {
      EXPECT_FALSE(Exists(name + suffix)) << suffix;
    }
  }
}

// A disk of 64 x 16 x 63 sectors (four tables' worth of grains) with data in grain 0 and
// 130, and grains 1, 2 and 1100 stored but all zero again.
struct ShrinkFixture {
  zt::TempDir dir;
  std::string name = dir.File("big.dsk");
  ShrinkFixture() {
    cowtest::MakeRoot(name, 64, 16, 63);
    Disk *d = Disk_Open(name.c_str(), true, true);
    EXPECT_NE(d, nullptr);
    std::vector<uint8_t> zeros(32 * SECTOR_SIZE, 0);
    for (uint32_t grain : {1u, 2u, 1100u}) {
      std::vector<uint8_t> data = Pattern(32, static_cast<uint8_t>(grain));
      EXPECT_EQ(d->write(d, grain * 32, 32, data.data()), 0);
      EXPECT_EQ(d->write(d, grain * 32, 32, zeros.data()), 0);
    }
    std::vector<uint8_t> last = Pattern(1, 0x7E);
    EXPECT_EQ(d->write(d, 31, 1, last.data()), 0);  // only the last sector of grain 0
    std::vector<uint8_t> full = Pattern(32, 0x30);
    EXPECT_EQ(d->write(d, 130 * 32, 32, full.data()), 0);
    d->close(d);
  }
  std::vector<uint8_t> Contents() const { return ReadSectors(name, 0, 64 * 16 * 63); }
};

zt::ChildResult RunShrink(const std::string &name, const char *input, const std::function<void()> &before = {}) {
  return RunOp(
      [&] {
        if (before) {
          before();
        }
        return COWDisk_Shrink(name.c_str());
      },
      input);
}

TEST(COWDiskShrink, DropsZeroGrainsAndEmptyTablesKeepsWholeGrainsWithData) {
  ShrinkFixture f;
  std::vector<uint8_t> contents = f.Contents();
  off_t before = FileSize(f.name);
  zt::ChildResult r = RunShrink(f.name, "0\n");
  ASSERT_TRUE(Succeeded(r)) << r.err;
  // Grains 1, 2 and 1100 go; so does the table of grain 1100, which holds nothing else.
  EXPECT_TRUE(Contains(r.out, "Shrinking the " + f.name + " virtual disk will reduce its size by 51200 bytes (50 KB)."))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Size gain for " + f.name + " computed")) << r.out;
  EXPECT_TRUE(Contains(r.out, f.name + " shrunk")) << r.out;
  EXPECT_EQ(FileSize(f.name), before - 51200);
  EXPECT_EQ(FileSize(f.name), (5 + 4 + 32 + 32) * 512);  // one table, grains 0 and 130
  EXPECT_EQ(f.Contents(), contents);
  EXPECT_FALSE(Exists(f.name + ".tmp"));
}

TEST(COWDiskShrink, DiskOfZeroGrainsKeepsNothingAfterItsRootDirectory) {
  zt::TempDir dir;
  std::string name = dir.File("zero.dsk");
  cowtest::MakeRoot(name, 64, 16, 63);
  Disk *d = Disk_Open(name.c_str(), true, true);
  ASSERT_NE(d, nullptr);
  for (uint32_t grain : {0u, 600u}) {
    std::vector<uint8_t> data = Pattern(32, 9);
    std::vector<uint8_t> zeros(32 * SECTOR_SIZE, 0);
    ASSERT_EQ(d->write(d, grain * 32, 32, data.data()), 0);
    ASSERT_EQ(d->write(d, grain * 32, 32, zeros.data()), 0);
  }
  d->close(d);
  zt::ChildResult r = RunShrink(name, "0\n");
  ASSERT_TRUE(Succeeded(r)) << r.err;
  EXPECT_TRUE(Contains(r.out, "reduce its size by 36864 bytes (36 KB)")) << r.out;  // 2 grains, 2 tables
  EXPECT_EQ(FileSize(name), 5 * 512);
}

TEST(COWDiskShrink, RefusalsLeaveTheSourceAlone) {
  ShrinkFixture f;
  std::string before = zt::ReadFile(f.name);
  std::string longName = f.dir.File(std::string(248, 'n'));  // 252 bytes and more
  ASSERT_EQ(rename(f.name.c_str(), longName.c_str()), 0);
  ASSERT_EQ(link(longName.c_str(), f.name.c_str()), 0);
  struct Case {
    const char *what;
    std::string name;
    const char *input;
    const char *message;
  };
  const Case cases[] = {
      {"no", f.name, "1\n", ""},
      {"input ended", f.name, "", ""},
      {"name too long", longName, "0\n", "is too long for the temporary disk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::ChildResult r = RunShrink(c.name, c.input);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_FALSE(Succeeded(r));
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(zt::ReadFile(f.name), before);
    EXPECT_FALSE(Exists(c.name + ".tmp"));
  }
}

// Shrinking changes nothing the disk reads, so children of it stay valid; and a disk
// that others use (a child being read elsewhere holds it under a read lock) is not
// replaced under them.
TEST(COWDiskShrink, KeepsTheGenerationAndWaitsForTheDisksUsers) {
  ShrinkFixture f;
  std::string child = f.dir.File("child.dsk");
  cowtest::MakeChild(child, f.name);
  std::vector<uint8_t> changed = Pattern(2, 0x55);
  cowtest::WriteSectors(child, 40, changed);
  std::vector<uint8_t> view = ReadSectors(child, 0, 64 * 16 * 63);
  uint32_t generation = FileWord(f.name, COWDISK_OFF_GENERATION);

  // In use: a reader of the child holds the disk under a read lock.
  Disk *reader = Disk_Open(child.c_str(), false, false);
  ASSERT_NE(reader, nullptr);
  std::string before = zt::ReadFile(f.name);
  zt::ChildResult busy = RunShrink(f.name, "0\n");
  reader->close(reader);
  EXPECT_FALSE(Succeeded(busy));
  EXPECT_TRUE(Contains(busy.err, "Disk file " + f.name + " is locked by other VMs.")) << busy.err;
  EXPECT_EQ(zt::ReadFile(f.name), before);

  off_t size = FileSize(f.name);
  zt::ChildResult r = RunShrink(f.name, "0\n");
  ASSERT_TRUE(Succeeded(r)) << r.err;
  EXPECT_LT(FileSize(f.name), size);
  EXPECT_EQ(FileWord(f.name, COWDISK_OFF_GENERATION), generation);
  EXPECT_EQ(ReadSectors(child, 0, 64 * 16 * 63), view) << "the child no longer opens, or shows other data";
}

TEST(COWDiskShrink, ChildIsRefused) {
  ShrinkFixture f;
  std::string child = f.dir.File("child.dsk");
  cowtest::MakeChild(child, f.name);
  cowtest::WriteSectors(child, 0, Pattern(1, 1));
  std::string before = zt::ReadFile(child);
  zt::ChildResult r = RunShrink(child, "0\n");
  EXPECT_FALSE(Succeeded(r));
  EXPECT_TRUE(Contains(r.err, "Cannot shrink " + child + ": it is a child of " + f.name)) << r.err;
  EXPECT_EQ(zt::ReadFile(child), before);
}

TEST(COWDiskShrink, FullFileSystemDuringTheRewriteLeavesTheSourceIntact) {
  // The limits stop the new file while its layout is made, and while grains are copied.
  for (rlim_t limit : {rlim_t{1024}, rlim_t{10240}}) {
    SCOPED_TRACE(limit);
    ShrinkFixture f;
    std::string before = zt::ReadFile(f.name);
    zt::ChildResult r = RunShrink(f.name, "0\n", [limit] { LimitFileSize(limit); });
    // The write's Retry/Abort question meets the end of input: Abort ends the process.
    EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "The host filesystem may be full.")) << r.out;
    EXPECT_EQ(zt::ReadFile(f.name), before);
    EXPECT_FALSE(Exists(f.name + ".tmp")) << "a part of the shrunk disk left behind";
  }
}

TEST(COWDiskShrink, KeepsALinkAndTheSourcesOwnerAndMode) {
  ShrinkFixture f;
  std::vector<uint8_t> contents = f.Contents();
  std::string link = f.dir.File("link.dsk");
  ASSERT_EQ(symlink(f.name.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(f.name.c_str(), 0640), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(f.name.c_str(), 65534, 65534), 0);
  }
  zt::ChildResult r = RunShrink(link, "0\n");
  ASSERT_TRUE(Succeeded(r)) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(f.name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(FileSize(f.name), (5 + 4 + 32 + 32) * 512);
  EXPECT_EQ(f.Contents(), contents);
  EXPECT_FALSE(Exists(link + ".tmp"));
}

// A small file system of its own, full: the temporary disk must go elsewhere.
class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    mountPoint_ = dir_.File("small");
    ASSERT_EQ(mkdir(mountPoint_.c_str(), 0755), 0);
    if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted_ = true;
    // No lock files on a full file system that does not take them.
    Config_SetBool(false, "disk.locking");
  }
  void TearDown() override {
    Config_SetBool(true, "disk.locking");
    if (mounted_) {
      umount2(mountPoint_.c_str(), MNT_DETACH);
    }
  }
  void Fill() {
    FILE *f = fopen((mountPoint_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
  }
  zt::TempDir dir_;
  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, ShrinkAsksForAnotherPlaceAndNeverLosesTheSource) {
  std::string name = mountPoint_ + "/disk.dsk";
  cowtest::MakeRoot(name, 64, 16, 63);
  cowtest::WriteSectors(name, 0, Pattern(40, 3));
  std::vector<uint8_t> contents = ReadSectors(name, 0, 64);
  Fill();
  std::string before = zt::ReadFile(name);
  std::string elsewhere = dir_.File("elsewhere.tmp");

  // No: nothing happens.
  zt::ChildResult no = RunShrink(name, "0\n1\n");
  EXPECT_FALSE(Succeeded(no));
  EXPECT_TRUE(Contains(no.out, "There is not enough free space left to create " + name + ".tmp.")) << no.out;
  EXPECT_FALSE(Exists(name + ".tmp"));

  // Another place on another file system: the disk is rewritten there, but cannot be
  // moved over the source, which stays as it was.
  std::string input = "0\n0\n" + elsewhere + "\n";
  zt::ChildResult moved = RunShrink(name, input.c_str());
  EXPECT_TRUE(Contains(moved.out, "Location of the temporary virtual disk")) << moved.out;
  EXPECT_FALSE(Succeeded(moved));
  EXPECT_TRUE(Contains(moved.err, "Failed to move " + elsewhere)) << moved.err;
  EXPECT_EQ(zt::ReadFile(name), before);
  EXPECT_EQ(ReadSectors(elsewhere, 0, 64), contents);
}

}  // namespace
