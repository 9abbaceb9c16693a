// Crash consistency of the COW disk: every write of an operation taken as the point
// where the process ends. Whatever it leaves must open, pass the structural check, and
// show each sector with its old or its new contents; sectors the operation did not
// write keep what they showed before.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowtest.h"
#include "disk/commit.h"
#include "disk/disk.h"
#include "disk/diskops.h"
#include "disk/redolog.h"
#include "diskcli/diskcli.h"
#include "msg/msg.h"
#include "support/cowfixture.h"
#include "support/crashfixture.h"
#include "support/testsupport.h"

namespace {

using zt::CowBuilder;
using zt::Pattern;

constexpr uint32_t kRootGen = 0x0ca5e001;
constexpr uint32_t kChildGen = 0x0ca5e002;

class CowCrashTest : public ::testing::Test {
 protected:
  std::string Path(const std::string &name) const { return dir.File(name); }

  // The whole disk as it reads through its parents; empty when it does not open.
  std::vector<uint8_t> View(const std::string &path) {
    Disk *disk = Disk_Open(path.c_str(), false, false);
    if (disk == nullptr) {
      ADD_FAILURE() << path << " does not open: " << msgs.TakePending();
      return {};
    }
    std::vector<uint8_t> all(size_t{disk->capacity} * 512);
    EXPECT_EQ(disk->read(disk, 0, disk->capacity, all.data()), 0);
    disk->close(disk);
    return all;
  }

  // Every sector of now shows before or after; where after and before differ only
  // the sectors in [first, first + count) may have changed.
  static void ExpectOldOrNew(const std::vector<uint8_t> &now, const std::vector<uint8_t> &before,
                             const std::vector<uint8_t> &after) {
    ASSERT_EQ(now.size(), before.size());
    ASSERT_EQ(after.size(), before.size());
    int reported = 0;
    for (size_t s = 0; s < now.size() / 512 && reported < 5; s++) {
      auto at = [s](const std::vector<uint8_t> &v) {
        return std::vector<uint8_t>(v.begin() + s * 512, v.begin() + (s + 1) * 512);
      };
      std::vector<uint8_t> sector = at(now);
      if (sector != at(before) && sector != at(after)) {
        ADD_FAILURE() << "sector " << s << " shows neither its old nor its new contents";
        reported++;
      }
    }
  }

  int ExpectNoDiskOrTheWhole(const std::function<std::vector<std::string>(const std::string &)> &words,
                             const std::vector<uint8_t> &expected);

  zt::TempDir dir;
  zt::MsgRecorder msgs;
};

// A first write into a root disk, into a child over a root whose grain holds data (the
// new grain must carry the root's sectors around the written one), into a grandchild,
// and writes that need a new table in a file that has one already.
TEST_F(CowCrashTest, EveryWriteOfADiskWriteIsASafeCrashPoint) {
  struct Case {
    const char *what;
    const char *disk;  // written, and viewed through its parents
    uint32_t first;
    uint32_t count;
  };
  const Case cases[] = {
      {"first write into a root", "empty.cow", 40, 1},
      {"child over a root that holds the grain", "child.cow", 5, 1},
      {"child, across two grains of the root", "child.cow", 20, 30},
      {"grandchild over a child and a root", "grandchild.cow", 3, 70},
      {"root growing a second table", "root.cow", 16370, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // 32768 sectors, two root entries. The root holds grains 0 and 32, the child grain
    // 64 over it, the grandchild grain 96.
    CowBuilder::Root(64, 16, 32).Write(Path("empty.cow"));
    CowBuilder::Root(64, 16, 32)
        .Generation(kRootGen)
        .StoreGrain(0, 1)
        .StoreGrain(32, 1)
        .Write(Path("root.cow"));
    CowBuilder::Child(Path("root.cow"), kRootGen, 32768)
        .Generation(kChildGen)
        .StoreGrain(64, 2)
        .Write(Path("child.cow"));
    CowBuilder::Child(Path("child.cow"), kChildGen, 32768).StoreGrain(96, 3).Write(Path("grandchild.cow"));
    const std::string path = Path(c.disk);
    const std::vector<uint8_t> data = Pattern(7, c.first, c.count);
    const std::vector<uint8_t> before = View(path);
    ASSERT_FALSE(before.empty());
    std::vector<uint8_t> after = before;
    std::copy(data.begin(), data.end(), after.begin() + size_t{c.first} * 512);

    int writes = zt::ForEachCrashPoint(
        dir.Path(),
        [&] {
          Disk *disk = Disk_Open(path.c_str(), true, true);
          if (disk == nullptr || disk->write(disk, c.first, c.count, data.data()) != 0) {
            _exit(1);
          }
          disk->close(disk);
        },
        [&](const zt::CrashPoint &p) {
          std::string report;
          EXPECT_TRUE(zt::CheckChain(path, &report)) << report;
          std::vector<uint8_t> now = View(path);
          if (p.finished) {
            EXPECT_TRUE(now == after);
          } else {
            ExpectOldOrNew(now, before, after);
          }
        });
    EXPECT_GE(writes, 4) << "generation, growth, grain, table at least";
  }
}

// A commit stopped after any of its writes, from the first: the redo log still opens
// and shows what it showed, the disk shows each sector old or new, and the redo-log
// check of the next start completes the commit (or, before the disk changed, offers
// it again).
TEST_F(CowCrashTest, EveryWriteOfACommitLeavesWhatTheToolCompletes) {
  const std::string base = Path("disk.cow");
  const std::string redo = base + ".REDO";
  CowBuilder::Root(64, 16, 32).Generation(kRootGen).StoreGrain(0, 1).StoreGrain(32, 1).Write(base);
  CowBuilder::Child(base, kRootGen, 32768).StoreGrain(20, 2).StoreGrain(16400, 3).Write(redo);
  const std::vector<uint8_t> before = View(base);
  const std::vector<uint8_t> after = View(redo);
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before, after);

  int writes = zt::ForEachCrashPoint(
      dir.Path(), [&] { _exit(Disk_CommitChild(redo.c_str(), base.c_str(), false) ? 78 : 1); },
      [&](const zt::CrashPoint &p) {
        ExpectOldOrNew(View(base), before, after);
        if (cowtest::Exists(redo)) {
          std::string report;
          if (!zt::CheckChain(redo, &report)) {
            EXPECT_NE(report.find("its commit into " + base + " was interrupted"), std::string::npos)
                << report;
          }
          EXPECT_TRUE(View(redo) == after) << "the redo log no longer shows its own data";
        } else {
          EXPECT_TRUE(p.finished) << "the redo log went before the commit was done";
        }
        zt::ChildResult next = cowtest::RunOp(
            [&] {
              char *name = strdup(base.c_str());
              char found[512];
              DiskMode mode = DISK_MODE_PERSISTENT;
              bool ok = Disk_CheckRedoLog(&name, found, sizeof found, &mode, false, true);
              free(name);
              return ok;
            },
            "0\n");
        EXPECT_TRUE(cowtest::Succeeded(next)) << next.err;
        EXPECT_FALSE(cowtest::Exists(redo));
        EXPECT_TRUE(View(base) == after);
      });
  EXPECT_GE(writes, 2 * 32 + 5) << "record, generation, every sector, relink";
}

// A shrink stopped after any write leaves the disk's name on the old file or on the
// complete new one; either shows the same data, and a child of the disk still opens over
// it. The temporary name holds nothing, or the complete new disk.
TEST_F(CowCrashTest, EveryWriteOfAShrinkLeavesTheDiskAndItsChildren) {
  const std::string disk = Path("disk.cow");
  const std::string child = Path("child.cow");
  CowBuilder root = CowBuilder::Root(64, 16, 32).Generation(kRootGen).StoreGrain(0, 1).StoreGrain(600, 1);
  root.StoreGrainBytes(64, std::vector<uint8_t>(32 * 512, 0))
      .StoreGrainBytes(16500, std::vector<uint8_t>(32 * 512, 0));
  root.Write(disk);
  CowBuilder::Child(disk, kRootGen, 32768).StoreGrain(96, 2).Write(child);
  const std::vector<uint8_t> view = View(disk);
  const std::vector<uint8_t> childView = View(child);
  ASSERT_FALSE(view.empty());
  const off_t size = cowtest::FileSize(disk);

  int writes = zt::ForEachCrashPoint(
      dir.Path(), [&] { _exit(COWDisk_Shrink(disk.c_str()) ? 78 : 1); },
      [&](const zt::CrashPoint &p) {
        std::string report;
        EXPECT_TRUE(zt::CheckChain(child, &report)) << report;
        EXPECT_TRUE(View(disk) == view);
        EXPECT_TRUE(View(child) == childView);
        if (cowtest::Exists(disk + ".tmp")) {
          EXPECT_TRUE(View(disk + ".tmp") == view) << "a part of the shrunk disk under the temporary name";
        }
        if (p.finished) {
          EXPECT_LT(cowtest::FileSize(disk), size);
        }
      });
  EXPECT_GE(writes, 3);
}

// A creation stopped after any write leaves under the name what was there before (no
// disk, or the old disk whole with its data) or a complete empty disk: never a file that
// is neither.
TEST_F(CowCrashTest, EveryWriteOfACreationLeavesTheOldFileOrAnEmptyDisk) {
  const std::string root = Path("root.cow");
  CowBuilder::Root(64, 16, 32).Generation(kRootGen).StoreGrain(0, 1).Write(root);
  struct Case {
    const char *what;
    std::string name;
    bool child;
    uint32_t reserveKB;
    bool overwrite;  // a disk with data is there, and the user agrees to replace it
  };
  const Case cases[] = {
      {"a root disk", Path("new.cow"), false, 0, false},
      {"a child with reserved space", Path("new-child.cow"), true, 8, false},
      {"a root over an existing disk", Path("old.cow"), false, 0, true},
      {"a child with reserved space over an existing disk", Path("old-child.cow"), true, 8, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> old;
    if (c.overwrite) {
      CowBuilder::Root(64, 16, 32).StoreGrain(32, 4).StoreGrain(16400, 5).Write(c.name);
      old = View(c.name);
      ASSERT_FALSE(old.empty());
    }
    const std::vector<uint8_t> expected = c.child ? View(root) : std::vector<uint8_t>(size_t{32768} * 512, 0);
    ASSERT_NE(old, expected);
    int writes = zt::ForEachCrashPoint(
        dir.Path(),
        [&] {
          Msg_PresetAnswer("msg.cowdisk.fileExists", "yes");
          bool made = c.child ? Disk_CreateChild(c.name.c_str(), root.c_str(), c.reserveKB)
                              : COWDisk_Create(c.name.c_str(), 64, 16, 32, nullptr, c.reserveKB).outcome ==
                                    DISK_OPENED;
          _exit(made ? 78 : 1);
        },
        [&](const zt::CrashPoint &p) {
          if (!p.finished && !c.overwrite && !cowtest::Exists(c.name)) {
            return;
          }
          std::string report;
          EXPECT_TRUE(zt::CheckChain(c.name, &report)) << report;
          std::vector<uint8_t> now = View(c.name);
          if (p.finished) {
            EXPECT_TRUE(now == expected) << "not the new empty disk";
          } else {
            EXPECT_TRUE(now == expected || now == old) << "neither the old disk nor the new empty one";
          }
        });
    EXPECT_GE(writes, 2);
  }
}

// Runs make (which makes a disk of 36/16/32 under the name it is given, through
// zelvar-disk's own entry) at every crash point, for a new name and over an existing disk
// that the user agrees to replace: a crash leaves no disk under the name (or the old disk,
// whole), and an ending the whole of expected. Returns the fewest writes of the two.
int CowCrashTest::ExpectNoDiskOrTheWhole(const std::function<std::vector<std::string>(const std::string &)> &words,
                                         const std::vector<uint8_t> &expected) {
  struct Case {
    const char *what;
    std::string name;
    bool overwrite;  // a disk with data is there, and the user agrees to replace it
  };
  const Case cases[] = {
      {"a new name", Path("new.cow"), false},
      {"over an existing disk", Path("old.cow"), true},
  };
  int fewest = INT_MAX;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> old;
    if (c.overwrite) {
      CowBuilder::Root(36, 16, 32).StoreGrain(32, 4).StoreGrain(16400, 5).Write(c.name);
      old = View(c.name);
      if (old.empty() || old == expected) {
        ADD_FAILURE() << "the old disk must open and differ from the new one";
        return 0;
      }
    }
    int writes = zt::ForEachCrashPoint(
        dir.Path(),
        [&] {
          Msg_PresetAnswer("msg.cowdisk.fileExists", "yes");
          std::vector<std::string> args = words(c.name);
          args.insert(args.begin(), "zelvar-disk");
          std::vector<char *> argv;
          for (std::string &a : args) {
            argv.push_back(a.data());
          }
          argv.push_back(nullptr);
          if (DiskCli_Main(static_cast<int>(args.size()), argv.data()) != 0) {
            _exit(1);
          }
        },
        [&](const zt::CrashPoint &p) {
          if (!p.finished && !c.overwrite) {
            EXPECT_FALSE(cowtest::Exists(c.name)) << "a part of the disk under the name";
            return;
          }
          std::string report;
          EXPECT_TRUE(zt::CheckChain(c.name, &report)) << report;
          std::vector<uint8_t> now = View(c.name);
          if (p.finished) {
            EXPECT_TRUE(now == expected) << "not the whole disk";
          } else {
            EXPECT_TRUE(now == old) << "the old disk is gone before the new one is complete";
          }
        });
    fewest = std::min(fewest, writes);
  }
  return fewest;
}

// An import fills its new disk before the disk takes its name. The image spans two
// tables, with zero runs that start and end inside grains and on their borders.
TEST_F(CowCrashTest, EveryWriteOfAnImportLeavesNoDiskOrTheWholeImage) {
  const uint32_t sectors = 18432;  // 9 MiB: geometry 36/16/32
  std::vector<uint8_t> image = cowtest::Pattern(sectors, 3);
  for (auto [first, count] : {std::pair<uint32_t, uint32_t>{40, 600}, {1024, 9000}, {16390, 4}}) {
    std::fill_n(image.begin() + size_t{first} * 512, size_t{count} * 512, 0);
  }
  zt::TempDir source;  // outside the folder that each run puts back
  const std::string raw = source.File("image.raw");
  zt::WriteFile(raw, std::string(image.begin(), image.end()));
  int writes = ExpectNoDiskOrTheWhole(
      [&](const std::string &name) { return std::vector<std::string>{"import", raw, name}; }, image);
  // The layout, at least one write of grains per table, the two tables, the root directory.
  EXPECT_GE(writes, 6);
}

// A copy of a child and its root, in both tables, with sectors of the child over the
// root's and zeros that the child stores: filled before it takes its name, as the
// import.
TEST_F(CowCrashTest, EveryWriteOfACopyLeavesNoDiskOrTheWholeCopy) {
  zt::TempDir source;  // outside the folder that each run puts back
  const std::string root = source.File("root.cow");
  const std::string child = source.File("child.cow");
  CowBuilder::Root(36, 16, 32).Generation(kRootGen).StoreGrain(0, 1).StoreGrain(600, 1).StoreGrain(16400, 1).Write(root);
  CowBuilder::Child(root, kRootGen, 18432)
      .StoreGrain(20, 2)
      .StoreGrain(9000, 2)
      .StoreGrainBytes(16400, std::vector<uint8_t>(32 * 512, 0))
      .Write(child);
  const std::vector<uint8_t> expected = View(child);
  ASSERT_FALSE(expected.empty());
  int writes = ExpectNoDiskOrTheWhole(
      [&](const std::string &name) { return std::vector<std::string>{"copy", child, name}; }, expected);
  EXPECT_GE(writes, 6) << "the layout, grains and a table in each span, the root directory";
}

// What a power cut keeps of the writes since a file's last sync: none, all, and
// `randoms` draws of one pseudo-random sequence, which goes on from cut to cut.
std::vector<std::function<bool(size_t)>> PowerCutVariants(uint32_t seed, int randoms) {
  auto state = std::make_shared<uint32_t>(seed);
  auto random = [state](size_t) {
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) % 2 == 0;
  };
  std::vector<std::function<bool(size_t)>> variants = {[](size_t) { return false; }, [](size_t) { return true; }};
  variants.insert(variants.end(), static_cast<size_t>(randoms), random);
  return variants;
}

// A power cut: every write since a file's last sync may be lost, in any order, sector by
// sector. Whatever survives must open, and every sector that was not written since the
// last acknowledged flush must read as it did at that flush, around new grains of a
// child too (they carry the parent's data).
TEST_F(CowCrashTest, PowerCutKeepsWhatTheLastFlushMadeDurable) {
  const std::string root = Path("root.cow");
  const std::string child = Path("child.cow");
  CowBuilder::Root(16, 4, 32).Generation(kRootGen).StoreGrain(0, 1).StoreGrain(32, 1).StoreGrain(96, 1).Write(
      root);
  CowBuilder::Child(root, kRootGen, 2048).Write(child);
  struct Step {
    uint32_t first;
    uint32_t count;  // 0: a flush
  };
  const Step steps[] = {{5, 1}, {0, 0}, {40, 4}, {100, 64}, {0, 0}, {6, 1}, {300, 2}, {33, 1}};

  zt::FolderSnapshot before(dir.Path());
  std::vector<std::vector<uint8_t>> durable = {View(child)};  // the view at each flush
  std::vector<std::vector<bool>> writtenSince;                // per flush: sectors written after it
  writtenSince.emplace_back(2048, false);
  std::vector<zt::WriteLog::Entry> log;
  {
    Disk *disk = Disk_Open(child.c_str(), true, true);
    ASSERT_NE(disk, nullptr);
    zt::WriteLog recorder;
    for (const Step &step : steps) {
      if (step.count == 0) {
        ASSERT_EQ(disk->flush(disk), 0);
        recorder.Mark();
        std::vector<uint8_t> view(2048 * 512);
        ASSERT_EQ(disk->read(disk, 0, 2048, view.data()), 0);
        durable.push_back(view);
        writtenSince.emplace_back(2048, false);
        continue;
      }
      std::vector<uint8_t> data = Pattern(7, step.first, step.count);
      ASSERT_EQ(disk->write(disk, step.first, step.count, data.data()), 0);
      for (uint32_t i = 0; i < step.count; i++) {
        writtenSince.back()[step.first + i] = true;
      }
    }
    disk->close(disk);
    log = recorder.entries;
  }

  const auto variants = PowerCutVariants(1, 3);
  for (size_t cut = 0; cut <= log.size(); cut++) {
    size_t flushes = 0;
    for (size_t i = 0; i < cut; i++) {
      flushes += log[i].kind == zt::WriteLog::Entry::MARK ? 1 : 0;
    }
    SCOPED_TRACE("power cut after log entry " + std::to_string(cut) + ", " + std::to_string(flushes) +
                 " flushes");
    for (const auto &keep : variants) {
      before.Restore();
      for (const auto &[path, bytes] : zt::PowerCut(before, dir.Path(), log, cut, keep)) {
        zt::WriteFile(path, std::string(bytes.begin(), bytes.end()));
      }
      std::vector<uint8_t> now = View(child);
      ASSERT_EQ(now.size(), size_t{2048} * 512);
      int reported = 0;
      for (uint32_t s = 0; s < 2048 && reported < 3; s++) {
        if (writtenSince[flushes][s]) {
          continue;
        }
        if (!std::equal(now.begin() + s * 512, now.begin() + (s + 1) * 512,
                        durable[flushes].begin() + s * 512)) {
          ADD_FAILURE() << "sector " << s << " lost what the last flush made durable";
          reported++;
        }
      }
      msgs.TakePending();
    }
  }
}

// The commit under a power cut after any write or sync of it: writes since a file's
// last sync may be lost sector by sector. The redo log must still open and show its
// data, and the next start must complete the commit; this holds only while the commit
// record is durable before the disk's generation changes, and the disk's data before
// the redo log follows the disk.
TEST_F(CowCrashTest, PowerCutDuringACommitLeavesWhatTheToolCompletes) {
  const std::string base = Path("disk.cow");
  const std::string redo = base + ".REDO";
  CowBuilder::Root(64, 16, 32).Generation(kRootGen).StoreGrain(0, 1).StoreGrain(32, 1).Write(base);
  CowBuilder::Child(base, kRootGen, 32768).StoreGrain(20, 2).StoreGrain(16400, 3).Write(redo);
  const std::vector<uint8_t> after = View(redo);
  ASSERT_FALSE(after.empty());

  zt::FolderSnapshot before(dir.Path());
  std::vector<zt::WriteLog::Entry> log;
  {
    zt::WriteLog recorder;
    ASSERT_TRUE(Disk_CommitChild(redo.c_str(), base.c_str(), false)) << msgs.TakePending();
    log = recorder.entries;
  }
  const auto variants = PowerCutVariants(7, 1);
  // The last cut is the commit done but for the deletion of the redo log.
  for (size_t cut = 0; cut <= log.size(); cut++) {
    SCOPED_TRACE("power cut after log entry " + std::to_string(cut) + " of " + std::to_string(log.size()));
    for (const auto &keep : variants) {
      before.Restore();
      for (const auto &[path, bytes] : zt::PowerCut(before, dir.Path(), log, cut, keep)) {
        zt::WriteFile(path, std::string(bytes.begin(), bytes.end()));
      }
      ASSERT_TRUE(View(redo) == after) << "the redo log no longer shows its own data";
      zt::ChildResult next = cowtest::RunOp(
          [&] {
            char *name = strdup(base.c_str());
            char found[512];
            DiskMode mode = DISK_MODE_PERSISTENT;
            bool ok = Disk_CheckRedoLog(&name, found, sizeof found, &mode, false, true);
            free(name);
            if (!ok) {
              printf("%s\n", msgs.TakePending().c_str());
            }
            return ok;
          },
          "0\n");
      ASSERT_TRUE(cowtest::Succeeded(next)) << next.err << next.out;
      EXPECT_FALSE(cowtest::Exists(redo));
      EXPECT_TRUE(View(base) == after);
    }
  }
}

}  // namespace
