#include "loop/loopcli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "support/testsupport.h"
#include "tools/loopfixture.h"
#include "util/bytes.h"

namespace {

constexpr char kDevice[] = "/dev/nbd-fake0";

// The server's side of the handshake on the first connection: its hello, a check of the
// client's, the size, then the connection closes as when the export ends. Exit status 0
// when the client's hello was the expected text; 1 when the client never answered.
int HandshakeServer(int listenFd, uint32_t sectors) {
  UniqueFd conn(accept(listenFd, nullptr, nullptr));
  char hello[LOOP_SRV_HELLO_LEN];
  uint8_t size[4];
  Bytes_PutBe32(size, sectors);
  if (!conn.Valid() || !Net_WriteAll(conn.Get(), LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN) ||
      !Net_ReadAll(conn.Get(), hello, sizeof hello)) {
    return 1;
  }
  if (memcmp(hello, LOOP_SRV_HELLO, sizeof hello) != 0) {
    return 2;
  }
  return Net_WriteAll(conn.Get(), size, sizeof size) ? 0 : 3;
}

struct ClientRun {
  zt::ChildResult result;
  int serverStatus;
  std::string log;  // the driver calls, one a line
};

// Runs the client against HandshakeServer with the fake driver configured by fake.
ClientRun RunClient(NbdFake fake, uint32_t sectors, bool quiet, const char *device = kDevice) {
  zt::TempDir dir;
  std::string logPath = dir.File("calls");
  fake.logPath = logPath.c_str();
  lt::Listener l = lt::ListenEphemeral();
  lt::Process server([&] { return HandshakeServer(l.fd.Get(), sectors); });
  ClientRun run;
  run.result = zt::RunInChild([&] {
    NbdFake_Use(&fake);
    int sock = Net_OpenBound();
    LoopCli_Run(&nbdDevFake, sock, l.port.c_str(), device, quiet);
  });
  run.serverStatus = server.Wait();
  run.log = zt::ReadFile(logPath);
  return run;
}

NbdFake Fake() {
  NbdFake fake{};
  fake.devicePath = kDevice;
  fake.failCall = -1;
  return fake;
}

const std::string kMapped = std::string("\nClient: The partition is now mapped on the ") + kDevice +
                            " Network Block Device.\n";

TEST(LoopCli, ConfiguresTheDeviceInOrderAndDetachesIt) {
  ClientRun run = RunClient(Fake(), 4096, false);
  EXPECT_EQ(run.serverStatus, 0);
  EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.log,
            "open\nNBD_SET_BLKSIZE 512\nNBD_SET_SIZE_BLOCKS 4096\nNBD_CLEAR_SOCK\nNBD_SET_SOCK\nNBD_DO_IT\n"
            "NBD_CLEAR_SOCK\nclose\n");
  EXPECT_EQ(run.result.out, "Client: Got partition size: 4096 sectors (2 MB)\n" + kMapped);
}

TEST(LoopCli, SizeLineUnlessQuiet) {
  struct Case {
    uint32_t sectors;
    bool quiet;
    std::string out;
  } cases[] = {
      {2047, false, "Client: Got partition size: 2047 sectors (0 MB)\n" + kMapped},
      {2048, false, "Client: Got partition size: 2048 sectors (1 MB)\n" + kMapped},
      {4096, true, kMapped},
  };
  for (const Case &c : cases) {
    ClientRun run = RunClient(Fake(), c.sectors, c.quiet);
    EXPECT_EQ(run.result.exitStatus, 0) << c.sectors;
    EXPECT_EQ(run.result.out, c.out) << c.sectors;
    EXPECT_NE(run.log.find("NBD_SET_SIZE_BLOCKS " + std::to_string(c.sectors) + "\n"), std::string::npos);
  }
}

TEST(LoopCli, DriverFailures) {
  struct Case {
    int failCall;
    int failErrno;
    int exitStatus;
    const char *err;
    const char *lastCall;  // the log ends with it
  } cases[] = {
      {NBD_FAKE_OPEN, EACCES, 1,
       "Warning: Unable to open the network block device /dev/nbd-fake0: Permission denied\n", "open\n"},
      {NBD_FAKE_SET_BLKSIZE, EINVAL, 1, "Warning: Unable to issue the NBD_SET_BLKSIZE ioctl: Invalid argument\n",
       "NBD_SET_BLKSIZE 512\n"},
      {NBD_FAKE_SET_SIZE_BLOCKS, EFBIG, 1,
       "Warning: Unable to issue the NBD_SET_SIZE_BLOCKS ioctl: File too large\n", "NBD_SET_SIZE_BLOCKS 100\n"},
      {NBD_FAKE_SET_SOCK, EBUSY, 1,
       "Warning: Unable to issue the NBD_SET_SOCK ioctl: Device or resource busy\n", "NBD_SET_SOCK\n"},
      // The first detach's failure is ignored; the last one is fatal.
      {NBD_FAKE_CLEAR_SOCK, EPERM, 1,
       "Warning: Unable to issue the NBD_CLEAR_SOCK ioctl: Operation not permitted\n",
       "NBD_DO_IT\nNBD_CLEAR_SOCK\n"},
      // A failed NBD_DO_IT is only reported: the socket is still detached.
      {NBD_FAKE_DO_IT, ETIMEDOUT, 0, "Warning: The NBD_DO_IT ioctl returned an error: Connection timed out\n",
       "NBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n"},
  };
  for (const Case &c : cases) {
    NbdFake fake = Fake();
    fake.failCall = c.failCall;
    fake.failErrno = c.failErrno;
    ClientRun run = RunClient(fake, 100, false);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(run.serverStatus, 0) << "the handshake completes first";
    EXPECT_EQ(run.result.exitStatus, c.exitStatus);
    EXPECT_EQ(run.result.err, c.err);
    std::string last = c.lastCall;
    ASSERT_GE(run.log.size(), last.size());
    EXPECT_EQ(run.log.substr(run.log.size() - last.size()), last) << run.log;
  }
}

TEST(LoopCli, MissingDeviceNodeAfterTheHandshake) {
  ClientRun run = RunClient(Fake(), 100, true, "/dev/no-such-nbd");
  EXPECT_EQ(run.serverStatus, 0);
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_EQ(run.result.err,
            "Warning: Unable to open the network block device /dev/no-such-nbd: No such file or directory\n");
  EXPECT_EQ(run.result.out, "");
}

TEST(LoopCli, CommunicationFailures) {
  // Nobody listens on the port.
  std::string freePort = lt::ListenEphemeral().port;
  zt::ChildResult r = zt::RunInChild([&] {
    NbdFake fake = Fake();
    NbdFake_Use(&fake);
    LoopCli_Run(&nbdDevFake, Net_OpenBound(), freePort.c_str(), kDevice, false);
  });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Communication failure\n");

  // The server closes after its hello, before the size.
  lt::Listener l = lt::ListenEphemeral();
  lt::Process server([&] {
    UniqueFd conn(accept(l.fd.Get(), nullptr, nullptr));
    return Net_WriteAll(conn.Get(), LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN) ? 0 : 1;
  });
  r = zt::RunInChild([&] {
    NbdFake fake = Fake();
    NbdFake_Use(&fake);
    LoopCli_Run(&nbdDevFake, Net_OpenBound(), l.port.c_str(), kDevice, false);
  });
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Communication failure\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
