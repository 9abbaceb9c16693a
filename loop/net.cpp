/*
 * Turns host and port texts into IPv4 addresses, opens TCP or Unix stream sockets, and moves exact
 * byte counts over a descriptor. The TCP openers hold a new socket in a UniqueFd until the last
 * step has succeeded, and Release then passes it to the caller. A connection is made in one call
 * with Net_Connect, or in steps: Net_OpenBound, Net_LocalAddress to learn the chosen port, then
 * Net_ConnectBound.
 */
#include "loop/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/fileio.h"

namespace {

sockaddr_in NetAddress(uint32_t hostOrderAddr) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(hostOrderAddr);
  addr.sin_port = htons(0);
  return addr;
}

int NetBind(int fd, const sockaddr_in &addr) {
  return bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// The remote address from its texts; 0 or the Net_Connect code.
int NetRemote(sockaddr_in *remote, const char *host, const char *port) {
  *remote = NetAddress(INADDR_ANY);
  // Each parser fills just its own field, so the family and zeroed padding must already be set.
  if (Net_ParseHost(remote, host) != 0) {
    return -2;
  }
  if (Net_ParsePort(remote, port) != 0) {
    return -3;
  }
  return 0;
}

int NetConnectRemote(int fd, const sockaddr_in &remote) {
  return connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0 ? 0 : -5;
}

}  // namespace

int Net_ParseHost(struct sockaddr_in *addr, const char *host) {
  // Numeric addresses need no resolver; inet_aton returns nonzero on success and stores network
  // order.
  if (inet_aton(host, &addr->sin_addr) != 0) {
    return 0;
  }
  const hostent *he = gethostbyname(host);
  if (he == nullptr || he->h_addr_list[0] == nullptr) {
    return -1;
  }
  size_t len = static_cast<size_t>(he->h_length);
  // Caps the copy at the four bytes of sin_addr, whatever length the resolver reports.
  if (len > sizeof addr->sin_addr) {
    len = sizeof addr->sin_addr;
  }
  memcpy(&addr->sin_addr, he->h_addr_list[0], len);
  return 0;
}

int Net_ParsePort(struct sockaddr_in *addr, const char *port) {
  long value = strtol(port, nullptr, 10);
  // Text without leading digits gives 0 and goes on to the service lookup, as does "0" itself.
  if (value != 0) {
    addr->sin_port = htons(static_cast<uint16_t>(value));
    return 0;
  }
  const servent *se = getservbyname(port, "tcp");
  if (se == nullptr) {
    return -1;
  }
  // Already in network order.
  addr->sin_port = static_cast<in_port_t>(se->s_port);
  return 0;
}

int Net_Listen(const char *port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.Valid()) {
    return -1;
  }
  int one = 1;
  if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return -2;
  }
  // Loopback only: no other machine can reach the export.
  sockaddr_in addr = NetAddress(INADDR_LOOPBACK);
  if (Net_ParsePort(&addr, port) != 0) {
    return -3;
  }
  if (NetBind(fd.Get(), addr) != 0) {
    // errno is read before the return destroys fd, since closing a descriptor may change it.
    return errno == EACCES ? -4 : -5;
  }
  if (listen(fd.Get(), 10) != 0) {
    return -6;
  }
  return fd.Release();
}

int Net_Connect(const char *host, const char *port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.Valid()) {
    return -1;
  }
  sockaddr_in remote;
  int rc = NetRemote(&remote, host, port);
  if (rc != 0) {
    return rc;
  }
  if (NetBind(fd.Get(), NetAddress(INADDR_ANY)) != 0) {
    return -4;
  }
  rc = NetConnectRemote(fd.Get(), remote);
  if (rc != 0) {
    return rc;
  }
  return fd.Release();
}

NetChannel Net_ChannelOf(const char *setting) {
  if (setting == nullptr || strcmp(setting, "unix") == 0) {
    return NET_CHANNEL_UNIX;
  }
  return strcmp(setting, "tcp") == 0 ? NET_CHANNEL_TCP : NET_CHANNEL_UNKNOWN;
}

int Net_SocketPair(int fds[2]) {
  return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0 ? 0 : -1;
}

int Net_OpenBound() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.Valid()) {
    return -1;
  }
  // Port 0 makes the kernel choose at bind time, so the address can be read before connecting.
  if (NetBind(fd.Get(), NetAddress(INADDR_LOOPBACK)) != 0) {
    return -4;
  }
  return fd.Release();
}

int Net_ConnectBound(int fd, const char *host, const char *port) {
  sockaddr_in remote;
  int rc = NetRemote(&remote, host, port);
  return rc != 0 ? rc : NetConnectRemote(fd, remote);
}

int Net_LocalAddress(int fd, struct sockaddr_in *addr) {
  socklen_t len = sizeof *addr;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
    return -1;
  }
  return 0;
}

int Net_ReadAll(int fd, void *buf, int count) {
  char *p = static_cast<char *>(buf);
  while (count > 0) {
    // A stream may deliver less than asked: 16 bytes can come as 10, then 6.
    ssize_t n = read(fd, p, static_cast<size_t>(count));
    if (n <= 0) {
      return 0;
    }
    p += n;
    count -= static_cast<int>(n);
  }
  return 1;
}

int Net_WriteAll(int fd, const void *buf, int count) {
  const char *p = static_cast<const char *>(buf);
  bool socketFd = true;
  while (count > 0) {
    // MSG_NOSIGNAL: a peer that closed must fail the write, not kill the server.
    ssize_t n = socketFd ? send(fd, p, static_cast<size_t>(count), MSG_NOSIGNAL)
                         : write(fd, p, static_cast<size_t>(count));
    // On ENOTSOCK nothing was sent, so the same bytes are retried with write, which serves the
    // rest of the call.
    if (n < 0 && socketFd && errno == ENOTSOCK) {
      socketFd = false;
      continue;
    }
    if (n <= 0) {
      return 0;
    }
    p += n;
    count -= static_cast<int>(n);
  }
  return 1;
}

uint64_t Net_Ntoh64(uint32_t first, uint32_t second) {
  // Widened before the shift, as a 32-bit value cannot be shifted by 32; host-order words 1 and 2
  // give 0x100000002.
  return (static_cast<uint64_t>(ntohl(first)) << 32) | ntohl(second);
}
