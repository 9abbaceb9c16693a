// zelvar-disk's commands run in-process: round trips checked against a COW reader
// written here from the file format (not the library), children and commits, the
// structural check on every file the library makes, and the commands' errors.
#include "diskcli/diskcli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cowdisk/cowfile.h"
#include "disk/disk.h"
#include "diskcli/diskcli_raw.h"
#include "msg/msg.h"
#include "partition/partition.h"
#include "support/cowfixture.h"
#include "support/diskclirun.h"
#include "support/testsupport.h"
#include "util/fileio.h"

namespace {

constexpr uint32_t kSector = 512;

uint32_t Le32(const std::vector<uint8_t> &b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// A COW file read as the format describes it: the header fields at their offsets, the
// root directory, one grain table per root entry, and the parent by its recorded name.
struct CowView {
  std::vector<uint8_t> file;
  uint32_t capacity = 0;
  uint32_t granularity = 0;
  uint32_t rootDirOffset = 0;
  bool isRoot = false;
  std::unique_ptr<CowView> parent;

  static std::unique_ptr<CowView> Load(const std::string &path) {
    auto v = std::make_unique<CowView>();
    std::vector<unsigned char> bytes = zt::ReadBytes(path);
    v->file.assign(bytes.begin(), bytes.end());
    EXPECT_GE(v->file.size(), 2048u) << path;
    EXPECT_EQ(Le32(v->file, 0), 0x44574F43u) << path;
    v->isRoot = (Le32(v->file, 8) & 1) != 0;
    v->capacity = Le32(v->file, 12);
    v->granularity = Le32(v->file, 16);
    v->rootDirOffset = Le32(v->file, 20);
    if (!v->isRoot) {
      v->parent = Load(reinterpret_cast<const char *>(&v->file[32]));
    }
    return v;
  }

  // The file sector holding virtual sector s, or 0.
  uint32_t Map(uint32_t s) const {
    uint32_t g = granularity;
    uint32_t table = Le32(file, rootDirOffset * kSector + 4 * (s / (512 * g)));
    if (table == 0) {
      return 0;
    }
    uint32_t grain = Le32(file, table * kSector + 4 * ((s / g) % 512));
    return grain == 0 ? 0 : grain + s % g;
  }

  std::vector<uint8_t> Sector(uint32_t s) const {
    uint32_t at = Map(s);
    if (at != 0) {
      return {file.begin() + at * kSector, file.begin() + (at + 1) * kSector};
    }
    return parent != nullptr ? parent->Sector(s) : std::vector<uint8_t>(kSector, 0);
  }

  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    out.reserve(size_t{capacity} * kSector);
    for (uint32_t s = 0; s < capacity; s++) {
      std::vector<uint8_t> one = Sector(s);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  }

  // Indexes (virtual sector / granularity) of the grains this file stores itself.
  std::set<uint32_t> StoredGrains() const {
    std::set<uint32_t> out;
    for (uint32_t s = 0; s < capacity; s += granularity) {
      if (Map(s) != 0) {
        out.insert(s / granularity);
      }
    }
    return out;
  }
};

// Random bytes with zero runs of every interesting length: single sectors, whole grains
// of 32 sectors, and runs that start and end inside grains.
std::vector<uint8_t> RandomImage(uint32_t sectors, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> img(size_t{sectors} * kSector);
  for (uint8_t &b : img) {
    b = static_cast<uint8_t>(rng());
  }
  for (uint32_t s = 0; s < sectors;) {
    uint32_t run = 1 + rng() % 80;
    if (rng() % 2 == 0) {
      uint32_t n = std::min(run, sectors - s);
      memset(&img[size_t{s} * kSector], 0, size_t{n} * kSector);
    }
    s += run;
  }
  memset(&img[0], 0, 64 * kSector);  // two whole zero grains at the start
  return img;
}

std::set<uint32_t> GrainsWithData(const std::vector<uint8_t> &img, uint32_t g) {
  std::set<uint32_t> out;
  for (size_t s = 0; s < img.size() / kSector; s++) {
    const uint8_t *p = &img[s * kSector];
    if (std::any_of(p, p + kSector, [](uint8_t b) { return b != 0; })) {
      out.insert(static_cast<uint32_t>(s / g));
    }
  }
  return out;
}

void Save(const std::string &path, const std::vector<uint8_t> &bytes) {
  zt::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Read whole: a stream iterator takes seconds over megabytes in a debug build.
std::vector<uint8_t> Load(const std::string &path) {
  std::vector<uint8_t> out;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (size_t got = 1 << 20; fd.Valid() && got == size_t{1} << 20;) {  // a device has no st_size
    size_t at = out.size();
    out.resize(at + (size_t{1} << 20));
    got = FileIO_ReadFull(fd.Get(), out.data() + at, size_t{1} << 20);
    out.resize(at + got);
  }
  return out;
}

class DiskCli : public ::testing::Test {
 protected:
  // Runs one zelvar-disk command line in a child process, with stdin as given.
  zt::ChildResult Run(std::vector<std::string> words, const char *input = "") {
    return zt::RunDiskCli(std::move(words), input);
  }

  // Runs with a progress line that raises SIGINT once the copy is a quarter done.
  zt::ChildResult RunInterrupted(std::vector<std::string> words) {
    std::vector<std::string> args = {"zelvar-disk"};
    args.insert(args.end(), words.begin(), words.end());
    return zt::RunInChild([&] {
      MsgCallbacks cb{};
      Msg_GetCallbacks(&cb);
      cb.progress = [](const char *, int percent) {
        if (percent >= 25 && percent < 100) {
          raise(SIGINT);
        }
      };
      Msg_SetCallbacks(&cb);
      std::vector<char *> argv;
      for (std::string &a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      _exit(DiskCli_Main(static_cast<int>(args.size()), argv.data()));
    });
  }

  // Runs as Run does, with setup done first in the child (limits, replaced file calls).
  zt::ChildResult RunAfter(const std::function<void()> &setup, std::vector<std::string> words,
                           const char *input = "") {
    return zt::RunDiskCliAfter(setup, std::move(words), input);
  }

  // Runs and expects success.
  zt::ChildResult Ok(std::vector<std::string> words, const char *input = "") {
    zt::ChildResult r = Run(words, input);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    return r;
  }

  // Writes sectors into a disk through the library, in a child process.
  void WriteSectors(const std::string &disk, uint32_t first, const std::vector<uint8_t> &data) {
    zt::ChildResult r = zt::RunInChild([&] {
      Disk *d = Disk_Open(disk.c_str(), true, true);
      if (d == nullptr || d->write(d, first, static_cast<uint32_t>(data.size() / kSector), data.data()) != 0) {
        _exit(1);
      }
      d->close(d);
    });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }

  void ExpectSound(const std::string &disk) {
    zt::ChildResult r = Run({"check", disk});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(disk + ": the disk and its parents are sound"), std::string::npos) << r.out;
  }

  std::string F(const std::string &name) const { return dir_.File(name); }

  zt::TempDir dir_;
};

TEST_F(DiskCli, ImportThenExportGivesTheImageBackByteForByte) {
  // 3,000 sectors = 50/4/15 ... any exact geometry; 94 grains of 32, the last one partial.
  const uint32_t sectors = 3000;
  std::vector<uint8_t> img = RandomImage(sectors, 1);
  Save(F("in.raw"), img);

  zt::ChildResult imp = Ok({"import", F("in.raw"), F("d.cow")});
  EXPECT_NE(imp.out.find("(100%)"), std::string::npos) << "a progress line";
  std::unique_ptr<CowView> view = CowView::Load(F("d.cow"));
  EXPECT_EQ(view->capacity, sectors);
  EXPECT_TRUE(view->isRoot);
  EXPECT_EQ(view->All(), img);
  EXPECT_EQ(view->StoredGrains(), GrainsWithData(img, view->granularity)) << "all-zero grains are not stored";

  zt::ChildResult exp = Ok({"export", F("d.cow"), F("out.raw")});
  EXPECT_NE(exp.out.find("(100%)"), std::string::npos);
  EXPECT_EQ(Load(F("out.raw")), img);
  ExpectSound(F("d.cow"));
}

// The export reads data that follows on in a file in one go, so where the grains lie
// decides what it gathers: in file order (across the table between two spans too),
// against it, with grains between that come later, far apart, a run longer than a read
// behind a hole, and from both files of a chain. The image is what the disk shows, every time.
TEST_F(DiskCli, ExportGivesWhatTheDiskShowsWhereverItsGrainsLie) {
  auto range = [](uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t g = from; g < to; g++) {
      v.push_back(g);
    }
    return v;
  };
  std::vector<uint64_t> inOrder = {0, 1, 2, 5, 6, 7, 40, 41, 509, 510, 511, 512, 513, 530, 531, 543};
  struct Case {
    const char *what;
    std::vector<uint64_t> root;  // grains (of 32 sectors) in the order they are stored
    std::vector<uint64_t> child;  // none: the root is exported
  };
  const Case cases[] = {
      {"in file order, with unstored grains between", inOrder, {}},
      {"against file order", std::vector<uint64_t>(inOrder.rbegin(), inOrder.rend()), {}},
      {"each pair swapped", {0, 2, 1, 4, 3, 6, 5, 8, 7}, {}},
      {"far apart in the file", [&] {
         std::vector<uint64_t> v = {0};
         for (uint64_t g : range(200, 210)) {
           v.push_back(g);
         }
         v.push_back(1);
         v.push_back(2);
         return v;
       }(),
       {}},
      {"a hole, then a run longer than a read", [&] {
         std::vector<uint64_t> v = range(2, 100);
         v.insert(v.begin(), 0);
         return v;
       }(),
       {}},
      {"a chain, runs from both files", range(0, 20), {3, 4, 10, 11, 12, 19, 20, 21, 540}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = F("root" + std::to_string(n) + ".cow");
    const std::string child = F("child" + std::to_string(n) + ".cow");
    const std::string raw = F("out" + std::to_string(n++) + ".raw");
    zt::CowBuilder r = zt::CowBuilder::Root(34, 16, 32).Generation(0x5eed);  // 544 grains, two tables
    for (uint64_t g : c.root) {
      r.StoreGrain(g * 32, 1);
    }
    r.Write(root);
    std::string top = root;
    if (!c.child.empty()) {
      zt::CowBuilder k = zt::CowBuilder::Child(root, 0x5eed, 17408);
      for (uint64_t g : c.child) {
        k.StoreGrain(g * 32, 2);
      }
      top = k.Write(child);
    }
    Ok({"export", top, raw});
    Disk *disk = Disk_Open(top.c_str(), false, false);
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> shown(size_t{disk->capacity} * kSector);
    EXPECT_EQ(disk->read(disk, 0, disk->capacity, shown.data()), 0);
    disk->close(disk);
    EXPECT_TRUE(Load(raw) == shown) << "not what the disk shows";
  }
}

// What the export's name leads to while the image is being written, told by the
// progress line half way.
std::string watchedName;

void TellWhatTheNameHolds(const char *, int percent) {
  static bool told = false;
  if (percent >= 50 && !told) {
    told = true;
    std::string now = access(watchedName.c_str(), F_OK) == 0 ? zt::ReadFile(watchedName) : "nothing";
    fprintf(stderr, "half way the name holds: %s\n", now.c_str());
  }
}

// The image takes its name only once complete and synced: half way the name holds
// nothing, or the file it replaces, which keeps its owner and mode and the link to it.
TEST_F(DiskCli, ExportGivesTheImageItsNameOnlyOnceComplete) {
  std::vector<uint8_t> img = RandomImage(8192, 8);
  Save(F("in.raw"), img);
  Ok({"import", F("in.raw"), F("d.cow")});
  zt::WriteFile(F("old.raw"), "precious");
  ASSERT_EQ(chmod(F("old.raw").c_str(), 0640), 0);
  ASSERT_EQ(symlink(F("old.raw").c_str(), F("link.raw").c_str()), 0);
  for (const std::string &name : {F("new.raw"), F("link.raw")}) {
    SCOPED_TRACE(name);
    const bool replacing = name == F("link.raw");
    zt::ChildResult r = zt::RunInChild([&] {
      watchedName = name;
      MsgCallbacks cb{};
      Msg_GetCallbacks(&cb);
      cb.progress = TellWhatTheNameHolds;
      Msg_SetCallbacks(&cb);
      std::string a0 = "zelvar-disk", a1 = "export", a2 = F("d.cow"), a3 = name, a4 = "--yes";
      char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
      _exit(DiskCli_Main(5, argv));
    });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("half way the name holds: ") + (replacing ? "precious" : "nothing")),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(Load(name) == img);
  }
  struct stat st {};
  ASSERT_EQ(lstat(F("link.raw").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept, the file it names replaced";
  ASSERT_EQ(stat(F("old.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(DiskCli, ImportPadsAPartialSectorAndHonoursAGivenGeometry) {
  std::vector<uint8_t> img = RandomImage(100, 2);
  img.resize(img.size() - 200);  // 99 sectors and 312 bytes
  Save(F("odd.raw"), img);
  zt::ChildResult r = Ok({"import", F("odd.raw"), F("odd.cow")});
  EXPECT_NE(r.err.find("not a whole number of sectors"), std::string::npos);
  std::vector<uint8_t> padded = img;
  padded.resize(100 * kSector, 0);
  EXPECT_EQ(CowView::Load(F("odd.cow"))->All(), padded);

  Ok({"import", F("odd.raw"), F("big.cow"), "-g", "10/4/8"});
  std::unique_ptr<CowView> big = CowView::Load(F("big.cow"));
  EXPECT_EQ(big->capacity, 320u);
  padded.resize(320 * kSector, 0);
  EXPECT_EQ(big->All(), padded);
  Ok({"export", F("big.cow"), F("big.raw")});
  EXPECT_EQ(Load(F("big.raw")), padded);
}

TEST_F(DiskCli, ImportRefusesWhatItCannotRepresent) {
  // A prime number of sectors above 65535, as a sparse file.
  zt::WriteFile(F("prime.raw"), "data");
  ASSERT_EQ(truncate(F("prime.raw").c_str(), off_t{65537} * kSector), 0);
  Save(F("empty.raw"), {});
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  } cases[] = {
      {{"import", F("prime.raw"), F("x.cow")}, "No geometry of at most 65535 cylinders, 16 heads and 63 sectors"},
      {{"import", F("prime.raw"), F("x.cow"), "-g", "10/10/10"}, "holds 1000 sectors, fewer than the 65537"},
      {{"import", F("prime.raw"), F("x.cow"), "-g", "10/x/10"}, "Invalid geometry 10/x/10"},
      {{"import", F("empty.raw"), F("x.cow")}, "is empty"},
      {{"import", F("missing.raw"), F("x.cow")}, "Unable to open " + F("missing.raw")},
      {{"import", F("prime.raw"), F("prime.raw")}, "are the same file"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = Run(c.words);
    EXPECT_EQ(r.exitStatus, 1) << c.expected;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("Warning: ", 0), 0u) << r.err;
    EXPECT_NE(access(F("x.cow").c_str(), F_OK), 0) << "no disk is left behind: " << c.expected;
  }
  EXPECT_EQ(zt::ReadFile(F("prime.raw")).substr(0, 4), "data");
}

TEST_F(DiskCli, AChildsWritesLandOnlyInTheChildAndCommitFoldsThemIn) {
  std::vector<uint8_t> img = RandomImage(2000, 3);
  Save(F("base.raw"), img);
  Ok({"import", F("base.raw"), F("base.cow")});
  std::vector<uint8_t> baseFile = Load(F("base.cow"));
  Ok({"child", F("base.cow"), F("child.cow")});

  // Writes across a grain border (sectors 60-69) and one sector deep in the disk.
  std::vector<uint8_t> w1(10 * kSector, 0xc1);
  std::vector<uint8_t> w2(kSector, 0);
  WriteSectors(F("child.cow"), 60, w1);
  WriteSectors(F("child.cow"), 1500, w2);

  std::vector<uint8_t> expected = img;
  std::copy(w1.begin(), w1.end(), expected.begin() + 60 * kSector);
  std::copy(w2.begin(), w2.end(), expected.begin() + 1500 * kSector);
  std::unique_ptr<CowView> child = CowView::Load(F("child.cow"));
  EXPECT_EQ(child->All(), expected);
  EXPECT_EQ(child->StoredGrains(), (std::set<uint32_t>{1, 2, 46}));
  EXPECT_EQ(Load(F("base.cow")), baseFile) << "the parent is not touched";
  ExpectSound(F("child.cow"));

  zt::ChildResult info = Ok({"info", F("child.cow")});
  EXPECT_NE(info.out.find("COW child of " + F("base.cow")), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\n" + F("base.cow") + "\n  type:              COW root disk"), std::string::npos);
  EXPECT_NE(info.out.find("allocated sectors: 100 "), std::string::npos) << "one table and three grains";

  Ok({"commit", F("child.cow")});
  EXPECT_NE(access(F("child.cow").c_str(), F_OK), 0) << "the child is deleted";
  Ok({"export", F("base.cow"), F("after.raw")});
  EXPECT_EQ(Load(F("after.raw")), expected);
  ExpectSound(F("base.cow"));
}

// info opens the chain once and reads each header once (it opened the rest of the chain
// again for every level: 64 levels took 69 s).
TEST_F(DiskCli, InfoOpensTheChainOnce) {
  Ok({"create", F("l0.cow"), "1M"});
  for (int i = 1; i < 4; i++) {
    Ok({"child", F("l" + std::to_string(i - 1) + ".cow"), F("l" + std::to_string(i) + ".cow")});
  }
  std::string top = F("l3.cow");
  zt::ChildResult r = zt::RunInChild([&] {
    zt::FileSpy spy;
    std::string arg0 = "zelvar-disk", arg1 = "info";
    char *argv[] = {arg0.data(), arg1.data(), top.data(), nullptr};
    int status = DiskCli_Main(3, argv);
    int headerReads = 0;
    for (const zt::FileCall &c : spy.Calls()) {
      headerReads += !c.write && c.offset == 0 ? 1 : 0;
    }
    printf("\nstatus=%d headers=%d\n", status, headerReads);
    fflush(stdout);
    _exit(0);
  });
  EXPECT_NE(r.out.find("status=0 headers=4\n"), std::string::npos) << r.out << r.err;
  for (int i = 0; i < 4; i++) {
    EXPECT_NE(r.out.find(F("l" + std::to_string(i) + ".cow") + "\n  type:"), std::string::npos) << r.out;
  }
}

TEST_F(DiskCli, CommitKeepLeavesAChildThatStillOpensAndShowsTheSameData) {
  std::vector<uint8_t> img = RandomImage(1000, 4);
  Save(F("base.raw"), img);
  Ok({"import", F("base.raw"), F("base.cow")});
  Ok({"child", F("base.cow"), F("child.cow")});
  std::vector<uint8_t> w(3 * kSector, 0x77);
  WriteSectors(F("child.cow"), 500, w);
  std::copy(w.begin(), w.end(), img.begin() + 500 * kSector);

  zt::ChildResult r = Ok({"commit", F("child.cow"), "--keep"});
  EXPECT_NE(r.out.find("Finished committing changes to " + F("base.cow") + " (100%)"), std::string::npos) << r.out;
  ExpectSound(F("child.cow"));
  Ok({"export", F("child.cow"), F("child.raw")});
  EXPECT_EQ(Load(F("child.raw")), img);
  Ok({"export", F("base.cow"), F("base2.raw")});
  EXPECT_EQ(Load(F("base2.raw")), img);
}

TEST_F(DiskCli, AStopSignalEndsImportExportAndCopyAndLeavesNoHalfMadeFile) {
  Save(F("in.raw"), RandomImage(16384, 8));  // 8 MiB: eight pieces of the copy
  zt::ChildResult imp = RunInterrupted({"import", F("in.raw"), F("d.cow")});
  EXPECT_EQ(imp.exitStatus, 1);
  EXPECT_NE(imp.err.find("Warning: Interrupted"), std::string::npos) << imp.err;
  EXPECT_NE(imp.err.find("Import aborted; " + F("d.cow") + " removed"), std::string::npos) << imp.err;
  EXPECT_NE(access(F("d.cow").c_str(), F_OK), 0);

  Ok({"import", F("in.raw"), F("d.cow")});
  zt::ChildResult exp = RunInterrupted({"export", F("d.cow"), F("out.raw")});
  EXPECT_EQ(exp.exitStatus, 1);
  EXPECT_NE(exp.err.find("Export aborted; removed " + F("out.raw")), std::string::npos) << exp.err;
  EXPECT_NE(access(F("out.raw").c_str(), F_OK), 0);
  ExpectSound(F("d.cow"));

  // An export or a copy stopped over a file the user agreed to replace leaves that file.
  zt::WriteFile(F("old.raw"), "precious");
  exp = RunInterrupted({"export", "--yes", F("d.cow"), F("old.raw")});
  EXPECT_EQ(exp.exitStatus, 1);
  EXPECT_NE(exp.err.find("Export aborted; " + F("old.raw") + " left as it was"), std::string::npos) << exp.err;
  EXPECT_EQ(zt::ReadFile(F("old.raw")), "precious");
  Ok({"create", F("old.cow"), "1M"});
  std::vector<uint8_t> old = Load(F("old.cow"));
  zt::ChildResult copy = RunInterrupted({"copy", "--yes", F("d.cow"), F("old.cow")});
  EXPECT_EQ(copy.exitStatus, 1);
  EXPECT_NE(copy.err.find("Interrupted"), std::string::npos) << copy.err;
  EXPECT_NE(copy.err.find("Copy aborted; " + F("old.cow") + " left as it was"), std::string::npos) << copy.err;
  EXPECT_TRUE(Load(F("old.cow")) == old);
}

// A write that fails for good (here past the file size limit) ends the process with
// Abort, from inside the library, while a command fills a disk that has no name yet: the
// name was never touched, so the old file stays, nothing says it may be corrupted, and no
// lock of the process (the new disk's, a source's) is left behind for others to judge.
TEST_F(DiskCli, AFailedWriteAbortedWhileFillingAnUnnamedDiskLeavesNoLockAndTheNameAsItWas) {
  Save(F("in.raw"), RandomImage(2048, 14));
  Ok({"import", F("in.raw"), F("src.cow")});
  Save(F("s.raw"), RandomImage(2048, 15));
  Ok({"import", F("s.raw"), F("s.cow")});
  for (uint32_t at : {320u, 640u}) {  // grains that shrink drops
    WriteSectors(F("s.cow"), at, std::vector<uint8_t>(32 * kSector, 0));
  }
  Ok({"create", F("old.cow"), "1M"});
  const std::vector<uint8_t> old = Load(F("old.cow"));
  const std::vector<uint8_t> source = Load(F("s.cow"));
  struct Case {
    std::vector<std::string> words;
    const char *input;
    std::string name;  // the disk the command makes or replaces
    std::string said;
  };
  const Case cases[] = {
      {{"import", F("in.raw"), F("d.cow")}, "", F("d.cow"), F("d.cow") + " was not created."},
      {{"import", "--yes", F("in.raw"), F("old.cow")}, "", F("old.cow"), F("old.cow") + " is left as it was."},
      {{"copy", F("src.cow"), F("c.cow")}, "", F("c.cow"), F("c.cow") + " was not created."},
      {{"copy", "--yes", F("src.cow"), F("old.cow")}, "", F("old.cow"), F("old.cow") + " is left as it was."},
      {{"shrink", F("s.cow")}, "0\n", F("s.cow") + ".tmp", F("s.cow") + ".tmp was not created."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.name);
    zt::ChildResult r = RunAfter([] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {64 * 1024, 64 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(3);
      }
    }, c.words, c.input);
    EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("failed (write: File too large)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("may be corrupted"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Panic: Exiting because of failed disk operation."), std::string::npos) << r.err;
    EXPECT_EQ(zt::DirEntries(dir_.Path()),
              (std::vector<std::string>{"in.raw", "old.cow", "s.cow", "s.raw", "src.cow"}));
    EXPECT_TRUE(Load(F("old.cow")) == old);
    EXPECT_TRUE(Load(F("s.cow")) == source);
  }
}

TEST_F(DiskCli, CommitRefusesARootDisk) {
  Ok({"create", F("r.cow"), "1M"});
  zt::ChildResult r = Run({"commit", F("r.cow")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("is a root disk; only a child can be committed"), std::string::npos) << r.err;
}

TEST_F(DiskCli, CreateGivesTheSizeItsExactGeometry) {
  struct Case {
    std::vector<std::string> words;
    const char *geometry;  // null: refused
    std::string message;
  } cases[] = {
      {{"create", F("a.cow"), "1G"}, "4096/16/32", ""},
      {{"create", F("b.cow"), "504M"}, "1024/16/63", ""},
      {{"create", F("c.cow"), "-g", "10/4/8"}, "10/4/8", ""},
      {{"create", F("d.cow"), "1000"}, nullptr, "Invalid size 1000"},
      {{"create", F("d.cow"), "65537K"}, nullptr, "No geometry of at most"},
      // The largest disk, and one sector more, by size and by geometry.
      {{"create", F("e.cow"), "2146828800"}, "7555/15/37", ""},
      {{"create", F("d.cow"), "2146829312"}, nullptr,
       "Warning: 2146829312 is too large: 4193026 sectors, and a COW disk holds at most 4193025 sectors "
       "(2146828800 bytes, about 2 GiB)\n"},
      {{"create", F("d.cow"), "2G"}, nullptr, "2G is too large: 4194304 sectors, and a COW disk holds at most"},
      {{"create", F("d.cow"), "-g", "4193026/1/1"}, nullptr, "4193026/1/1 is too large: 4193026 sectors"},
      {{"create", F("d.cow")}, nullptr, "Give the SIZE of " + F("d.cow") + ", or its geometry with -g C/H/S"},
      {{"create", F("d.cow"), "1M", "-g", "1/1/1"}, nullptr, "not both"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = Run(c.words);
    if (c.geometry == nullptr) {
      EXPECT_EQ(r.exitStatus, 1) << c.message;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(access(F("d.cow").c_str(), F_OK), 0);
      continue;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string name = *(c.words.begin() + 1);
    zt::ChildResult info = Ok({"info", name});
    EXPECT_NE(info.out.find(std::string("geometry:          ") + c.geometry), std::string::npos) << info.out;
    ExpectSound(name);
  }
}

TEST_F(DiskCli, ShrinkDropsZeroGrainsAndKeepsTheData) {
  std::vector<uint8_t> img = RandomImage(1024, 5);
  Save(F("s.raw"), img);
  Ok({"import", F("s.raw"), F("s.cow")});
  // Two stored grains that end up holding only zeros once written over.
  std::vector<uint8_t> zeros(32 * kSector, 0);
  for (uint32_t at : {320u, 640u}) {
    WriteSectors(F("s.cow"), at, std::vector<uint8_t>(32 * kSector, 0x99));
    WriteSectors(F("s.cow"), at, zeros);
  }
  std::copy(zeros.begin(), zeros.end(), img.begin() + 320 * kSector);
  std::copy(zeros.begin(), zeros.end(), img.begin() + 640 * kSector);
  size_t before = Load(F("s.cow")).size();

  zt::ChildResult no = Run({"shrink", F("s.cow")}, "1\n");
  EXPECT_EQ(no.exitStatus, 1);
  EXPECT_NE(no.err.find("was not shrunk"), std::string::npos);
  EXPECT_EQ(Load(F("s.cow")).size(), before);

  zt::ChildResult yes = Ok({"shrink", F("s.cow")}, "0\n");
  EXPECT_NE(yes.out.find("(100%)"), std::string::npos);
  EXPECT_LT(Load(F("s.cow")).size(), before);
  EXPECT_EQ(CowView::Load(F("s.cow"))->All(), img);
  ExpectSound(F("s.cow"));
}

TEST_F(DiskCli, ShrinkDealsWithALeftoverRedoLogFirst) {
  Save(F("s.raw"), RandomImage(1024, 9));
  Ok({"import", F("s.raw"), F("s.cow")});
  std::string redo = F("s.cow") + ".REDO";
  Ok({"child", F("s.cow"), redo});
  std::vector<uint8_t> w(kSector, 0x42);
  WriteSectors(redo, 7, w);
  std::vector<uint8_t> expected = Load(F("s.raw"));
  std::copy(w.begin(), w.end(), expected.begin() + 7 * kSector);

  zt::ChildResult cancel = Run({"shrink", F("s.cow")}, "2\n");
  EXPECT_EQ(cancel.exitStatus, 1);
  EXPECT_NE(cancel.out.find("A redo log for persistent disk " + F("s.cow") + " was found."), std::string::npos)
      << cancel.out;
  EXPECT_EQ(cancel.out.find("Computing the size gain"), std::string::npos) << "no shrink after Cancel";
  EXPECT_EQ(access(redo.c_str(), F_OK), 0);

  Ok({"shrink", F("s.cow")}, "0\n0\n");  // commit the redo log, then shrink
  EXPECT_NE(access(redo.c_str(), F_OK), 0);
  EXPECT_EQ(CowView::Load(F("s.cow"))->All(), expected);
}

TEST_F(DiskCli, ShrinkRefusesAChild) {
  Ok({"create", F("p.cow"), "1M"});
  Ok({"child", F("p.cow"), F("c.cow")});
  zt::ChildResult r = Run({"shrink", F("c.cow")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("it is a child of " + F("p.cow")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: " + F("c.cow") + " was not shrunk"), std::string::npos) << r.err;
}

TEST_F(DiskCli, ExportAsksBeforeOverwritingAndNeverOverwritesItsOwnFiles) {
  Save(F("in.raw"), RandomImage(64, 6));
  Ok({"import", F("in.raw"), F("d.cow")});
  Ok({"child", F("d.cow"), F("c.cow")});
  zt::WriteFile(F("old.raw"), "keep me");

  zt::ChildResult no = Run({"export", F("c.cow"), F("old.raw")}, "1\n");
  EXPECT_EQ(no.exitStatus, 1);
  EXPECT_NE(no.out.find(F("old.raw") + " exists, overwrite it?"), std::string::npos) << no.out;
  EXPECT_EQ(zt::ReadFile(F("old.raw")), "keep me");
  Ok({"export", F("c.cow"), F("old.raw")}, "0\n");
  EXPECT_EQ(Load(F("old.raw")), Load(F("in.raw")));

  std::vector<uint8_t> parent = Load(F("d.cow"));
  zt::ChildResult own = Run({"export", F("c.cow"), F("d.cow")}, "0\n");
  EXPECT_EQ(own.exitStatus, 1);
  EXPECT_NE(own.err.find("a file of the disk being exported"), std::string::npos) << own.err;
  EXPECT_EQ(Load(F("d.cow")), parent);
}

// A loop device over a file of the test, detached again at the end; empty when this
// machine cannot attach one (not root, no loop driver).
class LoopDevice {
 public:
  explicit LoopDevice(const std::string &backing) {
    std::string command = "losetup -f --show " + backing + " 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
      return;
    }
    char line[256] = {};
    if (fgets(line, sizeof line, p) != nullptr) {
      path_ = line;
      path_.erase(path_.find_last_not_of('\n') + 1);
    }
    if (pclose(p) != 0) {
      path_.clear();
    }
  }
  ~LoopDevice() {
    if (!path_.empty()) {
      EXPECT_EQ(system(("losetup -d " + path_).c_str()), 0) << path_;
    }
  }
  LoopDevice(const LoopDevice &) = delete;
  LoopDevice &operator=(const LoopDevice &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

// 64 sectors for a loop device: RandomImage begins with 64 zero sectors, which could
// not tell a device written from one left alone. Sectors 10 to 19 are zero.
std::vector<uint8_t> DeviceImage(uint8_t fill) {
  std::vector<uint8_t> img(64 * kSector, fill);
  std::fill_n(img.begin() + 10 * kSector, 10 * kSector, 0);
  return img;
}

TEST_F(DiskCli, ExportWritesABlockDeviceInPlaceAndRefusesOneTooSmall) {
  std::vector<uint8_t> before = DeviceImage(0x5a);
  Save(F("dev.img"), before);
  LoopDevice dev(F("dev.img"));
  if (dev.Path().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  Save(F("big.raw"), RandomImage(128, 12));
  Ok({"import", F("big.raw"), F("big.cow")});
  zt::ChildResult big = Run({"export", F("big.cow"), dev.Path()}, "0\n");
  EXPECT_EQ(big.exitStatus, 1);
  EXPECT_NE(big.err.find(dev.Path() + " holds 32768 bytes, fewer than the 65536 of " + F("big.cow")),
            std::string::npos)
      << big.err;
  EXPECT_EQ(Load(dev.Path()), before) << "the device is untouched";

  std::vector<uint8_t> fits = DeviceImage(0xc3);
  Save(F("fits.raw"), fits);
  Ok({"import", F("fits.raw"), F("fits.cow")});
  Ok({"export", F("fits.cow"), dev.Path()}, "0\n");
  EXPECT_EQ(Load(dev.Path()), fits) << "zeros included";
}

// A mounted file system holds its device exclusively, as the test's own O_EXCL open does
// here: the export is refused before any question. A free device is asked about as a
// file is, and stays claimed while it is written, so nothing can mount it meanwhile.
// The case the claim is for: a device with a file system mounted on it (read-only, so
// the mount itself writes nothing) is refused, and the file system stays as it was.
TEST_F(DiskCli, ExportRefusesAMountedBlockDevice) {
  std::string content = F("content");
  ASSERT_EQ(mkdir(content.c_str(), 0700), 0);
  zt::WriteFile(content + "/hello.txt", "still here");
  std::string image = F("fs.img");
  if (system(("mke2fs -q -F -t ext2 -d " + content + " " + image + " 2048k >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mke2fs cannot make a file system image here";
  }
  std::vector<uint8_t> before = Load(image);
  LoopDevice dev(image);
  if (dev.Path().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  std::string mnt = F("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount(dev.Path().c_str(), mnt.c_str(), "ext2", MS_RDONLY, nullptr) != 0 &&
      mount(dev.Path().c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount an ext2 file system here: " << strerror(errno);
  }
  Save(F("in.raw"), RandomImage(4096, 5));
  Ok({"import", F("in.raw"), F("in.cow")});
  zt::ChildResult r = Run({"export", F("in.cow"), dev.Path()}, "0\n");
  std::string seen = zt::ReadFile(mnt + "/hello.txt");
  if (umount2(mnt.c_str(), 0) != 0) {
    umount2(mnt.c_str(), MNT_DETACH);
  }
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find(dev.Path() + " is in use (mounted, or held by another program); not overwritten"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(seen, "still here");
  EXPECT_EQ(Load(image), before) << "the mounted file system was written over";
}

TEST_F(DiskCli, ExportClaimsABlockDeviceAndAsksBeforeOverwritingIt) {
  std::vector<uint8_t> before = DeviceImage(0x5a);
  Save(F("dev.img"), before);
  LoopDevice dev(F("dev.img"));
  if (dev.Path().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  std::vector<uint8_t> image = DeviceImage(0xc3);
  Save(F("in.raw"), image);
  Ok({"import", F("in.raw"), F("in.cow")});
  {
    UniqueFd holder(open(dev.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(holder.Valid()) << strerror(errno);
    zt::ChildResult busy = Run({"export", F("in.cow"), dev.Path()}, "0\n");
    EXPECT_EQ(busy.exitStatus, 1);
    EXPECT_NE(busy.err.find("Warning: " + dev.Path() + " is in use (mounted, or held by another program); not overwritten"),
              std::string::npos)
        << busy.err;
    EXPECT_EQ(busy.out.find("overwrite it?"), std::string::npos) << busy.out;
    EXPECT_EQ(Load(dev.Path()), before) << "a busy device is untouched";
  }
  zt::ChildResult no = Run({"export", F("in.cow"), dev.Path()}, "1\n");
  EXPECT_EQ(no.exitStatus, 1);
  EXPECT_NE(no.out.find(dev.Path() + " exists, overwrite it?"), std::string::npos) << no.out;
  EXPECT_NE(no.err.find(dev.Path() + " exists; not overwritten"), std::string::npos) << no.err;
  EXPECT_EQ(Load(dev.Path()), before) << "a device is overwritten only after a yes";

  zt::ChildResult claim = zt::RunInChild([&] {
    DiskCliRaw raw{};
    if (!DiskCliRaw_Create(dev.Path().c_str(), &raw)) {
      exit(4);
    }
    int other = open(dev.Path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    exit(other < 0 && errno == EBUSY && !raw.created ? 0 : 5);
  }, "0\n");
  EXPECT_EQ(claim.exitStatus, 0) << "the writer holds the device exclusively: " << claim.err;

  Ok({"export", F("in.cow"), dev.Path()}, "0\n");
  EXPECT_EQ(Load(dev.Path()), image);
}

// The file layer as an export sees it here: each sync says on standard error what it
// syncs, and fails with syncError when that is set; refuseUnnamed makes the file system
// one that makes no files without a name.
int syncError = 0;
bool refuseUnnamed = false;

int OpenRefusingUnnamed(const char *path, int flags, mode_t mode) {
  if (refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(path, flags, mode);
}

int TellingSync(int fd) {
  struct stat st {};
  std::string line = "sync of something else\n";
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
    line = "sync of device " + std::to_string(st.st_rdev) + "\n";
  } else if (S_ISREG(st.st_mode)) {
    line = "sync of file " + std::to_string(st.st_ino) + "\n";
  }
  if (write(2, line.data(), line.size()) < 0) {
    _exit(97);
  }
  if (syncError != 0) {
    errno = syncError;
    return -1;
  }
  return fdatasync(fd);
}

// "Exported" is said only once the image is on its storage: a block device synced (which
// flushes its write cache) and a file synced before it takes its name, or after, where
// the file system makes no file without a name and it is written under it; a failed
// sync fails the export. A test cannot see a device's cache flush itself, only that its
// descriptor is synced and the outcome waits for it.
TEST_F(DiskCli, ExportReportsTheImageOnlyOnceItsFileOrDeviceIsSynced) {
  std::vector<uint8_t> image = DeviceImage(0xc3);
  Save(F("in.raw"), image);
  Ok({"import", F("in.raw"), F("in.cow")});
  Save(F("dev.img"), DeviceImage(0x5a));
  LoopDevice dev(F("dev.img"));
  struct Case {
    std::string target;
    bool fallback;  // made under its name
    int error;
    std::string failure;  // the reason said for a failed sync
  };
  std::vector<Case> cases = {
      {F("new.raw"), false, 0, ""},
      {F("new2.raw"), false, EIO, "Failed to create " + F("new2.raw") + ": Input/output error"},
      {F("named.raw"), true, 0, ""},
      {F("named2.raw"), true, EIO, "Failed to write " + F("named2.raw") + " to its storage: Input/output error"},
  };
  if (!dev.Path().empty()) {
    cases.push_back({dev.Path(), false, 0, ""});
    cases.push_back({dev.Path(), false, EIO, "Failed to write " + dev.Path() + " to its storage: Input/output error"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target + (c.fallback ? " made under its name" : "") + (c.error != 0 ? ", sync fails" : ""));
    zt::ChildResult r = RunAfter([&] {
      syncError = c.error;
      refuseUnnamed = c.fallback;
      static COWFileOps ops = cowFileSystemOps;
      ops.open = OpenRefusingUnnamed;
      ops.fdatasync = TellingSync;
      COWFile_SetOps(&ops);
    }, {"export", F("in.cow"), c.target}, "0\n");
    struct stat st {};
    const bool device = c.target == dev.Path();
    const std::string exported = "Exported " + F("in.cow") + " to " + c.target + ": ";
    if (c.error == 0) {
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_NE(r.out.find(exported), std::string::npos) << r.out;
      ASSERT_EQ(stat(c.target.c_str(), &st), 0);
      std::string synced = device ? "sync of device " + std::to_string(st.st_rdev)
                                  : "sync of file " + std::to_string(st.st_ino);
      EXPECT_NE(r.err.find(synced), std::string::npos) << r.err;
      EXPECT_TRUE(Load(c.target) == image);
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find(exported), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Export aborted"), std::string::npos) << r.err;
    if (!device) {
      EXPECT_NE(stat(c.target.c_str(), &st), 0) << "a file that may not hold the image is not left under its name";
    }
  }
}

TEST_F(DiskCli, ChildAndDeleteReportWhatTheLibraryPends) {
  Ok({"create", F("p.cow"), "1M"});
  zt::ChildResult missing = Run({"child", F("nope.cow"), F("c.cow")});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("Failed to open disk " + F("nope.cow")), std::string::npos) << "posted reason";
  EXPECT_NE(missing.err.find("Warning: Unable to create the child disk"), std::string::npos) << missing.err;

  zt::ChildResult self = Run({"child", F("p.cow"), F("p.cow")}, "0\n");
  EXPECT_EQ(self.exitStatus, 1);
  EXPECT_NE(self.err.find("it is the file of its parent disk"), std::string::npos) << self.err;
  ExpectSound(F("p.cow"));

  zt::ChildResult del = Ok({"delete", F("p.cow")});
  EXPECT_NE(access(F("p.cow").c_str(), F_OK), 0);
  zt::ChildResult again = Run({"delete", F("p.cow")});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_NE(again.err.find("Warning: Unable to delete the virtual disk"), std::string::npos);
}

TEST_F(DiskCli, CheckReportsADamagedFileWithExitStatusOne) {
  Save(F("in.raw"), RandomImage(200, 7));
  Ok({"import", F("in.raw"), F("d.cow")});
  std::vector<uint8_t> file = Load(F("d.cow"));
  uint32_t table = Le32(file, 4 * kSector);
  ASSERT_NE(table, 0u);
  // Point the second grain of the first table at the first one's sectors.
  uint32_t first = Le32(file, table * kSector + 8);
  memcpy(&file[table * kSector + 12], &first, 4);
  Save(F("d.cow"), file);
  zt::ChildResult r = Run({"check", F("d.cow")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("shares file sectors"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problem"), std::string::npos);
}

TEST_F(DiskCli, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> words;
    int status;
    const char *out;
    const char *err;
  } cases[] = {
      {{}, 1, "", "Usage: zelvar-disk COMMAND ARGUMENTS"},
      {{"--help"}, 0, "commit  : fold a child into its parent", ""},
      {{"frobnicate"}, 1, "", "Unknown command 'frobnicate'"},
      {{"info"}, 1, "", "Missing arguments: info needs DISK [--json], got 0\n"},
      {{"create"}, 1, "", "Missing arguments: create needs FILE SIZE or FILE -g C/H/S, got 0\n"},
      {{"export", "a", "b", "c"}, 1, "", "Too many arguments: export takes DISK RAW, got 3\n"},
      {{"info", "--unsafe", "x"}, 1, "", "Invalid '--unsafe' option or missing parameter"},
      {{"info", "--keep", "x"}, 1, "", "Invalid '--keep' option or missing parameter"},
      {{"create", "x", "-g"}, 1, "", "Invalid '-g' option or missing parameter"},
      {{"shrink", "--help"}, 0, "Usage: zelvar-disk shrink DISK", ""},
      {{"info", F("none.cow")}, 1, "", "Warning: Unable to read the virtual disk"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = Run(c.words);
    EXPECT_EQ(r.exitStatus, c.status) << c.err << c.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// The sample disk of the main job: its raw image comes from the script, byte by byte,
// and the partition reader finds every kind of partition in it once imported.
TEST_F(DiskCli, TheSampleDiskHoldsLogicalPartitionsAndABsdSlice) {
  std::string command = std::string(ZELVAR_SOURCE_DIR) + "/scripts/make-sample --raw " + F("sample.raw");
  ASSERT_EQ(system(command.c_str()), 0);
  Ok({"import", F("sample.raw"), F("sample.cow")});
  ExpectSound(F("sample.cow"));

  std::string disk = F("sample.cow");
  zt::ChildResult r = zt::RunInChild([&] {
    Disk *d = Disk_Open(disk.c_str(), false, false);
    auto read = [](Disk *dk, uint32_t first, uint32_t count, void *buf) {
      return dk->read(dk, first, count, buf) == 0 ? 1 : 0;
    };
    if (d == nullptr || Part_ReadAll(read, d) == 0) {
      _exit(1);
    }
    for (int i = 0; i < Part_Count(); i++) {
      const PartitionEntry *p = Part_GetByIndex(i);
      printf("%d %d %s %#x %u %u\n", p->number, p->isContainer, Part_KindName(p->kind), p->typeId, p->start, p->size);
    }
    d->close(d);
  });
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 0 BIOS 0x83 2048 16384\n"
            "2 1 BIOS 0x5 18432 32768\n"
            "5 0 BIOS 0x83 20480 14336\n"
            "6 0 BIOS 0x82 36864 14336\n"
            "3 1 BIOS 0xa5 51200 65536\n"
            "7 0 BSD 0x7 53248 40960\n"
            "8 0 BSD 0x1 94208 22528\n");

  // Partitions 1, 5 and 7 hold sound ext2 file systems with their own hello.txt.
  struct Fs {
    int number;
    uint32_t start, size;
  } filesystems[] = {{1, 2048, 16384}, {5, 20480, 14336}, {7, 53248, 40960}};
  for (const Fs &fs : filesystems) {
    SCOPED_TRACE(fs.number);
    std::string part = F("part");
    std::string extract = "dd if=" + F("sample.raw") + " of=" + part + " bs=512 skip=" + std::to_string(fs.start) +
                          " count=" + std::to_string(fs.size) + " status=none";
    ASSERT_EQ(system(extract.c_str()), 0);
    EXPECT_EQ(system(("e2fsck -fn " + part + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(system(("debugfs -R 'cat /hello.txt' " + part + " >" + F("hello") + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(zt::ReadFile(F("hello")),
              "Hello from partition " + std::to_string(fs.number) + " of the zelvar sample disk.\n");
  }
}

}  // namespace
