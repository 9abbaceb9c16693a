// The disk library: opening by probing the registry, the lock policy with its hints,
// information by name, and the small file functions.
#include "disk/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowdisk.h"
#include "disk/file.h"
#include "host/hostlock.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace {

using zt::CowBuilder;

// Gives each test its own temporary directory and message recorder. Tests pass the plain path to
// the library but look for lock files beside the path that Real returns, so a symbolic link in the
// temporary path does not make a lock file seem absent.
class DiskTest : public ::testing::Test {
 protected:
  // Falls back to the path as given when realpath fails, for instance because the file does not
  // exist, so callers get a usable string either way.
  static std::string Real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
  }
  static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

  zt::TempDir dir;
  zt::MsgRecorder msgs;
};

// A scripted registry: each entry's behaviour, and how often each was asked.
std::vector<int> typeCalls;

// Builds the smallest disk the probing test needs. Reads report success without filling the
// buffer, so a caller must not look at the data.
DiskOpenResult OpenScripted(const char *name) {
  Disk *disk = Disk_Alloc(name);
  disk->read = [](Disk *, uint32_t, uint32_t, void *) { return 0; };
  // The unlock has to come first, since Disk_Unlock still needs the disk that Disk_Free gives
  // back.
  disk->close = [](Disk *d) {
    Disk_Unlock(d);
    Disk_Free(d);
  };
  // Clears the whole structure before setting the name, so fields this disk knows nothing about
  // read as zero or null.
  disk->getInfo = [](Disk *d, DiskInfo *info) {
    *info = DiskInfo{};
    // A heap copy, so the name in the info outlives the disk it came from.
    info->name = strdup(d->name);
  };
  return Disk_Opened(disk);
}

// Declines the file but leaves a message pending, which lets the test see that the remark of a
// declining type is dropped once probing moves on. Like the other scripted types it indexes
// typeCalls unchecked, so the vector must hold two entries before a probe.
DiskOpenResult TypeNotMine0(const char *, bool) {
  typeCalls[0]++;
  Msg_Append("msg.test.junk", "first type's remark\n");
  return Disk_NotThisType();
}
// Claims the file and fails. Probing must stop here and keep this message, unlike the remark of a
// type that merely declines.
DiskOpenResult TypeFails0(const char *, bool) {
  typeCalls[0]++;
  Msg_Append("msg.test.reason", "first type's reason\n");
  return Disk_OpenFailed();
}
DiskOpenResult TypeNotMine1(const char *, bool) {
  typeCalls[1]++;
  Msg_Append("msg.test.junk", "second type's remark\n");
  return Disk_NotThisType();
}
DiskOpenResult TypeOpens1(const char *name, bool) {
  typeCalls[1]++;
  return OpenScripted(name);
}

// Each case installs a null-terminated list of types, opens the same plain file and compares who
// was asked with what message is left. In the failing case the counts are {1, 0}: the second type
// would have opened the file, but it must not be reached.
TEST_F(DiskTest, ProbingAsksTheTypesInOrderAndDropsUnwantedRemarks) {
  struct Case {
    const char *what;
    DiskTypeOpenFn types[3];
    bool opened;
    std::vector<int> calls;
    std::string pending;
  };
  std::string path = dir.File("disk.img");
  // The file must exist, because a name that cannot be opened is refused before the types are
  // consulted.
  zt::WriteFile(path, std::string(4096, 'x'));
  const Case cases[] = {
      {"second type takes it", {TypeNotMine0, TypeOpens1, nullptr}, true, {1, 1}, ""},
      {"first type fails", {TypeFails0, TypeOpens1, nullptr}, false, {1, 0}, "first type's reason"},
      {"nobody takes it", {TypeNotMine0, TypeNotMine1, nullptr}, false, {1, 1},
       "\"" + path + "\" is not a recognized disk type."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Sizes the vector for both counters as well as clearing the counts of the previous case.
    typeCalls.assign(2, 0);
    Disk_SetTypes(c.types);
    Disk *disk = Disk_Open(path.c_str(), false, false);
    // Takes the scripted list out before the checks. The list belongs to the case, and other tests
    // in this process expect the real types.
    Disk_SetTypes(nullptr);
    EXPECT_EQ(disk != nullptr, c.opened);
    EXPECT_EQ(typeCalls, c.calls);
    EXPECT_EQ(msgs.TakePending(), c.pending);
    if (disk != nullptr) {
      disk->close(disk);
    }
  }

  // A name that cannot be opened is refused before any type is asked.
  typeCalls.assign(2, 0);
  // TypeOpens1 counts in slot 1 even when it stands first in the list, so slot 1 is the one
  // checked below.
  const DiskTypeOpenFn types[] = {TypeOpens1, nullptr};
  Disk_SetTypes(types);
  EXPECT_EQ(Disk_Open(dir.File("missing").c_str(), false, false), nullptr);
  Disk_SetTypes(nullptr);
  EXPECT_EQ(typeCalls[1], 0);
  EXPECT_EQ(msgs.TakePending(), "Failed to open disk " + dir.File("missing") + ": No such file or directory");
}

// Three files give three outcomes: plain text is declined, a COW file of the wrong version is
// claimed and fails with a message about its version, and a sound one opens. The sound file is
// then opened for writing and for reading to compare the locks.
TEST_F(DiskTest, TheRealRegistryRecognisesCOWFilesOnly) {
  std::string text = dir.File("text.img");
  zt::WriteFile(text, std::string(4096, 'x'));
  EXPECT_EQ(Disk_Open(text.c_str(), false, false), nullptr);
  EXPECT_EQ(msgs.TakePending(), "\"" + text + "\" is not a recognized disk type.");

  // The word at offset 4 is the version. The magic number stays intact, so the message is about
  // the version and not about an unrecognized type.
  std::string v2 = CowBuilder::Root(16, 4, 32).Field(4, 2).Write(dir.File("v2.cow"));
  EXPECT_EQ(Disk_Open(v2.c_str(), false, false), nullptr);
  EXPECT_EQ(msgs.TakePending(), "Failed to open " + v2 + ": Unsupported version (2).");

  std::string good = CowBuilder::Root(16, 4, 32).Write(dir.File("good.cow"));
  Disk *disk = Disk_Open(good.c_str(), true, true);
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(disk->write, nullptr);
  EXPECT_TRUE(disk->locked);
  EXPECT_TRUE(disk->lockedForWrite);
  EXPECT_TRUE(Exists(Real(good) + ".WRITELOCK"));
  disk->close(disk);
  // The lock file lasts only as long as the disk is open; close removes it.
  EXPECT_FALSE(Exists(Real(good) + ".WRITELOCK"));

  disk = Disk_Open(good.c_str(), false, false);
  ASSERT_NE(disk, nullptr);
  // A disk opened for reading has no write function at all, so callers must test the pointer
  // before using it.
  EXPECT_EQ(disk->write, nullptr);
  EXPECT_TRUE(disk->locked);
  EXPECT_FALSE(disk->lockedForWrite);
  disk->close(disk);
  EXPECT_FALSE(Exists(Real(good) + ".READLOCK"));
}

// The locks still held, and only those, are released: disks closed before (first, in
// the middle and last of the list) are no longer touched, and the rest stay open.
TEST_F(DiskTest, ReleaseLocksReleasesEveryLockStillHeldAndNoOther) {
  std::vector<std::string> names;
  std::vector<Disk *> disks;
  for (int i = 0; i < 5; i++) {
    names.push_back(CowBuilder::Root(16, 4, 32).Write(dir.File("d" + std::to_string(i) + ".cow")));
    // Even numbers are opened for writing and odd ones for reading, so disks 0, 2 and 4 start with
    // write locks and disks 1 and 3 with read locks.
    disks.push_back(Disk_Open(names.back().c_str(), i % 2 == 0, i % 2 == 0));
    ASSERT_NE(disks.back(), nullptr);
  }
  for (int i : {0, 2, 4}) {
    disks[i]->close(disks[i]);
    disks[i] = nullptr;
  }
  // Disk 2 held a write lock at first and comes back with a read lock. Disks 1, 2 and 3 therefore
  // all show a .READLOCK file below.
  disks[2] = Disk_Open(names[2].c_str(), false, false);  // reused memory, locked again
  ASSERT_NE(disks[2], nullptr);
  for (int i : {1, 2, 3}) {
    ASSERT_TRUE(Exists(Real(names[i]) + ".READLOCK")) << i;
  }
  Disk_ReleaseLocks();
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(Exists(Real(names[i]) + ".WRITELOCK")) << i;
    EXPECT_FALSE(Exists(Real(names[i]) + ".READLOCK")) << i;
  }
  // Entries 0 and 4 are null by now. The other three must still read and close normally after
  // losing their locks, with the locked flag cleared so that close does not unlock a second time.
  for (Disk *d : disks) {
    if (d != nullptr) {
      EXPECT_FALSE(d->locked);
      std::vector<uint8_t> sector(512);
      EXPECT_EQ(d->read(d, 0, 1, sector.data()), 0);
      d->close(d);
    }
  }
  Disk_ReleaseLocks();  // nothing left to release
}

// Holds the write lock of a file from another process until destroyed.
class ForeignWriter {
 public:
  // Uses two pipes as a handshake. The child takes the lock, reports 'y' or 'n' on the first, then
  // blocks on the second until the parent closes its end. The constructor returns after the answer
  // is in, so the lock is already held when Locked() is true. If a pipe cannot be made, Locked()
  // stays false.
  explicit ForeignWriter(const std::string &path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end. Otherwise its read below would never
      // see end of file and the destructor would wait forever.
      close(release[1]);
      char c = Hostinfo_LockFile(path.c_str(), false, nullptr, 0) == 1 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      Hostinfo_UnlockFile(path.c_str(), false, nullptr, 0);
      // Leaves without running the exit handlers or the remaining tests that the child inherited
      // from the test process.
      _exit(0);
    }
    // With this copy closed, a child that dies before answering makes the read below return 0
    // instead of blocking, and locked_ stays false.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 'n';
    locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  // Closing the pipe is the signal to unlock. Waiting for the child then guarantees that it has
  // finished with the lock file before the test goes on, and leaves no zombie. Without a child
  // there is nothing to wait for, and waitpid(-1) would wait for any child.
  ~ForeignWriter() {
    if (pid_ > 0) {
      close(release_);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(DiskTest, DiskLockedByAnotherProcessShowsTheHintAndLeavesNothingOpen) {
  std::string parent = CowBuilder::Root(16, 4, 32).Generation(3).Write(dir.File("base.cow"));
  std::string child = CowBuilder::Child(parent, 3, 2048).Write(dir.File("redo.cow"));
  ForeignWriter other(child);
  ASSERT_TRUE(other.Locked());
  // Counted after the other process is set up, because ForeignWriter itself keeps a pipe end open.
  int fds = zt::OpenDescriptorCount();
  EXPECT_EQ(Disk_Open(child.c_str(), false, false), nullptr);
  EXPECT_EQ(msgs.TakePending(), "Disk file " + child + " is locked by other VMs.");
  ASSERT_EQ(msgs.hints.size(), 1u);
  std::string base = Real(child);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the hint
  // starts with this text. The opening names the disk as the caller wrote it, while the lock files
  // below use the resolved path.
  EXPECT_EQ(msgs.hints[0].rfind("hint.disklib.islocked: Opening disk " + child + " failed because it is locked", 0),
            0u);
  EXPECT_NE(msgs.hints[0].find("Check the files\n\n" + base + ".READLOCK\n" + base + ".WRITELOCK\n\n"),
            std::string::npos);
  EXPECT_EQ(zt::OpenDescriptorCount(), fds);
  EXPECT_FALSE(Exists(Real(parent) + ".READLOCK")) << "the parent's read lock was released";
}

TEST_F(DiskTest, OnlyAnOkToTheLockErrorHintOpensTheDiskUnlocked) {
  // A lock-file path of 999 characters or more cannot be made: the lock fails with an
  // error rather than finding other holders.
  std::string deep = dir.Path();
  // Each level adds 101 characters. From a 20-character temporary path, nine levels give 929 and
  // the tenth gives 1030, which ends the loop.
  while (deep.size() < 1000) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string path = CowBuilder::Root(16, 4, 32).Write(deep + "/disk.cow");
  struct Case {
    int answer;  // 0 OK, 1 Cancel
    bool hidden;  // the user chose not to see the hint again
    bool forWrite;
    bool opened;
    std::string pending;
  };
  const std::string hidden = "\nIt is not opened without its lock while the hint that offers that is hidden.";
  const Case cases[] = {
      {0, false, true, true, ""},
      // Hidden is no answer: the disk stays closed, whatever the answer would have been.
      {0, true, false, false, "Failed to lock disk file " + path + " for reading." + hidden},
      {0, true, true, false, "Failed to lock disk file " + path + " for writing." + hidden},
      {1, false, true, false, "Failed to lock disk file " + path + " for writing."},
      {1, false, false, false, "Failed to lock disk file " + path + " for reading."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    msgs.hints.clear();
    msgs.defaultHintAnswer = c.answer;
    // A value of false under the hint's name is what hides it, hence the negation.
    Config_SetBool(!c.hidden, "hint.disklib.lockerror");
    Disk *disk = Disk_Open(path.c_str(), c.forWrite, c.forWrite);
    // Restored before the ASSERT, which would leave the function and carry the hidden hint into
    // later tests.
    Config_SetBool(true, "hint.disklib.lockerror");
    ASSERT_EQ(disk != nullptr, c.opened);
    // Cancel keeps the lock code's reason in front of the disk library's.
    std::string pending = msgs.TakePending();
    if (c.opened) {
      EXPECT_EQ(pending, "");
    } else {
      EXPECT_EQ(pending.rfind("Lock file name too long: ", 0), 0u) << pending;
      // Drops the first line, which is the lock code's reason, and compares all the rest. The rest
      // may hold a line break of its own, as the text for a hidden hint does.
      EXPECT_EQ(pending.substr(pending.find('\n') + 1), c.pending);
    }
    ASSERT_EQ(msgs.hints.size(), c.hidden ? 0u : 1u);
    if (c.hidden) {
      continue;
    }
    EXPECT_EQ(msgs.hints[0].rfind("hint.disklib.lockerror: An error occurred while attempting to lock disk " + path +
                                      ".",
                                  0),
              0u);
    if (disk != nullptr) {
      EXPECT_FALSE(disk->locked);
      disk->close(disk);
      EXPECT_TRUE(msgs.posts.empty()) << "an unlocked disk's close touches no lock";
    }
  }
}

// A guard held by a live process fails the lock with an error; with every hint hidden
// the disk it guards is not read unlocked.
TEST_F(DiskTest, GuardHeldByALiveProcessKeepsTheDiskClosedWhenHintsAreHidden) {
  std::string path = CowBuilder::Root(16, 4, 32).Write(dir.File("g.cow"));
  std::string guard = Real(path) + ".MULTILOCK";
  char line[32];
  // The parent is a running process other than this one, so the guard cannot be taken for a stale
  // one. Process 4242 gives six spaces, the number and a newline.
  snprintf(line, sizeof line, "%10d\n", static_cast<int>(getppid()));
  zt::WriteFile(guard, line);
  Config_SetBool(true, "hints.hideAll");
  Disk *disk = Disk_Open(path.c_str(), false, false);
  Config_SetBool(false, "hints.hideAll");
  EXPECT_EQ(disk, nullptr);
  if (disk != nullptr) {
    disk->close(disk);
  }
  std::string pending = msgs.TakePending();
  EXPECT_NE(pending.find("Cannot obtain lock " + Real(path) + "..MULTILOCK"), std::string::npos) << pending;
  EXPECT_NE(pending.find("Failed to lock disk file " + path + " for reading."), std::string::npos) << pending;
  EXPECT_TRUE(msgs.hints.empty());
  // The guard of a live holder must be left as it was, byte for byte.
  EXPECT_EQ(zt::ReadFile(guard), line);
  unlink(guard.c_str());
}

TEST_F(DiskTest, FailedUnlockIsPostedAndTheCloseGoesOn) {
  std::string path = CowBuilder::Root(16, 4, 32).Write(dir.File("u.cow"));
  int fds = zt::OpenDescriptorCount();
  Disk *disk = Disk_Open(path.c_str(), true, true);
  ASSERT_NE(disk, nullptr);
  // Removes the lock file behind the disk's back. That unlink succeeds also shows that the open
  // had created it.
  ASSERT_EQ(unlink((Real(path) + ".WRITELOCK").c_str()), 0);
  disk->close(disk);
  ASSERT_EQ(msgs.posts.size(), 1u);
  EXPECT_EQ(msgs.posts[0].severity, MSG_ERROR);
  EXPECT_EQ(msgs.posts[0].id, "msg.disklib.unlock");
  EXPECT_NE(msgs.posts[0].text.find("Error unlocking disk file " + path + "."), std::string::npos);
  // The failed unlock must not cut the close short: the descriptors are back to the count before
  // the open.
  EXPECT_EQ(zt::OpenDescriptorCount(), fds);
}

TEST_F(DiskTest, LockingSwitchedOffTouchesNoLockFile) {
  Config_SetBool(false, "disk.locking");
  // Asks with a default of true, so true coming back means the setting was not stored and the test
  // would prove nothing.
  if (Config_GetBool(true, "disk.locking")) {
    GTEST_SKIP() << "the configuration does not take settings in this build";
  }
  std::string path = CowBuilder::Root(16, 4, 32).Write(dir.File("free.cow"));
  Disk *disk = Disk_Open(path.c_str(), true, true);
  // The switch matters when the disk is opened. Locking is back on before the close, which must
  // still leave alone a disk that was never locked.
  Config_SetBool(true, "disk.locking");
  ASSERT_NE(disk, nullptr);
  EXPECT_FALSE(disk->locked);
  EXPECT_FALSE(Exists(Real(path) + ".WRITELOCK"));
  EXPECT_FALSE(Exists(Real(path) + ".MULTILOCK"));
  disk->close(disk);
  EXPECT_TRUE(msgs.posts.empty());
}

TEST_F(DiskTest, GetInfoByNameOpensWithoutALockOfItsOwn) {
  std::string parent = CowBuilder::Root(16, 4, 32).Generation(9).Write(dir.File("base.cow"));
  std::string redo = CowBuilder::Child(parent, 9, 2048).Write(dir.File("base.cow.REDO"));
  // The generation the redo log records, 9, matches its parent, so the open succeeds. No grain is
  // stored in it, which is why usedSectors is 0.
  DiskInfo *info = Disk_GetInfo(redo.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->isRoot);
  EXPECT_STREQ(info->parentName, parent.c_str());
  EXPECT_EQ(info->usedSectors, 0u);
  EXPECT_EQ(info->type, DISK_TYPE_COW);
  EXPECT_EQ(info->generation, 0x1234567u);
  Disk_FreeInfo(info);
  Disk_FreeInfo(nullptr);
  for (const char *suffix : {".READLOCK", ".WRITELOCK"}) {
    EXPECT_FALSE(Exists(Real(redo) + suffix));
    EXPECT_FALSE(Exists(Real(parent) + suffix));
  }

  // While another process writes the redo log, its information is still readable.
  ForeignWriter other(redo);
  ASSERT_TRUE(other.Locked());
  info = Disk_GetInfo(redo.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->isRoot);
  Disk_FreeInfo(info);

  EXPECT_EQ(Disk_GetInfo(dir.File("none").c_str()), nullptr);
  EXPECT_EQ(msgs.TakePending(), "Failed to open disk " + dir.File("none") + ": No such file or directory");
}

TEST_F(DiskTest, FileUnlinkFollowsALinkToItsTarget) {
  struct Case {
    const char *what;
    std::string target;  // what the link holds, relative or absolute
    bool makeTarget;
  };
  const Case cases[] = {
      {"relative target", "sub/target.cow", true},
      {"absolute target", dir.File("sub/target.cow"), true},
      {"dangling link", "sub/missing.cow", false},
  };
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("elsewhere/sub").c_str(), 0700), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.makeTarget) {
      zt::WriteFile(dir.File("sub/target.cow"), "data");
    }
    // A file of the target's relative name below the process's folder must stay.
    std::string decoy = dir.File("elsewhere/" + c.target.substr(c.target.rfind("sub/")));
    zt::WriteFile(decoy, "keep");
    std::string link = dir.File("link.cow");
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From here a relative target resolved against the current folder would reach the decoy. It
    // has to be resolved against the folder of the link.
    ASSERT_EQ(chdir(dir.File("elsewhere").c_str()), 0);
    EXPECT_EQ(File_Unlink(link.c_str()), 0);
    // Back to the old folder before the checks, so that a failure does not leave later tests in
    // the temporary directory.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(dir.File("sub/target.cow")));
    EXPECT_TRUE(Exists(decoy));
  }
  // Cleared so that the ENOENT checked below can only have been set after this point.
  errno = 0;
  EXPECT_EQ(File_Unlink(dir.File("nothing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DiskTest, FileUnlinkOfALinkWithALongTargetNeverDeletesAnotherFile) {
  // The target is longer than 1023 bytes; its first 1023 bytes name another file.
  std::string folders;
  // Folder names of 200 characters stay within the usual 255-byte limit for one name; four of them
  // with their slashes make 804 characters.
  for (int i = 0; i < 4; i++) {
    folders += std::string(200, static_cast<char>('a' + i)) + "/";
    ASSERT_EQ(mkdir(dir.File(folders).c_str(), 0700), 0);
  }
  // Adds 219 characters to reach exactly 1023. The target is 7 longer, 1030, so a link read cut
  // off at 1023 bytes would name this file instead.
  std::string victim = folders + std::string(1023 - folders.size(), 'v');
  std::string target = victim + "-target";
  zt::WriteFile(dir.File(victim), "keep");
  zt::WriteFile(dir.File(target), "data");
  std::string link = dir.File("link.cow");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(File_Unlink(link.c_str()), 0);
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(dir.File(target)));
  EXPECT_TRUE(Exists(dir.File(victim)));
}

// The returned length includes the final slash: "/a/b/" counts 5, a name without a slash 0. A path
// that ends in a slash has an empty base name, not the name of the folder.
TEST_F(DiskTest, FileBaseNameAndExists) {
  struct Case {
    const char *path;
    const char *base;
    int dirLength;
  };
  for (Case c : {Case{"/a/b/disk.cow", "disk.cow", 5}, Case{"disk.cow", "disk.cow", 0}, Case{"/disk", "disk", 1},
                 Case{"dir/", "", 4}}) {
    SCOPED_TRACE(c.path);
    const char *base = nullptr;
    EXPECT_EQ(File_BaseName(c.path, &base), c.dirLength);
    EXPECT_STREQ(base, c.base);
  }
  // A directory counts as existing too.
  EXPECT_TRUE(File_Exists(dir.Path().c_str()));
  EXPECT_FALSE(File_Exists(dir.File("no").c_str()));
}

}  // namespace
