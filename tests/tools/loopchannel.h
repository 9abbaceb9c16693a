// The request loop on both of its channels, served by a forked process while the test
// plays the kernel: the connected ends, the loop, and the replies and data read back.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "disk/disk.h"
#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "partition/partition.h"
#include "tools/loopfixture.h"
#include "util/fileio.h"

namespace lt {

using Bytes = std::vector<uint8_t>;

enum class Channel { SocketPair, Tcp };

inline const char *Name(Channel ch) {
  return ch == Channel::Tcp ? "tcp" : "socket pair";
}

// The connected ends of a channel: kernel for the test, server for the loop.
struct Ends {
  UniqueFd kernel;
  UniqueFd server;
};

inline Ends Connect(Channel ch) {
  Ends e;
  if (ch == Channel::SocketPair) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      e.kernel.Reset(sv[0]);
      e.server.Reset(sv[1]);
    }
    return e;
  }
  Listener l = ListenEphemeral();
  e.kernel.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (l.fd.Get() < 0 || connect(e.kernel.Get(), reinterpret_cast<const sockaddr *>(&l.addr), sizeof l.addr) != 0) {
    e.kernel.Reset();
    return e;
  }
  e.server.Reset(accept(l.fd.Get(), nullptr, nullptr));
  return e;
}

// The request loop over disk on a forked server; the test plays the kernel.
class Loop {
 public:
  Loop(Disk *disk, Channel ch, const PartitionEntry &entry) : ends_(Connect(ch)) {
    if (ends_.kernel.Get() < 0 || ends_.server.Get() < 0) {
      throw std::runtime_error("no connection");
    }
    timeval tv = {10, 0};
    setsockopt(ends_.kernel.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int fd = ends_.server.Get();
    // Bit 2 of the exit status: the copy buffer grew past its first 128 KiB.
    proc_ = std::make_unique<Process>([disk, fd, entry] {
      return (LoopSrv_RequestLoop(disk, fd, &entry, false, -1) ? 0 : 1) |
             (LoopSrv_CopyBufferBytes() > (128u << 10) ? 2 : 0);
    });
    ends_.server.Reset();
  }
  int K() const { return ends_.kernel.Get(); }
  // Sends the disconnect and waits for the server: 0 when it ended by it (128 + the
  // signal when one killed it).
  int Disconnect() {
    NbdFake_SendRequest(K(), LOOP_SRV_CMD_DISC, 0, 0, 0, nullptr);
    return Wait();
  }
  // Waits for the server to end by itself: as Disconnect.
  int Wait() {
    status_ = proc_->Wait();
    return status_ >= 0 && status_ < 128 ? status_ & 1 : status_;
  }
  // Once the server ended: whether its copy buffer grew.
  bool BufferGrew() const { return status_ >= 0 && status_ < 128 && (status_ & 2) != 0; }

 private:
  Ends ends_;
  std::unique_ptr<Process> proc_;
  int status_ = -1;
};

struct Reply {
  uint32_t error = ~0u;
  uint64_t handle = 0;
};

inline Reply ReadReply(int fd) {
  Reply r;
  uint32_t magic = 0;
  if (NbdFake_ReadReply(fd, &magic, &r.error, &r.handle) == 0 || magic != LOOP_SRV_REPLY_MAGIC) {
    r.error = ~0u;
  }
  return r;
}

inline Bytes ReadData(int fd, size_t len) {
  Bytes b(len);
  if (!Net_ReadAll(fd, b.data(), static_cast<int>(len))) {
    b.clear();
  }
  return b;
}

// sectors of bytes that differ from sector to sector and from seed to seed.
inline Bytes Marked(uint32_t sectors, uint8_t seed) {
  Bytes b(size_t{sectors} * SECTOR_SIZE);
  for (size_t i = 0; i < b.size(); i++) {
    b[i] = static_cast<uint8_t>(seed + i * 13 + i / SECTOR_SIZE);
  }
  return b;
}

inline void Put(Bytes *at, uint32_t sector, const Bytes &data) {
  std::copy(data.begin(), data.end(), at->begin() + ptrdiff_t{sector} * SECTOR_SIZE);
}

inline Bytes Slice(const Bytes &b, uint32_t sector, uint32_t count) {
  return Bytes(b.begin() + ptrdiff_t{sector} * SECTOR_SIZE, b.begin() + ptrdiff_t{sector + count} * SECTOR_SIZE);
}

}  // namespace lt
