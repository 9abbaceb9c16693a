#include "loop/loopsrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "disk/disk.h"
#include "loop/loopstop.h"
#include "loop/loopsync.h"
#include "loop/net.h"
#include "loop/stub.h"
#include "partition/partition.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

// What the driver sends unless max_sectors_kb was raised: the buffer starts that big.
constexpr uint32_t LOOP_SRV_FIRST_DATA = 128u << 10;

// The reply header followed by the data of one request. Made once per connection and
// grown to the largest request seen, never shrunk: no allocation per request.
class LoopSrvBuffer {
 public:
  LoopSrvBuffer() { Reserve(LOOP_SRV_FIRST_DATA); }
  ~LoopSrvBuffer() { free(bytes_); }
  LoopSrvBuffer(const LoopSrvBuffer &) = delete;
  LoopSrvBuffer &operator=(const LoopSrvBuffer &) = delete;

  void Reserve(uint32_t dataLen) {
    if (bytes_ != nullptr && dataLen <= dataCap_) {
      return;
    }
    auto *grown = static_cast<uint8_t *>(realloc(bytes_, LOOP_SRV_REPLY_LEN + size_t{dataLen}));
    if (grown == nullptr) {
      Panic("Out of memory -- fatal \n");
    }
    bytes_ = grown;
    dataCap_ = dataLen;
  }
  uint8_t *Header() { return bytes_; }
  uint8_t *Data() { return bytes_ + LOOP_SRV_REPLY_LEN; }
  uint32_t DataCap() const { return dataCap_; }

 private:
  uint8_t *bytes_ = nullptr;
  uint32_t dataCap_ = 0;
};

// A blocking read or splice of the connection that was interrupted (a signal, or the
// timeout of a socket armed by LoopStop_ArmReads): whether to make it again. When not,
// the call's -1 stands: a failure, a stop, or the client's end (*why as
// LoopStop_Interrupted: -1, 0, -2).
bool LoopSrvAgain(pid_t client, int *why) {
  *why = LoopStop_Interrupted(client);
  return *why == 1;
}

// read(2) of the connection, made again while LoopSrvAgain says so. *why as there when
// it returns -1.
ssize_t LoopSrvReadConn(int fd, void *buf, size_t n, pid_t client, int *why) {
  for (;;) {
    ssize_t got = read(fd, buf, n);
    if (got >= 0 || !LoopSrvAgain(client, why)) {
      return got;
    }
  }
}

// Exactly n bytes of the connection into buf; false when the stream ended or failed, or
// a stop or the client's end interrupted the read.
bool LoopSrvReadAll(int fd, uint8_t *buf, size_t n, pid_t client) {
  int why = -1;
  while (n > 0) {
    ssize_t got = LoopSrvReadConn(fd, buf, n, client, &why);
    if (got <= 0) {
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Room for several of the driver's usual largest writes with their headers: the part of
// a request that has come is moved to the front only when the next one would not fit,
// once every few requests.
constexpr size_t LOOP_SRV_INPUT_BYTES = 8 * size_t{LOOP_SRV_FIRST_DATA};
// Held bytes up to this many are moved to the front before any read, which leaves the
// read the most room for the cost of a few headers' copy.
constexpr size_t LOOP_SRV_INPUT_CHEAP_MOVE = 4096;

// The request stream as it arrives. One read takes all that is waiting and fits: the
// headers of several queued requests, or a write's header with its data, so a request
// costs a read only when nothing of it has come yet. A write whose data fits is served
// from here in place. Made once per connection.
class LoopSrvInput {
 public:
  explicit LoopSrvInput(pid_t client) : bytes_(static_cast<uint8_t *>(malloc(LOOP_SRV_INPUT_BYTES))), client_(client) {
    if (bytes_ == nullptr) {
      Panic("Out of memory -- fatal \n");
    }
  }
  ~LoopSrvInput() { free(bytes_); }
  LoopSrvInput(const LoopSrvInput &) = delete;
  LoopSrvInput &operator=(const LoopSrvInput &) = delete;

  size_t Held() const { return end_ - pos_; }
  const uint8_t *Next() const { return bytes_ + pos_; }
  void Take(size_t n) {
    pos_ += n;
    if (pos_ == end_) {
      pos_ = end_ = 0;
    }
  }
  // While set, reads take no more than the bytes asked for: after a write whose data
  // went from the socket to the disk's file, the next one's data is left in the socket
  // for the same.
  void ReadOnlyWhatIsAsked(bool on) { exact_ = on; }
  // Reads until at least n bytes (at most LOOP_SRV_INPUT_BYTES) are held, each read
  // taking what is waiting. False when the stream ends or a read fails, or a stop or the
  // client's end interrupted it (ClientEnded tells the last).
  bool Hold(int fd, size_t n) {
    if (Held() >= n) {
      return true;
    }
    if (pos_ + n > LOOP_SRV_INPUT_BYTES || (pos_ > 0 && Held() <= LOOP_SRV_INPUT_CHEAP_MOVE)) {
      memmove(bytes_, bytes_ + pos_, Held());
      end_ -= pos_;
      pos_ = 0;
    }
    while (Held() < n) {
      why_ = -1;
      ssize_t got = LoopSrvReadConn(fd, bytes_ + end_, exact_ ? n - Held() : LOOP_SRV_INPUT_BYTES - end_, client_, &why_);
      if (got <= 0) {
        return false;
      }
      end_ += static_cast<size_t>(got);
    }
    return true;
  }
  // One read of what has come, without waiting; true when a whole header is held. A
  // descriptor that is no socket reads nothing here (the caller then waits as before).
  // *quiet, when given, tells whether the stream may still bring more: false once it
  // has ended or the read failed for another reason than finding nothing.
  bool TakeWaiting(int fd, bool *quiet = nullptr) {
    if (pos_ > 0) {
      memmove(bytes_, bytes_ + pos_, Held());
      end_ -= pos_;
      pos_ = 0;
    }
    size_t room = exact_ ? LOOP_SRV_REQUEST_LEN - std::min<size_t>(Held(), LOOP_SRV_REQUEST_LEN)
                         : LOOP_SRV_INPUT_BYTES - end_;
    ssize_t got = room == 0 ? 0 : recv(fd, bytes_ + end_, room, MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    }
    if (quiet != nullptr) {
      *quiet = got > 0 || room == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }
    return Held() >= LOOP_SRV_REQUEST_LEN;
  }
  // Exactly n bytes into dst: what is held first, the rest straight from fd.
  bool CopyOut(int fd, uint8_t *dst, size_t n) {
    size_t k = std::min(n, Held());
    memcpy(dst, Next(), k);
    Take(k);
    return LoopSrvReadAll(fd, dst + k, n - k, client_);
  }
  // Whether the last Hold that failed did so because the client process had ended.
  bool ClientEnded() const { return why_ == -2; }

 private:
  uint8_t *bytes_;
  pid_t client_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool exact_ = false;
  int why_ = -1;
};

// Reads of at least this many bytes go from the disk's files to the socket through a
// pipe, without a copy in this process; shorter ones cost less as one pread and one
// send of a copy (8 KiB reads 5% faster so, 32 KiB ones 10% slower: bench/RESULTS.md).
constexpr uint32_t LOOP_SRV_SPLICE_MIN = 16u << 10;
// A pipe's slot: what a reply's header takes of the pipe's room when it goes in first.
constexpr size_t LOOP_SRV_PAGE = 4096;
// The pipe's size asked for: the driver's largest requests by default (max_sectors_kb
// 1280) fit; a process that may not pass the system's limit for pipes (1 MiB unless
// raised) gets that, which still takes the requests of dd bs=1M.
constexpr int LOOP_SRV_PIPE_BYTES = 2 << 20;
constexpr int LOOP_SRV_PIPE_BYTES_UNPRIVILEGED = 1 << 20;

// Writes whose data still to come from the socket is at least this many bytes, and whose
// sectors the disk stores in place (Disk.locateWrite), splice it from the socket through
// a pipe into the disk's file: one copy (the pipe's pages into the file's) where a read
// into memory and a pwrite make two.
constexpr uint32_t LOOP_SRV_SPLICE_WRITE_MIN = 64u << 10;

// Zeros that a read's unstored runs are spliced from: never written, so the references
// the pipe and the socket keep to its pages always read as zeros.
alignas(4096) const uint8_t loopSrvZeros[64u << 10] = {};

// The pipe through which a read's data passes from the disk's files to the socket, or
// (a second one) a write's from the socket to the disk's file. Made at the first request
// that can use it, once per connection; when it cannot be made (or grown), those
// requests take the copy path.
class LoopSrvPipe {
 public:
  LoopSrvPipe() = default;
  ~LoopSrvPipe() { Close(); }
  LoopSrvPipe(const LoopSrvPipe &) = delete;
  LoopSrvPipe &operator=(const LoopSrvPipe &) = delete;

  // The bytes the pipe holds at most; 0 when there is no pipe.
  uint32_t Cap() {
    if (fd_[0] < 0 && !failed_) {
      Make();
    }
    return cap_;
  }
  int In() const { return fd_[1]; }
  int Out() const { return fd_[0]; }
  // Reads of this connection take the copy path.
  void Refuse() { failed_ = true; }
  // A pipe left holding bytes of a reply that was not sent is replaced by an empty one.
  void Discard() {
    Close();
    Make();
  }

 private:
  void Make() {
    if (pipe2(fd_, O_CLOEXEC) != 0) {
      fd_[0] = fd_[1] = -1;
      failed_ = true;
      return;
    }
    int got = fcntl(fd_[1], F_SETPIPE_SZ, LOOP_SRV_PIPE_BYTES);
    if (got < 0) {
      got = fcntl(fd_[1], F_SETPIPE_SZ, LOOP_SRV_PIPE_BYTES_UNPRIVILEGED);
    }
    if (got < 0) {
      got = fcntl(fd_[1], F_GETPIPE_SZ);
    }
    cap_ = got > 0 ? static_cast<uint32_t>(got) : 0;
  }
  void Close() {
    for (int &fd : fd_) {
      if (fd >= 0) {
        close(fd);
      }
      fd = -1;
    }
    cap_ = 0;
  }
  int fd_[2] = {-1, -1};
  uint32_t cap_ = 0;
  bool failed_ = false;
};

// Replies held back while more requests are queued, to go out with the next reply in
// one call: those without data, and those of reads shorter than LOOP_SRV_SPLICE_MIN
// with their data (read into place). Room for the replies of a queue of 16 such reads
// and many more small ones.
constexpr size_t LOOP_SRV_PENDING_BYTES = 8 * (LOOP_SRV_REPLY_LEN + size_t{LOOP_SRV_SPLICE_MIN});

// The held-back replies' bytes, made once per connection.
class LoopSrvPendingBytes {
 public:
  LoopSrvPendingBytes() : bytes_(static_cast<uint8_t *>(malloc(LOOP_SRV_PENDING_BYTES))) {
    if (bytes_ == nullptr) {
      Panic("Out of memory -- fatal \n");
    }
  }
  ~LoopSrvPendingBytes() { free(bytes_); }
  LoopSrvPendingBytes(const LoopSrvPendingBytes &) = delete;
  LoopSrvPendingBytes &operator=(const LoopSrvPendingBytes &) = delete;
  uint8_t *Get() const { return bytes_; }

 private:
  uint8_t *bytes_;
};

// What a reply held for its sync answers, for the warning should the sync fail.
enum LoopSrvHeldKind : uint32_t { LOOP_SRV_HELD_WRITE, LOOP_SRV_HELD_FLUSH };

constexpr uint32_t LOOP_SRV_TAKE_RETRY = 16;

// A look for a request before the wait, kept while it finds one; after one that found
// nothing it is due again only every `every`th wait.
struct LoopSrvLook {
  bool found = true;
  uint32_t waitsSince = 0;
  bool Due(uint32_t every) {
    if (!found && ++waitsSince < every) {
      return false;
    }
    waitsSince = 0;
    return true;
  }
};

// How long the wait for a request first looks for it without sleeping, yielding the
// processor between looks. A client on another processor that sends its next request
// within this finds the server awake instead of paying for a sleeping server's wake-up
// (random 4 KiB reads at depth 1 on two processors went from level with the fastest
// peer to about 1.5 times it); a client on the same processor runs in the yields, as it
// would while the server slept (bench/RESULTS.md). A look that finds nothing in time is
// tried again only every LOOP_SRV_SPIN_RETRY waits, so a client that pauses costs the
// server little.
constexpr int64_t LOOP_SRV_SPIN_NS = 50000;
constexpr uint32_t LOOP_SRV_SPIN_RETRY = 16;

struct LoopSrvConn {
  Disk *disk;
  int fd;
  const PartitionEntry *entry;
  bool readOnly;
  pid_t clientPid;
  bool disconnected;  // the driver's disconnect ended the loop
  uint8_t reply[LOOP_SRV_REPLY_LEN];  // magic preset, error 0, the current request's handle
  LoopSrvBuffer buffer;
  LoopSrvInput in;
  LoopSrvPendingBytes pending;
  size_t pendingLen;
  LoopSync sync;  // the replies to FUA writes and flushes, held until a sync covers them
  LoopSrvPipe pipe;
  LoopSrvPipe writePipe;  // a write's data from the socket to the disk's file
  // The wait for a request is a blocking read of the socket (LoopStop_ArmReads) while no
  // sync runs: a poll and then a read cost a client on another processor a third of its
  // requests at depth 1 (bench/RESULTS.md). Otherwise, and for a descriptor that cannot
  // be armed, the wait is a poll.
  bool readsArmed = false;
  // Before the poll: one read for a request that came while the last reply went out,
  // due every LOOP_SRV_TAKE_RETRY waits once it found none, so a client that sends one
  // request at a time pays no extra call.
  LoopSrvLook takeFirst{};
  // Before the blocking read: the looks of LoopSrvSpin, due every LOOP_SRV_SPIN_RETRY
  // waits once they found nothing in time.
  LoopSrvLook spin{};
};

// One sendmsg of iov[*i] .. iov[n - 1] (never SIGPIPE), which moves *i and the iovecs
// past what went. The bytes sent; 0 or less when nothing went, errno telling why.
ssize_t LoopSrvSendSome(int fd, iovec *iov, int *i, int n) {
  msghdr msg{};
  msg.msg_iov = iov + *i;
  msg.msg_iovlen = static_cast<size_t>(n - *i);
  ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (sent < 0 && errno == ENOTSOCK) {
    // Not a socket (as Net_WriteAll allows): the same bytes by writev.
    sent = writev(fd, iov + *i, n - *i);
  }
  if (sent <= 0) {
    return sent;
  }
  auto left = static_cast<size_t>(sent);
  while (*i < n && left >= iov[*i].iov_len) {
    left -= iov[*i].iov_len;
    ++*i;
  }
  if (*i < n) {
    iov[*i].iov_base = static_cast<uint8_t *>(iov[*i].iov_base) + left;
    iov[*i].iov_len -= left;
  }
  return sent;
}

// Sends the held-back replies, then len bytes of buf (none when len is 0), in one call
// where the socket takes it all. False when the connection failed; never SIGPIPE.
bool LoopSrvSendAfterPending(LoopSrvConn &c, const uint8_t *buf, size_t len) {
  if (c.pendingLen == 0) {
    return len == 0 || Net_WriteAll(c.fd, buf, static_cast<int>(len)) != 0;
  }
  iovec iov[2] = {{c.pending.Get(), c.pendingLen}, {const_cast<uint8_t *>(buf), len}};
  int n = len == 0 ? 1 : 2;
  int i = 0;
  c.pendingLen = 0;
  while (i < n) {
    if (LoopSrvSendSome(c.fd, iov, &i, n) <= 0) {
      return false;
    }
  }
  return true;
}

// The fields of one request header, in host order.
struct LoopSrvRequest {
  uint32_t type;  // the command alone
  uint32_t flags;  // the type word's high half, in place (LOOP_SRV_CMD_FLAG_*)
  uint64_t from;
  uint32_t len;
};

// Moves the held replies whose sync has ended to the end of the pending ones (as failed
// when the sync failed), sending what is pending first where there is no room. Every
// reply path calls this before it adds its own reply; a durable request, the wait for
// the next request (woken by the end of a sync) and the loop's end send them at once.
// False when the connection failed.
bool LoopSrvReleaseHeld(LoopSrvConn &c) {
  if (!LoopSync_Holding(&c.sync)) {
    return true;
  }
  LoopSyncHeld h;
  bool failed = false;
  while (LoopSync_Release(&c.sync, &h, &failed)) {
    if (c.pendingLen + LOOP_SRV_REPLY_LEN > LOOP_SRV_PENDING_BYTES && !LoopSrvSendAfterPending(c, nullptr, 0)) {
      return false;
    }
    uint8_t *reply = c.pending.Get() + c.pendingLen;
    Bytes_PutBe32(reply, LOOP_SRV_REPLY_MAGIC);
    Bytes_PutBe32(reply + 4, failed ? LOOP_SRV_EIO : 0);
    memcpy(reply + 8, &h.handle, sizeof h.handle);
    c.pendingLen += LOOP_SRV_REPLY_LEN;
    if (failed) {
      Warning(h.kind == LOOP_SRV_HELD_FLUSH ? "Sent an error reply to a flush request the disk could not serve\n"
                                            : "Sent an error reply to a write request the disk could not make durable\n");
    }
  }
  return true;
}

// A reply without data. While another request has come already, it waits to go out with
// that one's reply: one send for several.
bool LoopSrvSendReply(LoopSrvConn &c) {
  if (!LoopSrvReleaseHeld(c)) {
    return false;
  }
  if (c.in.Held() >= LOOP_SRV_REQUEST_LEN && c.pendingLen + sizeof c.reply <= LOOP_SRV_PENDING_BYTES) {
    memcpy(c.pending.Get() + c.pendingLen, c.reply, sizeof c.reply);
    c.pendingLen += sizeof c.reply;
    return true;
  }
  return LoopSrvSendAfterPending(c, c.reply, sizeof c.reply);
}

// A FUA write or a flush whose header has come whole is next.
bool LoopSrvNextNeedsSync(const LoopSrvConn &c) {
  if (c.in.Held() < LOOP_SRV_REQUEST_LEN || Bytes_Be32(c.in.Next()) != LOOP_SRV_REQUEST_MAGIC) {
    return false;
  }
  uint32_t word = Bytes_Be32(c.in.Next() + 4);
  uint32_t type = word & LOOP_SRV_CMD_MASK;
  return type == LOOP_SRV_CMD_FLUSH || (type == LOOP_SRV_CMD_WRITE && (word & LOOP_SRV_CMD_FLAG_FUA) != 0);
}

// The reply to a request whose writes must be durable first: held for a sync that
// begins after now. While the next request waiting needs a sync as well (and a stop is
// not waiting) the sync is not asked for yet: one after that request covers both.
bool LoopSrvReplyDurable(LoopSrvConn &c, LoopSrvHeldKind kind) {
  if (LoopSync_Full(&c.sync)) {
    LoopSync_WaitFirst(&c.sync);
  }
  // Replies whose sync has ended go out now rather than with a later reply: the driver
  // waits for them, and the next requests may all be held as well.
  if (!LoopSrvReleaseHeld(c) || !LoopSrvSendAfterPending(c, nullptr, 0)) {
    return false;
  }
  uint64_t handle;
  memcpy(&handle, c.reply + 8, sizeof handle);
  LoopSync_Hold(&c.sync, handle, kind);
  if (!LoopSync_Full(&c.sync) && !LoopStop_Requested() && LoopSrvNextNeedsSync(c)) {
    return true;
  }
  LoopSync_Begin(&c.sync);
  // A sync in place has ended already: its replies go before any later one.
  return LoopSrvReleaseHeld(c) && LoopSrvSendAfterPending(c, nullptr, 0);
}

bool LoopSrvSendError(LoopSrvConn &c, uint32_t error) {
  Bytes_PutBe32(c.reply + 4, error);
  bool sent = LoopSrvSendReply(c);
  Bytes_PutBe32(c.reply + 4, 0);
  return sent;
}

// Reads and drops the data of a refused write, in chunks of the buffer, so that the
// next header is read in step.
bool LoopSrvDrain(LoopSrvConn &c, uint32_t len) {
  auto held = static_cast<uint32_t>(std::min<size_t>(len, c.in.Held()));
  c.in.Take(held);
  len -= held;
  while (len > 0) {
    uint32_t chunk = std::min(len, c.buffer.DataCap());
    if (!LoopSrvReadAll(c.fd, c.buffer.Data(), chunk, c.clientPid)) {
      return false;
    }
    len -= chunk;
  }
  return true;
}

// The checks of a read or write in their fixed order; the first that fails prints its
// message.
bool LoopSrvCheck(const LoopSrvConn &c, const LoopSrvRequest &req) {
  if (req.len > LOOP_SRV_MAX_REQUEST) {
    Warning("Requested len=%d is too large\n", static_cast<int>(req.len));
    return false;
  }
  if (req.len % SECTOR_SIZE != 0) {
    Warning("'len' is not sector size aligned\n");
    return false;
  }
  if (req.from % SECTOR_SIZE != 0) {
    Warning("'from' is not sector size aligned\n");
    return false;
  }
  uint64_t end = req.from / SECTOR_SIZE + req.len / SECTOR_SIZE;
  // A partition table may claim sectors past the end of the disk: those never reach it.
  if (end > c.entry->size || c.entry->start + end > c.disk->capacity) {
    Warning("Tried to read beyond EOF\n");
    return false;
  }
  return true;
}

// Moves the data of sectors first .. first + count - 1 into the empty pipe, by where the
// disk says they lie. True when all of it is there; false when the disk cannot tell, a
// file cannot be spliced or comes short (an I/O error, a file cut short underneath), or
// the pipe has no room left (the pipe side never blocks).
bool LoopSrvFillPipe(LoopSrvConn &c, uint32_t first, uint32_t count) {
  for (uint32_t done = 0; done < count;) {
    DiskExtent e{};
    if (c.disk->locate(c.disk, first + done, count - done, &e) != 0 || e.count == 0 || e.count > count - done) {
      return false;
    }
    size_t left = size_t{e.count} * SECTOR_SIZE;
    auto off = static_cast<loff_t>(e.offset);
    while (left > 0) {
      ssize_t moved;
      if (e.fd < 0) {
        iovec zeros = {const_cast<uint8_t *>(loopSrvZeros), std::min(left, sizeof loopSrvZeros)};
        moved = vmsplice(c.pipe.In(), &zeros, 1, SPLICE_F_NONBLOCK);
      } else {
        moved = splice(e.fd, &off, c.pipe.In(), nullptr, left, SPLICE_F_NONBLOCK);
      }
      if (moved <= 0) {
        return false;
      }
      left -= static_cast<size_t>(moved);
    }
    done += e.count;
  }
  return true;
}

// The copy path: the data read into the buffer, then sent with the header.
bool LoopSrvReadCopy(LoopSrvConn &c, uint32_t first, uint32_t count, uint32_t len) {
  c.buffer.Reserve(len);
  // A read the disk could not serve would hand the kernel whatever the buffer held last.
  if (c.disk->read(c.disk, first, count, c.buffer.Data()) != 0) {
    Warning("Sent an error reply to a read request the disk could not serve\n");
    return LoopSrvSendError(c, LOOP_SRV_EIO);
  }
  memcpy(c.buffer.Header(), c.reply, sizeof c.reply);
  return LoopSrvReleaseHeld(c) && LoopSrvSendAfterPending(c, c.buffer.Header(), LOOP_SRV_REPLY_LEN + size_t{len});
}

// The reply to a read whose len bytes of data the pipe holds, after the header when
// headerInPipe: the held-back replies and (unless the pipe has it) the header in one
// call, then the pipe's bytes to the socket. (MSG_MORE on a header sent alone made
// sequential reads over TCP 25% slower.)
bool LoopSrvSendFromPipe(LoopSrvConn &c, uint32_t len, bool headerInPipe) {
  if (!LoopSrvReleaseHeld(c)) {
    return false;
  }
  if (headerInPipe) {
    if (!LoopSrvSendAfterPending(c, nullptr, 0)) {
      return false;
    }
    len += LOOP_SRV_REPLY_LEN;
  } else if (!LoopSrvSendAfterPending(c, c.reply, sizeof c.reply)) {
    return false;
  }
  for (uint32_t left = len; left > 0;) {
    ssize_t moved = splice(c.pipe.Out(), nullptr, c.fd, nullptr, left, 0);
    if (moved <= 0) {
      return false;
    }
    left -= static_cast<uint32_t>(moved);
  }
  return true;
}

bool LoopSrvRead(LoopSrvConn &c, uint32_t first, uint32_t count, uint32_t len) {
  // Zero-copy only once the pipe holds the whole reply's data: a header may go out only
  // for data known complete. Anything short is dropped and read the ordinary way.
  if (len >= LOOP_SRV_SPLICE_MIN && c.disk->locate != nullptr && len <= c.pipe.Cap()) {
    // The header goes into the pipe first where a page is left for it: header and data
    // then leave in one splice, and the client wakes once for them, not for the header
    // and again for the data (which, with both sides on one processor, cost sequential
    // 128 KiB reads at depth 1 a sixth of their rate).
    const bool headerInPipe = size_t{len} + LOOP_SRV_PAGE <= c.pipe.Cap();
    if ((!headerInPipe || write(c.pipe.In(), c.reply, sizeof c.reply) == LOOP_SRV_REPLY_LEN) &&
        LoopSrvFillPipe(c, first, count)) {
      return LoopSrvSendFromPipe(c, len, headerInPipe);
    }
    c.pipe.Discard();
  }
  // A small read while another request has come already: its reply waits with the
  // held-back ones, to go out with them in one send.
  if (len < LOOP_SRV_SPLICE_MIN && c.in.Held() >= LOOP_SRV_REQUEST_LEN) {
    if (!LoopSrvReleaseHeld(c)) {
      return false;
    }
    if (c.pendingLen + LOOP_SRV_REPLY_LEN + len > LOOP_SRV_PENDING_BYTES && !LoopSrvSendAfterPending(c, nullptr, 0)) {
      return false;
    }
    uint8_t *at = c.pending.Get() + c.pendingLen;
    if (c.disk->read(c.disk, first, count, at + LOOP_SRV_REPLY_LEN) != 0) {
      Warning("Sent an error reply to a read request the disk could not serve\n");
      return LoopSrvSendError(c, LOOP_SRV_EIO);
    }
    memcpy(at, c.reply, sizeof c.reply);
    c.pendingLen += LOOP_SRV_REPLY_LEN + size_t{len};
    return true;
  }
  return LoopSrvReadCopy(c, first, count, len);
}

// A request that has come already, taken without waiting (see LoopSrvConn.takeFirst).
bool LoopSrvTakeWaiting(LoopSrvConn &c) {
  if (!c.takeFirst.Due(LOOP_SRV_TAKE_RETRY)) {
    return false;
  }
  c.takeFirst.found = c.in.TakeWaiting(c.fd);
  return c.takeFirst.found;
}

// Looks for the next request's header without sleeping, for up to LOOP_SRV_SPIN_NS,
// yielding the processor between looks (see LoopSrvConn.spin). True when the header is
// held. False when the time passed, a stop was requested, or the stream ended or failed
// (the blocking read after it tells which).
bool LoopSrvSpin(LoopSrvConn &c) {
  if (!c.spin.Due(LOOP_SRV_SPIN_RETRY)) {
    return false;
  }
  auto nowNs = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * int64_t{1000000000} + t.tv_nsec;
  };
  const int64_t deadline = nowNs() + LOOP_SRV_SPIN_NS;
  for (;;) {
    bool quiet = true;
    if (c.in.TakeWaiting(c.fd, &quiet)) {
      c.spin.found = true;
      return true;
    }
    if (!quiet || LoopStop_Requested()) {
      return false;
    }
    if (nowNs() >= deadline) {
      c.spin.found = false;
      return false;
    }
    sched_yield();
  }
}

// The next len bytes of the stream: in the input when they fit there, else in the
// buffer. Null when the connection failed.
const uint8_t *LoopSrvTakeData(LoopSrvConn &c, uint32_t len) {
  if (len > LOOP_SRV_INPUT_BYTES) {
    c.buffer.Reserve(len);
    return c.in.CopyOut(c.fd, c.buffer.Data(), len) ? c.buffer.Data() : nullptr;
  }
  if (!c.in.Hold(c.fd, len)) {
    return nullptr;
  }
  const uint8_t *data = c.in.Next();
  // Taken now: nothing reads the stream again before the disk has the data.
  c.in.Take(len);
  return data;
}

// How a write's data was stored: all of it; not all (its data taken off the stream all
// the same, the reply an error); or the connection failed.
enum class LoopSrvStored { All, Failed, Lost };

// Writes n bytes at off of fd, as far as it takes them; false when it stops short.
bool LoopSrvWriteAt(int fd, const uint8_t *buf, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t done = pwrite(fd, buf, n, static_cast<off_t>(off));
    if (done <= 0) {
      return false;
    }
    buf += done;
    n -= static_cast<size_t>(done);
    off += static_cast<uint64_t>(done);
  }
  return true;
}

// Stores the next n bytes of the request's data at off of fd: what the input holds by
// pwrite, the rest from the socket through the (empty) pipe into the file, a pipeful at
// a time. taken counts the bytes taken off the stream. A file that does not take all
// of a pipeful leaves the pipe replaced by an empty one.
LoopSrvStored LoopSrvStoreRun(LoopSrvConn &c, int fd, uint64_t off, size_t n, size_t *taken) {
  size_t held = std::min(n, c.in.Held());
  if (held > 0) {
    bool ok = LoopSrvWriteAt(fd, c.in.Next(), held, off);
    c.in.Take(held);
    *taken += held;
    if (!ok) {
      return LoopSrvStored::Failed;
    }
    off += held;
    n -= held;
  }
  while (n > 0) {
    // The pipe is empty here, so the socket's side never waits for room in it.
    ssize_t got;
    int why;
    do {
      got = splice(c.fd, nullptr, c.writePipe.In(), nullptr, std::min<size_t>(n, c.writePipe.Cap()), 0);
    } while (got < 0 && LoopSrvAgain(c.clientPid, &why));
    if (got <= 0) {
      return LoopSrvStored::Lost;
    }
    *taken += static_cast<size_t>(got);
    n -= static_cast<size_t>(got);
    for (auto left = static_cast<size_t>(got); left > 0;) {
      auto at = static_cast<loff_t>(off);
      // Never waits on the pipe: it holds exactly what is asked for.
      ssize_t put = splice(c.writePipe.Out(), nullptr, fd, &at, left, SPLICE_F_NONBLOCK);
      if (put <= 0) {
        c.writePipe.Discard();
        return LoopSrvStored::Failed;
      }
      left -= static_cast<size_t>(put);
      off += static_cast<uint64_t>(put);
    }
  }
  return LoopSrvStored::All;
}

// A write whose leading run the disk places in place (first, in *e): run by run, each
// placed one from the stream into the file (LoopSrvStoreRun), the rest from the first
// run it does not place on through the buffer and Disk.write. What a failure leaves of
// the request's data is drained, so the next header is read in step.
LoopSrvStored LoopSrvWriteInPlace(LoopSrvConn &c, uint32_t first, uint32_t count, uint32_t len, DiskExtent e) {
  size_t taken = 0;
  LoopSrvStored stored = LoopSrvStored::All;
  for (uint32_t done = 0; done < count && stored == LoopSrvStored::All;) {
    const uint32_t left = count - done;
    if (done > 0 && c.disk->locateWrite(c.disk, first + done, left, &e) != 0) {
      e.fd = -1;
    }
    if (e.fd < 0 || e.count == 0 || e.count > left) {
      const uint8_t *data = LoopSrvTakeData(c, left * SECTOR_SIZE);
      if (data == nullptr) {
        return LoopSrvStored::Lost;
      }
      taken += size_t{left} * SECTOR_SIZE;
      stored = c.disk->write(c.disk, first + done, left, data) == 0 ? LoopSrvStored::All : LoopSrvStored::Failed;
      break;
    }
    stored = LoopSrvStoreRun(c, e.fd, e.offset, size_t{e.count} * SECTOR_SIZE, &taken);
    done += e.count;
  }
  if (stored == LoopSrvStored::Failed && !LoopSrvDrain(c, static_cast<uint32_t>(len - taken))) {
    return LoopSrvStored::Lost;
  }
  return stored;
}

bool LoopSrvWrite(LoopSrvConn &c, uint32_t first, uint32_t count, uint32_t len, bool fua) {
  if (c.readOnly || c.disk->write == nullptr) {
    if (!LoopSrvDrain(c, len)) {
      return false;
    }
    Warning("Sent an error reply to an ignored write request while in read-only mode\n");
    return LoopSrvSendError(c, LOOP_SRV_EPERM);
  }
  // Not for a FUA write: what it costs is its sync, and the copy path reads the next
  // header with its data, so that a run of them shares one sync (LoopSrvReplyDurable).
  DiskExtent e{};
  if (len >= LOOP_SRV_SPLICE_WRITE_MIN && !fua && c.disk->locateWrite != nullptr && c.writePipe.Cap() != 0 &&
      c.disk->locateWrite(c.disk, first, count, &e) == 0) {
    // The next write's data too is left in the socket, should it go in place as well.
    c.in.ReadOnlyWhatIsAsked(true);
    if (len - std::min<size_t>(len, c.in.Held()) >= LOOP_SRV_SPLICE_WRITE_MIN) {
      LoopSrvStored stored = LoopSrvWriteInPlace(c, first, count, len, e);
      if (stored == LoopSrvStored::Lost) {
        return false;
      }
      // The next header, should it have come, is read now: the reply then waits to go
      // out with the next one, as after a read that took several requests.
      if (c.in.Held() < LOOP_SRV_REQUEST_LEN) {
        LoopSrvTakeWaiting(c);
      }
      if (stored == LoopSrvStored::Failed) {
        Warning("Sent an error reply to a write request the disk could not serve\n");
        return LoopSrvSendError(c, LOOP_SRV_EIO);
      }
      return LoopSrvSendReply(c);
    }
  }
  const uint8_t *data = LoopSrvTakeData(c, len);
  if (data == nullptr) {
    return false;
  }
  // A write the disk refused (no room left in its map) must not be reported as done.
  if (c.disk->write(c.disk, first, count, data) != 0) {
    Warning("Sent an error reply to a write request the disk could not serve\n");
    return LoopSrvSendError(c, LOOP_SRV_EIO);
  }
  // Forced unit access: the reply promises the data survives a power cut.
  return fua ? LoopSrvReplyDurable(c, LOOP_SRV_HELD_WRITE) : LoopSrvSendReply(c);
}

// A read or write: checked, then served. A refused write's data is dropped.
bool LoopSrvTransfer(LoopSrvConn &c, const LoopSrvRequest &req) {
  bool isWrite = req.type == LOOP_SRV_CMD_WRITE;
  if (!LoopSrvCheck(c, req)) {
    if (isWrite && !LoopSrvDrain(c, req.len)) {
      return false;
    }
    return LoopSrvSendError(c, LOOP_SRV_EINVAL);
  }
  uint32_t first = c.entry->start + static_cast<uint32_t>(req.from / SECTOR_SIZE);
  uint32_t count = req.len / SECTOR_SIZE;
  if (!isWrite) {
    return LoopSrvRead(c, first, count, req.len);
  }
  return LoopSrvWrite(c, first, count, req.len, (req.flags & LOOP_SRV_CMD_FLAG_FUA) != 0);
}

// Reads, checks, executes and answers one request. False ends the loop.
bool LoopSrvServeOne(LoopSrvConn &c) {
  // The safe point: no disk operation is in progress. A request that has come is served
  // at once, unless a stop came. Otherwise, while no sync runs, the server looks for the
  // next one for a moment without sleeping (LoopSrvSpin), then waits in a read of the
  // socket, which takes a request that has come at once. While one runs it
  // waits in a poll that the sync's end wakes too, unless a read that does not wait
  // finds the header (the client often sends its next request while the last reply goes
  // out: it then costs no poll).
  if (c.in.Held() < LOOP_SRV_REQUEST_LEN && c.readsArmed && !LoopSync_Holding(&c.sync)) {
    if (LoopStop_Requested() || !LoopSrvReleaseHeld(c) || !LoopSrvSendAfterPending(c, nullptr, 0)) {
      return false;
    }
    if (!LoopSrvSpin(c) && (LoopStop_Requested() || !c.in.Hold(c.fd, LOOP_SRV_REQUEST_LEN))) {
      if (c.in.ClientEnded()) {
        Warning("The client process ended; the export stops\n");
      }
      return false;
    }
  } else if (c.in.Held() < LOOP_SRV_REQUEST_LEN && (LoopSync_Holding(&c.sync) || !LoopSrvTakeWaiting(c))) {
    int ready;
    do {
      // Nothing waits behind the replies held back: they go before the server waits,
      // and those whose sync ends during the wait go out then.
      if (LoopSync_Holding(&c.sync)) {
        LoopSync_Begin(&c.sync);
      }
      if (!LoopSrvReleaseHeld(c) || !LoopSrvSendAfterPending(c, nullptr, 0)) {
        return false;
      }
      ready = LoopStop_WaitReadable(c.fd, c.clientPid, LoopSync_Holding(&c.sync) ? LoopSync_WakeFd(&c.sync) : -1);
      if (ready == 2) {
        LoopSync_ClearWake(&c.sync);
      }
    } while (ready == 2);
    if (ready == -2) {
      Warning("The client process ended; the export stops\n");
    }
    if (ready != 1 || !c.in.Hold(c.fd, LOOP_SRV_REQUEST_LEN)) {
      return false;
    }
  } else if (LoopStop_Requested()) {
    return false;
  }
  uint8_t header[LOOP_SRV_REQUEST_LEN];
  memcpy(header, c.in.Next(), sizeof header);
  c.in.Take(sizeof header);
  // Reads take all that is waiting again, unless this is a write placed in place.
  c.in.ReadOnlyWhatIsAsked(false);
  if (Bytes_Be32(header) != LOOP_SRV_REQUEST_MAGIC) {
    Warning("Wrong request magic number\n");
    return false;
  }
  memcpy(c.reply + 8, header + 8, 8);
  LoopSrvRequest req;
  uint32_t word = Bytes_Be32(header + 4);
  req.type = word & LOOP_SRV_CMD_MASK;
  req.flags = word & ~LOOP_SRV_CMD_MASK;
  uint32_t words[2];
  memcpy(words, header + 16, sizeof words);
  req.from = Net_Ntoh64(words[0], words[1]);
  req.len = Bytes_Be32(header + 24);
  switch (req.type) {
    case LOOP_SRV_CMD_READ:
    case LOOP_SRV_CMD_WRITE:
      return LoopSrvTransfer(c, req);
    case LOOP_SRV_CMD_DISC:
      // No data and no reply; the driver leaves the socket open, so the loop ends here.
      c.disconnected = true;
      return false;
    case LOOP_SRV_CMD_FLUSH:
      // Its offset and length carry no meaning.
      return LoopSrvReplyDurable(c, LOOP_SRV_HELD_FLUSH);
    default:
      // Trim, write-zeroes and the rest are never advertised, and none carries data: the
      // next header follows at once.
      Warning("Sent an error reply to a request of unknown type %u\n", req.type);
      return LoopSrvSendError(c, LOOP_SRV_EINVAL);
  }
}

// splice has no MSG_NOSIGNAL: while the loop runs, a peer that closed fails the call
// with EPIPE instead of killing the server.
class LoopSrvIgnoreSigpipe {
 public:
  LoopSrvIgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = sigaction(SIGPIPE, &ignore, &old_) == 0;
  }
  ~LoopSrvIgnoreSigpipe() {
    if (restore_) {
      sigaction(SIGPIPE, &old_, nullptr);
    }
  }
  LoopSrvIgnoreSigpipe(const LoopSrvIgnoreSigpipe &) = delete;
  LoopSrvIgnoreSigpipe &operator=(const LoopSrvIgnoreSigpipe &) = delete;

 private:
  struct sigaction old_ {};
  bool restore_ = false;
};

bool LoopSrvIsClient(const sockaddr_in &peer, const sockaddr_in &client) {
  return peer.sin_family == AF_INET && peer.sin_addr.s_addr == client.sin_addr.s_addr &&
         peer.sin_port == client.sin_port;
}

void LoopSrvClientEnded() {
  Warning("The client process ended before the export began\n");
}

// Accepts until the client's own connection arrives. The descriptor, or -1 after a
// warning (also when clientPid ended first: its connection will never come) or when a
// stop was requested.
int LoopSrvAccept(int listenFd, const sockaddr_in &client, pid_t clientPid) {
  for (;;) {
    int ready = LoopStop_WaitReadable(listenFd, clientPid);
    if (ready == 0) {
      return -1;
    }
    if (ready == -2) {
      LoopSrvClientEnded();
      return -1;
    }
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = ready < 0 ? -1 : accept(listenFd, reinterpret_cast<sockaddr *>(&peer), &len);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) {
      continue;
    }
    if (fd < 0) {
      Warning("Error while in accept(): %s\n", strerror(errno));
      return -1;
    }
    if (len >= sizeof peer && LoopSrvIsClient(peer, client)) {
      // Replies go out as small writes one after the other; held back until the driver
      // acknowledges the previous one, they made O_DIRECT writes through the kernel
      // seven times slower. Failing to set it only costs speed.
      int one = 1;
      (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Anyone on this host can connect to the port; only our child may have the disk.
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    Warning("Refused a connection from %s:%d that is not this export's client\n", addr,
            static_cast<int>(ntohs(peer.sin_port)));
    close(fd);
  }
}

// The hello both ways, then the partition size. False ends the connection.
bool LoopSrvHandshake(int fd, const PartitionEntry *entry, pid_t clientPid) {
  char hello[LOOP_SRV_HELLO_LEN];
  if (!Net_WriteAll(fd, LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN)) {
    Warning("Communication failure\n");
    return false;
  }
  int ready = LoopStop_WaitReadable(fd, clientPid);
  if (ready == 0) {
    return false;
  }
  if (ready == -2) {
    LoopSrvClientEnded();
    return false;
  }
  if (!Net_ReadAll(fd, hello, sizeof hello)) {
    Warning("Communication failure\n");
    return false;
  }
  if (memcmp(hello, LOOP_SRV_HELLO, sizeof hello) != 0) {
    Warning("Wrong client protocol\n");
    return false;
  }
  uint8_t size[4];
  Bytes_PutBe32(size, entry->size);
  if (!Net_WriteAll(fd, size, sizeof size)) {
    Warning("Communication failure\n");
    return false;
  }
  return true;
}

LoopSrvReadReplies loopSrvReadReplies = LOOP_SRV_READS_CHOSEN;
uint32_t loopSrvLastCopyBuffer = 0;
bool loopSrvSpliceWritesAlways = false;

bool LoopSrvIsUnixSocket(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.ss_family == AF_UNIX;
}

// A Unix socket's send buffer (208 KiB by default) holds one 128 KiB reply and a bit:
// with the rest of a queue of large reads waiting behind it, the server stalls on every
// reply until the client has read the last (natively, sequential 128 KiB reads at depth
// 16 on two processors: 9,972 requests/s against 26,879 with 1 MiB; bench/RESULTS.md).
// A TCP connection sizes its own. Root may pass the system's limit; a refusal only costs
// speed.
constexpr int LOOP_SRV_UNIX_SEND_BUFFER = 1 << 20;

void LoopSrvWidenSendBuffer(int conn) {
  if (!LoopSrvIsUnixSocket(conn)) {
    return;
  }
  int bytes = LOOP_SRV_UNIX_SEND_BUFFER;
  if (setsockopt(conn, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    (void)setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

}  // namespace

bool LoopSrv_Serve(Disk *disk, const PartitionEntry *entry, int listenFd, bool readOnly,
                   const struct sockaddr_in *client, pid_t clientPid) {
  UniqueFd conn(LoopSrvAccept(listenFd, *client, clientPid));
  return conn.Valid() && LoopSrv_ServeConnection(disk, entry, conn.Get(), readOnly, clientPid);
}

bool LoopSrv_ServeConnection(Disk *disk, const PartitionEntry *entry, int conn, bool readOnly, pid_t clientPid) {
  return LoopSrvHandshake(conn, entry, clientPid) && LoopSrv_RequestLoop(disk, conn, entry, readOnly, clientPid);
}

void LoopSrv_SetReadReplies(LoopSrvReadReplies how) {
  loopSrvReadReplies = how;
}

void LoopSrv_SetSpliceWritesAlways(bool always) {
  loopSrvSpliceWritesAlways = always;
}

bool LoopSrv_SplicesWrites(int conn) {
  return LoopSrvIsUnixSocket(conn);
}

bool LoopSrv_KernelTakesSplicedPages(const char *release) {
  unsigned major = 0;
  unsigned minor = 0;
  return sscanf(release, "%u.%u", &major, &minor) == 2 && (major > 6 || (major == 6 && minor >= 5));
}

bool LoopSrv_SplicesReplies(int conn) {
  if (!LoopSrvIsUnixSocket(conn)) {
    return true;
  }
  utsname un{};
  return uname(&un) == 0 && LoopSrv_KernelTakesSplicedPages(un.release);
}

bool LoopSrv_RequestLoop(Disk *disk, int conn, const PartitionEntry *entry, bool readOnly, pid_t clientPid) {
  LoopSrvIgnoreSigpipe noSigpipe;
  LoopSrvConn c{disk, conn, entry, readOnly, clientPid, false, {}, {}, LoopSrvInput(clientPid), {}, 0, {}, {}, {}};
  LoopSrvReadReplies how = loopSrvReadReplies;
  if (how == LOOP_SRV_READS_CHOSEN) {
    how = LoopSrv_SplicesReplies(conn) ? LOOP_SRV_READS_SPLICED : LOOP_SRV_READS_COPIED;
  }
  if (how != LOOP_SRV_READS_SPLICED) {
    c.pipe.Refuse();
  }
  if (!loopSrvSpliceWritesAlways && !LoopSrv_SplicesWrites(conn)) {
    c.writePipe.Refuse();
  }
  LoopSrvWidenSendBuffer(conn);
  c.readsArmed = LoopStop_ArmReads(conn);
  Bytes_PutBe32(c.reply, LOOP_SRV_REPLY_MAGIC);
  LoopSync_Start(&c.sync, disk);
  while (LoopSrvServeOne(c)) {
  }
  // Replies of requests served before a stop or the disconnect still go out: the ones
  // that need no sync at once, the held ones after their sync.
  bool open = LoopSrvReleaseHeld(c) && LoopSrvSendAfterPending(c, nullptr, 0);
  while (open && LoopSync_Holding(&c.sync)) {
    LoopSync_WaitFirst(&c.sync);
    open = LoopSrvReleaseHeld(c) && LoopSrvSendAfterPending(c, nullptr, 0);
  }
  LoopSync_End(&c.sync);
  if (c.readsArmed) {
    LoopStop_DisarmReads(conn);
  }
  loopSrvLastCopyBuffer = c.buffer.DataCap();
  return c.disconnected;
}

uint32_t LoopSrv_CopyBufferBytes() {
  return loopSrvLastCopyBuffer;
}
