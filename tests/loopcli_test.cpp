/*
 * Runs the loop client against a scripted server and a fake network block device driver, then
 * checks its exit status, its output and the driver calls it made. RunClient carries most tests:
 * it listens on a free port, starts HandshakeServer in one process and the client in another, and
 * collects both results. The fake driver writes its calls to a log file, since the client runs in
 * a child whose memory the test cannot see. Each test varies the fake's state or failing call, the
 * sector count or the flags, and compares messages and log text exactly, so rewording a client
 * message means changing it here too.
 */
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
  // Status 1 also covers a failed accept and a hello that could not be sent, because the
  // conditions are tried in this order and share one return.
  if (!conn.Valid() || !Net_WriteAll(conn.Get(), LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN) ||
      !Net_ReadAll(conn.Get(), hello, sizeof hello)) {
    return 1;
  }
  // Exactly LOOP_SRV_HELLO_LEN bytes are compared, with no terminator: the client must send back
  // the same text the server sent. Other text gives status 2.
  if (memcmp(hello, LOOP_SRV_HELLO, sizeof hello) != 0) {
    return 2;
  }
  // The size travels as four big-endian bytes, so 4096 sectors go out as 00 00 10 00. Status 3
  // means this last write failed.
  return Net_WriteAll(conn.Get(), size, sizeof size) ? 0 : 3;
}

struct ClientRun {
  zt::ChildResult result;
  int serverStatus;
  std::string log;  // the driver calls, one a line
};

// Runs the client against HandshakeServer with the fake driver configured by fake.
ClientRun RunClient(NbdFake fake, uint32_t sectors, bool quiet, const char *device = kDevice,
                    bool readOnly = false) {
  // The fake comes in by value, so pointing its logPath at a local string leaves the caller's copy
  // alone. The directory and the string must outlive the child, and the log is read before they
  // go.
  zt::TempDir dir;
  std::string logPath = dir.File("calls");
  fake.logPath = logPath.c_str();
  // The port listens before either process starts, so the client can connect even if the server
  // has not reached its accept yet.
  lt::Listener l = lt::ListenEphemeral();
  lt::Process server([&] { return HandshakeServer(l.fd.Get(), sectors); });
  ClientRun run;
  run.result = zt::RunInChild([&] {
    NbdFake_Use(&fake);
    int sock = Net_OpenBound();
    LoopCli_Run(&nbdDevFake, sock, l.port.c_str(), device, readOnly, quiet);
  });
  run.serverStatus = server.Wait();
  run.log = zt::ReadFile(logPath);
  return run;
}

NbdFake Fake() {
  NbdFake fake{};
  fake.devicePath = kDevice;
  // No call has this number, so nothing fails unless a test sets failCall.
  fake.failCall = -1;
  fake.state = NBD_DEV_FREE;
  return fake;
}

const std::string kMapped = std::string("\nClient: The partition is now mapped on the ") + kDevice +
                            " Network Block Device.\n";

TEST(LoopCli, ConfiguresTheDeviceInOrderAndDetachesIt) {
  // Writable: flushes and forced unit access (1 | 4 | 8); read-only: marked so (1 | 2),
  // and then no flushes are asked for.
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    ClientRun run = RunClient(Fake(), 4096, false, kDevice, readOnly);
    EXPECT_EQ(run.serverStatus, 0);
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    // The first NBD_CLEAR_SOCK drops a socket left from before, ahead of NBD_SET_SOCK; the second
    // detaches this one after NBD_DO_IT returns. Flags are 1 + 2 = 3 or 1 + 4 + 8 = 13, and 4096
    // sectors of 512 bytes make the 2 MB printed below.
    EXPECT_EQ(run.log, std::string("open\nNBD_SET_BLKSIZE 512\nNBD_SET_SIZE_BLOCKS 4096\nNBD_SET_FLAGS ") +
                           (readOnly ? "3" : "13") +
                           "\nNBD_CLEAR_SOCK\nNBD_SET_SOCK\nNBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n");
    EXPECT_EQ(run.result.out, "Client: Got partition size: 4096 sectors (2 MB)\n" + kMapped);
  }
}

TEST(LoopCli, DriverThatRefusesTheFlagsIsServedWithout) {
  for (bool readOnly : {false, true}) {
    NbdFake fake = Fake();
    fake.failCall = NBD_FAKE_SET_FLAGS;
    fake.failErrno = EINVAL;
    ClientRun run = RunClient(fake, 100, true, kDevice, readOnly);
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.result.err, std::string("Warning: Unable to issue the NBD_SET_FLAGS ioctl: Invalid argument. ") +
                                  (readOnly ? "The device is served without being marked read-only\n"
                                            : "The device is served without flushes: writes are not made durable\n"));
    // The fake logs a call even when it makes it fail.
    EXPECT_NE(run.log.find("NBD_SET_FLAGS"), std::string::npos);
    EXPECT_NE(run.log.find("NBD_SET_SOCK\nNBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n"), std::string::npos) << run.log;
  }
}

TEST(LoopCli, DeviceTakenSinceTheDriverLookedIsLeftAlone) {
  struct Case {
    NbdDevState state;
    std::string err;
  } cases[] = {
      {NBD_DEV_BUSY,
       "Warning: The network block device /dev/nbd-fake0 is in use (connected or mounted); choose another one\n"},
      {NBD_DEV_NOT_NBD, "Warning: /dev/nbd-fake0 is not a network block device (/dev/nbdN)\n"},
  };
  for (const Case &c : cases) {
    NbdFake fake = Fake();
    fake.state = c.state;
    ClientRun run = RunClient(fake, 100, true);
    // The handshake has succeeded by the time the device is refused, and the empty log shows that
    // not even open was called.
    EXPECT_EQ(run.serverStatus, 0);
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.log, "") << "no ioctl reaches the device";
  }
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
    // In the fatal cases no close follows the failing call.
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
      // Interrupted by the stop signal (a terminal's Ctrl-C reaches the client too): the
      // normal end, so nothing is said.
      {NBD_FAKE_DO_IT, EINTR, 0, "", "NBD_DO_IT\nNBD_CLEAR_SOCK\nclose\n"},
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
    // Without this check a log shorter than the expected ending would make the subtraction below
    // wrap around and substr throw.
    ASSERT_GE(run.log.size(), last.size());
    EXPECT_EQ(run.log.substr(run.log.size() - last.size()), last) << run.log;
  }
}

TEST(LoopCli, MissingDeviceNodeAfterTheHandshake) {
  ClientRun run = RunClient(Fake(), 100, true, "/dev/no-such-nbd");
  EXPECT_EQ(run.serverStatus, 0);
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_EQ(run.result.err,
            "Warning: Unable to use the network block device /dev/no-such-nbd: No such file or directory\n");
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(run.result.out, "");
}

TEST(LoopCli, CommunicationFailures) {
  // Nobody listens on the port.
  std::string freePort = lt::ListenEphemeral().port;
  zt::ChildResult r = zt::RunInChild([&] {
    NbdFake fake = Fake();
    NbdFake_Use(&fake);
    LoopCli_Run(&nbdDevFake, Net_OpenBound(), freePort.c_str(), kDevice, false, false);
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
    LoopCli_Run(&nbdDevFake, Net_OpenBound(), l.port.c_str(), kDevice, false, false);
  });
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Warning: Communication failure\n");
  // Quiet is off here, yet no size line appears, because the size never arrived.
  EXPECT_EQ(r.out, "");
}

}  // namespace
