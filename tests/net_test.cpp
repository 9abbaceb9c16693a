/*
 * Runs the Net_ helpers on real loopback sockets, Unix socket pairs and pipes, and fixes their
 * return codes. Calls that open a socket return a descriptor or a negative code, while the
 * transfer calls return 1 on success and 0 on failure. Ports come from listeners on ephemeral
 * ports, either kept open to be busy or released to be free. Checks that alter process-wide state,
 * such as the user or a signal's action, run in a child that reports through its exit status.
 */
#include "loop/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "support/testsupport.h"
#include "tools/loopfixture.h"
#include "util/fileio.h"

namespace {

using lt::ListenEphemeral;
using lt::Listener;

// A port with nothing listening on it (bound, then released).
std::string FreePort() {
  Listener l = ListenEphemeral();
  return l.port;
}

TEST(NetParse, PortNumbersAndNames) {
  struct Case {
    const char *text;
    int rc;
    uint16_t port;
  } cases[] = {
      {"1024", 0, 1024},
      {"65535", 0, 65535},
      {"65537", 0, 1},  // the low 16 bits
      {"0", -1, 0},
      {"no-such-service-here", -1, 0},
  };
  for (const Case &c : cases) {
    sockaddr_in addr{};
    EXPECT_EQ(Net_ParsePort(&addr, c.text), c.rc) << c.text;
    // The address is not looked at after a failure, so the port in the -1 rows carries no meaning.
    if (c.rc == 0) {
      EXPECT_EQ(ntohs(addr.sin_port), c.port) << c.text;
    }
  }
}

TEST(NetParse, DottedQuadHosts) {
  struct Case {
    const char *text;
    uint32_t addr;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"10.1.2.3", 0x0A010203},
      {"127.1", 0x7F000001},  // the short forms inet_aton takes
  };
  for (const Case &c : cases) {
    sockaddr_in addr{};
    EXPECT_EQ(Net_ParseHost(&addr, c.text), 0) << c.text;
    // In a short form the last part fills the remaining bytes, so 127.1 becomes 127.0.0.1.
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), c.addr) << c.text;
  }
}

TEST(NetListen, ListensOnLoopbackAndReportsBusyPort) {
  std::string port = FreePort();
  int fd = Net_Listen(port.c_str());
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  ASSERT_EQ(Net_LocalAddress(fd, &addr), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(std::to_string(ntohs(addr.sin_port)), port);

  // The first listener must still be open here, as it is what makes the port busy.
  EXPECT_EQ(Net_Listen(port.c_str()), -5);
  EXPECT_EQ(Net_Listen("no-such-service-here"), -3);
  close(fd);
}

TEST(NetListen, FailedAttemptsLeaveNoDescriptor) {
  Listener busy = ListenEphemeral();
  // dup returns the lowest free descriptor number, so one descriptor leaked by the 50 failures
  // below would raise the number seen afterwards.
  int before = dup(0);
  close(before);
  for (int i = 0; i < 50; i++) {
    ASSERT_LT(Net_Listen(busy.port.c_str()), 0);
  }
  int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

TEST(NetListen, PrivilegedPortWithoutPrivilege) {
  int unprivilegedStart = 1024;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r")) {
    if (fscanf(f, "%d", &unprivilegedStart) != 1) {
      unprivilegedStart = 1024;
    }
    fclose(f);
  }
  // Ports from this value upwards are open to ordinary users, so a setting of 1000 or less would
  // let the bind succeed and -4 could not be seen.
  if (unprivilegedStart <= 1000) {
    GTEST_SKIP() << "port 1000 is not privileged on this host";
  }
  // Root may bind low ports: an ordinary user in a child.
  zt::ChildResult r = zt::RunInChild([] {
    if (!zt::DropRoot()) {
      _exit(3);
    }
    // Status 3 means the setup failed and 4 a wrong result; _exit keeps the forked child from
    // running the parent's exit handlers.
    _exit(Net_Listen("1000") == -4 ? 0 : 4);
  });
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(NetConnect, ConnectsAndReportsEachFailure) {
  Listener l = ListenEphemeral();
  int fd = Net_Connect("127.0.0.1", l.port.c_str());
  ASSERT_GE(fd, 0);
  // The kernel completes the handshake from the listen backlog, so connecting first and accepting
  // later works in one thread.
  UniqueFd peer(accept(l.fd.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer.Valid());
  close(fd);

  EXPECT_EQ(Net_Connect("127.0.0.1", FreePort().c_str()), -5);
  EXPECT_EQ(Net_Connect("127.0.0.1", "no-such-service-here"), -3);
}

TEST(NetConnect, BoundSocketConnectsFromItsOwnAddress) {
  Listener l = ListenEphemeral();
  UniqueFd fd(Net_OpenBound());
  ASSERT_TRUE(fd.Valid());
  sockaddr_in local{};
  ASSERT_EQ(Net_LocalAddress(fd.Get(), &local), 0);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(local.sin_port, 0);

  ASSERT_EQ(Net_ConnectBound(fd.Get(), "127.0.0.1", l.port.c_str()), 0);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  UniqueFd conn(accept(l.fd.Get(), reinterpret_cast<sockaddr *>(&peer), &len));
  ASSERT_TRUE(conn.Valid());
  // Both sides are in network byte order, so they compare without conversion.
  EXPECT_EQ(peer.sin_port, local.sin_port);
  EXPECT_EQ(peer.sin_addr.s_addr, local.sin_addr.s_addr);

  // A new socket is needed because the first one is already connected.
  UniqueFd other(Net_OpenBound());
  EXPECT_EQ(Net_ConnectBound(other.Get(), "127.0.0.1", FreePort().c_str()), -5);
}

TEST(NetTransfer, ExactLengthReads) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  char buf[8] = {};
  // Count 0 succeeds without reading: the pending byte is still there afterwards.
  ASSERT_EQ(write(b.Get(), "x", 1), 1);
  EXPECT_EQ(Net_ReadAll(a.Get(), buf, 0), 1);
  EXPECT_EQ(Net_ReadAll(a.Get(), buf, 1), 1);
  EXPECT_EQ(buf[0], 'x');

  // Pieces are joined until the count is reached.
  ASSERT_EQ(write(b.Get(), "abc", 3), 3);
  ASSERT_EQ(write(b.Get(), "def", 3), 3);
  EXPECT_EQ(Net_ReadAll(a.Get(), buf, 6), 1);
  EXPECT_EQ(std::string(buf, 6), "abcdef");

  // The peer closes after half the bytes: failure, never success.
  ASSERT_EQ(write(b.Get(), "1234", 4), 4);
  // The four queued bytes stay readable after the close, so the reader gets them, then end of
  // file, and falls short of 8.
  b.Reset();
  EXPECT_EQ(Net_ReadAll(a.Get(), buf, 8), 0);
}

TEST(NetTransfer, WriteToClosedPeerFailsWithoutSigpipe) {
  zt::ChildResult r = zt::RunInChild([] {
    // The default action kills the process, so a raised SIGPIPE would show up as the child's
    // signal.
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      _exit(3);
    }
    close(sv[1]);
    char buf[64] = {};
    _exit(Net_WriteAll(sv[0], buf, sizeof buf) == 0 && errno == EPIPE ? 0 : 4);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(NetTransfer, WritesToNonSockets) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // Socket-only calls such as send fail on a pipe, so the helper has to cope with plain
  // descriptors too.
  EXPECT_EQ(Net_WriteAll(wr.Get(), "pipe", 4), 1);
  char buf[4];
  EXPECT_EQ(Net_ReadAll(rd.Get(), buf, 4), 1);
  EXPECT_EQ(std::string(buf, 4), "pipe");
}

TEST(NetNtoh64, FirstWordIsTheHighHalf) {
  const uint8_t bytes[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  uint32_t w[2];
  // Copying keeps the bytes in network order whatever the host's byte order.
  memcpy(w, bytes, sizeof w);
  EXPECT_EQ(Net_Ntoh64(w[0], w[1]), 0x0000000100000002ull);
  const uint8_t big[8] = {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  memcpy(w, big, sizeof w);
  EXPECT_EQ(Net_Ntoh64(w[0], w[1]), 0x80112233445566FFull);
}

}  // namespace
