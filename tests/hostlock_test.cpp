/*
 * Checks the lock files kept beside a disk file: a write lock, a list of readers, a guard held
 * during lock operations, and the temporary files behind them. Tests compare file contents,
 * directory entries, messages and return values: 1 for success, 0 when another holds the lock, -1
 * for an error. Forked Peer processes act as live or killed rivals. Posted messages are collected
 * in one list per process, and settings or namespaces are changed in children so they do not reach
 * later tests. The stress tests use marker files as an independent record of who holds the lock.
 */
#include "host/hostlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "msg/msg.h"
#include "support/testsupport.h"
#include "util/fileio.h"

namespace {

// One message that reached the post callback, copied into strings so that it does not depend on
// the callback's pointers. A null id is kept as an empty string.
struct Posted {
  MsgSeverity severity;
  std::string id;
  std::string text;
};

std::vector<Posted> posts;

void RecordPost(MsgSeverity severity, const char *id, const char *text) {
  posts.push_back({severity, id != nullptr ? id : "", text});
}

// Sends this process's messages to posts and empties both the pending buffer and the list, so
// later counts start from zero. Children call it again to drop what they inherited through the
// fork.
void QuietMessages() {
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.post = RecordPost;
  Msg_SetCallbacks(&cb);
  Msg_Clear();
  posts.clear();
}

// The pending message (its last newline dropped), taken off the buffer.
std::string TakePending() {
  size_t before = posts.size();
  // Posting moves the pending text into posts, for which RecordPost must already be installed.
  // Trimming the list back keeps this helper's own post out of the counts the tests check.
  Msg_Post(MSG_ERROR, nullptr, "-");
  std::string text = posts.back().text;
  posts.resize(before);
  return text;
}

// The line of a local lock: the pid right-aligned in ten columns and a newline, 11 characters for
// a pid of up to ten digits.
std::string Line(int pid) {
  char buf[32];
  snprintf(buf, sizeof buf, "%10d\n", pid);
  return buf;
}

// The host field adds a blank and the name, so the length is 12 plus the name: far.example, 11
// characters, gives 23.
std::string Line(int pid, const std::string &host) {
  char buf[LOCK_PATH_SIZE];
  snprintf(buf, sizeof buf, "%10d %s\n", pid, host.c_str());
  return buf;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
// present.
bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Writes a file as some other process would have left it. The chmod sets the mode exactly whatever
// the umask; the default 0444 is the mode the lock files themselves have.
void Plant(const std::string &path, const std::string &content, mode_t mode = 0444) {
  zt::WriteFile(path, content);
  chmod(path.c_str(), mode);
}

// The pid of a process that has already exited.
int DeadPid() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  // Without this wait the child would stay a zombie, and a zombie's pid still answers a probe as
  // existing.
  waitpid(pid, nullptr, 0);
  return static_cast<int>(pid);
}

// The name of a process's link source behind base.
std::string SourceName(const std::string &base, int pid) {
  char buf[32];
  // The pid is padded to at least five digits: 42 gives .t00042 and 123456 gives .t123456.
  snprintf(buf, sizeof buf, ".t%05d", pid);
  return base + buf;
}

std::vector<std::string> Entries(const std::string &dir) {
  return zt::DirEntries(dir);
}

pid_t Spawn(const std::function<void()> &fn) {
  // Buffered output would be copied into the child, which could then write it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // Leaving by _exit keeps the child from returning into the test, where the destructors of the
    // temporary directories would remove files the parent still uses.
    _exit(0);
  }
  return pid;
}

// A small ext4 file system of the test's own, mounted from an image. With its journal,
// ext4 gives the number of a freed inode to the next new file at once, as a busy host's
// file system may: a live lock file can then look like the stale one it replaced.
class SmallExt4 {
 public:
  // Builds an 8 MiB image file and mounts it through a loop device. On failure the object stays
  // unmounted with the cause in Reason, so a test can skip.
  explicit SmallExt4(const zt::TempDir &dir) : image_(dir.File("ext4.img")), path_(dir.File("mnt")) {
    const std::string quiet = " >/dev/null 2>&1";
    UniqueFd img(open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (mkdir(path_.c_str(), 0700) != 0 || !img.Valid() || ftruncate(img.Get(), 8 << 20) != 0 ||
        system(("mkfs.ext4 -q -F " + image_ + quiet).c_str()) != 0) {
      reason_ = "cannot make an ext4 image";
      return;
    }
    if (system(("mount -t ext4 -o loop " + image_ + " " + path_ + quiet).c_str()) != 0) {
      reason_ = "cannot mount an ext4 image here (root and a loop device needed)";
      return;
    }
    mounted_ = true;
  }
  // A busy mount is detached lazily, so the mount point still leaves the tree. The object must go
  // before the temporary directory that holds its image; declaring it after that directory gives
  // this order.
  ~SmallExt4() {
    if (mounted_ && umount2(path_.c_str(), 0) != 0) {
      umount2(path_.c_str(), MNT_DETACH);
    }
  }
  SmallExt4(const SmallExt4 &) = delete;
  SmallExt4 &operator=(const SmallExt4 &) = delete;
  bool Mounted() const { return mounted_; }
  const std::string &Reason() const { return reason_; }
  const std::string &Path() const { return path_; }

 private:
  std::string image_;
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

// Creates a file that must not exist yet and returns its inode number, or 0 on failure. The
// descriptor can still write although mode 0444 bars ordinary users from opening the file for
// writing later.
ino_t NewFile(const std::string &path, const std::string &content) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  struct stat st {};
  if (!fd.Valid() || !FileIO_WriteFull(fd.Get(), content.data(), content.size()) || fstat(fd.Get(), &st) != 0) {
    return 0;
  }
  return st.st_ino;
}

ino_t InodeOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another process that locks and unlocks on request: a real peer of the protocol.
class Peer {
 public:
  Peer() {
    // Requests go down one pipe and results come back up the other, so a call returns after the
    // peer has finished the operation.
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      abort();
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The child drops the parent's ends. If it kept the writing end of its own request pipe, it
      // would not see end of file when the parent closes.
      close(down[1]);
      close(up[0]);
      Serve(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    // Closing the request pipe ends the loop in Serve, so the wait returns. A peer forked later
    // inherits this descriptor and keeps the pipe open, so live peers must be destroyed in reverse
    // order of creation, as local variables are.
    close(to_);
    close(from_);
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  int Pid() const { return static_cast<int>(pid_); }
  int Lock(const std::string &file, bool reader) { return Call('L', file, reader); }
  int Unlock(const std::string &file, bool reader) { return Call('U', file, reader); }
  // Kills the peer without an unlock, leaving its lock files behind. Reaping it at once makes its
  // pid count as dead, and -1 tells the destructor there is nobody to wait for.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Sends one line and waits for a raw int: a read lock on /d/disk goes out as Lr/d/disk. A failed
  // exchange gives -99, which lies outside the lock results 1, 0 and -1. The newline ends the
  // request, so a file name must not contain one.
  int Call(char op, const std::string &file, bool reader) {
    std::string request = std::string(1, op) + (reader ? 'r' : 'w') + file + '\n';
    if (write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return -99;
    }
    int result = -99;
    if (read(from_, &result, sizeof result) != sizeof result) {
      return -99;
    }
    return result;
  }

  [[noreturn]] static void Serve(int in, int out) {
    QuietMessages();
    FILE *f = fdopen(in, "r");
    // The four extra bytes hold the operation, the mode, the newline and the terminating zero
    // around the path.
    char request[LOCK_PATH_SIZE + 4];
    while (fgets(request, sizeof request, f) != nullptr) {
      request[strcspn(request, "\n")] = '\0';
      bool reader = request[1] == 'r';
      int result = request[0] == 'L' ? Hostinfo_LockFile(request + 2, reader, nullptr, 0)
                                     : Hostinfo_UnlockFile(request + 2, reader, nullptr, 0);
      // A failed request may leave a message pending; clearing it keeps it out of the next one.
      Msg_Clear();
      if (write(out, &result, sizeof result) != sizeof result) {
        break;
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

class HostLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietMessages();
    disk_ = dir_.File("disk");
    zt::WriteFile(disk_, "data");
    // Lock names build on the resolved path, so the expected names must too, in case the temporary
    // directory is reached through a link.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(disk_.c_str(), resolved), nullptr);
    base_ = resolved;
  }

  std::string Path(const char *suffix) const { return base_ + suffix; }
  std::string Source() const { return SourceName(base_, getpid()); }
  int Lock(bool reader) { return Hostinfo_LockFile(disk_.c_str(), reader, nullptr, 0); }
  int Unlock(bool reader) { return Hostinfo_UnlockFile(disk_.c_str(), reader, nullptr, 0); }
  // The directory holds the disk and nothing else of the protocol.
  void ExpectOnlyDisk() const { EXPECT_EQ(Entries(dir_.Path()), std::vector<std::string>{"disk"}); }

  zt::TempDir dir_;
  std::string disk_;
  std::string base_;
};

TEST_F(HostLockTest, WriterLockWritesItsLineAndUnlockRemovesIt) {
  char base[LOCK_PATH_SIZE] = "stale";
  ASSERT_EQ(Hostinfo_LockFile(disk_.c_str(), false, base, sizeof base), 1);
  EXPECT_EQ(std::string(base), base_);
  EXPECT_EQ(zt::ReadFile(Path(".WRITELOCK")), Line(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(Path(".WRITELOCK").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_FALSE(Exists(Path(".MULTILOCK")));
  EXPECT_FALSE(Exists(Source()));

  ASSERT_EQ(Hostinfo_UnlockFile(disk_.c_str(), false, base, sizeof base), 1);
  EXPECT_EQ(std::string(base), base_);
  ExpectOnlyDisk();
  EXPECT_TRUE(posts.empty());
}

TEST_F(HostLockTest, TwoReadersListedInArrivalOrderAndRemovedOneByOne) {
  Peer first;
  ASSERT_EQ(first.Lock(disk_, true), 1);
  ASSERT_EQ(Lock(true), 1);
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), Line(first.Pid()) + Line(getpid()));

  ASSERT_EQ(first.Unlock(disk_, true), 1);
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), Line(getpid()));
  ASSERT_EQ(Unlock(true), 1);
  ExpectOnlyDisk();
}

TEST_F(HostLockTest, LiveReaderRefusesWriterAndWriterRefusesReader) {
  Peer reader;
  ASSERT_EQ(reader.Lock(disk_, true), 1);
  std::string list = zt::ReadFile(Path(".READLOCK"));
  EXPECT_EQ(Lock(false), 0);
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), list);
  // A refused attempt must clean up its guard and link source, so the list is the one file beside
  // the disk.
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.READLOCK"}));
  ASSERT_EQ(reader.Unlock(disk_, true), 1);

  Peer writer;
  ASSERT_EQ(writer.Lock(disk_, false), 1);
  EXPECT_EQ(Lock(true), 0);
  EXPECT_EQ(Lock(false), 0);
  EXPECT_EQ(zt::ReadFile(Path(".WRITELOCK")), Line(writer.Pid()));
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.WRITELOCK"}));
  // A refusal by a live holder is an ordinary result, 0 with no message, unlike the errors that
  // return -1.
  EXPECT_FALSE(Msg_Present());
  ASSERT_EQ(writer.Unlock(disk_, false), 1);
  ExpectOnlyDisk();
}

TEST_F(HostLockTest, DeadWritersLockIsRemovedWithWarning) {
  for (bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    posts.clear();
    Plant(Path(".WRITELOCK"), Line(DeadPid()));
    ASSERT_EQ(Lock(reader), 1);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].severity, MSG_WARNING);
    EXPECT_EQ(posts[0].id, "msg.hostPosix.staleLock");
    EXPECT_EQ(posts[0].text, "It appears that a previous instance of Zelvar\nhas exited abnormally without "
                             "removing lock file\n" +
                                 Path(".WRITELOCK") + ".  It will be\nremoved automatically.");
    EXPECT_EQ(zt::ReadFile(Path(reader ? ".READLOCK" : ".WRITELOCK")), Line(getpid()));
    ASSERT_EQ(Unlock(reader), 1);
    ExpectOnlyDisk();
  }
}

// A pid is probed on its own host only: the lock of another host's process stays held
// whether or not a process of that number lives here, on a local disk (where a line
// with a host field is another host's) and on a network one.
TEST_F(HostLockTest, LocksOfAnotherHostAreNeverJudgedByTheLocalPidProbe) {
  // A foreign holder makes the attempt return 0, but a foreign guard makes it return -1, since the
  // attempt gives up without having seen who holds the lock.
  struct Case {
    const char *file;
    bool reader;
    int result;
  } cases[] = {
      {".WRITELOCK", false, 0},
      {".WRITELOCK", true, 0},
      {".READLOCK", false, 0},
      {".MULTILOCK", false, -1},
  };
  for (bool remote : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(remote ? "network " : "local ") + c.file + (c.reader ? " reader" : " writer"));
      // The pid is dead on this host, so a probe that ignored the host field would judge the lock
      // stale and remove it.
      std::string line = Line(DeadPid(), "far.example");
      Plant(Path(c.file), line);
      zt::ChildResult r = zt::RunInChild([&] {
        QuietMessages();
        if (remote) {
          if (Hostinfo_HostName() == nullptr) {
            printf("skip");
            return;
          }
          // Makes the disk count as one on a network file system. The setting would outlast this
          // test in the runner, which is why it is made in a child.
          Config_SetBool(true, "fake.diskremote");
        }
        printf("%d %zu", Lock(c.reader), posts.size());
      });
      if (r.out != "skip") {
        EXPECT_EQ(r.out, std::to_string(c.result) + " 0");
      }
      EXPECT_EQ(zt::ReadFile(Path(c.file)), line);
      EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk" + std::string(c.file)}));
      unlink(Path(c.file).c_str());
    }
  }
}

TEST_F(HostLockTest, WriterRemovesListOfDeadReaders) {
  // The middle line has no pid and must not count as a reader, or the writer would be refused; the
  // two dead pids make the whole list stale.
  Plant(Path(".READLOCK"), Line(DeadPid()) + "no number here\n" + Line(DeadPid()));
  ASSERT_EQ(Lock(false), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].severity, MSG_INFO);
  EXPECT_EQ(posts[0].id, "msg.hostPosix.removemultilock");
  EXPECT_EQ(posts[0].text,
            "Stale lock file " + Path(".READLOCK") + " has been detected.\nIt will be removed automatically.");
  EXPECT_FALSE(Exists(Path(".READLOCK")));
  EXPECT_EQ(zt::ReadFile(Path(".WRITELOCK")), Line(getpid()));
  ASSERT_EQ(Unlock(false), 1);
}

TEST_F(HostLockTest, ReaderAfterOwnWriteLockAddsNoLine) {
  ASSERT_EQ(Lock(false), 1);
  // A read lock by the process that already holds the write lock succeeds without an entry of its
  // own, so the one write unlock below releases everything.
  EXPECT_EQ(Lock(true), 1);
  EXPECT_FALSE(Exists(Path(".READLOCK")));
  EXPECT_EQ(zt::ReadFile(Path(".WRITELOCK")), Line(getpid()));
  ASSERT_EQ(Unlock(false), 1);
  ExpectOnlyDisk();
}

TEST_F(HostLockTest, ReaderUnlockDropsDeadReadersAndKeepsOthersInTheirFormat) {
  int dead = DeadPid();
  // Five lines for one unlock: the line without a pid and the dead reader go, one of the two own
  // lines goes, and the unevenly spaced line of the other host is rewritten in the standard
  // layout.
  Plant(Path(".READLOCK"),
        "garbage\n" + Line(getpid()) + Line(dead) + "   77   elsewhere.example  \n" + Line(getpid()));
  ASSERT_EQ(Unlock(true), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].severity, MSG_INFO);
  EXPECT_EQ(posts[0].id, "msg.hostPosix.staleReader");
  EXPECT_EQ(posts[0].text, "Lock file " + Path(".READLOCK") + " lists process " + std::to_string(dead) +
                               " as a reader.\nSince this process no longer exists, it will be removed "
                               "from the list.");
  // The line of another host is never judged; a second line of this process is a
  // second lock and stays until its own unlock.
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), Line(77, "elsewhere.example") + Line(getpid()));
  EXPECT_FALSE(Exists(Path(".MULTILOCK")));
  EXPECT_FALSE(Exists(Path(".TMP")));
}

TEST_F(HostLockTest, UnlistedReadersUnlockFailsAndLeavesList) {
  Peer reader;
  ASSERT_EQ(reader.Lock(disk_, true), 1);
  std::string list = zt::ReadFile(Path(".READLOCK"));
  // An unlock without a matching line must not rewrite the list, or it could drop the peer's lock;
  // the guard goes all the same.
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(TakePending(),
            "PID " + std::to_string(getpid()) + " is not a registered reader in lock " + Path(".READLOCK") + ".");
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), list);
  EXPECT_FALSE(Exists(Path(".MULTILOCK")));
  ASSERT_EQ(reader.Unlock(disk_, true), 1);
}

TEST_F(HostLockTest, UnlockErrors) {
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(TakePending(), "Cannot open lock file " + Path(".READLOCK") + " for reading (" +
                               Msg_Errno2String(ENOENT) + ").");
  EXPECT_EQ(Unlock(false), -1);
  EXPECT_EQ(TakePending(), "Cannot unlink " + Path(".WRITELOCK") + ": " + Msg_Errno2String(ENOENT) +
                               ".\nError removing write lock " + base_ + ".");

  std::string many;
  // 200 lines of 23 characters and the own line of 11 make 4611 characters, more than an unlock
  // will rewrite. The pid is listed, so the failure comes from the length.
  for (int i = 0; i < 200; i++) {
    many += Line(1000 + i, "far.example");
  }
  Plant(Path(".READLOCK"), Line(getpid()) + many);
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(TakePending(), "Too many lockers of file " + Path(".READLOCK") + ".");
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), Line(getpid()) + many);
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

// A reader whose line would make the list longer than an unlock rewrites is refused at
// once; otherwise some reader could later not unlock.
TEST_F(HostLockTest, ReadListIsLimitedToWhatAnUnlockCanRewrite) {
  // The limit counts this process's line as well. At the limit the lock is granted and can be
  // undone; with one character more it is refused and the list stays as it was.
  const size_t limit = READERS_LIST_SIZE - 2;
  for (size_t total : {limit, limit + 1}) {
    SCOPED_TRACE(total);
    // Readers of another host (never judged) fill the list up to total with this
    // process's line: 23 characters each, and one line whose host name pads the rest.
    std::string list;
    // Adds full lines while room remains for a padded one with at least one host character. For a
    // total of 100 and an own line of 11, three lines fill 69, and the last line then gets 100 -
    // 11 - 69 - 12 = 8 characters of host name.
    for (int i = 0; list.size() + 23 + 12 + 1 + Line(getpid()).size() <= total; i++) {
      list += Line(1000 + i, "far.example");
    }
    list += Line(5, std::string(total - Line(getpid()).size() - list.size() - 12, 'h'));
    ASSERT_EQ(list.size() + Line(getpid()).size(), total);
    Plant(Path(".READLOCK"), list);
    if (total == limit) {
      ASSERT_EQ(Lock(true), 1) << TakePending();
      EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), list + Line(getpid()));
      EXPECT_EQ(Unlock(true), 1) << TakePending();
    } else {
      EXPECT_EQ(Lock(true), -1);
      EXPECT_EQ(TakePending(), "Too many lockers of file " + Path(".READLOCK") + ".");
    }
    // Both branches end with the planted list: the unlock rewrites the foreign lines in the same
    // layout, and the refusal leaves the file alone.
    EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), list);
    EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.READLOCK"}));
    unlink(Path(".READLOCK").c_str());
  }
}

TEST_F(HostLockTest, GuardHeldByLiveProcessGivesUpWithMessage) {
  // The peer takes no lock here; it lends a live pid to the planted guard, so the guard cannot be
  // judged stale and the attempt gives up.
  Peer holder;
  Plant(Path(".MULTILOCK"), Line(holder.Pid()));
  EXPECT_EQ(Lock(false), -1);
  EXPECT_EQ(TakePending(), "Cannot obtain lock " + base_ + "..MULTILOCK");
  EXPECT_EQ(zt::ReadFile(Path(".MULTILOCK")), Line(holder.Pid()));
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.MULTILOCK"}));
}

TEST_F(HostLockTest, HostileWriteLockFilesAreRefusedWithoutHanging) {
  std::string target = dir_.File("target");
  // The link's target holds a dead pid. If the link were followed, the lock would look stale and
  // be removed, so the ELOOP error shows that it was not.
  Plant(target, Line(DeadPid()));
  std::string targetContent = zt::ReadFile(target);
  std::string digits(1 << 20, '9');
  struct Case {
    const char *name;
    std::string content;  // empty with fifo/link set
    bool fifo;
    bool link;
    int result;
    std::string message;  // empty: none pending
  };
  std::string path = Path(".WRITELOCK");
  // Unreadable content and a bad pid are errors and leave the file in place. Another host's line
  // counts as held, and a dead pid without a final newline still parses and is cleared.
  const Case cases[] = {
      {"garbage", "lock held\n", false, false, -1, "Badly formatted lock file " + path + "."},
      {"empty", "", false, false, -1, "Badly formatted lock file " + path + "."},
      {"huge number", digits, false, false, -1, "Badly formatted lock file " + path + "."},
      {"negative pid", "        -7\n", false, false, -1, "Bad pid in lock file " + path + "."},
      {"fifo", "", true, false, -1, "Badly formatted lock file " + path + "."},
      {"symlink", "", false, true, -1,
       "Failed to read existing lock file " + path + ": " + Msg_Errno2String(ELOOP)},
      {"other host", "  123 elsewhere.example\n", false, false, 0, ""},
      {"dead pid, no newline", std::to_string(DeadPid()), false, false, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0444), 0);
    } else if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else {
      Plant(path, c.content);
    }
    EXPECT_EQ(Lock(true), c.result);
    EXPECT_EQ(Msg_Present() ? TakePending() : "", c.message);
    EXPECT_FALSE(Exists(Path(".MULTILOCK")));
    EXPECT_FALSE(Exists(Source()));
    if (c.result == 1) {
      EXPECT_EQ(Unlock(true), 1);
    } else {
      EXPECT_TRUE(Exists(path));
      unlink(path.c_str());
    }
  }
  EXPECT_EQ(zt::ReadFile(target), targetContent);
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "target"}));
}

TEST_F(HostLockTest, HostileReadListsForWriter) {
  Peer reader;
  struct Case {
    const char *name;
    std::string content;
    int result;
  };
  // Text without a pid names no reader, so that list is stale and removed. In the second case the
  // pid stands before 5000 blanks, in the third behind lines of junk; both must still be found.
  const Case cases[] = {
      {"100 KiB without a number or newline", std::string(100 * 1024, 'x'), 1},
      {"overlong line of a live reader", std::to_string(reader.Pid()) + std::string(5000, ' ') + "\n", 0},
      {"live reader behind junk", "junk\n\n\t\n" + Line(reader.Pid()), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Plant(Path(".READLOCK"), c.content);
    EXPECT_EQ(Lock(false), c.result);
    EXPECT_FALSE(Msg_Present());
    EXPECT_EQ(Exists(Path(".READLOCK")), c.result == 0);
    if (c.result == 1) {
      EXPECT_EQ(Unlock(false), 1);
    } else {
      unlink(Path(".READLOCK").c_str());
    }
  }
  // Opening a FIFO for reading would normally wait for a writer, and none comes here. Both kinds
  // of lock must report EINVAL instead.
  ASSERT_EQ(mkfifo(Path(".READLOCK").c_str(), 0444), 0);
  EXPECT_EQ(Lock(false), -1);
  EXPECT_EQ(TakePending(), "Cannot open lock file " + Path(".READLOCK") + " (" + Msg_Errno2String(EINVAL) + ").");
  EXPECT_EQ(Lock(true), -1);
  EXPECT_EQ(TakePending(), "Cannot open lock file " + Path(".READLOCK") + " (" + Msg_Errno2String(EINVAL) + ").");
  EXPECT_FALSE(Exists(Path(".TMP")));
  EXPECT_FALSE(Exists(Path(".MULTILOCK")));
}

// The temporaries of the protocol are created exclusively and never through a link:
// a leftover of the protocol is removed, anything else is reported and left alone.
TEST_F(HostLockTest, TemporariesAreNeverWrittenThroughPlantedFiles) {
  std::string victim = dir_.File("victim");
  struct Case {
    const char *name;
    bool onSource;  // the link source, else the new read list
    int kind;       // 0 symlink to victim, 1 plain 0444 file, 2 plain 0644 file
    std::string content;
    bool reader;
    int result;
  };
  // Mode 0444 marks a leftover of the protocol, which is removed and replaced whatever its
  // content. A link or a file of mode 0644 is foreign: the call fails with EEXIST and leaves it.
  const Case cases[] = {
      {"symlink as link source", true, 0, "", false, -1},
      {"symlink as new read list", false, 0, "", true, -1},
      {"own leftover link source", true, 1, Line(getpid()), false, 1},
      {"empty leftover link source", true, 1, "", false, 1},
      {"leftover new read list", false, 1, "junk\n", true, 1},
      {"foreign-mode link source", true, 2, Line(getpid()), false, -1},
      {"foreign-mode new read list", false, 2, "junk\n", true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten in each round and left writable, so that damage through a link would be possible
    // and would show.
    Plant(victim, "precious\n", 0644);
    std::string planted = c.onSource ? Source() : Path(".TMP");
    if (c.kind == 0) {
      ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    } else {
      Plant(planted, c.content, c.kind == 1 ? 0444 : 0644);
    }
    EXPECT_EQ(Lock(c.reader), c.result);
    EXPECT_EQ(zt::ReadFile(victim), "precious\n");
    EXPECT_FALSE(Exists(Path(".MULTILOCK")));
    if (c.result == 1) {
      EXPECT_FALSE(Exists(planted));
      EXPECT_EQ(zt::ReadFile(Path(c.reader ? ".READLOCK" : ".WRITELOCK")), Line(getpid()));
      EXPECT_EQ(Unlock(c.reader), 1);
      continue;
    }
    std::string text = TakePending();
    std::string expected = c.onSource ? "Failed to create lock file " + planted + ": " + Msg_Errno2String(EEXIST)
                                      : "Cannot open lock file " + planted + " for writing (" +
                                            Msg_Errno2String(EEXIST) + ").";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_TRUE(Exists(planted));
    EXPECT_FALSE(Exists(Path(".READLOCK")));
    unlink(planted.c_str());
  }
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "victim"}));
}

TEST_F(HostLockTest, LockPathThatDoesNotFitIsRefused) {
  // Directories that bring the base to 990 characters: the base fits, a lock file
  // name behind it does not.
  std::string dir = dir_.Path();
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), resolved), nullptr);
  std::string real = resolved;
  // Each step adds a slash and 200 characters. From 30 characters the path grows to 231, 432, 633
  // and 834, which leaves 155 for the file name: 834 + 1 + 155 = 990. Stopping there gives a name
  // of 5 to 205 characters, within the usual limit of 255 for one component.
  while (real.size() + 201 < 990 - 5) {
    dir += "/" + std::string(200, 'd');
    real += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  std::string name(990 - real.size() - 1, 'f');
  std::string disk = dir + "/" + name;
  zt::WriteFile(disk, "x");
  std::string base = real + "/" + name;
  ASSERT_EQ(base.size(), 990u);
  EXPECT_EQ(Hostinfo_LockFile(disk.c_str(), false, nullptr, 0), -1);
  // The guard's suffix has 10 characters, and 990 + 10 makes 1000, which no longer fits.
  EXPECT_EQ(TakePending(), "Lock file name too long: " + base + ".MULTILOCK.");
  EXPECT_EQ(Entries(dir), std::vector<std::string>{name});

  // Ten more characters make the base itself 1000 long, so the message names the base without a
  // suffix.
  std::string longer = disk + std::string(10, 'g');
  zt::WriteFile(longer, "x");
  EXPECT_EQ(Hostinfo_LockFile(longer.c_str(), true, nullptr, 0), -1);
  EXPECT_EQ(TakePending(), "Lock file name too long: " + base + std::string(10, 'g') + ".");
}

TEST_F(HostLockTest, UnresolvableFileIsReported) {
  std::string missing = dir_.File("none/disk");
  char base[LOCK_PATH_SIZE] = "x";
  EXPECT_EQ(Hostinfo_LockFile(missing.c_str(), false, base, sizeof base), -1);
  EXPECT_STREQ(base, "");
  std::string text = TakePending();
  EXPECT_EQ(text.rfind("Cannot resolve path ", 0), 0u) << text;
  EXPECT_NE(text.find(std::string(": ") + Msg_Errno2String(ENOENT) + "."), std::string::npos) << text;
}

TEST_F(HostLockTest, DeviceNamesKeepTheirLocksInTheTemporaryDirectory) {
  zt::ChildResult r = zt::RunInChild([&] {
    QuietMessages();
    setenv("TMPDIR", dir_.Path().c_str(), 1);
    char base[LOCK_PATH_SIZE];
    // No such device is created. The last component of its name is put behind the temporary
    // directory, and the lock files go there instead of into /dev.
    int locked = Hostinfo_LockFile("/dev/zelvar-test-nbd", false, base, sizeof base);
    bool own = zt::ReadFile(dir_.File("zelvar-test-nbd.WRITELOCK")) == Line(getpid());
    int unlocked = Hostinfo_UnlockFile("/dev/zelvar-test-nbd", false, nullptr, 0);
    printf("%d %d %d %s", locked, unlocked, own, base);
  });
  EXPECT_EQ(r.out, "1 1 1 " + dir_.File("zelvar-test-nbd"));
  EXPECT_EQ(r.err, "");
  ExpectOnlyDisk();
}

TEST_F(HostLockTest, UnsupportedFileSystemIsRefused) {
  EXPECT_EQ(Hostinfo_LockFile("/proc/version", false, nullptr, 0), -1);
  EXPECT_EQ(TakePending(), "Zelvar does not support locking on\ndirectory /proc\n(filesystem type = 0x9fa0)");
}

// A ramfs root (type 0x858458F6, not on the built-in list) in a private mount
// namespace: refused until a host.FSSupportLocking setting names its type, then the
// whole protocol runs there, also for a disk file in the root directory.
TEST_F(HostLockTest, FileSystemSettingAllowsFurtherTypes) {
  zt::ChildResult r = zt::RunInChild([&] {
    QuietMessages();
    std::string root = dir_.File("root");
    mkdir(root.c_str(), 0755);
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      printf("skip: no mount namespace");
      return;
    }
    // Without this the new mount could propagate back to the parent namespace and stay there after
    // the child ends.
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("none", root.c_str(), "ramfs", 0, nullptr) != 0 || chroot(root.c_str()) != 0 || chdir("/") != 0) {
      printf("skip: cannot mount a ramfs root");
      return;
    }
    zt::WriteFile("/disk", "x");
    int refused = Hostinfo_LockFile("/disk", false, nullptr, 0);
    printf("%d [%s]\n", refused, TakePending().c_str());
    // The setting is a signed 32-bit number and the type is above its range, so it is stored as
    // the negative value with the same bits, -2054924042.
    Config_SetLong(static_cast<int32_t>(0x858458F6u), "host.FSSupportLocking2");
    int locked = Hostinfo_LockFile("/disk", false, nullptr, 0);
    std::string content = zt::ReadFile("/disk.WRITELOCK");
    int unlocked = Hostinfo_UnlockFile("/disk", false, nullptr, 0);
    // A lock line with no host field has 11 characters, and access gives -1 once the unlock has
    // removed the file.
    printf("%d %d %zu %d", locked, unlocked, content.size(), access("/disk.WRITELOCK", F_OK));
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.out,
            "-1 [Zelvar does not support locking on\ndirectory /\n(filesystem type = 0x858458f6)]\n"
            "1 1 11 -1");
}

TEST_F(HostLockTest, NetworkLinesCarryTheHostName) {
  zt::ChildResult r = zt::RunInChild([&] {
    QuietMessages();
    const char *host = Hostinfo_HostName();
    if (host == nullptr) {
      printf("skip: this host's node name does not resolve");
      return;
    }
    Config_SetBool(true, "fake.diskremote");
    int locked = Hostinfo_LockFile(disk_.c_str(), false, nullptr, 0);
    bool own = zt::ReadFile(base_ + ".WRITELOCK") == Line(getpid(), host);
    int unlocked = Hostinfo_UnlockFile(disk_.c_str(), false, nullptr, 0);
    printf("%d %d %d", locked, unlocked, own);
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.out, "1 1 1");
  ExpectOnlyDisk();
}

TEST_F(HostLockTest, NetworkLockWithoutHostNameFails) {
  zt::ChildResult r = zt::RunInChild([&] {
    QuietMessages();
    if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
      printf("skip: no UTS namespace");
      return;
    }
    const char name[] = "zelvar-unresolvable.invalid";
    if (sethostname(name, sizeof name - 1) != 0) {
      printf("skip: cannot set the node name");
      return;
    }
    if (Hostinfo_HostName() != nullptr) {
      printf("skip: the host name was looked up before the fork (run this test on its own)");
      return;
    }
    // A local lock needs no host name, so it works under the unresolvable node name; the same call
    // fails as soon as the disk counts as remote.
    int local = Hostinfo_LockFile(disk_.c_str(), false, nullptr, 0);
    int localUnlock = Hostinfo_UnlockFile(disk_.c_str(), false, nullptr, 0);
    Config_SetBool(true, "fake.diskremote");
    int remote = Hostinfo_LockFile(disk_.c_str(), false, nullptr, 0);
    printf("%d %d %d [%s]", local, localUnlock, remote, TakePending().c_str());
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.out, "1 1 -1 [This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries "
                   "to lock\nremote file " +
                       disk_ + ".]");
  ExpectOnlyDisk();
}

// Runs fn in a child with "host.useFlock" set; the child prints its findings.
zt::ChildResult InFlockMode(const std::function<void()> &fn) {
  return zt::RunInChild([&] {
    QuietMessages();
    Config_SetBool(true, "host.useFlock");
    fn();
  });
}

TEST_F(HostLockTest, FlockModeLocksTheDiskFileItself) {
  std::string other = dir_.File("other");
  zt::WriteFile(other, "x");
  zt::ChildResult r = InFlockMode([&] {
    // Created inside the child, the peer inherits the setting and so uses the same kind of lock.
    Peer peer;
    char base[LOCK_PATH_SIZE] = "x";
    int a = Hostinfo_LockFile(disk_.c_str(), true, base, sizeof base);
    int b = Hostinfo_LockFile(other.c_str(), false, nullptr, 0);
    // The base name comes back empty because no lock files are involved, and the directory still
    // holds just the two disk files.
    printf("held %d %d [%s] %zu\n", a, b, base, Entries(dir_.Path()).size());
    // The arguments may be evaluated in any order; the answers do not depend on it, because this
    // process's own locks decide them.
    printf("peer %d %d %d\n", peer.Lock(disk_, true), peer.Lock(disk_, false), peer.Lock(other, true));
    // Releasing the read lock of one file leaves the write lock of the other.
    printf("unlock %d\n", Hostinfo_UnlockFile(disk_.c_str(), true, nullptr, 0));
    printf("peer %d %d\n", peer.Unlock(disk_, true), peer.Lock(other, true));
    printf("peer %d\n", peer.Lock(disk_, false));
    printf("unlock %d\n", Hostinfo_UnlockFile(other.c_str(), false, nullptr, 0));
    printf("peer %d\n", peer.Lock(other, true));
  });
  EXPECT_EQ(r.out,
            "held 1 1 [] 2\n"
            "peer 1 0 0\n"
            "unlock 1\n"
            "peer 1 0\n"
            "peer 1\n"
            "unlock 1\n"
            "peer 1\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HostLockTest, FlockLockSurvivesTheUnlockOfAForkedChild) {
  zt::ChildResult r = InFlockMode([&] {
    int locked = Hostinfo_LockFile(disk_.c_str(), false, nullptr, 0);
    // A flock lock belongs to the open file description, which a forked child shares, so releasing
    // it in the child would release the parent's lock as well. The peer's refusal shows that the
    // parent still has it.
    zt::ChildResult child = zt::RunInChild([&] { printf("%d", Hostinfo_UnlockFile(disk_.c_str(), false, nullptr, 0)); });
    Peer peer;
    printf("%d %s %d", locked, child.out.c_str(), peer.Lock(disk_, false));
  });
  EXPECT_EQ(r.out, "1 1 0");
}

// A disk file this user cannot open: the lock falls back to lock files, and so does
// the unlock, both noting why.
TEST_F(HostLockTest, FlockModeFallsBackToLockFiles) {
  chmod(dir_.Path().c_str(), 0777);
  zt::ChildResult r = InFlockMode([&] {
    if (!zt::DropRoot() || access(dir_.Path().c_str(), W_OK | X_OK) != 0) {
      printf("skip: no unprivileged user that may write the test directory");
      return;
    }
    std::string disk = dir_.File("writeonly");
    zt::WriteFile(disk, "x");
    // Mode 0200 lets the owner write but not read, so opening the file for reading fails with
    // EACCES.
    chmod(disk.c_str(), 0200);
    int locked = Hostinfo_LockFile(disk.c_str(), false, nullptr, 0);
    std::string lockText = TakePending();
    bool lockFile = access((disk + ".WRITELOCK").c_str(), F_OK) == 0;
    int unlocked = Hostinfo_UnlockFile(disk.c_str(), false, nullptr, 0);
    printf("%d %d %d [%s] [%s]", locked, lockFile, unlocked, lockText.c_str(), TakePending().c_str());
    unlink(disk.c_str());
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  std::string text = "Cannot open " + dir_.File("writeonly") + " (" + Msg_Errno2String(EACCES) + ").";
  EXPECT_EQ(r.out, "1 1 1 [" + text + "] [" + text + "]");
  ExpectOnlyDisk();
}

// A stale read list in a sticky directory, owned by another user: the writer may not
// delete it and says so.
TEST_F(HostLockTest, StaleReadListThatCannotBeDeletedFailsTheWriter) {
  // In a sticky directory a file can be deleted by its owner, the directory's owner or root. The
  // list belongs to the user running the test, so the child must become another one.
  chmod(dir_.Path().c_str(), 01777);
  Plant(Path(".READLOCK"), Line(DeadPid()));
  zt::ChildResult r = zt::RunInChild([&] {
    QuietMessages();
    if (geteuid() != 0 || !zt::DropRoot()) {
      printf("skip: needs root to own the list as another user");
      return;
    }
    int locked = Lock(false);
    // One message has been posted although the deletion fails; the unlink error is the one left
    // pending.
    printf("%d %zu [%s]", locked, posts.size(), TakePending().c_str());
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.out, "-1 1 [Cannot unlink " + Path(".READLOCK") + ": " + Msg_Errno2String(EPERM) + ".]");
  EXPECT_EQ(Entries(dir_.Path()), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

// The pipes of a contender paused inside the stale-lock warning.
int pauseUp = -1;
int pauseDown = -1;

// Runs inside the lock call: reports on one pipe that the lock has been judged stale and blocks on
// the other until the test goes on. Other messages pass without a pause. The pipe numbers are
// globals because the callback has no parameter to carry them.
void PauseAtStaleWarning(MsgSeverity, const char *id, const char *) {
  if (id != nullptr && strcmp(id, "msg.hostPosix.staleLock") == 0) {
    char c = 'p';
    if (write(pauseUp, &c, 1) != 1 || read(pauseDown, &c, 1) != 1) {
      _exit(90);
    }
  }
}

// A contender judges the guard stale and stops in the warning; meanwhile the stale file
// goes and a live process's guard takes its place, with the same inode number. Removing
// by name after the warning would delete the live guard and let two hold the lock.
TEST(HostLockStaleRemoval, NeverRemovesTheLiveGuardThatReplacedTheJudgedOne) {
  zt::TempDir dir;
  SmallExt4 fs(dir);
  if (!fs.Mounted()) {
    GTEST_SKIP() << fs.Reason();
  }
  {
    // The scenario needs a new file to get the inode number just freed, so this is tried out first
    // and the test is skipped where it does not happen.
    std::string probe = fs.Path() + "/probe";
    ino_t first = NewFile(probe, "x");
    unlink(probe.c_str());
    ino_t second = NewFile(probe, "x");
    unlink(probe.c_str());
    if (first == 0 || first != second) {
      GTEST_SKIP() << "this kernel's ext4 does not hand a freed inode number on at once";
    }
  }
  std::string disk = fs.Path() + "/disk";
  zt::WriteFile(disk, "data");
  std::string guard = disk + ".MULTILOCK";
  ino_t stale = NewFile(guard, Line(DeadPid()));
  ASSERT_NE(stale, 0u);

  // up tells the test that the contender has paused, down lets it continue, and result carries the
  // return value of its lock call.
  int up[2];
  int down[2];
  int result[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t contender = Spawn([&] {
    QuietMessages();
    MsgCallbacks cb;
    Msg_GetCallbacks(&cb);
    cb.post = PauseAtStaleWarning;
    Msg_SetCallbacks(&cb);
    pauseUp = up[1];
    pauseDown = down[0];
    int r = Hostinfo_LockFile(disk.c_str(), false, nullptr, 0);
    if (write(result[1], &r, sizeof r) != sizeof r) {
      _exit(91);
    }
  });
  char c = 0;
  // When this read returns, the contender is blocked in the warning, with its judgement made and
  // the removal still to come.
  ASSERT_EQ(read(up[0], &c, 1), 1) << "the contender never judged the guard stale";
  // What another process does meanwhile: removes the stale guard and links its own.
  ASSERT_EQ(unlink(guard.c_str()), 0);
  std::string live = Line(getpid());
  ino_t liveIno = NewFile(guard, live);
  ASSERT_NE(liveIno, 0u);
  ASSERT_EQ(write(down[1], "g", 1), 1);
  int r = 99;
  EXPECT_EQ(read(result[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
  int status = 0;
  ASSERT_EQ(waitpid(contender, &status, 0), contender);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {up[0], up[1], down[0], down[1], result[0], result[1]}) {
    close(fd);
  }

  // After the warning the contender has to find the live guard and give up, which gives -1 rather
  // than 0.
  EXPECT_EQ(r, -1) << "the contender took the lock while the live guard was held";
  EXPECT_EQ(InodeOf(guard), liveIno) << "the live guard was removed";
  EXPECT_EQ(zt::ReadFile(guard), live);
  EXPECT_FALSE(Exists(disk + ".WRITELOCK"));
  unlink(guard.c_str());
}

TEST(HostLockLine, FormatsAndParsesLines) {
  char line[LOCK_PATH_SIZE];
  Hostinfo_LockLine(line, sizeof line);
  const char *host = Hostinfo_HostName();
  EXPECT_EQ(std::string(line), host != nullptr ? Line(getpid(), host) : Line(getpid()));

  struct Case {
    std::string text;
    int fields;
    int pid;
    std::string host;
  };
  // The count is 0 without a usable pid, 1 for a pid alone and 2 with a host. A number outside the
  // int range counts as none. A newline or zero byte ends the line, so a pid after a leading
  // newline is not found, nor is a digit behind LOCK_PATH_SIZE - 1 blanks.
  const Case cases[] = {
      {"      1234\n", 1, 1234, ""},
      {"      1234 host.example\n", 2, 1234, "host.example"},
      {" \t42\thost\r\n", 2, 42, "host"},
      {"12 first second\n", 2, 12, "first"},
      {"12abc", 2, 12, "abc"},
      {"+3", 1, 3, ""},
      {"-5 h", 2, -5, "h"},
      {"2147483647", 1, INT_MAX, ""},
      {"-2147483648", 1, INT_MIN, ""},
      {"2147483648", 0, 0, ""},
      {"99999999999999999999999", 0, 0, ""},
      {"", 0, 0, ""},
      {"\n12\n", 0, 0, ""},
      {"host 12", 0, 0, ""},
      {"-", 0, 0, ""},
      {std::string("12\0host", 7), 1, 12, ""},
      {std::string(LOCK_PATH_SIZE - 1, ' ') + "5", 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int pid = 0;
    char parsed[LOCK_PATH_SIZE] = "junk";
    ASSERT_EQ(Hostinfo_ParseLockLine(c.text.data(), c.text.size(), &pid, parsed, sizeof parsed), c.fields);
    if (c.fields > 0) {
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(std::string(parsed), c.host);
    }
  }
  int pid = 0;
  char small[4];
  // A host that does not fit is cut, not refused: four bytes hold lon and the terminating zero,
  // and the count is still 2.
  EXPECT_EQ(Hostinfo_ParseLockLine("7 longhost", 10, &pid, small, sizeof small), 2);
  EXPECT_STREQ(small, "lon");
}

// Counts shared between the stress processes.
struct Tally {
  std::atomic<int> violations;
  std::atomic<int> errors;
  std::atomic<int> grants;
  std::atomic<int> readGrants;
  std::atomic<int> writeGrants;
  std::atomic<int> plants;
};

// A guard that stays busy is expected under load, so the stress code retries or moves on instead
// of counting an error.
bool GuardTimeout(const std::string &text) {
  return text.rfind("Cannot obtain lock ", 0) == 0 && text.find("..MULTILOCK") != std::string::npos;
}

// Unlocks, retrying while the guard is busy (as a caller would).
int UnlockRetrying(const char *disk, bool reader) {
  // Makes up to 20 attempts; an outcome other than a guard timeout ends the loop at once.
  for (int i = 0; i < 20; i++) {
    int r = Hostinfo_UnlockFile(disk, reader, nullptr, 0);
    std::string text = Msg_Present() ? TakePending() : "";
    if (r != -1 || !GuardTimeout(text)) {
      if (r != 1) {
        fprintf(stderr, "unlock %d: %s\n", r, text.c_str());
      }
      return r;
    }
  }
  return -1;
}

// The witness of who holds the lock, independent of the lock files: each holder keeps
// a marker named by its kind and pid in a folder of its own, made O_EXCL after its lock
// and removed before its unlock. A writer's marker beside any other, or two markers
// of one pid, is a violation.
struct Witness {
  std::string dir;

  // A reader with pid 1234 gets r.1234 and a writer w.1234, so the first letter tells the kind
  // when the folder is listed.
  std::string Marker(bool reader, int pid) const { return dir + (reader ? "/r." : "/w.") + std::to_string(pid); }

  // Makes this holder's marker; false (and why on stderr) when another holder's
  // marker shows the lock was not this holder's to take.
  bool Enter(bool reader) const {
    int pid = static_cast<int>(getpid());
    // The marker is made before the folder is read. Of two holders that overlap, the one that
    // creates its marker second can then see the first one's.
    UniqueFd fd(open(Marker(reader, pid).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      fprintf(stderr, "violation: %d cannot make its marker: %s\n", pid, strerror(errno));
      return false;
    }
    std::string own = (reader ? "r." : "w.") + std::to_string(pid);
    for (const std::string &name : Entries(dir)) {
      if (name != own && (!reader || name[0] == 'w')) {
        fprintf(stderr, "violation: %s held the lock beside %s\n", own.c_str(), name.c_str());
        return false;
      }
    }
    return true;
  }
  void Leave(bool reader) const { unlink(Marker(reader, static_cast<int>(getpid())).c_str()); }
  // For the killer: the entries of a holder that can no longer remove them.
  void Clear(int pid) const {
    // The killer cannot know which kind of lock the process held, so both names are removed.
    unlink(Marker(true, pid).c_str());
    unlink(Marker(false, pid).c_str());
  }
};

// Links a guard naming a dead process, as a holder killed inside a lock operation
// leaves one; never over a guard that exists.
void PlantStaleGuard(Tally *tally, const std::string &base, int deadPid) {
  std::string source = base + ".plant" + std::to_string(getpid());
  // link makes the guard appear complete in one step and fails when one exists, so a live holder's
  // guard is not replaced.
  if (NewFile(source, Line(deadPid)) != 0 && link(source.c_str(), (base + ".MULTILOCK").c_str()) == 0) {
    tally->plants++;
  }
  unlink(source.c_str());
}

// What a holder does with a granted lock: it checks the witness and the lock files,
// holds the lock a moment and releases it.
void HoldAndRelease(Tally *tally, const Witness &witness, const std::string &disk, const std::string &base,
                    bool reader) {
  std::string own = Line(getpid());
  tally->grants++;
  (reader ? tally->readGrants : tally->writeGrants)++;
  bool entered = witness.Enter(reader);
  // The lock files agree: a reader is listed, a writer's line is the only lock.
  bool files = reader ? zt::ReadFile(base + ".READLOCK").find(own) != std::string::npos
                      : zt::ReadFile(base + ".WRITELOCK") == own && access((base + ".READLOCK").c_str(), F_OK) != 0;
  if (!entered || !files) {
    tally->violations++;
  }
  usleep(static_cast<useconds_t>(rand() % 300));
  // The marker must go before the unlock: the next holder may be granted the lock at once and
  // would report a marker that is still there.
  witness.Leave(reader);
  if (UnlockRetrying(disk.c_str(), reader) != 1) {
    tally->errors++;
  }
}

void StressWorker(Tally *tally, const Witness &witness, const std::string &disk, const std::string &base, int seed,
                  int rounds, int deadPid) {
  QuietMessages();
  srand(static_cast<unsigned>(seed));
  for (int round = 0; round < rounds; round++) {
    // About one round in eight plants a guard; a deadPid of 0 turns planting off.
    if (deadPid > 0 && rand() % 8 == 0) {
      PlantStaleGuard(tally, base, deadPid);
    }
    bool reader = rand() % 3 != 0;
    int r = Hostinfo_LockFile(disk.c_str(), reader, nullptr, 0);
    std::string text = Msg_Present() ? TakePending() : "";
    // A refusal is the normal result of competition, and so is a guard timeout below; other
    // failures are errors.
    if (r == 0) {
      continue;
    }
    if (r != 1) {
      if (!GuardTimeout(text)) {
        fprintf(stderr, "lock %d: %s\n", r, text.c_str());
        tally->errors++;
      }
      continue;
    }
    HoldAndRelease(tally, witness, disk, base, reader);
  }
}

// The last round of a stress worker: a write lock, tried until the readers of the
// random rounds have gone, so that every run has writers among its holders whatever the
// machine's timing gave the random rounds.
void StressWorkerWrites(Tally *tally, const Witness &witness, const std::string &disk, const std::string &base) {
  // With a pause of 1 ms after a failed attempt, 20000 attempts last at least 20 seconds.
  for (int attempt = 0; attempt < 20000; attempt++) {
    int r = Hostinfo_LockFile(disk.c_str(), false, nullptr, 0);
    std::string text = Msg_Present() ? TakePending() : "";
    if (r == 1) {
      HoldAndRelease(tally, witness, disk, base, false);
      return;
    }
    if (r != 0 && !GuardTimeout(text)) {
      fprintf(stderr, "lock %d: %s\n", r, text.c_str());
      tally->errors++;
      return;
    }
    usleep(1000);
  }
  fprintf(stderr, "no write lock within 20000 attempts\n");
  tally->errors++;
}

Tally *SharedTally() {
  // A shared anonymous mapping stays common to this process and the children it forks, unlike
  // ordinary memory, which a fork copies. Placement new sets the counters to zero; null reports a
  // failed mapping.
  void *mem = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return mem == MAP_FAILED ? nullptr : new (mem) Tally{};
}

// Stale guards planted all along make the contenders break them at once, where one
// that removes a guard it did not judge lets two hold the lock.
TEST_F(HostLockTest, StressOfReadersAndWritersKeepsTheInvariant) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  Tally *tally = SharedTally();
  ASSERT_NE(tally, nullptr);
  zt::TempDir markers;
  Witness witness{markers.Path()};
  int dead = DeadPid();
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; i++) {
    pids.push_back(Spawn([&, i] {
      StressWorker(tally, witness, disk_, base_, i + 1, kRounds, dead);
      StressWorkerWrites(tally, witness, disk_, base_);
    }));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(tally->violations.load(), 0);
  EXPECT_EQ(tally->errors.load(), 0);
  // Of 1600 random rounds about two thirds ask to read, and more than 200 must succeed, so a run
  // in which nearly everything was refused does not pass.
  EXPECT_GT(tally->readGrants.load(), kRounds);
  // Each of the eight workers ends with one write lock, which sets the minimum of 8.
  EXPECT_GE(tally->writeGrants.load(), kProcesses);
  EXPECT_GT(tally->plants.load(), 0);
  EXPECT_EQ(Entries(markers.Path()), std::vector<std::string>{});
  // A guard planted after the last lock may stay; nothing else of the protocol may.
  unlink(Path(".MULTILOCK").c_str());
  ExpectOnlyDisk();
  munmap(tally, sizeof(Tally));
}

TEST_F(HostLockTest, LocksOfKilledHoldersAreFoundStale) {
  {
    Peer writer;
    ASSERT_EQ(writer.Lock(disk_, false), 1);
    writer.Kill();
  }
  ASSERT_EQ(Lock(true), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].id, "msg.hostPosix.staleLock");
  EXPECT_EQ(zt::ReadFile(Path(".READLOCK")), Line(getpid()));
  ASSERT_EQ(Unlock(true), 1);

  posts.clear();
  {
    Peer a;
    Peer b;
    Peer c;
    for (Peer *p : {&a, &b, &c}) {
      ASSERT_EQ(p->Lock(disk_, true), 1);
    }
    // While the three readers live, the writer is refused; the same list becomes stale once they
    // have been killed.
    ASSERT_EQ(Lock(false), 0);
    for (Peer *p : {&a, &b, &c}) {
      p->Kill();
    }
  }
  ASSERT_EQ(Lock(false), 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].id, "msg.hostPosix.removemultilock");
  ASSERT_EQ(Unlock(false), 1);
  ExpectOnlyDisk();
}

// Processes killed at random moments, also in the middle of a lock operation, leave
// nothing the next locker cannot clear, and no one ever shares the lock wrongly.
TEST_F(HostLockTest, RandomKillsLeaveNothingThatBlocks) {
  constexpr int kProcesses = 6;
  constexpr int kKills = 40;
  Tally *tally = SharedTally();
  ASSERT_NE(tally, nullptr);
  zt::TempDir markers;
  Witness witness{markers.Path()};
  // Workers run until they are killed, hence INT_MAX rounds, and plant no guards, so stale guards
  // here come from real kills.
  auto worker = [&](int seed) {
    return Spawn([&, seed] { StressWorker(tally, witness, disk_, base_, seed, INT_MAX, 0); });
  };
  std::vector<pid_t> pids;
  std::vector<pid_t> killed;
  // The victim's witness entries go while it is a zombie: its pid still counts as alive
  // to the lock, so no one can have judged its lock stale and taken it yet.
  auto killAndClear = [&](pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the zombie in place; the waitpid after the markers are
    // cleared is what frees the pid.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    witness.Clear(static_cast<int>(pid));
    waitpid(pid, nullptr, 0);
    killed.push_back(pid);
  };
  for (int i = 0; i < kProcesses; i++) {
    pids.push_back(worker(100 + i));
  }
  srand(7);
  // 40 workers are killed 2 to 22 ms apart and replaced at once, so six keep competing; the loop
  // after this one kills the last six.
  for (int k = 0; k < kKills; k++) {
    usleep(static_cast<useconds_t>(2000 + rand() % 20000));
    size_t victim = static_cast<size_t>(rand()) % pids.size();
    killAndClear(pids[victim]);
    pids[victim] = worker(200 + k);
  }
  for (pid_t pid : pids) {
    killAndClear(pid);
  }
  EXPECT_GT(tally->grants.load(), 0);
  EXPECT_EQ(tally->violations.load(), 0);
  EXPECT_EQ(tally->errors.load(), 0);
  EXPECT_EQ(Entries(markers.Path()), std::vector<std::string>{});

  // A full write and read cycle by this process shows that locks, guards and lists left by the
  // killed ones can be cleared.
  ASSERT_EQ(Lock(false), 1) << TakePending();
  ASSERT_EQ(Unlock(false), 1) << TakePending();
  ASSERT_EQ(Lock(true), 1) << TakePending();
  ASSERT_EQ(Unlock(true), 1) << TakePending();
  EXPECT_FALSE(Msg_Present());
  // Only link sources of killed processes may be left; nobody else may remove them.
  for (const std::string &name : Entries(dir_.Path())) {
    if (name == "disk") {
      continue;
    }
    bool killedSource = false;
    for (pid_t pid : killed) {
      // Entries are bare file names, so the source name is built on disk instead of the full base
      // path.
      killedSource = killedSource || name == SourceName("disk", pid);
    }
    EXPECT_TRUE(killedSource) << name;
  }
  munmap(tally, sizeof(Tally));
}

}  // namespace
