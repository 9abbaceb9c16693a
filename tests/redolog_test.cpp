#include "disk/redolog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "cowtest.h"
#include "disk/commit.h"
#include "support/cowfixture.h"
#include "host/hostlock.h"

using cowtest::Contains;
using cowtest::Exists;
using cowtest::FileWord;
using cowtest::Pattern;
using cowtest::ReadSectors;

namespace {

struct CheckCall {
  DiskMode mode = DISK_MODE_PERSISTENT;
  bool noQuestion = false;
  bool atOpen = true;
  size_t size = 512;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> settings;  // string settings, name then value
  bool asNobody = false;  // drop root first, so that file modes bind
  std::function<void()> before;  // runs in the child before the check
};

struct CheckResult {
  zt::ChildResult child;
  bool ok = false;
  int mode = 0;
  std::string redoName;
  std::string diskName;
};

std::string Field(const std::string &out, const std::string &key) {
  size_t at = out.rfind("\n" + key + "=");
  if (at == std::string::npos) {
    return "";
  }
  at += key.size() + 2;
  return out.substr(at, out.find('\n', at) - at);
}

void DropRoot() {
  if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
    _exit(99);
  }
}

// Runs the check as the driver does, in a child answering from input; the outcome comes
// back on standard output after the dialogs, the pending text on standard error.
CheckResult RunCheck(const std::string &disk, const char *input, const CheckCall &call = {}) {
  CheckResult r;
  r.child = zt::RunInChild(
      [&] {
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) {
          _exit(98);
        }
        if (call.asNobody) {
          DropRoot();
        }
        if (call.before) {
          call.before();
        }
        for (const auto &[name, value] : call.settings) {
          Config_SetString(value.c_str(), "%s", name.c_str());
        }
        char *name = strdup(disk.c_str());
        std::vector<char> redo(call.size, '\0');
        DiskMode mode = call.mode;
        bool ok = Disk_CheckRedoLog(&name, redo.data(), redo.size(), &mode, call.noQuestion, call.atOpen);
        cowtest::PostPending();
        printf("\nOK=%d\nMODE=%d\nREDO=%s\nDISK=%s\n", ok ? 1 : 0, static_cast<int>(mode), redo.data(), name);
        free(name);
      },
      input);
  r.ok = Field(r.child.out, "OK") == "1";
  r.mode = atoi(Field(r.child.out, "MODE").c_str());
  r.redoName = Field(r.child.out, "REDO");
  r.diskName = Field(r.child.out, "DISK");
  return r;
}

// A base disk of 2 cylinders x 16 heads x 63 sectors (2016 sectors) with data in its
// first sectors, and a redo log over it that changed sectors 100..109.
struct RedoFixture {
  zt::TempDir dir;
  std::string base = dir.File("disk.dsk");
  std::string redo = base + ".REDO";
  std::vector<uint8_t> baseData = Pattern(8, 0x10);
  std::vector<uint8_t> redoData = Pattern(10, 0x80);

  explicit RedoFixture(bool withRedo = true) {
    cowtest::MakeRoot(base, 2, 16, 63);
    cowtest::WriteSectors(base, 0, baseData);
    if (withRedo) {
      MakeRedo(redo);
    }
  }
  void MakeRedo(const std::string &path, const std::string &parentName = "") {
    cowtest::MakeChild(path, parentName.empty() ? base : parentName);
    cowtest::WriteSectors(path, 100, redoData);
  }
};

const char kQuestionAtOpen[] = "A redo log for persistent disk ";

TEST(RedoLogCheck, NoRedoLogAsksNothingAndNamesOneNextToTheDisk) {
  RedoFixture f(false);
  CheckResult r = RunCheck(f.base, "");
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_EQ(r.redoName, f.base + ".REDO");
  EXPECT_EQ(r.diskName, f.base);
  EXPECT_FALSE(Contains(r.child.out, "question")) << r.child.out;
  EXPECT_EQ(r.child.err, "");
}

TEST(RedoLogCheck, RedoLogThatStoresNothingIsDeletedWithoutQuestion) {
  RedoFixture f(false);
  cowtest::MakeChild(f.redo, f.base);
  CheckResult r = RunCheck(f.base, "");
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_FALSE(Exists(f.redo));
  EXPECT_FALSE(Contains(r.child.out, kQuestionAtOpen)) << r.child.out;
}

TEST(RedoLogCheck, AnswersToTheQuestionAtOpen) {
  struct Case {
    const char *input;
    bool ok;
    bool redoKept;
    bool committed;
    const char *pending;
  };
  const Case cases[] = {
      {"0\n", true, false, true, ""},                                  // Commit
      {"1\n", true, false, false, ""},                                 // Discard
      {"2\n", false, true, false, "Canceled redo operation."},         // Cancel
      {"", false, true, false, "Canceled redo operation."},            // input ended: Cancel
      {"7\nx\n2\n", false, true, false, "Canceled redo operation."},   // asked again until valid
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    RedoFixture f;
    uint32_t generation = FileWord(f.base, COWDISK_OFF_GENERATION);
    CheckResult r = RunCheck(f.base, c.input);
    EXPECT_EQ(r.ok, c.ok) << r.child.err;
    EXPECT_TRUE(Contains(r.child.out, std::string(kQuestionAtOpen) + f.base + " was found.")) << r.child.out;
    EXPECT_TRUE(Contains(r.child.out, "0) Commit\n1) Discard\n2) Cancel\n")) << r.child.out;
    EXPECT_TRUE(Contains(r.child.err, c.pending)) << r.child.err;
    EXPECT_EQ(Exists(f.redo), c.redoKept);

    std::vector<uint8_t> zeros(10 * SECTOR_SIZE, 0);
    EXPECT_EQ(ReadSectors(f.base, 100, 10), c.committed ? f.redoData : zeros);
    EXPECT_EQ(ReadSectors(f.base, 0, 8), f.baseData);
    EXPECT_EQ(FileWord(f.base, COWDISK_OFF_GENERATION) != generation, c.committed);
  }
}

TEST(RedoLogCheck, DiscardDeletesALinkedRedoLogAndItsTarget) {
  RedoFixture f(false);
  zt::TempDir elsewhere;
  std::string target = elsewhere.File("kept-here.REDO");
  f.MakeRedo(target);
  ASSERT_EQ(symlink(target.c_str(), f.redo.c_str()), 0);
  CheckResult r = RunCheck(f.base, "1\n");
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_FALSE(Exists(f.redo));
  EXPECT_FALSE(Exists(target));
}

TEST(RedoLogCheck, CommitOpensTheDiskUnderTheNameTheRedoLogRecords) {
  RedoFixture f(false);
  // Made while working in the disk's folder: the redo log names its parent "disk.dsk".
  zt::ChildResult made = zt::RunInChild([&] {
    if (chdir(f.dir.Path().c_str()) != 0) {
      _exit(2);
    }
    f.MakeRedo("disk.dsk.REDO", "disk.dsk");
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
  CheckCall call;
  call.cwd = f.dir.Path();
  CheckResult r = RunCheck(f.base, "0\n", call);
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_FALSE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.base, 100, 10), f.redoData);
}

TEST(RedoLogCheck, CommitIntoADiskThatIsNotWritableKeepsTheRedoLog) {
  RedoFixture f;
  ASSERT_EQ(chmod(f.dir.Path().c_str(), 0777), 0);  // lock files of the unprivileged run
  ASSERT_EQ(chmod(f.base.c_str(), 0444), 0);
  CheckCall call;
  call.asNobody = true;
  CheckResult r = RunCheck(f.base, "0\n", call);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "Disk \"" + f.base + "\" isn't writable.\nTo commit the changes, make it writable\n"))
      << r.child.err;
  EXPECT_TRUE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.redo, 100, 10), f.redoData);
}

TEST(RedoLogCheck, CommitWaitsForTheRedoLogsLock) {
  RedoFixture f;
  // Another process holds the redo log: the commit must not run, and nothing is deleted.
  ASSERT_EQ(Hostinfo_LockFile(f.redo.c_str(), false, nullptr, 0), 1);
  CheckResult r = RunCheck(f.base, "0\n");
  EXPECT_EQ(Hostinfo_UnlockFile(f.redo.c_str(), false, nullptr, 0), 1);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "is locked by other VMs")) << r.child.err;
  EXPECT_TRUE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.base, 100, 1), std::vector<uint8_t>(SECTOR_SIZE, 0));
}

// A redo log that another process holds is in use (a machine writing its changes there):
// neither a discard nor the deletion of one that stores nothing yet may take it away.
TEST(RedoLogCheck, RedoLogInUseElsewhereIsNotDeleted) {
  struct Case {
    const char *what;
    bool holdsData;
    bool reader;  // the other process's lock
  };
  const Case cases[] = {
      {"discard, writer elsewhere", true, false},
      {"discard, reader elsewhere", true, true},
      {"storing nothing, writer elsewhere", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RedoFixture f(false);
    cowtest::MakeChild(f.redo, f.base);
    if (c.holdsData) {
      cowtest::WriteSectors(f.redo, 100, f.redoData);
    }
    std::vector<uint8_t> before = zt::ReadBytes(f.redo);
    ASSERT_EQ(Hostinfo_LockFile(f.redo.c_str(), c.reader, nullptr, 0), 1);
    CheckResult r = RunCheck(f.base, "1\n");
    EXPECT_EQ(Hostinfo_UnlockFile(f.redo.c_str(), c.reader, nullptr, 0), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.child.err, "Disk file " + f.redo + " is locked by other VMs.")) << r.child.err;
    EXPECT_EQ(zt::ReadBytes(f.redo), before);
  }
}

// The disk's writes all fail: a commit into it cannot run through.
TEST(RedoLogCheck, CommitThatDoesNotRunThroughKeepsTheRedoLog) {
  zt::TempDir dir;
  std::string base = dir.File("refusing.fake");
  std::string redo = base + ".REDO";
  zt::WriteFile(base, "raw");
  auto useFakeType = [] { Disk_SetTypes(cowtest::fakeTypes); };
  zt::ChildResult made = zt::RunInChild([&] {
    useFakeType();
    cowtest::MakeChild(redo, base);
    cowtest::WriteSectors(redo, 100, Pattern(10, 0x80));
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
  CheckCall call;
  call.before = useFakeType;
  CheckResult r = RunCheck(base, "0\n", call);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "could not all be committed")) << r.child.err;
  EXPECT_TRUE(Exists(redo));
}

// The redo log may only go once what the commit wrote is on the disk's storage, and the
// disk only changes once the redo log's commit record is: a failed sync at any of these
// steps keeps the redo log, which still opens and commits in full afterwards.
TEST(RedoLogCheck, CommitWhoseSyncFailsKeepsTheRedoLog) {
  struct Case {
    const char *what;
    int failSync;  // every sync from this one on fails
    bool diskChanged;
  };
  const Case cases[] = {
      {"the redo log's commit record", 1, false},
      {"the disk's new generation", 2, true},
      {"the disk after the data", 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RedoFixture f;
    std::vector<uint8_t> before = zt::ReadBytes(f.base);
    CheckCall call;
    call.before = [&] { (new zt::FileSpy)->FailSync(c.failSync, EIO); };
    CheckResult r = RunCheck(f.base, "0\n", call);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.child.err, "The changes in \"" + f.redo + "\" could not all be committed to " + f.base +
                                          "; it is kept."))
        << r.child.err;
    EXPECT_TRUE(Contains(r.child.err, "(Input/output error)") || Contains(r.child.err, ": Input/output error."))
        << r.child.err;
    ASSERT_TRUE(Exists(f.redo));
    EXPECT_EQ(zt::ReadBytes(f.base) != before, c.diskChanged);
    EXPECT_EQ(ReadSectors(f.redo, 100, 10), f.redoData);

    r = RunCheck(f.base, "0\n");
    EXPECT_TRUE(r.ok) << r.child.err;
    EXPECT_FALSE(Exists(f.redo));
    EXPECT_EQ(ReadSectors(f.base, 100, 10), f.redoData);
  }
}

// A commit that went through but whose redo log stays (its folder may not be written):
// the check says so instead of reporting success.
TEST(RedoLogCheck, RedoLogThatCannotBeDeletedAfterItsCommitIsAFailure) {
  RedoFixture f;
  ASSERT_EQ(chmod(f.base.c_str(), 0666), 0);
  ASSERT_EQ(chmod(f.redo.c_str(), 0666), 0);
  ASSERT_EQ(chmod(f.dir.Path().c_str(), 0555), 0);
  CheckCall call;
  call.asNobody = true;
  // No lock files can be made in the folder either.
  call.before = [] { Config_SetBool(false, "disk.locking"); };
  CheckResult r = RunCheck(f.base, "0\n", call);
  ASSERT_EQ(chmod(f.dir.Path().c_str(), 0700), 0);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "Committed into " + f.base + ", but cannot remove \"" + f.redo +
                                        "\": Permission denied."))
      << r.child.err;
  EXPECT_TRUE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.base, 100, 10), f.redoData);
  EXPECT_EQ(ReadSectors(f.redo, 100, 10), f.redoData) << "the redo log still opens over the committed disk";
}

// A commit that ended after the disk took the redo log's coming generation: the disk
// holds part of the redo log, so neither Discard nor Cancel may be offered; the rest of
// the commit runs at once.
TEST(RedoLogCheck, InterruptedCommitIsCompletedWithoutAQuestion) {
  RedoFixture f;
  zt::ChildResult cut = zt::RunInChild([&] {
    zt::FileSpy spy;
    // The commit record, the disk's generation word, the disk's first data sector.
    spy.CrashAfterWrite(3);
    Disk_CommitChild(f.redo.c_str(), f.base.c_str(), false);
  });
  ASSERT_EQ(cut.exitStatus, 77) << cut.err;
  ASSERT_NE(ReadSectors(f.base, 100, 10), f.redoData) << "the commit went too far to show anything";
  CheckResult r = RunCheck(f.base, "");
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_FALSE(Contains(r.child.out, kQuestionAtOpen)) << r.child.out;
  EXPECT_TRUE(Contains(r.child.err, "A commit of the redo log \"" + f.redo + "\" into " + f.base +
                                        " was interrupted; it is completed now."))
      << r.child.err;
  EXPECT_FALSE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.base, 100, 10), f.redoData);
  EXPECT_EQ(ReadSectors(f.base, 0, 8), f.baseData);
}

TEST(RedoLogCheck, UndoableModeOffersAppend) {
  RedoFixture f;
  CheckCall call;
  call.mode = DISK_MODE_UNDOABLE;
  CheckResult r = RunCheck(f.base, "2\n", call);
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_TRUE(Contains(r.child.out, "A redo log for undoable disk ")) << r.child.out;
  EXPECT_TRUE(Contains(r.child.out, "0) Commit\n1) Discard\n2) Append\n3) Cancel\n")) << r.child.out;
  EXPECT_EQ(r.mode, DISK_MODE_UNDOABLE_APPEND);
  EXPECT_EQ(r.redoName, f.redo);
  EXPECT_EQ(ReadSectors(f.redo, 100, 10), f.redoData);
}

TEST(RedoLogCheck, WithoutQuestionTheThirdAnswerIsTaken) {
  struct Case {
    DiskMode mode;
    bool atOpen;
    bool ok;
    int modeAfter;
  };
  const Case cases[] = {
      {DISK_MODE_PERSISTENT, true, false, DISK_MODE_PERSISTENT},      // Cancel
      {DISK_MODE_UNDOABLE, true, true, DISK_MODE_UNDOABLE_APPEND},    // Append
      {DISK_MODE_UNDOABLE, false, true, DISK_MODE_UNDOABLE},          // Keep
      {DISK_MODE_NONPERSISTENT, false, false, DISK_MODE_NONPERSISTENT},  // no third answer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " atOpen " << c.atOpen);
    RedoFixture f;
    CheckCall call;
    call.mode = c.mode;
    call.atOpen = c.atOpen;
    call.noQuestion = true;
    CheckResult r = RunCheck(f.base, "", call);
    EXPECT_EQ(r.ok, c.ok) << r.child.err;
    EXPECT_EQ(r.mode, c.modeAfter);
    EXPECT_FALSE(Contains(r.child.out, "question")) << r.child.out;
    EXPECT_TRUE(Exists(f.redo));
  }
}

TEST(RedoLogCheck, RedoLogThatIsNotADisk) {
  RedoFixture f(false);
  zt::WriteFile(f.redo, std::string(4096, 'x'));
  CheckResult r = RunCheck(f.base, "1\n");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "\"" + f.redo + "\" is not a recognized disk type.")) << r.child.err;
  EXPECT_TRUE(Exists(f.redo));
}

// A redo log is a child over the disk. A root disk, or the disk's own file, found under
// the redo log's name must neither be discarded nor deleted for storing nothing.
TEST(RedoLogCheck, RootDiskOrTheDiskItselfIsNotARedoLog) {
  struct Case {
    const char *what;
    bool overChild;  // the disk checked is a child of the fixture's base disk
    std::function<void(RedoFixture &, const std::string &disk)> make;
  };
  const Case cases[] = {
      {"root disk holding data", false,
       [](RedoFixture &f, const std::string &) {
         cowtest::MakeRoot(f.redo, 2, 16, 63);
         cowtest::WriteSectors(f.redo, 3, Pattern(2, 0x40));
       }},
      {"root disk storing nothing", false, [](RedoFixture &f, const std::string &) { cowtest::MakeRoot(f.redo, 2, 16, 63); }},
      {"link to the disk itself", true,
       [](RedoFixture &, const std::string &disk) { ASSERT_EQ(symlink(disk.c_str(), (disk + ".REDO").c_str()), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RedoFixture f(false);
    std::string disk = f.base;
    if (c.overChild) {
      disk = f.dir.File("child.dsk");
      cowtest::MakeChild(disk, f.base);
      cowtest::WriteSectors(disk, 5, Pattern(1, 0x20));
    }
    c.make(f, disk);
    std::string redo = disk + ".REDO";
    std::vector<uint8_t> before = zt::ReadBytes(redo);
    CheckResult r = RunCheck(disk, "1\n");  // Discard, if asked
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.child.err, "Bad redo log \"" + redo + "\"")) << r.child.err;
    EXPECT_TRUE(Exists(redo));
    EXPECT_TRUE(Exists(disk));
    EXPECT_EQ(zt::ReadBytes(redo), before);
  }
}

TEST(RedoLogCheck, NamesThatDoNotFitFailWithAMessage) {
  RedoFixture f;
  CheckCall call;
  call.size = f.base.size() + 3;  // no room for ".REDO"
  CheckResult r = RunCheck(f.base, "", call);
  EXPECT_EQ(r.child.exitStatus, 0) << r.child.err;
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "is too long")) << r.child.err;

  std::string longName = f.dir.Path() + "/" + std::string(1100, 'n');
  r = RunCheck(longName, "");
  EXPECT_EQ(r.child.exitStatus, 0) << r.child.err;
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.child.err, "is too long")) << r.child.err;
}

// The redo-log directory holds children of several disks; the one of our disk is found
// by the file its header names, whatever path it uses.
struct DirectoryFixture {
  zt::TempDir top;
  std::string diskDir = top.File("disks");
  std::string redoDir = top.File("redo");
  std::string otherDir = top.File("other");
  std::string disk = diskDir + "/disk.dsk";
  std::string redo = redoDir + "/disk.dsk.REDO_a1b2c3";

  DirectoryFixture() {
    mkdir(diskDir.c_str(), 0755);
    mkdir(redoDir.c_str(), 0755);
    mkdir(otherDir.c_str(), 0755);
    cowtest::MakeRoot(disk, 2, 16, 63);
    // Same base name, another disk: its redo log must be passed over.
    std::string other = otherDir + "/disk.dsk";
    cowtest::MakeRoot(other, 2, 16, 63);
    cowtest::MakeChild(redoDir + "/disk.dsk.REDO_zzzzzz", other);
    cowtest::WriteSectors(redoDir + "/disk.dsk.REDO_zzzzzz", 5, Pattern(1, 0x33));
    // A root disk that happens to share the prefix names no parent: nobody's redo log.
    cowtest::MakeRoot(redoDir + "/disk.dsk.REDO_rooted", 2, 16, 63);
    // Lock files of a redo log in use share the prefix and are not redo logs.
    zt::WriteFile(redoDir + "/disk.dsk.REDO_zzzzzz.WRITELOCK", "      4242\n");
    zt::WriteFile(redoDir + "/disk.dsk.REDO_zzzzzz.t04242", "      4242\n");
  }
  // A redo log naming the disk as parentName, made with the current directory cwd.
  void MakeRedo(const std::string &parentName, const std::string &cwd) {
    zt::ChildResult r = zt::RunInChild([&] {
      if (chdir(cwd.c_str()) != 0) {
        _exit(2);
      }
      cowtest::MakeChild(redo, parentName);
      cowtest::WriteSectors(redo, 100, Pattern(10, 0x80));
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
};

TEST(RedoLogDirectory, FindsTheRedoLogByDeviceAndInode) {
  struct Case {
    const char *how;
    bool link;
  };
  for (const Case &c : {Case{"through a link", true}, Case{"by a relative name", false}}) {
    SCOPED_TRACE(c.how);
    DirectoryFixture d;
    std::string parentName = "disk.dsk";
    std::string cwd = d.diskDir;
    if (c.link) {
      parentName = d.top.File("link.dsk");
      cwd = "/";
      ASSERT_EQ(symlink(d.disk.c_str(), parentName.c_str()), 0);
    }
    d.MakeRedo(parentName, cwd);

    zt::ChildResult r = zt::RunInChild([&] {
      if (chdir(cwd.c_str()) != 0) {
        _exit(2);
      }
      char name[512];
      bool found = false;
      bool ok = Disk_FindRedoLog(d.disk.c_str(), d.redoDir.c_str(), name, sizeof name, &found);
      cowtest::PostPending();
      printf("%d %d %s", ok, found, name);
    });
    EXPECT_EQ(r.out, "1 1 " + d.redo) << r.err;

    CheckCall call;
    call.cwd = cwd;
    call.settings = {{"redoLogDir", d.redoDir}};
    CheckResult check = RunCheck(d.disk, "0\n", call);
    EXPECT_TRUE(check.ok) << check.child.err;
    EXPECT_EQ(check.diskName, d.disk);
    EXPECT_FALSE(Exists(d.redo));
    EXPECT_EQ(ReadSectors(d.disk, 100, 10), Pattern(10, 0x80));
    EXPECT_TRUE(Exists(d.redoDir + "/disk.dsk.REDO_zzzzzz"));
  }
}

TEST(RedoLogDirectory, WithoutAMatchANewUniqueNameIsMade) {
  DirectoryFixture d;
  CheckCall call;
  call.cwd = d.diskDir;
  call.settings = {{"redoLogDir", d.redoDir}};
  CheckResult r = RunCheck("disk.dsk", "", call);
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_EQ(r.diskName, d.disk);
  std::string prefix = d.redoDir + "/disk.dsk.REDO_";
  ASSERT_EQ(r.redoName.size(), prefix.size() + 6) << r.redoName;
  EXPECT_EQ(r.redoName.substr(0, prefix.size()), prefix);
  EXPECT_EQ(r.redoName.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", prefix.size()),
            std::string::npos);
  EXPECT_FALSE(Exists(r.redoName));
}

TEST(RedoLogDirectory, EmptyPerDiskSettingIgnoresTheGlobalOne) {
  DirectoryFixture d;
  d.MakeRedo(d.disk, "/");
  CheckCall call;
  call.settings = {{"redoLogDir", d.redoDir}, {d.disk + ".redoLogDir", ""}};
  CheckResult r = RunCheck(d.disk, "", call);
  EXPECT_TRUE(r.ok) << r.child.err;
  EXPECT_EQ(r.redoName, d.disk + ".REDO");
  EXPECT_TRUE(Exists(d.redo));
}

TEST(RedoLogDirectory, ScanFailures) {
  struct Case {
    const char *what;
    std::function<std::string(DirectoryFixture &)> setUp;  // returns the directory to scan
    const char *message;
  };
  const Case cases[] = {
      {"a matching file is no COW file",
       [](DirectoryFixture &d) {
         zt::WriteFile(d.redoDir + "/disk.dsk.REDO_junk", "not a disk");
         return d.redoDir;
       },
       "Error opening redo log "},
      {"a matching child names a missing parent",
       [](DirectoryFixture &d) {
         std::string gone = d.top.File("gone.dsk");
         cowtest::MakeRoot(gone, 2, 16, 63);
         cowtest::MakeChild(d.redoDir + "/disk.dsk.REDO_orphan", gone);
         unlink(gone.c_str());
         return d.redoDir;
       },
       "Can't stat parent disk "},
      {"the directory is missing", [](DirectoryFixture &d) { return d.top.File("nowhere"); },
       "Can't open redo log directory "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DirectoryFixture d;
    std::string directory = c.setUp(d);
    zt::ChildResult r = zt::RunInChild([&] {
      char name[512];
      bool found = true;
      bool ok = Disk_FindRedoLog(d.disk.c_str(), directory.c_str(), name, sizeof name, &found);
      cowtest::PostPending();
      printf("%d %d", ok, found);
    });
    EXPECT_EQ(r.out, "0 0");
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
  }
}

TEST(DiskModeName, EveryModeAndOthers) {
  EXPECT_STREQ(Disk_ModeName(DISK_MODE_PERSISTENT), "persistent");
  EXPECT_STREQ(Disk_ModeName(DISK_MODE_NONPERSISTENT), "non-persistent");
  EXPECT_STREQ(Disk_ModeName(DISK_MODE_UNDOABLE), "undoable");
  EXPECT_STREQ(Disk_ModeName(DISK_MODE_UNDOABLE_APPEND), "undoable");
  EXPECT_STREQ(Disk_ModeName(static_cast<DiskMode>(0)), "");
  EXPECT_STREQ(Disk_ModeName(static_cast<DiskMode>(5)), "");
}

TEST(COWDiskReadHeader, RecognisesOnlyCOWFiles) {
  zt::TempDir dir;
  std::string root = dir.File("root.dsk");
  std::string child = dir.File("child.dsk");
  cowtest::MakeRoot(root, 2, 16, 63);
  cowtest::MakeChild(child, root);
  std::string header = zt::ReadFile(child).substr(0, COWDISK_HEADER_SIZE);

  COWDiskHeader h;
  ASSERT_TRUE(COWDisk_ReadHeader(child.c_str(), &h));
  EXPECT_EQ(h.flags, 0u);
  EXPECT_STREQ(h.parentFileName, root.c_str());
  EXPECT_EQ(h.capacity, 2016u);

  std::string version2 = header;
  version2[COWDISK_OFF_VERSION] = 2;
  std::string badMagic = header;
  badMagic[0] = 'X';
  const std::pair<const char *, std::string> refused[] = {
      {"short", header.substr(0, COWDISK_HEADER_SIZE - 1)},
      {"magic", badMagic},
      {"version", version2},
      {"empty", ""},
  };
  for (const auto &[what, bytes] : refused) {
    SCOPED_TRACE(what);
    std::string path = dir.File(what);
    zt::WriteFile(path, bytes);
    errno = 0;
    EXPECT_FALSE(COWDisk_ReadHeader(path.c_str(), &h));
    EXPECT_EQ(errno, EINVAL);
  }
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(COWDisk_ReadHeader(fifo.c_str(), &h));  // returns at once, no writer needed
  EXPECT_FALSE(COWDisk_ReadHeader(dir.File("missing").c_str(), &h));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
