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

#include "loop/diskcli_check.h"
#include "support/testsupport.h"

namespace {

// A COW file built byte by byte from the format's own description (offsets written out
// here, not taken from the library), so a wrong constant on either side shows.
struct CowFile {
  std::vector<uint8_t> b;

  void Put32(size_t off, uint32_t v) {
    if (b.size() < off + 4) {
      b.resize(off + 4);
    }
    for (int i = 0; i < 4; i++) {
      b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  uint32_t Get32(size_t off) const {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
  }
  void SetRoot(uint32_t r, uint32_t sector) { Put32(4 * 512 + 4 * r, sector); }
  void SetGrain(uint32_t tableSector, uint32_t t, uint32_t sector) { Put32(tableSector * 512 + 4 * t, sector); }
  void Grow(uint32_t sectors) { b.resize(b.size() + sectors * 512); }
};

// The fixture: capacity 40,000 sectors (625/16/4), granularity 32, 3 root entries, a
// one-sector root directory at 4 (endSector 5). Root entry 0 has its table at 5 with
// grain 0 at 9; root entry 2 its table at 41 with its last grain inside the capacity
// (entry 225) at 45. 77 sectors in all.
CowFile SoundRoot() {
  CowFile f;
  f.b.assign(5 * 512, 0);
  f.Put32(0, 0x44574F43);
  f.Put32(4, 1);
  f.Put32(8, 1);
  f.Put32(12, 40000);
  f.Put32(16, 32);
  f.Put32(20, 4);
  f.Put32(24, 3);
  f.Put32(28, 5);
  f.Put32(32, 625);
  f.Put32(36, 16);
  f.Put32(40, 4);
  f.Put32(1060, 0x1234);
  f.Grow(4);
  f.SetRoot(0, 5);
  f.Grow(32);
  f.SetGrain(5, 0, 9);
  f.Grow(4);
  f.SetRoot(2, 41);
  f.Grow(32);
  f.SetGrain(41, 225, 45);
  return f;
}

CowFile SoundChild(const std::string &parent, uint32_t parentGeneration) {
  CowFile f = SoundRoot();
  f.Put32(8, 0);
  memset(&f.b[32], 0, 1024);
  memcpy(&f.b[32], parent.data(), parent.size());
  f.Put32(1056, parentGeneration);
  f.Put32(1060, 0x5678);
  return f;
}

struct Outcome {
  uint32_t problems;
  std::string report;
  DiskCliCheckFacts facts;
};

bool MemRead(void *ctx, uint64_t offset, void *buf, size_t len) {
  const std::vector<uint8_t> *b = static_cast<const std::vector<uint8_t> *>(ctx);
  memcpy(buf, b->data() + offset, len);
  return true;
}

Outcome CheckBytes(std::vector<uint8_t> bytes) {
  DiskCliCheckSource src{&bytes, bytes.size(), MemRead};
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  Outcome o{};
  o.problems = DiskCliCheck_Image(&src, "f", false, out, &o.facts);
  fclose(out);
  o.report.assign(text, len);
  free(text);
  return o;
}

TEST(DiskCliCheck, PassesASoundRootAndChild) {
  Outcome root = CheckBytes(SoundRoot().b);
  EXPECT_EQ(root.problems, 0u) << root.report;
  EXPECT_EQ(root.report, "");
  EXPECT_TRUE(root.facts.isRoot);
  EXPECT_EQ(root.facts.tables, 2u);
  EXPECT_EQ(root.facts.grains, 2u);
  EXPECT_EQ(root.facts.unreferencedSectors, 0u);

  Outcome child = CheckBytes(SoundChild("base.cow", 7).b);
  EXPECT_EQ(child.problems, 0u) << child.report;
  EXPECT_FALSE(child.facts.isRoot);
  EXPECT_STREQ(child.facts.parentFileName, "base.cow");
  EXPECT_EQ(child.facts.parentGeneration, 7u);
}

TEST(DiskCliCheck, AcceptsTheSpareByteAndCountsSectorsNoEntryReaches) {
  CowFile f = SoundRoot();
  f.Grow(4);  // an allocation cut short, or reserved space
  f.b.push_back(0);
  Outcome o = CheckBytes(f.b);
  EXPECT_EQ(o.problems, 0u) << o.report;
  EXPECT_EQ(o.facts.unreferencedSectors, 4u);
}

struct Damage {
  const char *what;
  std::function<void(CowFile &)> apply;
  const char *expected;  // in the report
};

TEST(DiskCliCheck, FindsEachKindOfDamage) {
  const Damage cases[] = {
      {"short file", [](CowFile &f) { f.b.resize(1635); }, "too short (1635 bytes)"},
      {"magic", [](CowFile &f) { f.b[0] = 'X'; }, "bad magic number"},
      {"version", [](CowFile &f) { f.Put32(4, 2); }, "unsupported version 2"},
      {"flags", [](CowFile &f) { f.Put32(8, 3); }, "unknown flag bits 0x2"},
      {"granularity 0", [](CowFile &f) { f.Put32(16, 0); }, "granularity 0 is not a power of two"},
      {"granularity 24", [](CowFile &f) { f.Put32(16, 24); }, "granularity 24 is not a power of two"},
      {"root entries", [](CowFile &f) { f.Put32(24, 4); }, "4 root entries where the capacity needs 3"},
      {"root dir in header", [](CowFile &f) { f.Put32(20, 3); }, "at sector 3 overlaps the header"},
      {"end sector", [](CowFile &f) { f.Put32(28, 6); }, "end sector 6 is not the end of the root directory (5)"},
      {"geometry", [](CowFile &f) { f.Put32(36, 15); }, "geometry 625/15/4 does not give the capacity"},
      {"root parent generation", [](CowFile &f) { f.Put32(1056, 9); }, "parent generation 9 (must be 0)"},
      {"root header bytes", [](CowFile &f) { f.b[100] = 1; }, "bytes 44-1055 of a root disk's header"},
      {"header padding", [](CowFile &f) { f.b[1700] = 1; }, "bytes 1636-2047 after the header"},
      {"truncated", [](CowFile &f) { f.b.resize(4 * 512); }, "shorter than its header says"},
      {"odd length", [](CowFile &f) { f.b.resize(f.b.size() + 3); }, "not a whole number of sectors"},
      {"root dir padding", [](CowFile &f) { f.b[4 * 512 + 12] = 1; }, "padding after the root directory"},
      {"table in root dir", [](CowFile &f) { f.SetRoot(1, 4); }, "root entry 1 points at sector 4, inside the header"},
      {"table past end", [](CowFile &f) { f.SetRoot(1, 74); }, "root entry 1 points at sector 74, past the end"},
      {"grain in header", [](CowFile &f) { f.SetGrain(5, 3, 2); }, "table entry 3 points at sector 2, inside the header"},
      {"grain past end", [](CowFile &f) { f.SetGrain(5, 3, 46); }, "table entry 3 points at sector 46, past the end"},
      {"grain beyond capacity", [](CowFile &f) { f.SetGrain(41, 226, 45); }, "table entry 226 maps a grain beyond"},
      {"grains share sectors", [](CowFile &f) { f.SetGrain(5, 1, 10); },
       "the grain of root entry 0, table entry 1 (sectors 10-41) shares file sectors with the grain of root entry 0, "
       "table entry 0 (sectors 9-40)"},
      {"grain over a table", [](CowFile &f) { f.SetGrain(41, 0, 39); },
       "the table of root entry 2 (sectors 41-44) shares file sectors with the grain of root entry 2, table entry 0 "
       "(sectors 39-70)"},
      {"tables share sectors", [](CowFile &f) { f.SetRoot(1, 5); },
       "the table of root entry 1 (sectors 5-8) shares file sectors with the table of root entry 0"},
      {"child name unterminated", [](CowFile &f) { f.Put32(8, 0); memset(&f.b[32], 'a', 1024); },
       "parent file name is not terminated"},
      {"child name empty", [](CowFile &f) { f.Put32(8, 0); memset(&f.b[32], 0, 1024); },
       "a child disk without a parent file name"},
      {"child name junk", [](CowFile &f) { f.Put32(8, 0); memset(&f.b[32], 0, 1024); f.b[32] = 'p'; f.b[40] = 'q'; },
       "bytes after the parent file name are not zero"},
  };
  for (const Damage &d : cases) {
    CowFile f = SoundRoot();
    d.apply(f);
    Outcome o = CheckBytes(f.b);
    EXPECT_GT(o.problems, 0u) << d.what;
    EXPECT_NE(o.report.find(d.expected), std::string::npos) << d.what << ":\n" << o.report;
  }
}

// Many entries that all point at one table cost one table's work, and the report stays
// a few lines long.
TEST(DiskCliCheck, BoundsTheReportAndTheWorkOfAHostileMap) {
  CowFile f;
  f.b.assign(4 * 512, 0);
  f.Put32(0, 0x44574F43);
  f.Put32(4, 1);
  f.Put32(8, 1);
  f.Put32(12, 1u << 20);  // granularity 1: 2,048 root entries, 16 sectors of root directory
  f.Put32(16, 1);
  f.Put32(20, 4);
  f.Put32(24, 2048);
  f.Put32(28, 20);
  f.Put32(32, 1u << 20);
  f.Put32(36, 1);
  f.Put32(40, 1);
  f.Grow(16 + 4 + 1);
  for (uint32_t r = 0; r < 2048; r++) {
    f.SetRoot(r, 20);
  }
  for (uint32_t t = 0; t < 512; t++) {
    f.SetGrain(20, t, 24);
  }
  Outcome o = CheckBytes(f.b);
  EXPECT_GT(o.problems, 2000u);
  EXPECT_NE(o.report.find("more problems of the same kind"), std::string::npos);
  EXPECT_LT(std::count(o.report.begin(), o.report.end(), '\n'), 30);
}

// ---- the chain, on files ----

struct ChainRun {
  bool sound;
  std::string report;
};

ChainRun CheckChain(const std::string &name) {
  ChainRun run{};
  zt::ChildResult r = zt::RunInChild([&] {
    bool sound = DiskCliCheck_Chain(name.c_str(), stdout);
    fflush(stdout);
    _exit(sound ? 0 : 1);
  });
  run.sound = r.exitStatus == 0;
  run.report = r.out;
  return run;
}

void Save(const std::string &path, const CowFile &f) {
  zt::WriteFile(path, std::string(f.b.begin(), f.b.end()));
}

class DiskCliCheckChain : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.Path().c_str(), 1);
    base_ = dir_.File("base.cow");
    child_ = dir_.File("child.cow");
    Save(base_, SoundRoot());  // generation 0x1234
  }
  zt::TempDir home_;
  zt::TempDir dir_;
  std::string base_;
  std::string child_;
};

TEST_F(DiskCliCheckChain, FollowsAChildToASoundRoot) {
  Save(child_, SoundChild(base_, 0x1234));
  ChainRun run = CheckChain(child_);
  EXPECT_TRUE(run.sound) << run.report;
  EXPECT_NE(run.report.find(child_ + ": sound (child, 2 tables, 2 grains)"), std::string::npos) << run.report;
  EXPECT_NE(run.report.find(base_ + ": sound (root disk"), std::string::npos);
  EXPECT_NE(run.report.find(child_ + ": the disk and its parents are sound"), std::string::npos);
}

TEST_F(DiskCliCheckChain, FindsWhatIsWrongBetweenChildAndParent) {
  struct Case {
    const char *what;
    std::function<void()> make;
    const char *expected;
  };
  std::string other = dir_.File("other");
  const Case cases[] = {
      {"generation", [&] { Save(child_, SoundChild(base_, 0x1235)); },
       "records parent generation 4661, but "},
      {"capacity", [&] {
         CowFile c = SoundChild(base_, 0x1234);
         c.Put32(12, 39999);
         Save(child_, c);
       }, "capacity 39999 differs from its parent's (40000)"},
      {"missing parent", [&] { Save(child_, SoundChild(dir_.File("gone.cow"), 0x1234)); }, "gone.cow: cannot be opened"},
      {"loop", [&] { Save(child_, SoundChild(child_, 0x5678)); }, "the parent chain loops back to this file"},
      {"parent not a COW file", [&] {
         zt::WriteFile(other, std::string(4096, 'r'));
         Save(child_, SoundChild(other, 0x1234));
       }, "other: not a COW disk file (bad magic number)"},
      {"parent damaged", [&] {
         CowFile p = SoundRoot();
         p.SetGrain(5, 1, 10);
         Save(other, p);
         Save(child_, SoundChild(other, 0x1234));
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

TEST_F(DiskCliCheckChain, LeavesTheFilesAsTheyWere) {
  Save(child_, SoundChild(base_, 0x1234));
  std::string before = zt::ReadFile(child_) + zt::ReadFile(base_);
  CheckChain(child_);
  EXPECT_EQ(zt::ReadFile(child_) + zt::ReadFile(base_), before);
  EXPECT_NE(access((base_ + ".READLOCK").c_str(), F_OK), 0);  // the read lock is gone again
}

}  // namespace
