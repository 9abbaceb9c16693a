// Commit of a child into its parent, and generation renewal.
#include "cowdisk/cowcommit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowtest.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace {

using zt::CowBuilder;
using zt::Pattern;
using Range = zt::ScriptedParent::Range;

// Children carry this value as the generation they expect of their parent, and the scripted and
// real parents are given the same one. The two must agree when a child is opened over a parent
// found by path, otherwise the open fails with a version mismatch.
constexpr uint32_t kParentGen = 0x600d0001;

// GoogleTest builds a fresh fixture for each test, but the cases looped over inside one test share
// it. Recorded messages therefore carry over from case to case unless the loop clears them.
class CowCommitTest : public ::testing::Test {
 protected:
  // Writes the built image to a fixed name and opens it over the given parent, so a later call in
  // the same test replaces the file of the earlier one. The outcome is checked with EXPECT, which
  // does not stop the test, so callers must still assert that the returned disk is not null.
  Disk *OpenChild(const CowBuilder &b, Disk *parent) {
    std::string path = b.Write(dir.File("child.cow"));
    DiskOpenResult r = COWDisk_OpenWithParent(path.c_str(), true, parent);
    EXPECT_EQ(r.outcome, DISK_OPENED) << msgs.TakePending();
    return r.disk;
  }

  zt::TempDir dir;
  zt::MsgRecorder msgs;
};

// The expected counts fit a report every capacity / 50 sectors, with a step of at least 1. For
// 2048 sectors the step is 40, so reports fall at 0, 40, ... 2040, which makes 52. For 30 sectors
// the division gives 0, the step becomes 1, and there are 30 reports.
TEST_F(CowCommitTest, ProgressIsReportedAboutFiftyTimesAndAtEverySectorOfSmallDisks) {
  struct Case {
    uint32_t capacity;
    size_t reports;  // before the final one
    // Percentages are rounded down: sector 40 of 2048 is 1.95 and reads 1, sector 80 is 3.9 and
    // reads 3. With 30 sectors, sector 1 is 3.3 and reads 3.
    std::vector<int> firstPercents;
  };
  for (Case c : {Case{2048, 52, {0, 1, 3, 5}}, Case{30, 30, {0, 3, 6, 10}}}) {
    SCOPED_TRACE(c.capacity);
    zt::ScriptedParent parent("parent.cow", c.capacity, kParentGen, 9, true);
    Disk *child = OpenChild(CowBuilder::Child("parent.cow", kParentGen, c.capacity), parent.disk);
    ASSERT_NE(child, nullptr);
    msgs.progress.clear();
    child->commit(child);
    EXPECT_TRUE(parent.writes.empty()) << "a child that stores nothing writes nothing";
    ASSERT_EQ(msgs.progress.size(), c.reports + 1);
    for (size_t i = 0; i < c.firstPercents.size(); i++) {
      EXPECT_EQ(msgs.progress[i].percent, c.firstPercents[i]);
      EXPECT_EQ(msgs.progress[i].text, "Committing changes to parent.cow");
    }
    // The last report inside the walk must stay below 100, so that 100 appears with the finishing
    // text alone. For 2048 sectors it is sector 2040, 99.6 rounded down to 99.
    EXPECT_LE(msgs.progress[c.reports - 1].percent, 99);
    EXPECT_EQ(msgs.progress.back().percent, 100);
    EXPECT_EQ(msgs.progress.back().text, "Finished committing changes to parent.cow");
    child->close(child);
  }
}

// Grains here hold 32 sectors, so storing sector 1000 fills the grain 992 to 1023 and storing
// sector 64 fills 64 to 95. Together they give the 64 single-sector writes expected below.
TEST_F(CowCommitTest, EveryStoredSectorIsWrittenAloneInAscendingOrder) {
  zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, true);
  CowBuilder b = CowBuilder::Child("parent.cow", kParentGen, 2048);
  b.StoreGrain(1000, 4).StoreGrain(64, 3);  // stored out of order in the file
  Disk *child = OpenChild(b, parent.disk);
  ASSERT_NE(child, nullptr);
  child->commit(child);
  ASSERT_EQ(parent.writes.size(), 64u);
  for (uint32_t i = 0; i < 64; i++) {
    // Maps the write index to its disk sector: i = 0 gives 64, i = 31 gives 95, i = 32 gives 992
    // and i = 63 gives 1023. The lower grain comes first although it was stored second.
    uint32_t s = i < 32 ? 64 + i : 992 + (i - 32);
    SCOPED_TRACE(s);
    EXPECT_EQ(parent.writes[i].first, s);
    EXPECT_EQ(parent.writes[i].count, 1u);
    EXPECT_EQ(parent.written[i], zt::SectorPattern(i < 32 ? 3 : 4, s));
  }
  child->close(child);
}

// The commit walks the grains the child stores, not every sector of the capacity: a
// child of the largest capacity with two grains at its end commits those alone, with
// the progress reports of a sector walk (the walk of 4 G sectors took 38 s).
TEST_F(CowCommitTest, CommitOfTheLargestCapacityWalksOnlyTheStoredGrains) {
  constexpr uint32_t kCapacity = 0xFFFFFE00;
  zt::ScriptedParent parent("parent.cow", kCapacity, kParentGen, 9, true);
  // Granularity 1: 8,388,607 root entries (the capacity in 32 bits allows no larger grain).
  CowBuilder b = CowBuilder::Child("parent.cow", kParentGen, kCapacity, 1);
  // At granularity 1 a grain is one sector, so these are the last two sectors of the disk. They
  // show that the walk reaches the very end of the range.
  b.StoreGrain(kCapacity - 2, 4).StoreGrain(kCapacity - 1, 5);
  Disk *child = OpenChild(b, parent.disk);
  ASSERT_NE(child, nullptr);
  msgs.progress.clear();
  child->commit(child);
  ASSERT_EQ(parent.writes.size(), 2u);
  EXPECT_EQ(parent.writes.front().first, kCapacity - 2);
  EXPECT_EQ(parent.writes.back().first, kCapacity - 1);
  EXPECT_EQ(parent.written.back(), zt::SectorPattern(5, kCapacity - 1));
  // The step is 4294966784 / 50 = 85899335. Fifty steps reach 4294966750, still inside the disk,
  // so reports 0 to 50 make 51 and the final one makes 52.
  ASSERT_EQ(msgs.progress.size(), 52u);
  // Report 49 stands at sector 4209067415, just under 98 percent, and rounds down to 97.
  // Multiplying that sector by 100 does not fit in 32 bits, so the percentage has to be computed
  // in a wider type.
  EXPECT_EQ(msgs.progress[49].percent, 97);
  EXPECT_EQ(msgs.progress.back().percent, 100);
  child->close(child);
}

// The result of a commit covers both sides: it is false when the parent rejects a write and also
// when part of the child's own data cannot be found.
TEST_F(CowCommitTest, ChildThatCannotBeCommittedWholeSaysSo) {
  struct Case {
    const char *what;
    bool damaged;  // a table entry of the child points past its end
    int parentWriteResult;
    bool result;
  };
  const Case cases[] = {
      {"everything written", false, 0, true},
      {"the parent refuses writes", false, -1, false},
      {"the child's map is damaged", true, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, true);
    parent.writeResult = c.parentWriteResult;
    CowBuilder b = CowBuilder::Child("parent.cow", kParentGen, 2048).StoreGrain(0, 5).StoreGrain(64, 6);
    if (c.damaged) {
      // Entry 2 of the first table maps the third grain, sectors 64 to 95. The grain at sector 0
      // stays readable, so the commit has something to write before or despite the damage.
      b.SetTableEntry(0, 2, 500);
    }
    Disk *child = OpenChild(b, parent.disk);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->commit(child), c.result);
    // The scripted parent records a write even when it answers with an error. All 64 attempts
    // therefore show that the commit goes on after a refusal, while the damaged map loses just the
    // 32 sectors of its own grain.
    EXPECT_EQ(parent.writes.size(), c.damaged ? 32u : 64u);
    child->close(child);
  }
}

TEST_F(CowCommitTest, ClippingParentDecidesWhichSectorsGoIn) {
  struct Case {
    const char *what;
    // Takes a first sector and a count and returns the part of that range the parent allows. A
    // count of 0 means that nothing in it may be written.
    std::function<Range(uint32_t, uint32_t)> clip;
    int answer;  // to the out-of-range question: 1 Ignore, 2 Ignore All
    size_t writes;
    size_t questions;
  };
  // The second case allows part of a whole grain: 32 sectors give a count of 32 / 2 + 1 = 17.
  // Asked sector by sector it allows the even ones, so 16 are written and the odd ones are skipped
  // without a question. When the whole grain is refused, Ignore is asked again for each of the 32
  // sectors, whereas Ignore All is asked once.
  const Case cases[] = {
      {"everything allowed", [](uint32_t s, uint32_t n) { return Range{s, n}; }, 1, 32, 0},
      {"odd sectors refused, their grain partly allowed",
       [](uint32_t s, uint32_t n) { return n == 1 && s % 2 == 1 ? Range{0, 0} : Range{s, n / 2 + 1}; }, 1, 16, 0},
      {"everything refused, Ignore", [](uint32_t, uint32_t) { return Range{0, 0}; }, 1, 0, 32},
      {"everything refused, Ignore All", [](uint32_t, uint32_t) { return Range{0, 0}; }, 2, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, true);
    parent.clip = [&c](uint32_t s, uint32_t n, bool forWrite) {
      EXPECT_TRUE(forWrite);
      return c.clip(s, n);
    };
    parent.EnableClip();
    Disk *child = OpenChild(CowBuilder::Child("parent.cow", kParentGen, 2048).StoreGrain(0, 5), parent.disk);
    ASSERT_NE(child, nullptr);
    // The recorder is shared by all cases, so questions of the previous one must go before they
    // are counted.
    msgs.questions.clear();
    msgs.defaultQuestionAnswer = c.answer;
    child->commit(child);
    EXPECT_EQ(parent.writes.size(), c.writes);
    EXPECT_EQ(msgs.questions.size(), c.questions);
    if (!msgs.questions.empty()) {
      // Searching backwards from position 0 can match at the start alone, so this checks that the
      // question begins with the text and leaves the rest of it open.
      EXPECT_EQ(msgs.questions[0].rfind("There was an attempt to write sector 0.  This is outside the allowed\n"
                                        "range for safe raw disk 'parent.cow'. You can allow this write\n",
                                        0),
                0u);
    }
    child->close(child);
  }
}

// The abort answer ends the process, so each answer runs in a process of its own. What happened
// there is judged by its exit status and by what it printed, since changes to its memory do not
// come back to the test.
TEST_F(CowCommitTest, IgnoreAllWarnsForEachLaterSectorAndAbortEndsTheProcess) {
  std::string path = CowBuilder::Child("parent.cow", kParentGen, 2048).StoreGrain(0, 5).Write(dir.File("c.cow"));
  for (int answer : {2, 0}) {
    SCOPED_TRACE(answer);
    zt::ChildResult r = zt::RunInChild([&] {
      zt::ScriptedParent parent("parent.cow", 2048, kParentGen, 9, true);
      parent.clip = [](uint32_t, uint32_t, bool) { return Range{0, 0}; };
      parent.EnableClip();
      msgs.defaultQuestionAnswer = answer;
      Disk *child = COWDisk_OpenWithParent(path.c_str(), false, parent.disk).disk;
      child->commit(child);
      printf("questions %zu writes %zu\n", msgs.questions.size(), parent.writes.size());
    });
    if (answer == 2) {
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.out, "questions 1 writes 0\n");
      // Sector 0 is the one the question was about, so no warning names it. The answer then covers
      // sectors 1 to 31, each of which gets a warning instead of a question.
      EXPECT_EQ(r.err.find("Skipping write to sector 0\n"), std::string::npos);
      EXPECT_NE(r.err.find("Warning: Skipping write to sector 1\n"), std::string::npos);
      EXPECT_NE(r.err.find("Warning: Skipping write to sector 31\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.exitStatus, 255);
      EXPECT_NE(r.err.find("Panic: COW disk write error\n"), std::string::npos);
    }
  }
}

// The geometry 16 * 4 * 32 gives 2048 sectors, the capacity the children are built with. Both
// cases use this one parent file in turn.
TEST_F(CowCommitTest, CommitIntoARealParentChangesOnlyTheChildsParentGeneration) {
  std::string parentPath = CowBuilder::Root(16, 4, 32).Generation(kParentGen).StoreGrain(0, 1).StoreGrain(64, 1).Write(
      dir.File("base.cow"));
  struct Case {
    const char *what;
    bool stores;
  };
  // The empty child has to come first: its case expects the parent's original data, which the
  // second case overwrites.
  for (Case c : {Case{"empty child", false}, Case{"child with data", true}}) {
    SCOPED_TRACE(c.what);
    // Byte 1060 of the file holds the disk's own generation. It is read anew for each case so that
    // the child is built to match the parent as it is now.
    uint32_t before = zt::GetLe32(zt::ReadBytes(parentPath), 1060);
    CowBuilder b = CowBuilder::Child(parentPath, before, 2048);
    if (c.stores) {
      b.StoreGrain(16, 2).StoreGrain(500, 3);
    }
    std::string childPath = b.Write(dir.File("base.cow.REDO"));
    Disk *parent = Disk_Open(parentPath.c_str(), true, true);
    ASSERT_NE(parent, nullptr);
    DiskOpenResult r = COWDisk_OpenWithParent(childPath.c_str(), true, parent);
    ASSERT_EQ(r.outcome, DISK_OPENED);
    r.disk->commit(r.disk);
    r.disk->close(r.disk);

    uint32_t after = zt::GetLe32(zt::ReadBytes(parentPath), 1060);
    EXPECT_EQ(after != before, c.stores) << "only a written parent gets a new generation";
    // The child keeps everything but follows the parent to its new generation.
    std::vector<uint8_t> childBytes = b.Bytes();
    // Byte 1056 of the child holds the generation it expects of its parent. Patching that word in
    // the built image and comparing whole files proves that no other byte of the child was changed
    // by the commit.
    zt::PutLe32(childBytes, 1056, after);
    EXPECT_TRUE(zt::ReadBytes(childPath) == childBytes);
    parent = Disk_Open(parentPath.c_str(), false, false);
    ASSERT_NE(parent, nullptr);
    std::vector<uint8_t> got(96 * 512);
    ASSERT_EQ(parent->read(parent, 0, 96, got.data()), 0);
    // Sectors 0 to 31 come from the child if it stores data, because storing sector 16 fills the
    // whole first grain. Sectors 32 to 63 are stored by neither disk and read as zeros, and 64 to
    // 95 remain the parent's.
    std::vector<uint8_t> expected = Pattern(1, 0, 32);
    if (c.stores) {
      std::vector<uint8_t> childGrain = Pattern(2, 0, 32);
      std::copy(childGrain.begin(), childGrain.end(), expected.begin());
    }
    expected.resize(64 * 512, 0);
    std::vector<uint8_t> third = Pattern(1, 64, 32);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(got, expected);
    std::vector<uint8_t> far(512);
    ASSERT_EQ(parent->read(parent, 500, 1, far.data()), 0);
    // Sector 500 lies in the grain 480 to 511, which the parent did not have at first. This checks
    // that the commit adds a missing grain to the parent as well as overwriting existing ones.
    EXPECT_EQ(far, c.stores ? zt::SectorPattern(3, 500) : std::vector<uint8_t>(512, 0));
    parent->close(parent);
  }
}

// A commit that stops midway (the process ends, or the disk refuses a sector) has
// already renewed the disk's generation; the redo log must still open over the disk, so
// that its changes can be read and committed again instead of leaving a half-written disk.
TEST_F(CowCommitTest, RedoLogOfAnUnfinishedCommitStillOpensAndCommitsAgain) {
  struct Case {
    const char *what;
    // Counts file writes from the moment the spy is installed. The spy is created after both disks
    // are open, so writes made by opening them do not shift the numbers.
    int crashAfterWrite;  // 0: no crash
    bool damagedBase;  // the disk's table entry for sector 500 points into its header
  };
  const Case cases[] = {
      {"ends after the first data sector", 3, false},
      {"ends inside the first grain", 20, false},
      {"ends while the disk grows", 36, false},
      {"ends inside the last grain", 50, false},
      {"the disk refuses a sector", 0, true},
  };
  std::string basePath = dir.File("base.cow");
  std::string redoPath = dir.File("base.cow.REDO");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CowBuilder base = CowBuilder::Root(16, 4, 32).Generation(kParentGen).StoreGrain(0, 1).StoreGrain(64, 1);
    if (c.damagedBase) {
      // Sector 500 / 32 gives entry 15, so the child's grain at 480 cannot go into this disk while
      // the grain at 0 can. The commit fails after part of the data has been written.
      base.SetTableEntry(0, 15, 1);
    }
    base.Write(basePath);
    CowBuilder::Child(basePath, kParentGen, 2048).StoreGrain(16, 2).StoreGrain(500, 3).Write(redoPath);

    zt::ChildResult r = zt::RunInChild([&] {
      Disk *parent = COWDisk_Open(basePath.c_str(), true).disk;
      Disk *redo = COWDisk_OpenWithParent(redoPath.c_str(), true, parent).disk;
      zt::FileSpy spy;
      if (c.crashAfterWrite != 0) {
        spy.CrashAfterWrite(c.crashAfterWrite);
      }
      printf("%d\n", redo->commit(redo) ? 1 : 0);
      redo->close(redo);
    });
    if (c.crashAfterWrite != 0) {
      // Status 77 tells the planned crash from a commit that ended normally or failed in another
      // way. Without this check a case could pass with no interruption at all.
      ASSERT_EQ(r.exitStatus, 77) << r.err;
    } else {
      ASSERT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(r.out, "0\n");
    }
    // The case means something only if the disk was already renewed when the commit stopped. With
    // the old generation still in place the redo log would open anyway.
    ASSERT_NE(zt::GetLe32(zt::ReadBytes(basePath), 1060), kParentGen) << "the disk was written";

    // The redo log opens over the disk and still shows its own view.
    msgs.TakePending();
    // The redo log is opened by its path alone, so the generation check is made against the
    // half-written disk as it now stands in the file.
    Disk *redo = Disk_Open(redoPath.c_str(), false, false);
    ASSERT_NE(redo, nullptr) << msgs.TakePending();
    // The view is the same wherever the commit stopped: the redo log supplies sectors 0 to 31 and
    // 480 to 511 itself, and the interrupted commit leaves the base's grain at 64 alone.
    std::vector<uint8_t> expected = Pattern(2, 0, 32);
    expected.resize(64 * 512, 0);
    std::vector<uint8_t> third = Pattern(1, 64, 32);
    expected.insert(expected.end(), third.begin(), third.end());
    std::vector<uint8_t> got(96 * 512);
    ASSERT_EQ(redo->read(redo, 0, 96, got.data()), 0);
    EXPECT_EQ(got, expected);
    std::vector<uint8_t> last(32 * 512);
    ASSERT_EQ(redo->read(redo, 480, 32, last.data()), 0);
    EXPECT_EQ(last, Pattern(3, 480, 32));
    redo->close(redo);
    // The bad table entry is still in the base, so a second commit cannot be expected to complete.
    if (c.damagedBase) {
      continue;
    }

    // Committed again, the disk holds everything.
    Disk *parent = COWDisk_Open(basePath.c_str(), true).disk;
    ASSERT_NE(parent, nullptr);
    DiskOpenResult again = COWDisk_OpenWithParent(redoPath.c_str(), true, parent);
    ASSERT_EQ(again.outcome, DISK_OPENED) << msgs.TakePending();
    EXPECT_TRUE(again.disk->commit(again.disk));
    again.disk->close(again.disk);
    // The base is reopened without its redo log, so the data compared below must come from the
    // base file itself.
    parent = COWDisk_Open(basePath.c_str(), false).disk;
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(parent->read(parent, 0, 96, got.data()), 0);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(parent->read(parent, 480, 32, last.data()), 0);
    EXPECT_EQ(last, Pattern(3, 480, 32));
    parent->close(parent);
  }
}

// The commit record must be in place before the parent changes: a child whose file
// cannot take it is not committed at all, and the parent keeps its data and generation.
TEST_F(CowCommitTest, ChildThatCannotRecordTheCommitIsNotCommitted) {
  std::string basePath = CowBuilder::Root(16, 4, 32).Generation(kParentGen).StoreGrain(0, 1).Write(
      dir.File("base.cow"));
  std::string redoPath =
      CowBuilder::Child(basePath, kParentGen, 2048).StoreGrain(0, 2).Write(dir.File("base.cow.REDO"));
  // One snapshot of the parent serves both cases, because neither may change it.
  std::vector<uint8_t> baseBefore = zt::ReadBytes(basePath);
  std::vector<uint8_t> redoBefore = zt::ReadBytes(redoPath);
  struct Case {
    const char *what;
    bool readOnlyChild;
    int failSync;  // the nth sync fails
  };
  for (Case c : {Case{"the child's file is read-only", true, 0}, Case{"the child cannot be synced", false, 1}}) {
    SCOPED_TRACE(c.what);
    zt::ChildResult r = zt::RunInChild([&] {
      Disk *parent = COWDisk_Open(basePath.c_str(), true).disk;
      Disk *redo = COWDisk_OpenWithParent(redoPath.c_str(), !c.readOnlyChild, parent).disk;
      zt::FileSpy spy;
      if (c.failSync != 0) {
        // The first sync after both disks are open is expected to be the one that makes the
        // child's record durable. Failing it must stop the commit before the parent is touched.
        spy.FailSync(c.failSync, EIO);
      }
      // The result is stored first because the order in which function arguments are evaluated is
      // not fixed in C++. Inside the printf call the messages might be taken before the commit had
      // produced them.
      bool ok = redo->commit(redo);
      printf("%d\n%s", ok ? 1 : 0, msgs.TakePending().c_str());
      redo->close(redo);
    });
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("0\nCannot record the commit in " + redoPath, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("); nothing was committed."), std::string::npos) << r.out;
    EXPECT_TRUE(zt::ReadBytes(basePath) == baseBefore) << "the parent was changed";
    // The child's bytes are compared in the read-only case alone. When the sync fails, the record
    // may already have been written to the file.
    if (c.readOnlyChild) {
      EXPECT_TRUE(zt::ReadBytes(redoPath) == redoBefore);
    }
  }
}

// Only the renewal the commit itself causes is followed: a parent written after the
// child was opened has changed under the child, which must stay refused over it.
TEST_F(CowCommitTest, ChildDoesNotFollowAParentWrittenBeforeTheCommit) {
  std::string basePath = CowBuilder::Root(16, 4, 32).Generation(kParentGen).Write(dir.File("base.cow"));
  std::string redoPath =
      CowBuilder::Child(basePath, kParentGen, 2048).StoreGrain(0, 2).Write(dir.File("base.cow.REDO"));
  Disk *parent = COWDisk_Open(basePath.c_str(), true).disk;
  ASSERT_NE(parent, nullptr);
  Disk *redo = COWDisk_OpenWithParent(redoPath.c_str(), true, parent).disk;
  ASSERT_NE(redo, nullptr);
  std::vector<uint8_t> other = zt::SectorPattern(7, 100);
  // This write goes straight to the parent and renews its generation before the commit starts, so
  // the child no longer matches it.
  ASSERT_EQ(parent->write(parent, 100, 1, other.data()), 0);
  redo->commit(redo);
  redo->close(redo);
  // The child must keep the old value, even though the commit had the parent's new generation at
  // hand. Taking it over would hide that the parent changed on its own.
  EXPECT_EQ(zt::GetLe32(zt::ReadBytes(redoPath), 1056), kParentGen);
  EXPECT_EQ(COWDisk_Open(redoPath.c_str(), false).outcome, DISK_OPEN_FAILED);
  EXPECT_NE(msgs.TakePending().find("Disk version mismatch"), std::string::npos);
}

// The spy is installed after the open, so its first calls belong to the write. The order must be
// reading the generation word, writing its new value, and then the rest: if data went first, an
// interruption could leave a changed disk that old children still accept.
TEST_F(CowCommitTest, FirstWriteRenewsTheGenerationBeforeAnyData) {
  std::string path = CowBuilder::Root(16, 4, 32).Generation(777).Write(dir.File("g.cow"));
  DiskOpenResult r = COWDisk_Open(path.c_str(), true);
  ASSERT_EQ(r.outcome, DISK_OPENED);
  Disk *disk = r.disk;
  zt::FileSpy spy;
  std::vector<uint8_t> data = zt::SectorPattern(1, 0);
  ASSERT_EQ(disk->write(disk, 0, 1, data.data()), 0);
  ASSERT_GE(spy.Calls().size(), 3u);
  EXPECT_FALSE(spy.Calls()[0].write);
  EXPECT_EQ(spy.Calls()[0].offset, 1060u);
  EXPECT_TRUE(spy.Calls()[1].write);
  EXPECT_EQ(spy.Calls()[1].offset, 1060u);
  EXPECT_EQ(spy.Calls()[1].length, 4u);
  EXPECT_NE(disk->generation, 777u);
  // The value in memory and the one in the file must agree, since children are matched against
  // this generation.
  EXPECT_EQ(zt::GetLe32(zt::ReadBytes(path), 1060), disk->generation);

  // Renewed once per open: later writes leave the word alone.
  spy.Clear();
  ASSERT_EQ(disk->write(disk, 0, 1, data.data()), 0);
  for (const zt::FileCall &c : spy.Calls()) {
    EXPECT_NE(c.offset, 1060u);
  }
  disk->close(disk);
}

// Children made before a write must not open afterwards: while the generation cannot
// be renewed (and made durable), writes are refused, and each later write tries again.
TEST_F(CowCommitTest, RenewalWarnsOnAMismatchAndRefusesWritesWhileItFails) {
  std::string path = dir.File("g.cow");
  struct Case {
    const char *what;
    bool changeWord;  // another value at byte 1060 than the disk was opened with
    // Each data write tries the renewal once, and the word is the first thing it writes. Two
    // failures therefore refuse two data writes, and the third goes through.
    int failWrites;  // the first n writes of the file fail
    // From the first sync on all of them fail, so the new word can be written but not made
    // durable. That is not enough to let data through, and all three writes are refused.
    int failSync;  // the syncs from the nth on fail
    int refused;  // data writes refused before one goes through (of 3)
    std::string warning;
  };
  const std::string failed = "Warning: Failure to update generation of " + path + " (Input/output error); its "
                             "writes are refused until it can be renewed\n";
  const Case cases[] = {
      {"changed behind our back", true, 0, 0, 0, "Warning: Generation mismatch 555!=777\n"},
      {"word cannot be written twice", false, 2, 0, 2, failed},
      {"file cannot be synced", false, 0, 1, 3, failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CowBuilder::Root(16, 4, 32).Generation(777).Write(path);
    zt::ChildResult r = zt::RunInChild([&] {
      Disk *disk = COWDisk_Open(path.c_str(), true).disk;
      if (c.changeWord) {
        std::vector<uint8_t> word = {0x2B, 0x02, 0, 0};  // 555
        FILE *f = fopen(path.c_str(), "r+b");
        fseek(f, 1060, SEEK_SET);
        fwrite(word.data(), 1, 4, f);
        // Closing the stream flushes the changed word to the file, so that it is there when the
        // first write reads the generation back.
        fclose(f);
      }
      zt::FileSpy spy;
      if (c.failWrites != 0) {
        spy.FailWrite(1, EIO, c.failWrites);
      }
      if (c.failSync != 0) {
        spy.FailSync(c.failSync, EIO);
      }
      std::vector<uint8_t> data = zt::SectorPattern(1, 0);
      for (int i = 0; i < 3; i++) {
        printf("%d ", disk->write(disk, 0, 1, data.data()) == 0 ? 1 : 0);
      }
      printf("%u\n", disk->generation);
      disk->close(disk);
    });
    ASSERT_EQ(r.exitStatus, 0);
    // The whole error output is compared, so a retry that fails again must stay silent. With the
    // failing sync, three refused writes still give one warning.
    EXPECT_EQ(r.err, c.warning) << "warned once";
    std::string expected;
    for (int i = 0; i < 3; i++) {
      expected += i < c.refused ? "0 " : "1 ";
    }
    // Each write prints a digit and a space, so the first six characters are the three results and
    // the generation follows them. Two refusals read as "0 0 1 ".
    EXPECT_EQ(r.out.substr(0, 6), expected);
    uint32_t inFile = zt::GetLe32(zt::ReadBytes(path), 1060);
    std::vector<uint8_t> stored = cowtest::ReadSectors(path, 0, 1);
    if (c.refused == 3) {
      EXPECT_EQ(stored, std::vector<uint8_t>(512, 0)) << "a refused write reached the disk";
    } else {
      uint32_t generation = static_cast<uint32_t>(std::stoul(r.out.substr(6)));
      // After a mismatch the new generation must differ from both the value found in the file and
      // the one the disk was opened with, or children made for either would still be accepted.
      EXPECT_NE(generation, 555u);
      EXPECT_NE(generation, 777u);
      EXPECT_EQ(inFile, generation);
      EXPECT_EQ(stored, zt::SectorPattern(1, 0));
    }
  }
}

TEST_F(CowCommitTest, NewGenerationsDifferFromCallToCall) {
  std::set<uint32_t> seen;
  uint32_t last = COWDisk_NewGeneration();
  for (int i = 0; i < 1000; i++) {
    uint32_t g = COWDisk_NewGeneration();
    EXPECT_NE(g, last);
    last = g;
    seen.insert(g);
  }
  // Neighbouring values must differ without exception, but a few repeats further apart are
  // tolerated: at least 991 distinct values out of 1000 calls are enough.
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
