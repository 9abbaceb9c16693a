// The commit sequence both programs share: stop signals held until the commit is done,
// and the child deleted while its write lock is still held.
#include "disk/commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "cowtest.h"
#include "disk/diskops.h"
#include "disk/redolog.h"
#include "diskcli/diskcli.h"
#include "loop/loop.h"
#include "loop/nbdfake.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace {

using cowtest::Contains;
using cowtest::Exists;
using cowtest::ReadSectors;

// A root disk of 2016 sectors with data at its start and a redo log over it that
// changed sectors 100..109.
struct CommitFixture {
  zt::TempDir dir;
  std::string base = dir.File("disk.cow");
  std::string redo = base + ".REDO";
  std::vector<uint8_t> baseData = cowtest::Pattern(8, 0x10);
  std::vector<uint8_t> redoData = cowtest::Pattern(10, 0x80);

  CommitFixture() {
    cowtest::MakeRoot(base, 2, 16, 63);
    cowtest::WriteSectors(base, 0, baseData);
    cowtest::MakeChild(redo, base);
    cowtest::WriteSectors(redo, 100, redoData);
  }

  std::vector<std::string> LockFiles() const { return zt::LockFilesIn(dir.Path()); }
};

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

const char kHeld[] = "The commit goes on; the stop comes once it is done.\n";

// Stop signals that arrive while the commit writes the disk neither kill it halfway nor
// are lost: the commit runs through, its child is deleted, and then the program stops as
// the first of them asked. A second one no longer has its default effect here.
TEST(CommitSequence, StopSignalsDuringTheCommitTakeEffectOnceItIsDone) {
  struct Case {
    const char *what;
    bool driver;  // zelvar-nbd at its redo-log question, else zelvar-disk commit
    bool quiet;
    int first;
    int second;
    const char *said;  // on standard output after the commit
  };
  const Case cases[] = {
      {"zelvar-nbd, two SIGINT", true, false, SIGINT, SIGINT, ""},
      {"zelvar-nbd -q, two SIGUSR1", true, true, SIGUSR1, SIGUSR1, ""},
      {"zelvar-disk commit, SIGINT and SIGTERM", false, false, SIGINT, SIGTERM, "Committed "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommitFixture f;
    zt::ChildResult r = zt::RunInChild(
        [&] {
          alarm(30);
          // In the middle of the commit: after the first sectors reached the disk.
          (new zt::FileSpy)->AfterWrite(12, [&] {
            raise(c.first);
            raise(c.second);
          });
          std::string disk = f.base;
          std::string redo = f.redo;
          if (c.driver) {
            char prog[] = "zelvar-nbd", q[] = "-q", p[] = "-p";
            std::vector<char *> argv = {prog};
            if (c.quiet) {
              argv.push_back(q);
            }
            argv.push_back(p);
            argv.push_back(disk.data());
            argv.push_back(nullptr);
            Loop_Main(static_cast<int>(argv.size()) - 1, argv.data(), &nbdDevFake);
          }
          char prog[] = "zelvar-disk", cmd[] = "commit";
          char *argv[] = {prog, cmd, redo.data(), nullptr};
          exit(DiskCli_Main(3, argv));
        },
        c.driver ? "0\n" : "");
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(Count(r.err, kHeld), 1) << r.err;
    EXPECT_TRUE(Contains(r.out, c.said)) << r.out;
    EXPECT_FALSE(Contains(r.out, "BIOS")) << "the driver stopped before listing: " << r.out;
    EXPECT_FALSE(Exists(f.redo));
    EXPECT_EQ(ReadSectors(f.base, 100, 10), f.redoData);
    EXPECT_EQ(ReadSectors(f.base, 0, 8), f.baseData);
    EXPECT_TRUE(f.LockFiles().empty());
  }
}

// Whether pid has a handler for sig (its caught mask in /proc).
bool Catches(pid_t pid, int sig) {
  std::string status = zt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigCgt:\t");
  return at != std::string::npos &&
         ((std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (sig - 1)) & 1) != 0;
}

// Outside a commit the first stop signal asks for the stop and the second has its
// default effect, as at the redo-log question. The driver cannot end between the two:
// after the first it blocks, in the question's read or in telling that the input has
// ended, on a standard output that is a full pipe.
TEST(CommitSequence, SecondStopSignalAtTheRedoLogQuestionEndsTheDriver) {
  CommitFixture f;
  zt::ChildResult r = zt::RunInChild([&] {
    alarm(30);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      _exit(3);
    }
    pid_t driver = getpid();
    if (fork() == 0) {
      // The whole prompt is out: the question's read is next, if it has not begun.
      std::string seen;
      char buf[512];
      for (ssize_t n; seen.find("Please choose a number [0-2]: ") == std::string::npos &&
                      (n = read(out[0], buf, sizeof buf)) > 0;) {
        seen.append(buf, static_cast<size_t>(n));
      }
      fcntl(out[1], F_SETFL, O_NONBLOCK);
      std::vector<char> fill(4096, 'x');
      while (write(out[1], fill.data(), fill.size()) > 0) {
      }
      fcntl(out[1], F_SETFL, 0);
      kill(driver, SIGINT);
      // Only a second signal sent after the first was taken can have its own effect.
      for (int i = 0; i < 10000 && Catches(driver, SIGINT); i++) {
        usleep(1000);
      }
      kill(driver, SIGINT);
      _exit(0);
    }
    dup2(in[0], 0);  // an answer that never comes
    dup2(out[1], 1);
    std::string disk = f.base;
    char prog[] = "zelvar-nbd", p[] = "-p";
    char *argv[] = {prog, p, disk.data(), nullptr};
    Loop_Main(3, argv, &nbdDevFake);
  });
  EXPECT_EQ(r.signal, SIGINT) << "status " << r.exitStatus << "\n" << r.err;
  EXPECT_TRUE(Exists(f.redo));
  EXPECT_EQ(ReadSectors(f.base, 100, 10), std::vector<uint8_t>(10 * 512, 0));
}

// The names deleted in the folder, in the order the kernel reports them.
class DeletionWatch {
 public:
  explicit DeletionWatch(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_DELETE), 0);
  }
  ~DeletionWatch() { close(fd_); }
  std::vector<std::string> Deleted() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        names.emplace_back(e->len > 0 ? e->name : "");
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Whoever takes the lock after it is released must find no file of the name, or a new
// one: the disk goes while its write lock is held, and the lock files right after.
TEST(CommitSequence, TheChildGoesWhileItsWriteLockIsHeld) {
  struct Case {
    const char *what;
    const char *input;
    std::function<bool(CommitFixture &)> run;
  };
  auto check = [](CommitFixture &f) {
    char *name = strdup(f.base.c_str());
    char redo[512];
    DiskMode mode = DISK_MODE_PERSISTENT;
    bool ok = Disk_CheckRedoLog(&name, redo, sizeof redo, &mode, false, true);
    free(name);
    return ok;
  };
  const Case cases[] = {
      {"commit at the redo-log question", "0\n", check},
      {"discard at the redo-log question", "1\n", check},
      {"commit of a child", "",
       [](CommitFixture &f) { return Disk_CommitChild(f.redo.c_str(), f.base.c_str(), false); }},
      {"deletion of a disk", "", [](CommitFixture &f) { return Disk_Delete(f.redo.c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CommitFixture f;
    DeletionWatch watch(f.dir.Path());
    zt::ChildResult r = cowtest::RunOp([&] { return c.run(f); }, c.input);
    EXPECT_TRUE(cowtest::Succeeded(r)) << r.err;
    std::vector<std::string> deleted = watch.Deleted();
    std::string order;
    for (const std::string &name : deleted) {
      if (name == "disk.cow.REDO" || name == "disk.cow.REDO.WRITELOCK") {
        order += name + " ";
      }
    }
    EXPECT_EQ(order, "disk.cow.REDO disk.cow.REDO.WRITELOCK ");
    EXPECT_FALSE(Exists(f.redo));
    EXPECT_TRUE(f.LockFiles().empty());
  }
}

}  // namespace
