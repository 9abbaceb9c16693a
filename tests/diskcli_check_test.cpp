// The structural check of COW files: each kind of damage, made by hand in a small file,
// is found and named; sound files pass; parent chains are followed and compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/hostlock.h"
#include "diskcli/diskcli_check.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace {

using zt::CowBuilder;

// The fixture: capacity 40,000 sectors (625/16/4), granularity 32, 3 root entries, a
// one-sector root directory at 4 (endSector 5). Root entry 0 has its table at 5 with
// grain 0 at 9; root entry 2 its table at 41 with its last grain inside the capacity
// (entry 225) at 45. 77 sectors in all.
constexpr uint32_t kLastGrainSector = 2 * 512 * 32 + 225 * 32;

// The damage cases depend on the sectors this layout yields, so the order of the two stores
// matters: each store appends a table and then its grain. A table covers 512 * 32 = 16,384
// sectors, which puts the second grain, at 39,968, under root entry 2. It ends exactly at the
// capacity of 40,000.
CowBuilder SoundRoot() {
  CowBuilder f = CowBuilder::Root(625, 16, 4);
  f.Generation(0x1234).StoreGrain(0, 1).StoreGrain(kLastGrainSector, 2);
  return f;
}

// Has the same map as the root but a generation of its own, 0x5678. The caller chooses the
// recorded parent generation, so a test can make it match or differ.
CowBuilder SoundChild(const std::string &parent, uint32_t parentGeneration) {
  CowBuilder f = CowBuilder::Child(parent, parentGeneration, 40000);
  f.Generation(0x5678).StoreGrain(0, 3).StoreGrain(kLastGrainSector, 4);
  return f;
}

// Makes a root fixture a child whose name field holds what fill leaves in it.
void AsChild(CowBuilder &f, const std::function<void(uint8_t *name)> &fill) {
  // Clears the root flag. The name field starts at byte 32, where a root keeps its geometry, so
  // the geometry has to be wiped before a name goes in.
  f.Field(8, 0);
  memset(&f.Bytes()[32], 0, 1024);
  fill(&f.Bytes()[32]);
}

// What one check produced: the number of problems, the printed report and the facts gathered about
// the image.
struct Outcome {
  uint32_t problems;
  std::string report;
  DiskCliCheckFacts facts;
};

// Serves reads from the vector passed as context. There is no bounds check, so the checker has to
// stay within the size it was given; an empty read is reported as a test failure.
bool MemRead(void *ctx, uint64_t offset, void *buf, size_t len) {
  EXPECT_NE(len, 0u) << "an empty read at " << offset;
  const std::vector<uint8_t> *b = static_cast<const std::vector<uint8_t> *>(ctx);
  memcpy(buf, b->data() + offset, len);
  return true;
}

// Runs the check on an image in memory and captures its report. The vector is a copy that lives
// until the check is over, since the source only points at it.
Outcome CheckBytes(std::vector<uint8_t> bytes) {
  DiskCliCheckSource src{&bytes, bytes.size(), MemRead, nullptr};
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  Outcome o{};
  o.problems = DiskCliCheck_Image(&src, "f", false, out, &o.facts);
  // The stream sets text and len for certain only once it is flushed or closed, so the close comes
  // before the report is copied. The buffer then belongs to the caller, who frees it.
  fclose(out);
  o.report.assign(text, len);
  free(text);
  return o;
}

TEST(DiskCliCheck, PassesASoundRootAndChild) {
  // The sector numbers in the damage cases rest on this layout. If the builder places things
  // differently, this fails first and says why.
  ASSERT_EQ(SoundRoot().EndSector(), 77u);
  Outcome root = CheckBytes(SoundRoot().Bytes());
  EXPECT_EQ(root.problems, 0u) << root.report;
  EXPECT_EQ(root.report, "");
  EXPECT_TRUE(root.facts.isRoot);
  EXPECT_EQ(root.facts.tables, 2u);
  EXPECT_EQ(root.facts.grains, 2u);
  EXPECT_EQ(root.facts.unreferencedSectors, 0u);

  // No base.cow exists here. The image check takes the parent's name and generation from the
  // header without opening the parent.
  Outcome child = CheckBytes(SoundChild("base.cow", 7).Bytes());
  EXPECT_EQ(child.problems, 0u) << child.report;
  EXPECT_FALSE(child.facts.isRoot);
  EXPECT_STREQ(child.facts.parentFileName, "base.cow");
  EXPECT_EQ(child.facts.parentGeneration, 7u);
}

TEST(DiskCliCheck, AcceptsTheSpareByteAndCountsSectorsNoEntryReaches) {
  CowBuilder f = SoundRoot();
  // One byte beyond a whole sector is accepted, while the three extra bytes of the "odd length"
  // case are damage. The four whole sectors are merely counted as unreferenced.
  f.Bytes().resize(f.Bytes().size() + 4 * 512 + 1);  // an allocation cut short, or reserved space
  Outcome o = CheckBytes(f.Bytes());
  EXPECT_EQ(o.problems, 0u) << o.report;
  EXPECT_EQ(o.facts.unreferencedSectors, 4u);
}

// One way to spoil a sound root, and a piece of text that the report must then contain.
struct Damage {
  const char *what;
  std::function<void(CowBuilder &)> apply;
  const char *expected;  // in the report
};

// One change can upset several rules at once, so a case asks for at least one problem and the
// expected text, not for an exact count or a full report.
TEST(DiskCliCheck, FindsEachKindOfDamage) {
  // The numbers sit just past a limit. A table takes 4 sectors, so at 74 it would need sectors
  // 74-77 of a file that ends with 76; a grain of 32 at 46 also reaches 77. Entry 226 of table 2
  // maps sector 32,768 + 226 * 32 = 40,000, the first one beyond the capacity. Heads of 15 give
  // 625 * 15 * 4 = 37,500 sectors instead of 40,000.
  const Damage cases[] = {
      {"short file", [](CowBuilder &f) { f.Bytes().resize(1635); }, "too short (1635 bytes)"},
      {"magic", [](CowBuilder &f) { f.Bytes()[0] = 'X'; }, "bad magic number"},
      {"version", [](CowBuilder &f) { f.Field(4, 2); }, "unsupported version 2"},
      {"flags", [](CowBuilder &f) { f.Field(8, 3); }, "unknown flag bits 0x2"},
      {"granularity 0", [](CowBuilder &f) { f.Field(16, 0); }, "granularity 0 is not a power of two"},
      {"granularity 24", [](CowBuilder &f) { f.Field(16, 24); }, "granularity 24 is not a power of two"},
      {"root entries", [](CowBuilder &f) { f.Field(24, 4); }, "4 root entries where the capacity needs 3"},
      {"root dir in header", [](CowBuilder &f) { f.Field(20, 3); }, "at sector 3 overlaps the header"},
      {"end sector", [](CowBuilder &f) { f.Field(28, 6); }, "end sector 6 is not the end of the root directory (5)"},
      {"geometry", [](CowBuilder &f) { f.Field(36, 15); }, "geometry 625/15/4 does not give the capacity"},
      {"root parent generation", [](CowBuilder &f) { f.Field(1056, 9); }, "parent generation 9 (must be 0)"},
      {"root header bytes", [](CowBuilder &f) { f.Bytes()[100] = 1; }, "bytes 44-1055 of a root disk's header"},
      {"header padding", [](CowBuilder &f) { f.Bytes()[1700] = 1; }, "bytes 1636-2047 after the header"},
      {"truncated", [](CowBuilder &f) { f.Bytes().resize(4 * 512); }, "shorter than its header says"},
      {"odd length", [](CowBuilder &f) { f.Bytes().resize(f.Bytes().size() + 3); }, "not a whole number of sectors"},
      {"root dir padding", [](CowBuilder &f) { f.Bytes()[4 * 512 + 12] = 1; }, "padding after the root directory"},
      {"table in root dir", [](CowBuilder &f) { f.SetRootEntry(1, 4); }, "root entry 1 points at sector 4, inside the header"},
      {"table past end", [](CowBuilder &f) { f.SetRootEntry(1, 74); }, "root entry 1 points at sector 74, past the end"},
      {"grain in header", [](CowBuilder &f) { f.SetTableEntry(0, 3, 2); }, "table entry 3 points at sector 2, inside the header"},
      {"grain past end", [](CowBuilder &f) { f.SetTableEntry(0, 3, 46); }, "table entry 3 points at sector 46, past the end"},
      {"grain beyond capacity", [](CowBuilder &f) { f.SetTableEntry(2, 226, 45); }, "table entry 226 maps a grain beyond"},
      {"grains share sectors", [](CowBuilder &f) { f.SetTableEntry(0, 1, 10); },
       "the grain of root entry 0, table entry 1 (sectors 10-41) shares file sectors with the grain of root entry 0, "
       "table entry 0 (sectors 9-40)"},
      {"grain over a table", [](CowBuilder &f) { f.SetTableEntry(2, 0, 39); },
       "the table of root entry 2 (sectors 41-44) shares file sectors with the grain of root entry 2, table entry 0 "
       "(sectors 39-70)"},
      {"tables share sectors", [](CowBuilder &f) { f.SetRootEntry(1, 5); },
       "the table of root entry 1 (sectors 5-8) shares file sectors with the table of root entry 0"},
      {"child name unterminated", [](CowBuilder &f) { AsChild(f, [](uint8_t *n) { memset(n, 'a', 1024); }); },
       "parent file name is not terminated"},
      {"child name empty", [](CowBuilder &f) { AsChild(f, [](uint8_t *) {}); },
       "a child disk without a parent file name"},
      {"child name junk", [](CowBuilder &f) { AsChild(f, [](uint8_t *n) { n[0] = 'p'; n[8] = 'q'; }); },
       "bytes after the parent file name are not zero"},
  };
  for (const Damage &d : cases) {
    // Each case starts from a fresh sound image, so one kind of damage cannot hide or cause
    // another.
    CowBuilder f = SoundRoot();
    d.apply(f);
    Outcome o = CheckBytes(f.Bytes());
    EXPECT_GT(o.problems, 0u) << d.what;
    EXPECT_NE(o.report.find(d.expected), std::string::npos) << d.what << ":\n" << o.report;
  }
}

// Many entries that all point at one table cost one table's work, and the report stays
// a few lines long.
TEST(DiskCliCheck, BoundsTheReportAndTheWorkOfAHostileMap) {
  // Granularity 1: 2,048 root entries, 16 sectors of root directory, all pointing at one
  // table whose 512 entries all point at one grain.
  CowBuilder f = CowBuilder::Root(1u << 20, 1, 1, 1);
  f.StoreGrain(0, 1);
  // Four header sectors and 16 of root directory put the first table at 20. It fills sectors
  // 20-23, so its grain is at 24. The loops below use both numbers.
  ASSERT_EQ(f.RootEntry(0), 20u);
  for (uint32_t r = 0; r < 2048; r++) {
    f.SetRootEntry(r, 20);
  }
  for (uint32_t t = 0; t < 512; t++) {
    f.SetTableEntry(0, t, 24);
  }
  Outcome o = CheckBytes(f.Bytes());
  // The 2,047 repeated uses of the one table already exceed this bound. Problems that are not
  // printed still have to be counted.
  EXPECT_GT(o.problems, 2000u);
  EXPECT_NE(o.report.find("more problems of the same kind"), std::string::npos);
  EXPECT_LT(std::count(o.report.begin(), o.report.end(), '\n'), 30);
}

// A disk of capacity 0 has no root entries: nothing of its map is read, and no empty
// read is asked for (its buffer would be null).
TEST(DiskCliCheck, EmptyMapAsksForNoEmptyRead) {
  Outcome o = CheckBytes(CowBuilder::Root(0, 16, 63).Bytes());
  EXPECT_NE(o.report.find("capacity of 0 sectors"), std::string::npos) << o.report;
  EXPECT_EQ(o.facts.tables, 0u);
}

// ---- the chain, on files ----

struct ChainRun {
  // The verdict and the printed report of one run over a chain of files.
  bool sound;
  std::string report;
};

// Runs the check in a child process, which captures what it prints and also makes any lock held by
// the test belong to a different process.
ChainRun CheckChain(const std::string &name) {
  ChainRun run{};
  zt::ChildResult r = zt::RunInChild([&] {
    bool sound = DiskCliCheck_Chain(name.c_str(), stdout);
    // _exit does not flush stdio buffers, so without this the report would be lost.
    fflush(stdout);
    _exit(sound ? 0 : 1);
  });
  // Any exit status but 0 reads as unsound, so a run that ends badly cannot pass for a sound
  // chain.
  run.sound = r.exitStatus == 0;
  run.report = r.out;
  return run;
}

class DiskCliCheckChain : public ::testing::Test {
 protected:
  // Only the base is written here. Each test writes the child itself, as the children differ in
  // the parent and generation they record.
  void SetUp() override {
    base_ = dir_.File("base.cow");
    child_ = dir_.File("child.cow");
    SoundRoot().Write(base_);  // generation 0x1234
  }
  zt::TempDir dir_;
  std::string base_;
  std::string child_;
};

TEST_F(DiskCliCheckChain, FollowsAChildToASoundRoot) {
  SoundChild(base_, 0x1234).Write(child_);
  ChainRun run = CheckChain(child_);
  EXPECT_TRUE(run.sound) << run.report;
  EXPECT_NE(run.report.find(child_ + ": sound (child, 2 tables, 2 grains)"), std::string::npos) << run.report;
  EXPECT_NE(run.report.find(base_ + ": sound (root disk"), std::string::npos);
  EXPECT_NE(run.report.find(child_ + ": the disk and its parents are sound"), std::string::npos);
}

// Both files may be sound taken alone; what is tested is how they fit together, or that trouble in
// the parent fails the whole chain. Each case overwrites the same child file, so nothing carries
// over.
TEST_F(DiskCliCheckChain, FindsWhatIsWrongBetweenChildAndParent) {
  struct Case {
    const char *what;
    std::function<void()> make;
    const char *expected;
  };
  std::string other = dir_.File("other");
  // In the generation case 0x1235 is 4661, one more than the base has. The loop case records the
  // child's own generation, 0x5678, so the two agree and the loop itself is what gets reported.
  const Case cases[] = {
      {"generation", [&] { SoundChild(base_, 0x1235).Write(child_); },
       "records parent generation 4661, but "},
      {"capacity", [&] {
         SoundChild(base_, 0x1234).Field(12, 39999).Write(child_);
       }, "capacity 39999 differs from its parent's (40000)"},
      {"missing parent", [&] { SoundChild(dir_.File("gone.cow"), 0x1234).Write(child_); }, "gone.cow: cannot be opened"},
      {"loop", [&] { SoundChild(child_, 0x5678).Write(child_); }, "the parent chain loops back to this file"},
      {"parent not a COW file", [&] {
         zt::WriteFile(other, std::string(4096, 'r'));
         SoundChild(other, 0x1234).Write(child_);
       }, "other: not a COW disk file (bad magic number)"},
      {"parent damaged", [&] {
         // The added grain at sectors 10-41 overlaps the grain at 9-40 and also the table at
         // 41-44, which makes the two problems expected.
         SoundRoot().SetTableEntry(0, 1, 10).Write(other);
         SoundChild(other, 0x1234).Write(child_);
       }, "other: 2 problems"},
  };
  for (const Case &c : cases) {
    c.make();
    ChainRun run = CheckChain(child_);
    EXPECT_FALSE(run.sound) << c.what;
    EXPECT_NE(run.report.find(c.expected), std::string::npos) << c.what << ":\n" << run.report;
    EXPECT_NE(run.report.find("problem"), std::string::npos) << c.what;
  }
}

// A file that a peer is writing is not read: the report says so and the check fails.
TEST_F(DiskCliCheckChain, FileWriteLockedByAPeerIsNotChecked) {
  SoundChild(base_, 0x1234).Write(child_);
  // The lock is tried on each end of the chain in turn: the file named on the command, then a
  // parent reached through it.
  for (const std::string &locked : {child_, base_}) {
    SCOPED_TRACE(locked);
    // This process takes the write lock. The check runs in a child process and therefore meets it
    // as another process's lock.
    ASSERT_EQ(Hostinfo_LockFile(locked.c_str(), false, nullptr, 0), 1);
    std::string lockFile = zt::ReadFile(locked + ".WRITELOCK");
    ChainRun run = CheckChain(child_);
    // The check must not replace or remove the lock file of the holder. The unlock that follows
    // has to find it in place, and the next round needs the file free.
    EXPECT_EQ(zt::ReadFile(locked + ".WRITELOCK"), lockFile);
    EXPECT_EQ(Hostinfo_UnlockFile(locked.c_str(), false, nullptr, 0), 1);
    EXPECT_FALSE(run.sound) << run.report;
    EXPECT_NE(run.report.find(locked + ": is locked for writing by another process; not checked"), std::string::npos)
        << run.report;
    EXPECT_EQ(run.report.find(locked + ": sound"), std::string::npos) << run.report;
  }
}

TEST_F(DiskCliCheckChain, LeavesTheFilesAsTheyWere) {
  SoundChild(base_, 0x1234).Write(child_);
  std::string before = zt::ReadFile(child_) + zt::ReadFile(base_);
  // The verdict does not matter here, only what the run leaves behind on disk.
  CheckChain(child_);
  EXPECT_EQ(zt::ReadFile(child_) + zt::ReadFile(base_), before);
  EXPECT_NE(access((base_ + ".READLOCK").c_str(), F_OK), 0);  // the read lock is gone again
}

TEST_F(DiskCliCheckChain, NamesFromTheHeaderReachTheTerminalEscaped) {
  // A parent name with a control sequence, as a crafted child could carry.
  std::string parent = dir_.File("p\x1b[2J.cow");
  SoundRoot().Write(parent);
  SoundChild(parent, 0x1234).Write(child_);
  ChainRun run = CheckChain(child_);
  // A sound result shows that the parent was opened under its real name with the raw escape byte.
  // Only the printed form is changed, to the four characters \x1b.
  EXPECT_TRUE(run.sound) << run.report;
  EXPECT_EQ(run.report.find('\x1b'), std::string::npos) << run.report;
  EXPECT_NE(run.report.find(dir_.File("p\\x1b[2J.cow") + ": sound (root disk"), std::string::npos) << run.report;
}

}  // namespace
