#include "loop/loopsrv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "cowtest.h"
#include "disk/disk.h"
#include "loop/loopstop.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "partition/partition.h"
#include "support/testsupport.h"
#include "tools/loopfixture.h"
#include "tools/memdisk.h"
#include "util/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lt::MemDisk;
using lt::MemDiskCall;

constexpr uint32_t kStart = 10;
constexpr uint32_t kSize = 100;
const PartitionEntry kEntry = {5, 0, PART_KIND_BIOS, 0x83, kStart, kSize};

void OnStopSignal(int) {
  LoopStop_Request();
}

// Blocks SIGUSR1 for the lifetime of the object, so that a forked server gets a stop
// signal sent right after the fork only once its handler is in place.
struct BlockStopSignal {
  sigset_t set, old;
  BlockStopSignal() {
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old);
  }
  ~BlockStopSignal() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Runs fn in a forked process whose standard error goes to a file and whose SIGUSR1 asks
// for a stop, as the driver's stop signal does.
class Server {
 public:
  explicit Server(const std::function<int()> &fn)
      : errPath_(dir_.File("stderr")), proc_([&] {
          int fd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, 2);
          close(fd);
          struct sigaction sa {};
          sa.sa_handler = OnStopSignal;
          sigemptyset(&sa.sa_mask);
          sa.sa_flags = SA_RESETHAND;
          sigaction(SIGUSR1, &sa, nullptr);
          sigprocmask(SIG_SETMASK, &block_.old, nullptr);
          return fn();
        }) {}
  // Waits for the end; the exit status (128 + signal when killed).
  int Wait() { return proc_.Wait(); }
  std::string Err() const { return zt::ReadFile(errPath_); }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  BlockStopSignal block_;
  zt::TempDir dir_;
  std::string errPath_;
  lt::Process proc_;
};

// A server that wrongly goes on must fail the test, not hang it.
void BoundWaits(int fd) {
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The exit status of a LoopRun whose loop reported the driver's disconnect.
constexpr int kDisconnected = 10;

// The request loop on one end of a socket pair; the test plays the kernel on the other.
struct LoopRun {
  UniqueFd kernel;
  std::unique_ptr<Server> server;

  bool watched = false;  // the server keeps the kernel's end open too

  LoopRun(MemDisk &disk, bool readOnly, const PartitionEntry &entry = kEntry, pid_t clientPid = -1) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      throw std::runtime_error("socketpair");
    }
    kernel.Reset(sv[0]);
    BoundWaits(sv[0]);
    Disk *d = disk.Get();
    // A disk whose syncs the test ends looks at the kernel's end for replies sent early.
    const bool watch = d->sync != nullptr;
    watched = watch;
    if (watch) {
      disk.WatchReplies(sv[0]);
    }
    server = std::make_unique<Server>([=, &entry] {
      if (!watch) {
        close(sv[0]);
      }
      // Default SIGPIPE: a reply to a vanished peer must not kill the server.
      signal(SIGPIPE, SIG_DFL);
      bool disconnected = LoopSrv_RequestLoop(d, sv[1], &entry, readOnly, clientPid);
      // The loop leaves the connection to its caller; tell whether it is still open.
      if (fcntl(sv[1], F_GETFD) != 0) {
        return 9;
      }
      return disconnected ? kDisconnected : 0;
    });
    close(sv[1]);
  }
  // Ends the kernel's side; the exit status of the server.
  int Finish() {
    if (watched) {
      shutdown(kernel.Get(), SHUT_WR);  // the server's copy of this end stays open
    }
    kernel.Reset();
    return server->Wait();
  }
};

struct Reply {
  bool ok = false;
  uint32_t magic = 0;
  uint32_t error = 0;
  uint64_t handle = 0;
};

Reply ReadReply(int fd) {
  Reply r;
  r.ok = NbdFake_ReadReply(fd, &r.magic, &r.error, &r.handle) != 0;
  return r;
}

Bytes ReadData(int fd, uint32_t len) {
  Bytes b(len);
  if (!Net_ReadAll(fd, b.data(), static_cast<int>(len))) {
    b.clear();
  }
  return b;
}

// What the disk holds at absolute sectors [first, first + count) before any write.
Bytes Pattern(uint32_t first, uint32_t count) {
  Bytes b;
  for (uint32_t s = first; s < first + count; s++) {
    for (uint32_t i = 0; i < SECTOR_SIZE; i++) {
      b.push_back(MemDisk::Pattern(s, i));
    }
  }
  return b;
}

Bytes Filled(uint32_t len, uint8_t value) {
  return Bytes(len, value);
}

// The server closed its end: nothing more arrives (end of stream, or a reset when
// requests were left unread).
bool ClosedByServer(int fd) {
  char byte;
  return read(fd, &byte, 1) <= 0;
}

void ExpectReply(const Reply &r, uint64_t handle, uint32_t error) {
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.magic, LOOP_SRV_REPLY_MAGIC);
  EXPECT_EQ(r.error, error);
  EXPECT_EQ(r.handle, handle);
}

// One request, then a read of sector 0 of the partition that must be served normally:
// a refused write whose data stayed on the connection would break it.
TEST(LoopSrvRequestLoop, ChecksInOrderAndStaysInStep) {
  struct Case {
    const char *name;
    uint32_t type;
    uint64_t from;
    uint32_t len;
    bool refused;
    const char *warning;
  } cases[] = {
      {"read 4096 at 0", 0, 0, 4096, false, ""},
      {"read 48 KiB", 0, 0, 48 * 1024, false, ""},
      {"read one past the limit, checked before alignment", 0, 0, LOOP_SRV_MAX_REQUEST + 1, true,
       "Warning: Requested len=33554433 is too large\n"},
      {"len of 4 GiB - 1 printed as a signed int", 0, 0, 0xFFFFFFFF, true,
       "Warning: Requested len=-1 is too large\n"},
      {"read 1024 at 512", 0, 512, 1024, false, ""},
      {"read ending at the partition's end", 0, 98 * 512, 1024, false, ""},
      {"read past the partition's end", 0, 99 * 512, 1024, true, "Warning: Tried to read beyond EOF\n"},
      {"len not aligned", 0, 0, 1000, true, "Warning: 'len' is not sector size aligned\n"},
      {"from not aligned", 0, 100, 512, true, "Warning: 'from' is not sector size aligned\n"},
      {"len checked before from", 0, 100, 1000, true, "Warning: 'len' is not sector size aligned\n"},
      {"read of length 0 at the end", 0, kSize * 512, 0, false, ""},
      {"from far beyond 32 bits", 0, uint64_t{1} << 41, 512, true, "Warning: Tried to read beyond EOF\n"},
      {"write too large, data drained", 1, 0, LOOP_SRV_MAX_REQUEST + 512, true,
       "Warning: Requested len=33554944 is too large\n"},
      {"write len not aligned, data drained", 1, 0, 700, true, "Warning: 'len' is not sector size aligned\n"},
      {"write past the end, data drained", 1, 99 * 512, 1024, true, "Warning: Tried to read beyond EOF\n"},
      {"a write with forced unit access is checked the same", 1 | LOOP_SRV_CMD_FLAG_FUA, 99 * 512, 1024, true,
       "Warning: Tried to read beyond EOF\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(200, true);
    LoopRun run(disk, false);
    bool isWrite = (c.type & LOOP_SRV_CMD_MASK) == LOOP_SRV_CMD_WRITE;
    Bytes data = Filled(isWrite ? c.len : 0, 0xA5);
    ASSERT_TRUE(NbdFake_SendRequest(run.kernel.Get(), c.type, 0x1122334455667788, c.from, c.len,
                                    isWrite ? data.data() : nullptr));
    ASSERT_TRUE(NbdFake_SendRequest(run.kernel.Get(), 0, 99, 0, 512, nullptr));
    Reply r = ReadReply(run.kernel.Get());
    ExpectReply(r, 0x1122334455667788, c.refused ? LOOP_SRV_EINVAL : 0);
    uint32_t first = kStart + static_cast<uint32_t>(c.from / 512);
    uint32_t count = c.len / 512;
    if (!c.refused && !isWrite) {
      EXPECT_EQ(ReadData(run.kernel.Get(), c.len), Pattern(first, count));
    }
    ExpectReply(ReadReply(run.kernel.Get()), 99, 0);
    Bytes sector0 = ReadData(run.kernel.Get(), 512);
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.server->Err(), c.warning);

    std::vector<MemDiskCall> want;
    if (!c.refused) {
      want.push_back({isWrite ? 'w' : 'r', first, count});
    }
    want.push_back({'r', kStart, 1});
    EXPECT_EQ(disk.Calls(), want);
    if (!c.refused && isWrite) {
      EXPECT_EQ(Bytes(disk.Sector(first), disk.Sector(first) + c.len), data);
    }
    EXPECT_EQ(sector0, Pattern(kStart, 1));
  }
}

TEST(LoopSrvRequestLoop, WritesReachTheDiskAndReadBack) {
  MemDisk disk(200, true);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  Bytes small = Filled(1024, 0x11);
  ASSERT_TRUE(NbdFake_SendRequest(k, 1, 1, 512, 1024, small.data()));
  ExpectReply(ReadReply(k), 1, 0);
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 2, 0, 1536, nullptr));
  ExpectReply(ReadReply(k), 2, 0);
  Bytes back = ReadData(k, 1536);
  Bytes want = Pattern(kStart, 1);
  want.insert(want.end(), small.begin(), small.end());
  EXPECT_EQ(back, want);
  // A write of length 0 calls the disk with a count of 0.
  ASSERT_TRUE(NbdFake_SendRequest(k, 1, 3, 4096, 0, nullptr));
  ExpectReply(ReadReply(k), 3, 0);
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "");
  std::vector<MemDiskCall> calls = {{'w', kStart + 1, 2}, {'r', kStart, 3}, {'w', kStart + 8, 0}};
  EXPECT_EQ(disk.Calls(), calls);
}

TEST(LoopSrvRequestLoop, LargestRequestOfTheDriver) {
  constexpr uint32_t sectors = LOOP_SRV_MAX_REQUEST / 512;
  MemDisk disk(sectors + 1, true);
  PartitionEntry whole = {1, 0, PART_KIND_BIOS, 0x83, 1, sectors};
  LoopRun run(disk, false, whole);
  int k = run.kernel.Get();
  Bytes data = Filled(LOOP_SRV_MAX_REQUEST, 0x5A);
  data[12345] = 7;
  ASSERT_TRUE(NbdFake_SendRequest(k, 1, 1, 0, LOOP_SRV_MAX_REQUEST, data.data()));
  ExpectReply(ReadReply(k), 1, 0);
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 2, 0, LOOP_SRV_MAX_REQUEST, nullptr));
  ExpectReply(ReadReply(k), 2, 0);
  EXPECT_EQ(ReadData(k, LOOP_SRV_MAX_REQUEST), data);
  // A smaller read afterwards gets exactly its own bytes.
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 3, 512, 512, nullptr));
  ExpectReply(ReadReply(k), 3, 0);
  EXPECT_EQ(ReadData(k, 512), Bytes(data.begin() + 512, data.begin() + 1024));
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "");
}

// Appends one request as the driver sends it: the header, then a write's data.
void Queue(Bytes *stream, uint32_t type, uint64_t handle, uint64_t from, const Bytes &data, uint32_t len) {
  uint8_t h[LOOP_SRV_REQUEST_LEN];
  Bytes_PutBe32(h, LOOP_SRV_REQUEST_MAGIC);
  Bytes_PutBe32(h + 4, type);
  Bytes_PutBe64(h + 8, handle);
  Bytes_PutBe64(h + 16, from);
  Bytes_PutBe32(h + 24, len);
  stream->insert(stream->end(), h, h + sizeof h);
  stream->insert(stream->end(), data.begin(), data.end());
}

// Requests queued back to back arrive in few reads: headers behind a write's data, a
// write larger than what one read takes, a flush between them. Each is served in order
// and in step.
TEST(LoopSrvRequestLoop, QueuedRequestsAreServedInOrderAndInStep) {
  constexpr uint32_t sectors = 2048;
  MemDisk disk(sectors + 1, true);
  PartitionEntry whole = {1, 0, PART_KIND_BIOS, 0x83, 1, sectors};
  LoopRun run(disk, false, whole);
  int k = run.kernel.Get();
  Bytes small = Filled(4096, 0x21);
  Bytes large = Filled(600 * 512, 0x43);  // more than the server reads at once
  large[1000] = 9;
  Bytes stream;
  Queue(&stream, LOOP_SRV_CMD_WRITE, 1, 512, small, 4096);
  Queue(&stream, LOOP_SRV_CMD_READ, 2, 0, {}, 1024);
  Queue(&stream, LOOP_SRV_CMD_WRITE, 3, 100 * 512, large, 600 * 512);
  Queue(&stream, LOOP_SRV_CMD_FLUSH, 4, 0, {}, 0);
  Queue(&stream, LOOP_SRV_CMD_READ, 5, 100 * 512, {}, 600 * 512);
  Queue(&stream, LOOP_SRV_CMD_DISC, 6, 0, {}, 0);
  ASSERT_TRUE(Net_WriteAll(k, stream.data(), static_cast<int>(stream.size())));
  ExpectReply(ReadReply(k), 1, 0);
  ExpectReply(ReadReply(k), 2, 0);
  Bytes want = Pattern(1, 1);
  want.insert(want.end(), small.begin(), small.begin() + 512);
  EXPECT_EQ(ReadData(k, 1024), want);
  ExpectReply(ReadReply(k), 3, 0);
  ExpectReply(ReadReply(k), 4, 0);
  ExpectReply(ReadReply(k), 5, 0);
  EXPECT_EQ(ReadData(k, 600 * 512), large);
  EXPECT_EQ(run.Finish(), kDisconnected);
  EXPECT_EQ(run.server->Err(), "");
}

decltype(Disk::read) plainRead;
decltype(Disk::write) plainWrite;

// A read or write that asks for a stop once it has served, as a signal arriving then would.
int ReadThenStop(Disk *disk, uint32_t first, uint32_t count, void *buf) {
  int rc = plainRead(disk, first, count, buf);
  LoopStop_Request();
  return rc;
}
int WriteThenStop(Disk *disk, uint32_t first, uint32_t count, const void *buf) {
  int rc = plainWrite(disk, first, count, buf);
  LoopStop_Request();
  return rc;
}

// A stop is carried out before the next request even when that one has come already,
// and the reply of the request served before it still goes out (a write's reply waits
// while more requests are queued).
TEST(LoopSrvRequestLoop, StopLeavesQueuedRequestsUnserved) {
  for (uint32_t firstType : {LOOP_SRV_CMD_READ, LOOP_SRV_CMD_WRITE}) {
    SCOPED_TRACE(firstType == LOOP_SRV_CMD_READ ? "read first" : "write first");
    MemDisk disk(200, true);
    plainRead = disk.Get()->read;
    plainWrite = disk.Get()->write;
    disk.Get()->read = ReadThenStop;
    disk.Get()->write = WriteThenStop;
    LoopRun run(disk, false);
    int k = run.kernel.Get();
    Bytes first = Filled(512, 0x55);
    Bytes stream;
    if (firstType == LOOP_SRV_CMD_READ) {
      Queue(&stream, LOOP_SRV_CMD_READ, 1, 0, {}, 512);
    } else {
      Queue(&stream, LOOP_SRV_CMD_WRITE, 1, 0, first, 512);
    }
    Queue(&stream, LOOP_SRV_CMD_WRITE, 2, 512, Filled(512, 0x77), 512);
    ASSERT_TRUE(Net_WriteAll(k, stream.data(), static_cast<int>(stream.size())));
    ExpectReply(ReadReply(k), 1, 0);
    if (firstType == LOOP_SRV_CMD_READ) {
      EXPECT_EQ(ReadData(k, 512), Pattern(kStart, 1));
    }
    EXPECT_EQ(run.server->Wait(), 0) << "the loop ended on the stop";
    EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{firstType == LOOP_SRV_CMD_READ ? 'r' : 'w', kStart, 1}}));
    EXPECT_EQ(Bytes(disk.Sector(kStart + 1), disk.Sector(kStart + 1) + 512), Pattern(kStart + 1, 1))
        << "the queued write never reached the disk";
  }
}

TEST(LoopSrvRequestLoop, ReadOnlyRefusesWritesAndGoesOn) {
  for (bool noWriteOperation : {false, true}) {
    MemDisk disk(200, !noWriteOperation);
    LoopRun run(disk, !noWriteOperation);
    int k = run.kernel.Get();
    Bytes data = Filled(512, 0xEE);
    ASSERT_TRUE(NbdFake_SendRequest(k, 1, 7, 0, 512, data.data()));
    ExpectReply(ReadReply(k), 7, LOOP_SRV_EPERM);
    ASSERT_TRUE(NbdFake_SendRequest(k, 0, 8, 0, 512, nullptr));
    ExpectReply(ReadReply(k), 8, 0);
    EXPECT_EQ(ReadData(k, 512), Pattern(kStart, 1));
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.server->Err(),
              "Warning: Sent an error reply to an ignored write request while in read-only mode\n");
    EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{'r', kStart, 1}}));
    EXPECT_EQ(Bytes(disk.Sector(kStart), disk.Sector(kStart) + 512), Pattern(kStart, 1));
  }
}

TEST(LoopSrvRequestLoop, ReadsAndWritesTheDiskCannotServeGetAnErrorReply) {
  MemDisk disk(200, true);
  disk.FailAt(kStart + 4);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  Bytes data = Filled(1024, 0x33);
  ASSERT_TRUE(NbdFake_SendRequest(k, 1, 1, 3 * 512, 1024, data.data()));
  ExpectReply(ReadReply(k), 1, LOOP_SRV_EIO);
  // No data follows the failed read's reply: the next reply comes right after it.
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 2, 4 * 512, 512, nullptr));
  ExpectReply(ReadReply(k), 2, LOOP_SRV_EIO);
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 3, 0, 512, nullptr));
  ExpectReply(ReadReply(k), 3, 0);
  EXPECT_EQ(ReadData(k, 512), Pattern(kStart, 1));
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(),
            "Warning: Sent an error reply to a write request the disk could not serve\n"
            "Warning: Sent an error reply to a read request the disk could not serve\n");
  EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{'w', kStart + 3, 2}, {'r', kStart + 4, 1}, {'r', kStart, 1}}));
}

TEST(LoopSrvRequestLoop, PartitionReachingPastTheDisk) {
  // The table claims 100 sectors from 10, but the disk has only 60.
  MemDisk disk(60, true);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 1, 49 * 512, 512, nullptr));  // the disk's last sector
  ExpectReply(ReadReply(k), 1, 0);
  EXPECT_EQ(ReadData(k, 512), Pattern(59, 1));
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 2, 49 * 512, 1024, nullptr));
  ExpectReply(ReadReply(k), 2, LOOP_SRV_EINVAL);
  Bytes data = Filled(512, 1);
  ASSERT_TRUE(NbdFake_SendRequest(k, 1, 3, 50 * 512, 512, data.data()));
  ExpectReply(ReadReply(k), 3, LOOP_SRV_EINVAL);
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "Warning: Tried to read beyond EOF\nWarning: Tried to read beyond EOF\n");
  EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{'r', 59, 1}}));
}

// The type word as the driver sends it: the command in the low half, its flags in the
// high half. Each request is followed by a read of sector 0 that must be served in step:
// a request whose stream carries no data must not have any read for it.
TEST(LoopSrvRequestLoop, RequestTypesAndFlags) {
  struct Case {
    const char *name;
    uint32_t type;
    uint64_t from;
    uint32_t len;
    uint32_t error;
    std::vector<MemDiskCall> calls;  // before the read of sector 0
    const char *warning;
  } cases[] = {
      {"flush", LOOP_SRV_CMD_FLUSH, 0, 0, 0, {{'f', 0, 0}}, ""},
      {"flush ignores its offset and length", LOOP_SRV_CMD_FLUSH, 4096, 4096, 0, {{'f', 0, 0}}, ""},
      {"write", LOOP_SRV_CMD_WRITE, 512, 1024, 0, {{'w', kStart + 1, 2}}, ""},
      {"write with forced unit access: stored, then synced", LOOP_SRV_CMD_WRITE | LOOP_SRV_CMD_FLAG_FUA, 512, 1024,
       0, {{'w', kStart + 1, 2}, {'f', 0, 0}}, ""},
      {"read with a flag", LOOP_SRV_CMD_READ | LOOP_SRV_CMD_FLAG_FUA, 512, 1024, 0, {{'r', kStart + 1, 2}}, ""},
      {"trim", 4, 0, 4096, LOOP_SRV_EINVAL, {}, "Warning: Sent an error reply to a request of unknown type 4\n"},
      {"cache", 5, 0, 4096, LOOP_SRV_EINVAL, {}, "Warning: Sent an error reply to a request of unknown type 5\n"},
      {"write zeroes", 6, 0, 4096, LOOP_SRV_EINVAL, {},
       "Warning: Sent an error reply to a request of unknown type 6\n"},
      {"every bit set", 0xFFFFFFFF, 0, 512, LOOP_SRV_EINVAL, {},
       "Warning: Sent an error reply to a request of unknown type 65535\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(200, true);
    LoopRun run(disk, false);
    int k = run.kernel.Get();
    uint32_t command = c.type & LOOP_SRV_CMD_MASK;
    Bytes data = Filled(c.len, 0x5C);
    ASSERT_TRUE(NbdFake_SendRequest(k, c.type, 41, c.from, c.len,
                                    command == LOOP_SRV_CMD_WRITE ? data.data() : nullptr));
    ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, 42, 0, 512, nullptr));
    ExpectReply(ReadReply(k), 41, c.error);
    if (command == LOOP_SRV_CMD_READ) {
      EXPECT_EQ(ReadData(k, c.len), Pattern(kStart + 1, 2));
    }
    ExpectReply(ReadReply(k), 42, 0);
    EXPECT_EQ(ReadData(k, 512), Pattern(kStart, 1));
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.server->Err(), c.warning);
    std::vector<MemDiskCall> want = c.calls;
    want.push_back({'r', kStart, 1});
    EXPECT_EQ(disk.Calls(), want);
    if (command == LOOP_SRV_CMD_WRITE) {
      EXPECT_EQ(Bytes(disk.Sector(kStart + 1), disk.Sector(kStart + 3)), data);
    }
  }
}

TEST(LoopSrvRequestLoop, FailedSyncGetsAnErrorReply) {
  MemDisk disk(200, true);
  disk.FailFlush();
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_FLUSH, 1, 0, 0, nullptr));
  ExpectReply(ReadReply(k), 1, LOOP_SRV_EIO);
  // The data is stored, but the reply must not promise it survives.
  Bytes data = Filled(512, 0x21);
  ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_WRITE | LOOP_SRV_CMD_FLAG_FUA, 2, 0, 512, data.data()));
  ExpectReply(ReadReply(k), 2, LOOP_SRV_EIO);
  ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, 3, 0, 512, nullptr));
  ExpectReply(ReadReply(k), 3, 0);
  EXPECT_EQ(ReadData(k, 512), data);
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(),
            "Warning: Sent an error reply to a flush request the disk could not serve\n"
            "Warning: Sent an error reply to a write request the disk could not make durable\n");
  EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{'f', 0, 0}, {'w', kStart, 1}, {'f', 0, 0}, {'r', kStart, 1}}));
}

// Requests that come together in one piece of the stream, as the driver queues them.
Bytes Requests(const std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>> &reqs) {
  Bytes out;
  for (const auto &[type, handle, from, len] : reqs) {
    uint8_t header[LOOP_SRV_REQUEST_LEN];
    Bytes_PutBe32(header, LOOP_SRV_REQUEST_MAGIC);
    Bytes_PutBe32(header + 4, type);
    Bytes_PutBe64(header + 8, handle);
    Bytes_PutBe64(header + 16, from);
    Bytes_PutBe32(header + 24, len);
    out.insert(out.end(), header, header + sizeof header);
    if ((type & LOOP_SRV_CMD_MASK) == LOOP_SRV_CMD_WRITE) {
      Bytes data = Filled(len, static_cast<uint8_t>(handle));
      out.insert(out.end(), data.begin(), data.end());
    }
  }
  return out;
}

// A run of FUA writes and flushes waiting together shares one sync, and their replies
// come after it in request order. Through a disk without Disk.sync the sync runs in
// place, so what follows the run is answered after the run's replies; a reply that needs
// no sync does not wait behind them.
TEST(LoopSrvRequestLoop, WaitingDurableRequestsShareOneSync) {
  constexpr uint32_t kFua = LOOP_SRV_CMD_WRITE | LOOP_SRV_CMD_FLAG_FUA;
  struct Case {
    const char *name;
    bool failFlush;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>> reqs;
    std::vector<std::pair<uint64_t, uint32_t>> replies;  // handle and error, in the order they come
    std::vector<MemDiskCall> calls;
    const char *warning;
  } cases[] = {
      {"three FUA writes and a flush, then a read",
       false,
       {{kFua, 1, 0, 512}, {kFua, 2, 512, 512}, {LOOP_SRV_CMD_FLUSH, 3, 0, 0}, {kFua, 4, 1024, 512},
        {LOOP_SRV_CMD_READ, 5, 0, 1536}},
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}},
       {{'w', kStart, 1}, {'w', kStart + 1, 1}, {'w', kStart + 2, 1}, {'f', 0, 0}, {'r', kStart, 3}},
       ""},
      {"a refused FUA write needs no sync: its reply goes first, and the run around it shares one",
       false,
       {{kFua, 1, 0, 512}, {kFua, 2, 99 * 512, 1024}, {kFua, 3, 512, 512}},
       {{2, LOOP_SRV_EINVAL}, {1, 0}, {3, 0}},
       {{'w', kStart, 1}, {'w', kStart + 1, 1}, {'f', 0, 0}},
       "Warning: Tried to read beyond EOF\n"},
      {"a failed sync fails every reply of the run",
       true,
       {{kFua, 1, 0, 512}, {LOOP_SRV_CMD_FLUSH, 2, 0, 0}, {LOOP_SRV_CMD_WRITE, 3, 512, 512}},
       {{1, LOOP_SRV_EIO}, {2, LOOP_SRV_EIO}, {3, 0}},
       {{'w', kStart, 1}, {'f', 0, 0}, {'w', kStart + 1, 1}},
       "Warning: Sent an error reply to a write request the disk could not make durable\n"
       "Warning: Sent an error reply to a flush request the disk could not serve\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(200, true);
    if (c.failFlush) {
      disk.FailFlush();
    }
    LoopRun run(disk, false);
    int k = run.kernel.Get();
    // One write: the server finds the whole run waiting when it wakes.
    Bytes stream = Requests(c.reqs);
    ASSERT_TRUE(Net_WriteAll(k, stream.data(), static_cast<int>(stream.size())));
    for (const auto &[handle, error] : c.replies) {
      ExpectReply(ReadReply(k), handle, error);
      if ((std::get<0>(c.reqs[handle - 1]) & LOOP_SRV_CMD_MASK) == LOOP_SRV_CMD_READ) {
        Bytes want = Filled(512, 1);
        Bytes two = Filled(512, 2);
        Bytes four = Filled(512, 4);
        want.insert(want.end(), two.begin(), two.end());
        want.insert(want.end(), four.begin(), four.end());
        EXPECT_EQ(ReadData(k, 1536), want);
      }
    }
    EXPECT_EQ(run.Finish(), 0);
    EXPECT_EQ(run.server->Err(), c.warning);
    EXPECT_EQ(disk.Calls(), c.calls);
  }
}

TEST(LoopSrvRequestLoop, FlushOfAReadOnlyDiskSucceeds) {
  // Opened read-only, the disk has no flush operation: nothing of it can be pending.
  MemDisk disk(200, false);
  LoopRun run(disk, true);
  int k = run.kernel.Get();
  ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_FLUSH, 1, 0, 0, nullptr));
  ExpectReply(ReadReply(k), 1, 0);
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "");
  EXPECT_TRUE(disk.Calls().empty());
}

using RequestList = std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>>;
constexpr uint32_t kFua = LOOP_SRV_CMD_WRITE | LOOP_SRV_CMD_FLAG_FUA;

// The syncs beside the loop: the request loop over a disk with Disk.sync, each sync held
// until the test ends it, with a look at the kernel's end as each ends (nothing may be
// waiting there: the test reads every reply it has had before it ends a sync).
struct GatedRun {
  MemDisk disk{200, true};
  std::unique_ptr<LoopRun> run;
  int k = -1;

  // A stop signal comes during the read of stopSector.
  explicit GatedRun(uint32_t stopSector = UINT32_MAX) {
    disk.GateSyncs();
    if (stopSector != UINT32_MAX) {
      disk.SignalDuringReadOf(stopSector, SIGUSR1);
    }
    run = std::make_unique<LoopRun>(disk, false);
    k = run->kernel.Get();
  }
  bool Send(const RequestList &reqs) {
    Bytes stream = Requests(reqs);
    return Net_WriteAll(k, stream.data(), static_cast<int>(stream.size())) != 0;
  }
  // A read's reply and its data, sectors of the partition from 0 as the writes of
  // Requests left them (the write of handle h fills its sectors with h).
  void ExpectRead(uint64_t handle, const std::vector<uint8_t> &fills) {
    ExpectReply(ReadReply(k), handle, 0);
    Bytes want;
    for (uint8_t f : fills) {
      Bytes sector = Filled(512, f);
      want.insert(want.end(), sector.begin(), sector.end());
    }
    EXPECT_EQ(ReadData(k, static_cast<uint32_t>(want.size())), want);
  }
  size_t Count(char op) const {
    size_t n = 0;
    for (const MemDiskCall &call : disk.Calls()) {
      n += call.op == op ? 1 : 0;
    }
    return n;
  }
};

// The loop serves reads and writes while a FUA write's sync runs; that write's reply
// waits until the sync has ended.
TEST(LoopSrvSyncBeside, FuaReplyWaitsForItsSyncWhileOthersAreServed) {
  GatedRun g;
  ASSERT_TRUE(g.Send({{kFua, 1, 0, 512}}));
  ASSERT_TRUE(g.disk.SyncBegan());
  ASSERT_TRUE(g.Send({{LOOP_SRV_CMD_READ, 2, 0, 512}, {LOOP_SRV_CMD_WRITE, 3, 512, 512}}));
  g.ExpectRead(2, {1});
  ExpectReply(ReadReply(g.k), 3, 0);
  g.disk.ReleaseSync(true);
  ExpectReply(ReadReply(g.k), 1, 0);
  EXPECT_EQ(g.disk.EarlyReplies(), 0u) << "a reply went out before its sync ended";
  EXPECT_EQ(g.run->Finish(), 0);
  EXPECT_EQ(g.run->server->Err(), "");
  EXPECT_EQ(g.disk.Calls(), std::vector<MemDiskCall>({{'w', kStart, 1},
                                                      {'s', 0, 0},
                                                      {'r', kStart, 1},
                                                      {'w', kStart + 1, 1},
                                                      {'S', 0, 0}}));
}

// A sync that began before a write was stored does not answer for it: a FUA write, or a
// flush behind a plain write, that comes while a sync runs waits for the next one, which
// begins as soon as the running one ends; what came meanwhile shares it.
TEST(LoopSrvSyncBeside, DurableRequestsThatComeDuringASyncWaitForTheNext) {
  struct Case {
    const char *name;
    RequestList during;  // then a read of sectors 0 and 1 (handle 4)
    std::vector<uint64_t> answeredAtOnce;
    std::vector<uint64_t> answeredBySecondSync;
  } cases[] = {
      {"two FUA writes", {{kFua, 2, 512, 512}, {kFua, 3, 1024, 512}}, {}, {2, 3}},
      {"a plain write, then a flush", {{LOOP_SRV_CMD_WRITE, 2, 512, 512}, {LOOP_SRV_CMD_FLUSH, 3, 0, 0}}, {2}, {3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GatedRun g;
    ASSERT_TRUE(g.Send({{kFua, 1, 0, 512}}));
    ASSERT_TRUE(g.disk.SyncBegan());
    RequestList during = c.during;
    during.emplace_back(LOOP_SRV_CMD_READ, 4, 0, 1024);
    ASSERT_TRUE(g.Send(during));
    for (uint64_t h : c.answeredAtOnce) {
      ExpectReply(ReadReply(g.k), h, 0);
    }
    g.ExpectRead(4, {1, 2});
    g.disk.ReleaseSync(true);
    ExpectReply(ReadReply(g.k), 1, 0);
    ASSERT_TRUE(g.disk.SyncBegan()) << "the next sync begins once the first has ended";
    ASSERT_TRUE(g.Send({{LOOP_SRV_CMD_READ, 5, 0, 512}}));
    g.ExpectRead(5, {1});
    g.disk.ReleaseSync(true);
    for (uint64_t h : c.answeredBySecondSync) {
      ExpectReply(ReadReply(g.k), h, 0);
    }
    EXPECT_EQ(g.disk.EarlyReplies(), 0u) << "a reply went out before its sync ended";
    EXPECT_EQ(g.run->Finish(), 0);
    EXPECT_EQ(g.run->server->Err(), "");
    EXPECT_EQ(g.Count('s'), 2u);
  }
}

// A failed sync fails the replies that wait for it, and every later durable reply (the
// disk can no longer tell what survived), even when a later sync returns success; the
// replies of the sync before it and of requests that need no sync are not touched. The
// failure is handed to the disk's flush once, on the loop's thread, for its report.
TEST(LoopSrvSyncBeside, FailedSyncFailsTheRepliesWaitingForItAndEveryLaterOne) {
  GatedRun g;
  ASSERT_TRUE(g.Send({{kFua, 1, 0, 512}}));
  ASSERT_TRUE(g.disk.SyncBegan());
  g.disk.ReleaseSync(true);
  ExpectReply(ReadReply(g.k), 1, 0);
  ASSERT_TRUE(g.Send({{kFua, 2, 512, 512}}));
  ASSERT_TRUE(g.disk.SyncBegan());
  ASSERT_TRUE(g.Send({{kFua, 3, 1024, 512}, {LOOP_SRV_CMD_READ, 4, 0, 1536}}));
  g.ExpectRead(4, {1, 2, 3});
  g.disk.ReleaseSync(false);
  ExpectReply(ReadReply(g.k), 2, LOOP_SRV_EIO);
  ASSERT_TRUE(g.disk.SyncBegan());
  g.disk.ReleaseSync(true);
  ExpectReply(ReadReply(g.k), 3, LOOP_SRV_EIO);
  ASSERT_TRUE(g.Send({{LOOP_SRV_CMD_FLUSH, 5, 0, 0}}));
  ASSERT_TRUE(g.disk.SyncBegan());
  g.disk.ReleaseSync(true);
  ExpectReply(ReadReply(g.k), 5, LOOP_SRV_EIO);
  ASSERT_TRUE(g.Send({{LOOP_SRV_CMD_WRITE, 6, 1536, 512}}));
  ExpectReply(ReadReply(g.k), 6, 0);
  EXPECT_EQ(g.disk.EarlyReplies(), 0u) << "a reply went out before its sync ended";
  EXPECT_EQ(g.run->Finish(), 0);
  EXPECT_EQ(g.run->server->Err(),
            "Warning: Sent an error reply to a write request the disk could not make durable\n"
            "Warning: Sent an error reply to a write request the disk could not make durable\n"
            "Warning: Sent an error reply to a flush request the disk could not serve\n");
  EXPECT_EQ(g.Count('f'), 1u);
}

// The loop ends (the driver's disconnect, a stop signal, the kernel's end shut) while a
// sync runs: the held reply goes out only after its sync has ended, and the sync has
// ended before the loop returns.
TEST(LoopSrvSyncBeside, LoopEndsWhileASyncRuns) {
  enum class End { Disconnect, Stop, Shut };
  struct Case {
    const char *name;
    End end;
    int status;
  } cases[] = {
      {"disconnect", End::Disconnect, kDisconnected},
      {"stop signal", End::Stop, 0},
      {"the kernel's end shut", End::Shut, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GatedRun g(c.end == End::Stop ? kStart + 5 : UINT32_MAX);
    ASSERT_TRUE(g.Send({{kFua, 1, 0, 512}}));
    ASSERT_TRUE(g.disk.SyncBegan());
    if (c.end == End::Shut) {
      shutdown(g.k, SHUT_WR);
    } else {
      // Served before the end, while the sync runs.
      RequestList reqs = {{LOOP_SRV_CMD_READ, 2, 5 * 512, 512}};
      if (c.end == End::Disconnect) {
        reqs.emplace_back(LOOP_SRV_CMD_DISC, 3, 0, 0);
      }
      ASSERT_TRUE(g.Send(reqs));
      ExpectReply(ReadReply(g.k), 2, 0);
      EXPECT_EQ(ReadData(g.k, 512), Pattern(kStart + 5, 1));
    }
    g.disk.ReleaseSync(true);
    ExpectReply(ReadReply(g.k), 1, 0);
    EXPECT_TRUE(ClosedByServer(g.k));
    EXPECT_EQ(g.disk.EarlyReplies(), 0u) << "a reply went out before its sync ended";
    EXPECT_EQ(g.run->server->Wait(), c.status);
    EXPECT_EQ(g.run->server->Err(), "");
    EXPECT_EQ(g.Count('S'), 1u) << "the sync ended before the server did";
  }
}

// FUA writes and flushes through the loop into a COW child while its syncs run beside:
// writes into part of a new grain (synced on the loop's thread before the grain's entry),
// whole grains and stored grains, 16 in flight. Every reply succeeds, and what was
// written reads back over the connection and from the file once the export has ended.
TEST(LoopSrvSyncBeside, DurableWritesIntoACowChildReadBack) {
  zt::TempDir dir;
  std::string root = dir.File("root.cow");
  std::string child = dir.File("child.cow");
  cowtest::MakeRoot(root, 8, 16, 63);
  constexpr uint32_t kSectors = 8 * 16 * 63;
  Bytes want = cowtest::Pattern(1024, 3);
  cowtest::WriteSectors(root, 0, want);
  cowtest::MakeChild(child, root);
  want.resize(size_t{kSectors} * SECTOR_SIZE);
  Disk *d = Disk_Open(child.c_str(), true, true);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(d->sync, nullptr);
  const PartitionEntry whole = {1, 0, PART_KIND_BIOS, 0x83, 0, kSectors};
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd kernel(sv[0]);
  BoundWaits(sv[0]);
  lt::Process server([&] {
    close(sv[0]);
    return LoopSrv_RequestLoop(d, sv[1], &whole, false, -1) ? kDisconnected : 0;
  });
  close(sv[1]);
  int k = kernel.Get();
  uint32_t seed = 12345;
  uint64_t handle = 1;
  for (int round = 0; round < 24; round++) {
    Bytes stream;
    std::vector<uint64_t> sent;
    for (int i = 0; i < 16; i++, handle++) {
      seed = seed * 1103515245 + 12345;
      uint32_t kind = (seed >> 8) % 8;
      uint32_t count = kind == 0 ? 32 : 1 + (seed >> 12) % 8;
      uint32_t first = kind == 0 ? ((seed >> 16) % (kSectors / 32)) * 32 : (seed >> 16) % (kSectors - count);
      if (kind == 1) {
        Queue(&stream, LOOP_SRV_CMD_FLUSH, handle, 0, {}, 0);
      } else {
        Bytes data = cowtest::Pattern(count, static_cast<uint8_t>(handle));
        std::copy(data.begin(), data.end(), want.begin() + ptrdiff_t{first} * SECTOR_SIZE);
        Queue(&stream, kind == 2 ? LOOP_SRV_CMD_WRITE : kFua, handle, uint64_t{first} * SECTOR_SIZE, data,
              count * SECTOR_SIZE);
      }
      sent.push_back(handle);
    }
    ASSERT_TRUE(Net_WriteAll(k, stream.data(), static_cast<int>(stream.size())));
    std::vector<uint64_t> got;
    for (size_t i = 0; i < sent.size(); i++) {
      Reply r = ReadReply(k);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.error, 0u);
      got.push_back(r.handle);
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, sent);
  }
  constexpr uint32_t kChunk = 1008;
  for (uint32_t first = 0; first < kSectors; first += kChunk) {
    ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, 1, uint64_t{first} * SECTOR_SIZE, kChunk * SECTOR_SIZE,
                                    nullptr));
    ExpectReply(ReadReply(k), 1, 0);
    EXPECT_TRUE(ReadData(k, kChunk * SECTOR_SIZE) ==
                Bytes(want.begin() + ptrdiff_t{first} * SECTOR_SIZE,
                      want.begin() + ptrdiff_t{first + kChunk} * SECTOR_SIZE))
        << first;
  }
  ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_DISC, 2, 0, 0, nullptr));
  EXPECT_EQ(server.Wait(), kDisconnected);
  d->close(d);
  EXPECT_TRUE(cowtest::ReadSectors(child, 0, kSectors) == want);
}

TEST(LoopSrvRequestLoop, EndsWhenTheClientProcessEnds) {
  // The client dies while the server waits for a request that will never come: the
  // kernel side of the connection stays open, as a driver stuck on the device would
  // keep it.
  MemDisk disk(200, true);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd kernel(sv[0]);
  Disk *d = disk.Get();
  Server server([&] {
    // A server that misses the end would wait for ever: end it instead.
    alarm(20);
    pid_t client = fork();
    if (client == 0) {
      _exit(1);
    }
    bool disconnected = LoopSrv_RequestLoop(d, sv[1], &kEntry, false, client);
    siginfo_t info{};
    // Left unreaped for the driver, which waits for it.
    if (waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != client) {
      return 8;
    }
    return disconnected ? kDisconnected : 0;
  });
  close(sv[1]);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Err(), "Warning: The client process ended; the export stops\n");
  EXPECT_TRUE(disk.Calls().empty());
}

TEST(LoopSrvRequestLoop, EndsWithoutReply) {
  struct Case {
    const char *name;
    uint32_t magic;
    uint32_t type;
    bool fullHeader;
    const char *warning;
    int status;
  } cases[] = {
      // The driver's disconnect: no reply, no disk access, the connection left open for
      // the caller to close. Flags in the high half do not hide it.
      {"disconnect", LOOP_SRV_REQUEST_MAGIC, 2, true, "", kDisconnected},
      {"disconnect with a flag", LOOP_SRV_REQUEST_MAGIC, 2 | LOOP_SRV_CMD_FLAG_FUA, true, "", kDisconnected},
      {"wrong magic", 0x25609514, 0, true, "Warning: Wrong request magic number\n", 0},
      {"header cut short", LOOP_SRV_REQUEST_MAGIC, 0, false, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(200, true);
    LoopRun run(disk, false);
    int k = run.kernel.Get();
    // A full header is followed by a read request that must not be served. Both go out
    // in one write: a server that ends at the first may have closed the connection
    // before a second write.
    uint8_t headers[56] = {};
    Bytes_PutBe32(headers, c.magic);
    Bytes_PutBe32(headers + 4, c.type);
    Bytes_PutBe32(headers + 28, LOOP_SRV_REQUEST_MAGIC);
    Bytes_PutBe64(headers + 28 + 8, 2);
    Bytes_PutBe32(headers + 28 + 24, 512);
    ASSERT_TRUE(Net_WriteAll(k, headers, c.fullHeader ? 56 : 20));
    if (!c.fullHeader) {
      shutdown(k, SHUT_WR);
    }
    EXPECT_TRUE(ClosedByServer(k));
    EXPECT_EQ(run.Finish(), c.status);
    EXPECT_EQ(run.server->Err(), c.warning);
    EXPECT_TRUE(disk.Calls().empty());
  }
}

TEST(LoopSrvRequestLoop, VanishedPeerDoesNotKillTheServer) {
  MemDisk disk(200, true);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  // Requests whose replies find the peer gone: the first reply draws a reset, the next
  // ones would raise SIGPIPE.
  for (int i = 0; i < 16; i++) {
    ASSERT_TRUE(NbdFake_SendRequest(k, 0, static_cast<uint64_t>(i), 0, 4096, nullptr));
  }
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "");
}

TEST(LoopSrvRequestLoop, StopWaitsForTheRequestInProgress) {
  MemDisk disk(200, true);
  // The stop signal arrives in the middle of the disk read of the first request.
  disk.SignalDuringReadOf(kStart + 3, SIGUSR1);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 1, 0, 4096, nullptr));
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 2, 0, 512, nullptr));
  ExpectReply(ReadReply(k), 1, 0);
  EXPECT_EQ(ReadData(k, 4096), Pattern(kStart, 8));
  EXPECT_TRUE(ClosedByServer(k)) << "the second request is not served";
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(disk.Calls(), std::vector<MemDiskCall>({{'r', kStart, 8}}));
  EXPECT_EQ(run.server->Err(), "");
}

TEST(LoopSrvRequestLoop, StopWhileWaitingForARequest) {
  MemDisk disk(200, true);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 1, 0, 512, nullptr));
  ExpectReply(ReadReply(k), 1, 0);
  ReadData(k, 512);
  // The server now waits for the next header.
  kill(run.server->Pid(), SIGUSR1);
  EXPECT_TRUE(ClosedByServer(k));
  EXPECT_EQ(run.Finish(), 0);
}

// The processor time the process has used so far, in nanoseconds.
int64_t CpuNanos(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
    return -1;
  }
  return t.tv_sec * int64_t{1000000000} + t.tv_nsec;
}

// The server looks for the next request for a moment before it sleeps in the read; a
// client that pauses must find it asleep, not polling, however long the pause. Each
// pause follows a burst of requests, after which the server looks again.
TEST(LoopSrvRequestLoop, AServerWaitingForAPausedClientUsesNoProcessorTime) {
  MemDisk disk(200, true);
  LoopRun run(disk, false);
  int k = run.kernel.Get();
  int64_t idle = 0;
  for (uint64_t pause = 0; pause < 3; pause++) {
    for (uint64_t h = 1; h <= 20; h++) {
      ASSERT_TRUE(NbdFake_SendRequest(k, 0, pause * 100 + h, 0, 512, nullptr));
      ExpectReply(ReadReply(k), pause * 100 + h, 0);
      EXPECT_EQ(ReadData(k, 512), Pattern(kStart, 1));
    }
    int64_t before = CpuNanos(run.server->Pid());
    usleep(200000);
    int64_t after = CpuNanos(run.server->Pid());
    ASSERT_GE(before, 0);
    idle += after - before;
  }
  // Asleep, the server takes nothing in the 600 ms; polling all along, it would take
  // them all.
  EXPECT_LT(idle, 60 * int64_t{1000000}) << "processor time while the client paused";
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.server->Err(), "");
}

// LoopSrv_Serve over TCP: the test plays the client.
struct ServeRun {
  lt::Listener listener = lt::ListenEphemeral();
  UniqueFd client{Net_OpenBound()};
  std::unique_ptr<Server> server;

  ServeRun(MemDisk &disk, bool readOnly) {
    BoundWaits(client.Get());
    sockaddr_in addr{};
    Net_LocalAddress(client.Get(), &addr);
    Disk *d = disk.Get();
    int listenFd = listener.fd.Get();
    server = std::make_unique<Server>([=] {
      LoopSrv_Serve(d, &kEntry, listenFd, readOnly, &addr, -1);
      // The listening socket stays open.
      return fcntl(listenFd, F_GETFD) >= 0 ? 0 : 9;
    });
  }
  int Connect() { return Net_ConnectBound(client.Get(), "127.0.0.1", listener.port.c_str()); }
};

// The server's own child stands for the client process: it ends at once, without a
// word on the connection. The server must notice while it waits for the connection or
// for the client's hello; the child stays unreaped for whoever waits for it.
int ServeWithClientThatEnds(Disk *d, int listenFd, const sockaddr_in &addr) {
  // A server that misses the end would wait for ever: end it instead.
  alarm(20);
  pid_t client = fork();
  if (client == 0) {
    _exit(1);
  }
  LoopSrv_Serve(d, &kEntry, listenFd, false, &addr, client);
  siginfo_t info{};
  if (waitid(P_PID, client, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != client) {
    return 8;
  }
  return fcntl(listenFd, F_GETFD) >= 0 ? 0 : 9;
}

TEST(LoopSrvServe, HandshakeThenRequests) {
  MemDisk disk(200, true);
  ServeRun run(disk, false);
  ASSERT_EQ(run.Connect(), 0);
  int k = run.client.Get();
  char hello[LOOP_SRV_HELLO_LEN];
  ASSERT_TRUE(Net_ReadAll(k, hello, sizeof hello));
  EXPECT_EQ(std::string(hello, sizeof hello), "Zelvar virtual disk converter\n");
  ASSERT_TRUE(Net_WriteAll(k, hello, sizeof hello));
  uint8_t size[4];
  ASSERT_TRUE(Net_ReadAll(k, size, sizeof size));
  EXPECT_EQ(Bytes_Be32(size), kSize);
  ASSERT_TRUE(NbdFake_SendRequest(k, 0, 5, 512, 512, nullptr));
  ExpectReply(ReadReply(k), 5, 0);
  EXPECT_EQ(ReadData(k, 512), Pattern(kStart + 1, 1));
  shutdown(k, SHUT_WR);
  EXPECT_EQ(run.server->Wait(), 0);
  EXPECT_TRUE(ClosedByServer(k));
  EXPECT_EQ(run.server->Err(), "");
}

TEST(LoopSrvServe, WrongClientHelloClosesBeforeTheSize) {
  // Every byte counts: the first and the last one differ in turn.
  for (int at : {0, LOOP_SRV_HELLO_LEN - 1}) {
    MemDisk disk(200, true);
    ServeRun run(disk, false);
    ASSERT_EQ(run.Connect(), 0);
    int k = run.client.Get();
    char hello[LOOP_SRV_HELLO_LEN];
    ASSERT_TRUE(Net_ReadAll(k, hello, sizeof hello));
    hello[at] ^= 1;
    ASSERT_TRUE(Net_WriteAll(k, hello, sizeof hello));
    EXPECT_EQ(run.server->Wait(), 0);
    EXPECT_TRUE(ClosedByServer(k)) << "no size is sent";
    EXPECT_EQ(run.server->Err(), "Warning: Wrong client protocol\n");
  }
}

TEST(LoopSrvServe, ForeignConnectionFirstIsRefused) {
  MemDisk disk(200, true);
  ServeRun run(disk, false);
  // Another local process connects before the client.
  UniqueFd foreign(Net_Connect("127.0.0.1", run.listener.port.c_str()));
  ASSERT_TRUE(foreign.Valid());
  sockaddr_in foreignAddr{};
  Net_LocalAddress(foreign.Get(), &foreignAddr);
  EXPECT_TRUE(ClosedByServer(foreign.Get())) << "it gets nothing, not even the hello";

  ASSERT_EQ(run.Connect(), 0);
  int k = run.client.Get();
  char hello[LOOP_SRV_HELLO_LEN];
  ASSERT_TRUE(Net_ReadAll(k, hello, sizeof hello));
  ASSERT_TRUE(Net_WriteAll(k, hello, sizeof hello));
  uint8_t size[4];
  ASSERT_TRUE(Net_ReadAll(k, size, sizeof size));
  shutdown(k, SHUT_WR);
  EXPECT_EQ(run.server->Wait(), 0);
  EXPECT_EQ(run.server->Err(), "Warning: Refused a connection from 127.0.0.1:" +
                                   std::to_string(ntohs(foreignAddr.sin_port)) +
                                   " that is not this export's client\n");
  EXPECT_TRUE(disk.Calls().empty());
}

TEST(LoopSrvServe, StopWhileWaitingForTheClient) {
  MemDisk disk(200, true);
  ServeRun run(disk, false);
  // Whether the signal comes before or during the wait, the server returns quietly.
  kill(run.server->Pid(), SIGUSR1);
  EXPECT_EQ(run.server->Wait(), 0);
  EXPECT_EQ(run.server->Err(), "");
}

TEST(LoopSrvServe, ClientProcessEndsBeforeTheExport) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "waiting for the hello" : "waiting for the connection");
    MemDisk disk(200, true);
    lt::Listener listener = lt::ListenEphemeral();
    UniqueFd client(Net_OpenBound());
    BoundWaits(client.Get());
    sockaddr_in addr{};
    Net_LocalAddress(client.Get(), &addr);
    // Made before the server starts, the connection ends the wait for it at once.
    if (connected) {
      ASSERT_EQ(Net_ConnectBound(client.Get(), "127.0.0.1", listener.port.c_str()), 0);
    }
    int listenFd = listener.fd.Get();
    Server server([&] { return ServeWithClientThatEnds(disk.Get(), listenFd, addr); });
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_EQ(server.Err(), "Warning: The client process ended before the export began\n");
    if (connected) {
      char hello[LOOP_SRV_HELLO_LEN];
      ASSERT_TRUE(Net_ReadAll(client.Get(), hello, sizeof hello));
      EXPECT_TRUE(ClosedByServer(client.Get())) << "no size is sent";
    }
    EXPECT_TRUE(disk.Calls().empty());
  }
}

TEST(LoopSrvServe, AcceptFailure) {
  MemDisk disk(200, true);
  // A socket that is not listening.
  UniqueFd notListening(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  Server server([&] {
    LoopSrv_Serve(disk.Get(), &kEntry, notListening.Get(), false, &addr, -1);
    return 0;
  });
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_EQ(server.Err(), "Warning: Error while in accept(): Invalid argument\n");
}

}  // namespace
