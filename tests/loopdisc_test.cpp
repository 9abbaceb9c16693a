#include "loop/loopdisc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "loop/nbdfake.h"
#include "support/testsupport.h"
#include "tools/loopfixture.h"

namespace {

constexpr char kDevice[] = "/dev/nbd-fake3";

// An export as -d finds it: a server process of this program whose child (also of this
// program) serves the device. The child dies with the server.
struct FakeExport {
  std::unique_ptr<lt::Process> server;
  pid_t client = -1;

  FakeExport() {
    int p[2];
    if (pipe(p) != 0) {
      return;
    }
    server = std::make_unique<lt::Process>([&] {
      close(p[0]);
      pid_t self = getpid();
      pid_t c = fork();
      if (c == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A server that ended before the request above was made sends no signal: an
        // orphan left pausing would hold the test's output open for ever.
        if (getppid() != self) {
          _exit(0);
        }
        for (;;) {
          pause();
        }
      }
      ssize_t ignored = write(p[1], &c, sizeof c);
      (void)ignored;
      for (;;) {
        pause();
      }
      return 0;
    });
    close(p[1]);
    if (read(p[0], &client, sizeof client) != sizeof client) {
      client = -1;
    }
    close(p[0]);
  }
};

// The server's reaction to the driver's disconnect request: it ends.
void ServerEnds(void *arg) {
  kill(*static_cast<pid_t *>(arg), SIGTERM);
}

struct DiscFixture : ::testing::Test {
  zt::TempDir dir;
  std::string log = dir.File("calls");
  NbdFake fake{};

  void SetUp() override {
    fake.devicePath = kDevice;
    fake.logPath = log.c_str();
    fake.failCall = -1;
    fake.state = NBD_DEV_BUSY;
    NbdFake_Use(&fake);
  }

  int Run(std::string *err, int waitSeconds = 30) {
    testing::internal::CaptureStderr();
    int status = LoopDisc_Run(&nbdDevFake, kDevice, waitSeconds);
    *err = testing::internal::GetCapturedStderr();
    return status;
  }
};

TEST_F(DiscFixture, EndsTheExportAndReturnsOnceItsServerHasEnded) {
  FakeExport e;
  ASSERT_GT(e.client, 0);
  pid_t server = e.server->Pid();
  fake.servingPid = e.client;
  fake.onDisconnect = ServerEnds;
  fake.kernelArg = &server;
  std::string err;
  EXPECT_EQ(Run(&err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(zt::ReadFile(log), "open\nNBD_DISCONNECT\nNBD_CLEAR_SOCK\nclose\n");
  // Already ended when the command returned: collected without waiting.
  int status = 0;
  EXPECT_EQ(waitpid(server, &status, WNOHANG), server);
}

TEST_F(DiscFixture, RefusesADeviceNoExportOfThisProgramServes) {
  // Another program's task serves the device. The pipe closes at its exec, from which
  // on the process has that program's name.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  lt::Process other([&] {
    execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
    return 127;
  });
  close(p[1]);
  char byte;
  EXPECT_EQ(read(p[0], &byte, 1), 0);
  close(p[0]);
  struct Case {
    const char *name;
    NbdDevState state;
    pid_t serving;
    const char *path;
    std::string err;
  } cases[] = {
      {"free", NBD_DEV_FREE, 0, kDevice, "Warning: No export serves /dev/nbd-fake3\n"},
      {"mounted, not served", NBD_DEV_BUSY, 0, kDevice, "Warning: No export serves /dev/nbd-fake3\n"},
      {"no such device", NBD_DEV_BUSY, 0, "/dev/nbd-none",
       "Warning: Unable to use the network block device /dev/nbd-none: No such file or directory\n"},
      {"no nbd device", NBD_DEV_NOT_NBD, 0, kDevice,
       "Warning: /dev/nbd-fake3 is not a network block device (/dev/nbdN)\n"},
      {"another program", NBD_DEV_BUSY, other.Pid(), kDevice,
       "Warning: /dev/nbd-fake3 is served by process " + std::to_string(other.Pid()) +
           " (sleep), which is no export of "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.state = c.state;
    fake.servingPid = c.serving;
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoopDisc_Run(&nbdDevFake, c.path, 30), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    EXPECT_EQ(zt::ReadFile(log), "") << "the device is left alone";
  }
  EXPECT_EQ(kill(other.Pid(), 0), 0) << "the other program still runs";
}

TEST_F(DiscFixture, FailuresOnTheWay) {
  // The disconnect itself fails: nothing to wait for.
  FakeExport e;
  ASSERT_GT(e.client, 0);
  fake.servingPid = e.client;
  fake.failCall = NBD_FAKE_DISCONNECT;
  fake.failErrno = EPERM;
  std::string err;
  EXPECT_EQ(Run(&err), 1);
  EXPECT_EQ(err, "Warning: Unable to issue the NBD_DISCONNECT ioctl: Operation not permitted\n");
  EXPECT_EQ(zt::ReadFile(log), "open\nNBD_DISCONNECT\nclose\n");

  // A server that does not end within the wait is reported, not waited for for ever.
  unlink(log.c_str());
  fake.failCall = -1;
  EXPECT_EQ(Run(&err, 1), 1);
  EXPECT_EQ(err, "Warning: The export's server (process " + std::to_string(e.server->Pid()) +
                     ") has not ended within 1 seconds\n");
  EXPECT_EQ(zt::ReadFile(log), "open\nNBD_DISCONNECT\nNBD_CLEAR_SOCK\nclose\n");
}

}  // namespace
