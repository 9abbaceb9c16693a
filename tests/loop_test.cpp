#include "loop/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "disk/diskops.h"
#include "host/hostlock.h"
#include "support/testsupport.h"
#include "tools/cowbuild.h"
#include "tools/loopfixture.h"
#include "tools/memdisk.h"
#include "util/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kDevice[] = "/dev/nbd-fake0";
constexpr uint32_t kCapacity = 4032;  // 4 x 16 x 63
constexpr uint32_t kPrimaryStart = 63;
constexpr uint32_t kExtendedStart = 1100;
constexpr uint32_t kLogicalStart = kExtendedStart + 63;
constexpr uint32_t kLogicalSize = 1000;

const std::string kUsage =
    "\nVirtual hard disk converter\n\nUsage: zelvar-nbd\n\t-P <File>          : Print the partition table in File\n"
    "\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: zelvar-nbd\n\t-p                 : Print the "
    "partition table on stdout\n\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: zelvar-nbd\n\t[-r]  "
    "             : Read-only export\n\t<Virtual hard disk>: Name of your virtual hard disk\n\t<Partition>   "
    "     : Number of the disk partition you want to export\n\t<Nbd>              : Network block device to "
    "use (/dev/nb...)\n";

void PutEntry(uint8_t *sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
  uint8_t *e = sector + 446 + 16 * slot;
  e[4] = type;
  Bytes_PutLe32(e + 8, start);
  Bytes_PutLe32(e + 12, size);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// MBR: 1 primary Linux, 2 extended holding logical 5 (Linux). Each sector of the
// logical partition starts with its own number.
Bytes SampleImage() {
  Bytes image(size_t{kCapacity} * 512, 0);
  PutEntry(image.data(), 0, 0x83, kPrimaryStart, 1000);
  PutEntry(image.data(), 1, 0x05, kExtendedStart, kCapacity - kExtendedStart);
  PutEntry(image.data() + size_t{kExtendedStart} * 512, 0, 0x83, 63, kLogicalSize);
  for (uint32_t s = 0; s < kLogicalSize; s++) {
    Bytes_PutLe32(image.data() + size_t{kLogicalStart + s} * 512, 0xC0DE0000 + s);
  }
  return image;
}

// A test folder with the sample disk in it.
struct DriverFixture : ::testing::Test {
  zt::TempDir dir;
  std::string disk = dir.File("sample.cow");
  std::string log = dir.File("calls");

  void SetUp() override {
    ASSERT_TRUE(lt::CowFromImage(disk.c_str(), SampleImage()));
  }

  // Runs the driver in a child with the fake driver; argv[0] is "zelvar-nbd". prepare,
  // when given, runs in that child first; false from it ends the child with status 99.
  zt::ChildResult Run(std::vector<std::string> args, NbdFake fake = {}, const char *input = "",
                      const std::function<bool()> &prepare = nullptr) {
    fake.devicePath = kDevice;
    fake.logPath = log.c_str();
    if (fake.failCall == 0 && fake.failErrno == 0) {
      fake.failCall = -1;
    }
    args.insert(args.begin(), "zelvar-nbd");
    return zt::RunInChild([&] {
      if (prepare && !prepare()) {
        _exit(99);
      }
      // A driver that wrongly waits for ever is ended instead (SIGALRM shows it).
      alarm(30);
      std::vector<char *> argv;
      for (std::string &a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      NbdFake_Use(&fake);
      Loop_Main(static_cast<int>(args.size()), argv.data(), &nbdDevFake);
    }, input);
  }

  std::vector<std::string> LockFiles() const { return zt::LockFilesIn(dir.Path()); }

  // A leftover redo log of the disk that holds data for one sector.
  void MakeRedoLog(const std::string &redo, uint32_t sector, const Bytes &data) {
    ASSERT_TRUE(Disk_CreateChild(redo.c_str(), disk.c_str(), 0));
    DiskOpenResult child = COWDisk_Open(redo.c_str(), true);
    ASSERT_EQ(child.outcome, DISK_OPENED);
    ASSERT_EQ(child.disk->write(child.disk, sector, 1, data.data()), 0);
    child.disk->close(child.disk);
  }

  // For a stop at the redo-log question: a leftover redo log (*before: the disk's bytes
  // with it), and what such a stop must leave of both.
  void LeaveRedoLog(const std::string &redo, Bytes *before) {
    Bytes changed(512, 0x99);
    ASSERT_NO_FATAL_FAILURE(MakeRedoLog(redo, 5, changed));
    *before = zt::ReadBytes(disk);
  }
  void ExpectRedoLogLeftAsItWas(const std::string &redo, const Bytes &before) const {
    EXPECT_EQ(access(redo.c_str(), F_OK), 0) << "the redo log stays";
    EXPECT_TRUE(zt::ReadBytes(disk) == before);
    EXPECT_TRUE(LockFiles().empty());
  }
};

const std::string kBanner =
    "\n\n-------------------------------------------------------------------\n"
    "Zelvar for Linux - Virtual Hard Disk to Network Block Device mapper\n";

TEST_F(DriverFixture, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "I need 3 (not 0) mandatory arguments\n"},
      {{"a", "5"}, "I need 3 (not 2) mandatory arguments\n"},
      {{"-p", "a", "b"}, "I need 1 (not 2) mandatory arguments\n"},
      {{"-r", "-q", "a", "5", "/dev/x", "more"}, "I need 3 (not 4) mandatory arguments\n"},
      {{"-x", "a", "5", "/dev/x"}, "Invalid 'x' option or missing parameter\n"},
      {{"a", "-P"}, "Invalid 'P' option or missing parameter\n"},
      {{"--frobnicate", "a"}, "Invalid '--frobnicate' option or missing parameter\n"},
      {{"-d"}, "Invalid 'd' option or missing parameter\n"},
      {{"-d", "/dev/x", "a"}, "I need 0 (not 1) mandatory arguments\n"},
      {{"-b", "-p", "a"}, "The -b option is for an export only\n"},
      {{"--pid-file", "p", "a", "5", "/dev/x"}, "The --pid-file and --log-file options need -b\n"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.message;
    EXPECT_EQ(r.err, c.message + kUsage);
    EXPECT_EQ(r.out, "") << "no banner before the command line is accepted";
  }
}

// --help and --version answer on standard output with status 0, whatever else is given.
TEST_F(DriverFixture, HelpAndVersion) {
  zt::ChildResult r = Run({"--help"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\t-q "), std::string::npos) << "what the usage text leaves out: " << r.out;
  EXPECT_NE(r.out.find("\t--version "), std::string::npos) << r.out;

  r = Run({"-r", "--version", disk});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Version: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  EXPECT_TRUE(LockFiles().empty()) << "no disk is opened";
}

TEST_F(DriverFixture, ListingOnStandardOutputAndIntoAFile) {
  zt::ChildResult r = Run({"-p", disk});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
  EXPECT_NE(r.out.find("Version: "), std::string::npos);
  std::string listing = r.out.substr(r.out.find("-\n\n") + 3);
  EXPECT_EQ(listing[0], '\n') << "an empty line before the table";
  EXPECT_NE(listing.find(" 1         63       1000 BIOS 83 Linux"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 5       1163       1000 BIOS 83 Linux"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" 2 "), std::string::npos) << "the container is hidden";
  EXPECT_TRUE(LockFiles().empty());

  // -q: no banner; -P: the same listing into a new file of mode 0600; -P wins over -p.
  std::string out = dir.File("table.txt");
  zt::WriteFile(out, "old contents that must go");
  chmod(out.c_str(), 0644);
  r = Run({"-q", "-p", "-P", out, disk});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(zt::ReadFile(out), listing);
  unlink(out.c_str());
  r = Run({"-q", "-P", out, disk});
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zt::ReadFile(out), listing);

  r = Run({"-P", dir.File("no-such-dir/table.txt"), disk});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Unable to open the output file: No such file or directory\n");
  EXPECT_TRUE(LockFiles().empty());
}

// A listing only reads the disk: it takes the read lock, so it runs beside other readers.
TEST_F(DriverFixture, ListingBesideAnotherReader) {
  ASSERT_EQ(Hostinfo_LockFile(disk.c_str(), true, nullptr, 0), 1);
  std::string readers = zt::ReadFile(disk + ".READLOCK");
  std::string out = dir.File("table.txt");
  zt::ChildResult listed = Run({"-q", "-p", disk});
  zt::ChildResult filed = Run({"-q", "-P", out, disk});
  EXPECT_EQ(zt::ReadFile(disk + ".READLOCK"), readers) << "the other reader's entry stays as it was";
  EXPECT_EQ(Hostinfo_UnlockFile(disk.c_str(), true, nullptr, 0), 1);
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_NE(listed.out.find(" 5       1163       1000 BIOS 83 Linux"), std::string::npos) << listed.out;
  EXPECT_EQ(filed.exitStatus, 0) << filed.err;
  EXPECT_EQ(zt::ReadFile(out), listed.out);
  EXPECT_TRUE(LockFiles().empty());
}

// A table the reader refuses is a failed listing, with the reader's reason.
TEST_F(DriverFixture, UnreadablePartitionTableFailsTheListing) {
  Bytes image = SampleImage();
  image[511] = 0x00;
  std::string bad = dir.File("bad.cow");
  ASSERT_TRUE(lt::CowFromImage(bad.c_str(), image));
  zt::ChildResult r = Run({"-q", "-p", bad});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Invalid sector magic number\n");
  EXPECT_EQ(r.out, "") << "no table rows";
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(DriverFixture, RefusedExports) {
  const std::string kNoPartition =
      "Warning: Unable to find the specified partition. Use the -p command line option to list all partitions\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // Why the disk did not open comes first, then the driver's own line.
      {{"-q", dir.File("missing.cow"), "5", kDevice},
       "\n-----------\nError:\nFailed to open disk " + dir.File("missing.cow") +
           ": No such file or directory\n-----------\n\nWarning: Unable to open the virtual hard disk " +
           dir.File("missing.cow") + "\n"},
      {{"-q", disk, "0", kDevice}, kNoPartition},
      {{"-q", disk, "five", kDevice}, kNoPartition},
      // 2^32 + 5 is no partition 5.
      {{"-q", disk, "4294967301", kDevice}, kNoPartition},
      // Only a whole decimal number names a partition: none of these is 5.
      {{"-q", disk, "5O", kDevice}, kNoPartition},
      {{"-q", disk, "+5", kDevice}, kNoPartition},
      {{"-q", disk, " 5", kDevice}, kNoPartition},
      {{"-q", disk, "", kDevice}, kNoPartition},
      {{"-q", disk, "2", kDevice},
       "Warning: The specified partition actually is a container for other partitions. There is no data on "
       "it. Use the -p command line option to list all partitions\n"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(LockFiles().empty()) << c.err;
  }
  EXPECT_FALSE(zt::ReadFile(log).size()) << "the device is never touched";
}

// The TCP channel for an export run in this process.
bool UseTcp() {
  Config_SetFromString("export.channel=tcp");
  return true;
}

bool EndsWith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST_F(DriverFixture, LeftoverRedoLogIsDealtWithFirst) {
  // A redo log next to the disk that stores one changed sector of partition 5.
  std::string redo = disk + ".REDO";
  Bytes changed(512, 0x99);
  ASSERT_NO_FATAL_FAILURE(MakeRedoLog(redo, kLogicalStart + 1, changed));
  Bytes before = zt::ReadBytes(disk);

  // Cancel: the disk is not used, and the reason is shown.
  zt::ChildResult r = Run({"-q", "-p", disk}, {}, "2\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Canceled redo operation."), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find(" 5 "), std::string::npos);
  EXPECT_TRUE(zt::ReadBytes(redo).size() > 0);
  EXPECT_TRUE(zt::ReadBytes(disk) == before);

  // Commit: the redo log goes into the disk, then the listing runs.
  r = Run({"-q", "-p", disk}, {}, "0\n");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find(" 5       1163       1000 BIOS 83 Linux"), std::string::npos) << r.out;
  EXPECT_NE(access(redo.c_str(), F_OK), 0) << "the redo log is gone";
  Bytes image = lt::CowToImage(disk.c_str());
  ASSERT_EQ(image.size(), size_t{kCapacity} * 512);
  EXPECT_TRUE(Bytes(image.begin() + (kLogicalStart + 1) * 512, image.begin() + (kLogicalStart + 2) * 512) ==
              changed);
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(DriverFixture, StopAtTheRedoLogQuestion) {
  std::string redo = disk + ".REDO";
  Bytes before;
  ASSERT_NO_FATAL_FAILURE(LeaveRedoLog(redo, &before));

  zt::ChildResult r = zt::RunInChild([&] {
    alarm(30);
    // An answer that never comes: standard input stays open and empty.
    int p[2];
    int out[2];
    if (pipe(p) != 0 || pipe(out) != 0) {
      _exit(3);
    }
    dup2(p[0], 0);
    pid_t self = getpid();
    if (fork() == 0) {
      // Passes the driver's output on and stops it (SIGUSR1, the stop with -q) once the
      // whole prompt is out, so the signal meets the driver at its question.
      close(out[1]);
      std::string seen;
      char buf[512];
      bool sent = false;
      for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
        ssize_t ignored = write(1, buf, static_cast<size_t>(n));
        (void)ignored;
        seen.append(buf, static_cast<size_t>(n));
        if (!sent && seen.find("Please choose a number [0-2]: ") != std::string::npos) {
          kill(self, SIGUSR1);
          sent = true;
        }
      }
      _exit(0);
    }
    close(out[0]);
    dup2(out[1], 1);
    close(out[1]);
    std::string name = disk;
    char prog[] = "zelvar-nbd", q[] = "-q", pOpt[] = "-p";
    char *argv[] = {prog, q, pOpt, name.data(), nullptr};
    Loop_Main(4, argv, &nbdDevFake);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("2) Cancel"), std::string::npos) << "the question was asked: " << r.out;
  EXPECT_EQ(r.out.find(" 5 "), std::string::npos) << "nothing is listed";
  ExpectRedoLogLeftAsItWas(redo, before);
}

// The stop comes after the handler is installed and before the question's read begins
// (here: while the device is checked): the question must not wait for an answer on an
// input that stays open and empty.
TEST_F(DriverFixture, StopJustBeforeTheRedoLogQuestionEndsIt) {
  std::string redo = disk + ".REDO";
  Bytes before;
  ASSERT_NO_FATAL_FAILURE(LeaveRedoLog(redo, &before));

  zt::ChildResult r = zt::RunInChild([&] {
    alarm(20);
    int p[2];
    if (pipe(p) != 0) {
      _exit(3);
    }
    dup2(p[0], 0);
    NbdFake fake{};
    fake.devicePath = kDevice;
    fake.logPath = log.c_str();
    fake.failCall = -1;
    NbdFake_Use(&fake);
    static NbdDevOps stopping;
    stopping = nbdDevFake;
    stopping.probe = [](const char *path) {
      raise(SIGUSR1);
      return nbdDevFake.probe(path);
    };
    std::string name = disk, dev = kDevice;
    char prog[] = "zelvar-nbd", q[] = "-q", part[] = "1";
    char *argv[] = {prog, q, name.data(), part, dev.data(), nullptr};
    Loop_Main(5, argv, &stopping);
  });
  EXPECT_EQ(r.signal, 0) << "the question waited for its answer";
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  ExpectRedoLogLeftAsItWas(redo, before);
}

// The fake kernels below run in the client process inside NBD_DO_IT. Their findings go
// to standard error, which the test collects with the driver's.
void Say(const char *text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
}

bool Expect(int sock, uint64_t handle, uint32_t error) {
  uint32_t magic, err;
  uint64_t h;
  return NbdFake_ReadReply(sock, &magic, &err, &h) && magic == LOOP_SRV_REPLY_MAGIC && err == error &&
         h == handle;
}

// Reads sector n of the partition and checks its mark.
bool ReadMarked(int sock, uint64_t handle, uint32_t n) {
  uint8_t data[512];
  return NbdFake_SendRequest(sock, 0, handle, uint64_t{n} * 512, 512, nullptr) && Expect(sock, handle, 0) &&
         Net_ReadAll(sock, data, sizeof data) && Bytes_Le32(data) == 0xC0DE0000 + n;
}

// Waits until the server closes the connection, as the driver's NBD_DO_IT does.
int AwaitClose(int sock) {
  char byte;
  while (read(sock, &byte, 1) > 0) {
  }
  return 0;
}

// Read, write sector 3, read it back, then the driver's disconnect.
int KernelReadWriteDisconnect(int sock, void *) {
  uint8_t data[512];
  memset(data, 0x77, sizeof data);
  bool ok = ReadMarked(sock, 1, 7) && NbdFake_SendRequest(sock, 1, 2, 3 * 512, 512, data) && Expect(sock, 2, 0);
  uint8_t back[512];
  ok = ok && NbdFake_SendRequest(sock, 0, 3, 3 * 512, 512, nullptr) && Expect(sock, 3, 0) &&
       Net_ReadAll(sock, back, sizeof back) && memcmp(back, data, sizeof data) == 0;
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  NbdFake_SendRequest(sock, LOOP_SRV_CMD_DISC, 4, 0, 0, nullptr);
  return AwaitClose(sock);
}

// A write refused by the read-only export, then a read that is still served.
int KernelReadOnly(int sock, void *) {
  uint8_t data[512];
  memset(data, 0x66, sizeof data);
  bool ok = NbdFake_SendRequest(sock, 1, 1, 0, 512, data) && Expect(sock, 1, LOOP_SRV_EPERM) &&
            ReadMarked(sock, 2, 0);
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  NbdFake_SendRequest(sock, LOOP_SRV_CMD_DISC, 3, 0, 0, nullptr);
  return AwaitClose(sock);
}

// One read, then the stop signal to the server (the client's parent).
int KernelStop(int sock, void *arg) {
  bool ok = ReadMarked(sock, 1, 0);
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  kill(getppid(), *static_cast<int *>(arg));
  return AwaitClose(sock);
}

// A read, a signal that -q ignores, and another read that must still be served; then
// the device is released.
int KernelIgnoredSignal(int sock, void *arg) {
  bool ok = ReadMarked(sock, 1, 0);
  kill(getppid(), *static_cast<int *>(arg));
  // The signal is delivered before kill returns to a process of this host, but give the
  // server a moment to act on it if it (wrongly) would.
  usleep(50 * 1000);
  ok = ok && ReadMarked(sock, 2, 1);
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  return 0;
}

// Requests whose replies find the connection gone.
int KernelVanish(int sock, void *) {
  for (uint64_t h = 0; h < 16; h++) {
    NbdFake_SendRequest(sock, 0, h, 0, 4096, nullptr);
  }
  return 0;
}

// Waits until a process that is not this one's child has ended; false after seconds.
bool AwaitEnd(pid_t pid, int seconds) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;
  }
  pollfd p = {fd, POLLIN, 0};
  bool ended = poll(&p, 1, seconds * 1000) == 1;
  close(fd);
  return ended;
}

struct BackgroundKernel {
  std::string go;  // the test creates it once the command has returned
};

// Waits for the test's go, then a refused write (the -r export warns into its log), a
// read, and the driver's disconnect.
int KernelAfterTheCommand(int sock, void *arg) {
  const std::string &go = static_cast<BackgroundKernel *>(arg)->go;
  for (int i = 0; i < 3000 && access(go.c_str(), F_OK) != 0; i++) {
    usleep(10 * 1000);
  }
  uint8_t data[512] = {};
  bool ok = NbdFake_SendRequest(sock, 1, 1, 0, 512, data) && Expect(sock, 1, LOOP_SRV_EPERM) &&
            ReadMarked(sock, 2, 0);
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  NbdFake_SendRequest(sock, LOOP_SRV_CMD_DISC, 3, 0, 0, nullptr);
  return AwaitClose(sock);
}

TEST_F(DriverFixture, BackgroundExportReturnsOnceTheDeviceServes) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "socket pair");
    std::string pidFile = dir.File("export.pid");
    std::string logFile = dir.File("export.log");
    BackgroundKernel k{dir.File("go")};
    NbdFake fake{};
    fake.kernel = KernelAfterTheCommand;
    fake.kernelArg = &k;
    std::string serving = dir.File("serving");
    fake.servingMark = serving.c_str();
    zt::ChildResult r = Run({"-b", "-r", "-q", "--pid-file", pidFile, "--log-file", logFile, disk, "5", kDevice},
                            fake, "", tcp ? UseTcp : std::function<bool()>());
    // Returned (its output pipes closed: neither process of the export holds them)
    // while the device is served.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "\nClient: The partition is now mapped on the /dev/nbd-fake0 Network Block Device.\n");
    EXPECT_EQ(access(serving.c_str(), F_OK), 0);
    pid_t server = atoi(zt::ReadFile(pidFile).c_str());
    ASSERT_GT(server, 0) << zt::ReadFile(pidFile);
    EXPECT_EQ(kill(server, 0), 0) << "the export goes on";
    EXPECT_FALSE(LockFiles().empty()) << "it holds its disk";

    zt::WriteFile(k.go, "");
    ASSERT_TRUE(AwaitEnd(server, 30));
    // The later messages of both processes went into the log file.
    std::string logged = zt::ReadFile(logFile);
    EXPECT_NE(logged.find("Warning: Sent an error reply to an ignored write request while in read-only mode\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("kernel: served\n"), std::string::npos) << logged;
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "the pid file goes with the export";
    EXPECT_TRUE(LockFiles().empty());
    unlink(k.go.c_str());
    unlink(logFile.c_str());
  }
}

// A system log of this process and the ones it forks: a private /dev holding null and
// a log socket, whose datagrams a reader process appends to path, one a line, until one
// holds until (or 30 s pass). False when the system does not allow a private /dev.
bool PrivateSystemLog(const std::string &path, const std::string &until) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
      mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) {
    return false;
  }
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return false;
  }
  pid_t reader = fork();
  if (reader == 0) {
    // Holds none of the test's output pipes.
    int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) {
      dup2(null, fd);
    }
    std::string all;
    char buf[2048];
    for (pollfd p = {sock, POLLIN, 0}; all.find(until) == std::string::npos && poll(&p, 1, 30000) == 1;) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n > 0) {
        all.append(buf, static_cast<size_t>(n)).append("\n");
        zt::WriteFile(path, all);
      }
    }
    _exit(0);
  }
  close(sock);
  return reader > 0;
}

// Without a log file, the later messages of a background export are system log entries
// of the daemon facility, one a line, warnings as warnings.
TEST_F(DriverFixture, BackgroundExportLogsToTheSystemLog) {
  std::string pidFile = dir.File("export.pid");
  std::string logged = dir.File("syslog");
  const std::string disconnected = "Server: The /dev/nbd-fake0 Network Block Device was disconnected.";
  BackgroundKernel k{dir.File("go")};
  NbdFake fake{};
  fake.kernel = KernelAfterTheCommand;
  fake.kernelArg = &k;
  std::string serving = dir.File("serving");
  fake.servingMark = serving.c_str();
  zt::ChildResult r = Run({"-b", "-r", "--pid-file", pidFile, disk, "5", kDevice}, fake, "",
                          [&] { return PrivateSystemLog(logged, disconnected); });
  if (r.exitStatus == 99) {
    GTEST_SKIP() << "no private /dev here";
  }
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  pid_t server = atoi(zt::ReadFile(pidFile).c_str());
  ASSERT_GT(server, 0);
  zt::WriteFile(k.go, "");
  ASSERT_TRUE(AwaitEnd(server, 30));
  std::string tag = "zelvar-nbd[" + std::to_string(server) + "]: ";
  // The reader writes what it received a moment after the export sent it.
  std::string entries;
  for (int i = 0; i < 3000 && (entries = zt::ReadFile(logged)).find(disconnected) == std::string::npos; i++) {
    usleep(10 * 1000);
  }
  // One entry a line, with its priority: <28> daemon.warning, <30> daemon.info; the
  // "Warning: " prefix and its text are one entry.
  auto entryOf = [&](const std::string &text) {
    size_t at = entries.find(tag + text + "\n");
    size_t start = at == std::string::npos ? std::string::npos : entries.rfind('\n', at);
    return at == std::string::npos ? std::string() : entries.substr(start == std::string::npos ? 0 : start + 1, 4);
  };
  EXPECT_EQ(entryOf("Warning: Sent an error reply to an ignored write request while in read-only mode"), "<28>")
      << entries;
  EXPECT_EQ(entryOf(disconnected), "<30>") << entries;
  EXPECT_EQ(r.out.find("disconnected"), std::string::npos) << "not on the command's output";
  EXPECT_TRUE(LockFiles().empty());
}

// The redo-log question of a background export is asked, and answered, on the command's
// own terminal, before the command returns.
TEST_F(DriverFixture, BackgroundExportAsksTheRedoLogQuestionFirst) {
  std::string redo = disk + ".REDO";
  Bytes changed(512, 0x99);
  ASSERT_NO_FATAL_FAILURE(MakeRedoLog(redo, kLogicalStart + 1, changed));

  std::string pidFile = dir.File("export.pid");
  NbdFake fake{};
  std::string serving = dir.File("serving");
  fake.servingMark = serving.c_str();
  // Commit: the redo log goes into the disk, then the export starts.
  zt::ChildResult r = Run({"-b", "-q", "--pid-file", pidFile, "--log-file", dir.File("log"), disk, "5", kDevice},
                          fake, "0\n");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("2) Cancel"), std::string::npos) << "the question was asked: " << r.out;
  EXPECT_NE(access(redo.c_str(), F_OK), 0) << "the redo log was committed";
  pid_t server = atoi(zt::ReadFile(pidFile).c_str());
  ASSERT_GT(server, 0);
  EXPECT_EQ(kill(server, SIGUSR1), 0);
  ASSERT_TRUE(AwaitEnd(server, 30));
  EXPECT_TRUE(LockFiles().empty());
  Bytes image = lt::CowToImage(disk.c_str());
  ASSERT_EQ(image.size(), size_t{kCapacity} * 512);
  EXPECT_TRUE(Bytes(image.begin() + (kLogicalStart + 1) * 512, image.begin() + (kLogicalStart + 2) * 512) ==
              changed);
}

TEST_F(DriverFixture, BackgroundFailuresBeforeTheDeviceServes) {
  std::string pidFile = dir.File("export.pid");
  std::string logFile = dir.File("export.log");
  struct Case {
    const char *name;
    std::string disk;
    std::string log;
    int failCall;
    std::string err;
    std::string logged;
  } cases[] = {
      {"no disk", dir.File("missing.cow"), logFile, -1, "Warning: Unable to open the virtual hard disk", ""},
      {"no log", disk, dir.File("no-dir/export.log"), -1,
       "Warning: Unable to open the log file " + dir.File("no-dir/export.log") + ": No such file or directory\n",
       ""},
      // The client has handed the device over, but the driver refuses to serve it.
      {"driver refuses", disk, logFile, NBD_FAKE_DO_IT,
       "Warning: The export ended before /dev/nbd-fake0 served requests; its messages are in " + logFile + "\n",
       "Warning: The NBD_DO_IT ioctl returned an error: Device or resource busy\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NbdFake fake{};
    fake.failCall = c.failCall;
    fake.failErrno = EBUSY;
    std::string serving = dir.File("serving");
    fake.servingMark = serving.c_str();
    zt::ChildResult r = Run({"-b", "-q", "--pid-file", pidFile, "--log-file", c.log, c.disk, "5", kDevice}, fake);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_NE(zt::ReadFile(c.log).find(c.logged), std::string::npos) << zt::ReadFile(c.log);
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0) << "no pid file is left";
    EXPECT_TRUE(LockFiles().empty());
    unlink(logFile.c_str());
  }
}

TEST_F(DriverFixture, ExportServesWritesAndEndsOnDisconnect) {
  NbdFake fake{};
  fake.kernel = KernelReadWriteDisconnect;
  zt::ChildResult r = Run({disk, "5", kDevice}, fake);
  // The server returned because the connection ended.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("kernel: served\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u);
  EXPECT_NE(r.out.find("Server: Ready to handle the connection on a socket pair\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Client: Got partition size: 1000 sectors (0 MB)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nClient: The partition is now mapped on the /dev/nbd-fake0 Network Block Device.\n"),
            std::string::npos);
  EXPECT_TRUE(EndsWith(r.out, "Server: The /dev/nbd-fake0 Network Block Device was disconnected.\n")) << r.out;
  EXPECT_EQ(zt::ReadFile(log),
            "open\nNBD_SET_BLKSIZE 512\nNBD_SET_SIZE_BLOCKS 1000\nNBD_SET_FLAGS 13\nNBD_CLEAR_SOCK\nNBD_SET_SOCK\n"
            "NBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n");
  EXPECT_TRUE(LockFiles().empty());

  Bytes want = SampleImage();
  memset(want.data() + size_t{kLogicalStart + 3} * 512, 0x77, 512);
  EXPECT_TRUE(lt::CowToImage(disk.c_str()) == want) << "exactly the one sector changed";
}

// The channel setting: the same export over each channel, and a value that names none.
TEST_F(DriverFixture, ChannelSetting) {
  struct Case {
    const char *setting;
    int exitStatus;
    std::string out;
    std::string err;
  } cases[] = {
      {nullptr, 1, "Server: Ready to handle the connection on a socket pair\n", "kernel: served\n"},
      {"unix", 1, "Server: Ready to handle the connection on a socket pair\n", "kernel: served\n"},
      {"tcp", 1, "Server: Ready to handle the connection on port ", "kernel: served\n"},
      {"udp", 1, "", "Warning: Unknown channel \"udp\" in export.channel: use unix or tcp\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    NbdFake fake{};
    fake.kernel = KernelReadWriteDisconnect;
    std::string setting = c.setting != nullptr ? std::string("export.channel=") + c.setting : "";
    zt::ChildResult r = Run({disk, "5", kDevice}, fake, "", [&] {
      if (!setting.empty()) {
        Config_SetFromString(setting.c_str());
      }
      return true;
    });
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.err, c.err);
    if (c.out.empty()) {
      EXPECT_EQ(r.out.find("Server:"), std::string::npos) << r.out;
      EXPECT_EQ(zt::ReadFile(log), "") << "the device is never touched";
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    EXPECT_TRUE(LockFiles().empty());
    unlink(log.c_str());
  }
}

TEST_F(DriverFixture, ReadOnlyExportLeavesTheFileAlone) {
  Bytes before = zt::ReadBytes(disk);
  NbdFake fake{};
  fake.kernel = KernelReadOnly;
  zt::ChildResult r = Run({"-r", "-q", disk, "5", kDevice}, fake);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("kernel: served\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: Sent an error reply to an ignored write request while in read-only mode\n"),
            std::string::npos);
  EXPECT_EQ(r.out,
            "\nClient: The partition is now mapped on the /dev/nbd-fake0 Network Block Device.\n"
            "Server: The /dev/nbd-fake0 Network Block Device was disconnected.\n");
  EXPECT_NE(zt::ReadFile(log).find("NBD_SET_FLAGS 3\n"), std::string::npos) << "marked read-only";
  EXPECT_TRUE(zt::ReadBytes(disk) == before);
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(DriverFixture, StopSignalEndsTheExportWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    int signo;
  } cases[] = {
      {{disk, "5", kDevice}, SIGINT},
      // What kill and service managers send, and a closed terminal.
      {{disk, "5", kDevice}, SIGTERM},
      {{disk, "5", kDevice}, SIGHUP},
      {{"-q", disk, "5", kDevice}, SIGUSR1},
  };
  for (Case &c : cases) {
    NbdFake fake{};
    fake.kernel = KernelStop;
    fake.kernelArg = &c.signo;
    zt::ChildResult r = Run(c.args, fake);
    EXPECT_EQ(r.signal, 0) << c.signo;
    EXPECT_EQ(r.exitStatus, 0) << c.signo;
    EXPECT_NE(r.err.find("kernel: served\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    // The client saw the connection end and detached the device.
    std::string calls = zt::ReadFile(log);
    EXPECT_TRUE(EndsWith(calls, "NBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n")) << calls;
    EXPECT_TRUE(LockFiles().empty()) << "the disk was closed";
    unlink(log.c_str());
  }
}

TEST_F(DriverFixture, QuietExportIgnoresTheOtherStopSignals) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    NbdFake fake{};
    fake.kernel = KernelIgnoredSignal;
    fake.kernelArg = &signo;
    // The signal does nothing with -q; the device is then released, so the server ends
    // on its own with status 1.
    zt::ChildResult r = Run({"-q", disk, "5", kDevice}, fake);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("kernel: served\n"), std::string::npos) << r.err;
  }
}

TEST_F(DriverFixture, FailureBeforeTheExportEndsBothProcesses) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::function<bool()> prepare;
    std::string err;
    std::string calls;
  } cases[] = {
      // Before it connects: the server notices the client's end while it waits.
      {"no connection", {"-q", disk, "5", kDevice},
       [] { return UseTcp() && lt::FailSyscall(SYS_connect, ECONNREFUSED); },
       "Warning: Communication failure\nWarning: The client process ended before the export began\n", ""},
      // The server gives up on the connection the client made: the client's copy of the
      // listening socket must not keep that connection waiting for a hello for ever.
      {"server fails",
       {"-q", disk, "5", kDevice},
       [] {
         return UseTcp() && lt::KillGroupAfter(20) && lt::FailSyscall(SYS_accept, EPERM) &&
                lt::FailSyscall(SYS_accept4, EPERM);
       },
       "Warning: Error while in accept(): Operation not permitted\nWarning: Communication failure\n", ""},
      {"no socket pair", {"-q", disk, "5", kDevice}, [] { return lt::FailSyscall(SYS_socketpair, EMFILE); },
       "Warning: Unable to create the socket pair: Too many open files\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zt::ChildResult r = Run(c.args, {}, "", c.prepare);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(zt::ReadFile(log), c.calls);
    EXPECT_TRUE(LockFiles().empty()) << "the disk was closed";
    unlink(log.c_str());
  }
}

// Nothing may touch the device, ask a question or open the disk before the device is
// known to be a free network block device: a leftover redo log whose commit would be
// answered stays, and the disk is never locked.
TEST_F(DriverFixture, DeviceIsCheckedBeforeTheRedoLogAndTheDisk) {
  std::string redo = disk + ".REDO";
  ASSERT_TRUE(Disk_CreateChild(redo.c_str(), disk.c_str(), 0));
  Bytes before = zt::ReadBytes(disk);
  struct Case {
    const char *device;
    NbdDevState state;
    std::string err;
  } cases[] = {
      {"/dev/nbd99", NBD_DEV_FREE,
       "Warning: Unable to use the network block device /dev/nbd99: No such file or directory\n"},
      {kDevice, NBD_DEV_NOT_NBD, "Warning: /dev/nbd-fake0 is not a network block device (/dev/nbdN)\n"},
      {kDevice, NBD_DEV_BUSY,
       "Warning: The network block device /dev/nbd-fake0 is in use (connected or mounted); choose another one\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    NbdFake fake{};
    fake.state = c.state;
    zt::ChildResult r = Run({"-q", disk, "5", c.device}, fake, "0\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "no question was asked";
    EXPECT_EQ(zt::ReadFile(log), "") << "the device was not touched";
    EXPECT_EQ(access(redo.c_str(), F_OK), 0) << "the redo log stays";
    EXPECT_TRUE(zt::ReadBytes(disk) == before);
    EXPECT_TRUE(LockFiles().empty());
  }
}

// Reports every descriptor of the client process that leads to a disk file or a lock
// file, then serves a read and disconnects.
int KernelListsFiles(int sock, void *) {
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    char link[300], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
      continue;
    }
    target[n] = '\0';
    if (strstr(target, ".cow") != nullptr || strstr(target, "LOCK") != nullptr) {
      Say("kernel: the client holds ");
      Say(target);
      Say("\n");
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  Say(ReadMarked(sock, 1, 0) ? "kernel: served\n" : "kernel: WRONG\n");
  NbdFake_SendRequest(sock, LOOP_SRV_CMD_DISC, 2, 0, 0, nullptr);
  return AwaitClose(sock);
}

TEST_F(DriverFixture, ClientHoldsNoDiskFileNorLock) {
  for (bool useFlock : {false, true}) {
    SCOPED_TRACE(useFlock ? "flock on the disk file" : "lock files");
    NbdFake fake{};
    fake.kernel = KernelListsFiles;
    zt::ChildResult r = Run({"-q", disk, "5", kDevice}, fake, "", [&] {
      Config_SetBool(useFlock, "host.useFlock");
      return true;
    });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "kernel: served\n");
    EXPECT_TRUE(LockFiles().empty());
    unlink(log.c_str());
  }
}

TEST_F(DriverFixture, ListingThatCannotBeWrittenFails) {
  // Standard output on a full device, and a full device as the -P file.
  zt::ChildResult r = Run({"-q", "-p", disk}, {}, "", [] {
    int fd = open("/dev/full", O_WRONLY);
    return fd >= 0 && dup2(fd, 1) == 1;
  });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Unable to write the partition table: No space left on device\n");
  r = Run({"-q", "-P", "/dev/full", disk});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Unable to write the partition table: No space left on device\n");
  EXPECT_TRUE(LockFiles().empty());
}

// Reads the last sector of the clipped partition, then the one after it, which must be
// refused; then disconnects.
int KernelReadsTheClippedEnd(int sock, void *arg) {
  uint32_t size = *static_cast<uint32_t *>(arg);
  uint8_t data[512];
  bool ok = NbdFake_SendRequest(sock, 0, 1, uint64_t{size - 1} * 512, 512, nullptr) && Expect(sock, 1, 0) &&
            Net_ReadAll(sock, data, sizeof data) &&
            NbdFake_SendRequest(sock, 0, 2, uint64_t{size} * 512, 512, nullptr) && Expect(sock, 2, LOOP_SRV_EINVAL);
  Say(ok ? "kernel: served\n" : "kernel: WRONG\n");
  NbdFake_SendRequest(sock, LOOP_SRV_CMD_DISC, 3, 0, 0, nullptr);
  return AwaitClose(sock);
}

TEST_F(DriverFixture, PartitionPastTheDiskEndIsExportedClipped) {
  // Partition 1 claims 2000 sectors from 3000; the disk ends at 4032. Partition 3 starts
  // past the end.
  Bytes image(size_t{kCapacity} * 512, 0);
  PutEntry(image.data(), 0, 0x83, 3000, 2000);
  PutEntry(image.data(), 2, 0x83, 5000, 100);
  std::string clipped = dir.File("clipped.cow");
  ASSERT_TRUE(lt::CowFromImage(clipped.c_str(), image));
  uint32_t size = kCapacity - 3000;
  NbdFake fake{};
  fake.kernel = KernelReadsTheClippedEnd;
  fake.kernelArg = &size;
  zt::ChildResult r = Run({"-q", clipped, "1", kDevice}, fake);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "Warning: Partition 1 reaches past the end of the disk: exporting its first 1032 of 2000 sectors\n"
            "Warning: Tried to read beyond EOF\nkernel: served\n");
  EXPECT_NE(zt::ReadFile(log).find("NBD_SET_SIZE_BLOCKS 1032\n"), std::string::npos) << zt::ReadFile(log);
  unlink(log.c_str());

  r = Run({"-q", clipped, "3", kDevice}, fake);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Partition 3 starts at sector 5000, beyond the end of the disk (4032 sectors)\n");
  EXPECT_EQ(zt::ReadFile(log), "");
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(DriverFixture, VanishedKernelSideEndsWithStatusOne) {
  NbdFake fake{};
  fake.kernel = KernelVanish;
  zt::ChildResult r = Run({"-q", disk, "5", kDevice}, fake);
  EXPECT_EQ(r.signal, 0) << "no SIGPIPE";
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(LockFiles().empty());
}

// The partition reader must not parse a table from bytes the disk never delivered.
TEST(LoopReadSectors, ReadTheDiskCannotServeFails) {
  lt::MemDisk disk(8, false);
  disk.FailAt(3);
  std::vector<uint8_t> buf(2 * SECTOR_SIZE, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Loop_ReadSectors(disk.Get(), 0, 2, buf.data()), 1);
  EXPECT_EQ(buf[SECTOR_SIZE + 5], lt::MemDisk::Pattern(1, 5));
  EXPECT_EQ(Loop_ReadSectors(disk.Get(), 2, 2, buf.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Unable to read sector 2 of the virtual disk\n");
}

}  // namespace
