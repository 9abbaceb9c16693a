// The request loop's large writes into sectors the disk stores in place (Disk.locateWrite):
// their data goes from the socket through a pipe into the disk's file, on both channels.
// What a chain reads back after runs in place and new grains mixed, writes larger than
// the pipe, the fallback when the disk does not place a run, and the failures of the
// file underneath, after which the stream stays in step.
//
// After a write placed in place the loop reads only the next header, so the next
// write's data is still in the socket: every request below that must take the pipe
// follows one whose leading run was placed, and the requests go one at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowtest.h"
#include "disk/disk.h"
#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "partition/partition.h"
#include "support/testsupport.h"
#include "tools/loopchannel.h"
#include "util/bytes.h"

namespace {

using lt::Bytes;
using lt::Channel;
using lt::Loop;
using lt::Marked;
using lt::Put;
using lt::Slice;
using cowtest::MakeChild;
using cowtest::MakeRoot;
using cowtest::ReadSectors;
using cowtest::WriteSectors;

// 8 x 16 x 63 = 8064 sectors, grains of 32 sectors.
constexpr uint32_t kCylinders = 8;
constexpr uint32_t kCapacity = kCylinders * 16 * 63;
const PartitionEntry kWhole = {1, 0, PART_KIND_BIOS, 0x83, 0, kCapacity};

// The runs the server's Disk.write was asked to store, in memory the forked server
// shares with the test.
struct WriteLog {
  uint32_t n;
  struct {
    uint32_t first, count;
  } calls[256];
};

WriteLog *writeLog = nullptr;
int (*realWrite)(Disk *, uint32_t, uint32_t, const void *) = nullptr;

int LoggedWrite(Disk *d, uint32_t first, uint32_t count, const void *buf) {
  if (writeLog->n < std::size(writeLog->calls)) {
    writeLog->calls[writeLog->n] = {first, count};
  }
  writeLog->n++;
  return realWrite(d, first, count, buf);
}

// Installs LoggedWrite over the disk's write for the tests of this file.
class WriteLogScope {
 public:
  explicit WriteLogScope(Disk *d) {
    void *p = mmap(nullptr, sizeof(WriteLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    writeLog = static_cast<WriteLog *>(p);
    realWrite = d->write;
    d->write = LoggedWrite;
  }
  ~WriteLogScope() {
    munmap(writeLog, sizeof(WriteLog));
    writeLog = nullptr;
  }
  WriteLogScope(const WriteLogScope &) = delete;
  WriteLogScope &operator=(const WriteLogScope &) = delete;
  // Whether a call from the since-th on touched a sector of first .. first + count - 1.
  static bool Touched(uint32_t since, uint32_t first, uint32_t count) {
    for (uint32_t i = since; i < std::min<uint32_t>(writeLog->n, std::size(writeLog->calls)); i++) {
      if (writeLog->calls[i].first < first + count && first < writeLog->calls[i].first + writeLog->calls[i].count) {
        return true;
      }
    }
    return false;
  }
  static bool Called(uint32_t since, uint32_t first, uint32_t count) {
    for (uint32_t i = since; i < std::min<uint32_t>(writeLog->n, std::size(writeLog->calls)); i++) {
      if (writeLog->calls[i].first == first && writeLog->calls[i].count == count) {
        return true;
      }
    }
    return false;
  }
};

// Writes spliced on TCP too, where the loop would copy them; the default comes back at
// the end of the scope.
class SplicedOnEveryChannel {
 public:
  SplicedOnEveryChannel() { LoopSrv_SetSpliceWritesAlways(true); }
  ~SplicedOnEveryChannel() { LoopSrv_SetSpliceWritesAlways(false); }
  SplicedOnEveryChannel(const SplicedOnEveryChannel &) = delete;
  SplicedOnEveryChannel &operator=(const SplicedOnEveryChannel &) = delete;
};

// One write of data at sector from, answered before the next is sent: its error.
uint32_t WriteOver(int k, uint64_t handle, uint32_t from, const Bytes &data) {
  EXPECT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_WRITE, handle, uint64_t{from} * SECTOR_SIZE,
                                  static_cast<uint32_t>(data.size()), data.data()));
  lt::Reply r = lt::ReadReply(k);
  EXPECT_EQ(r.handle, handle);
  return r.error;
}

Bytes ReadOver(int k, uint64_t handle, uint32_t from, uint32_t count) {
  EXPECT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, handle, uint64_t{from} * SECTOR_SIZE,
                                  count * SECTOR_SIZE, nullptr));
  lt::Reply r = lt::ReadReply(k);
  EXPECT_EQ(r.handle, handle);
  EXPECT_EQ(r.error, 0u);
  return r.error == 0 ? lt::ReadData(k, size_t{count} * SECTOR_SIZE) : Bytes{};
}

// A child over a root through the loop: writes whose leading runs are the child's own
// grains take the pipe (Disk.write never sees those sectors), the rest of a write from
// its first grain the child does not store goes to Disk.write (new grains: over the
// root's data, or over nothing), and grains so made are written in place after. The
// child reads back every byte, the root is unchanged.
TEST(LoopSrvSpliceWrite, WritesThroughAChildReadBackEqual) {
  SplicedOnEveryChannel spliced;
  struct Step {
    uint32_t from, count;
    bool spliced;  // the leading run must go through the pipe
    uint32_t writtenFrom, writtenCount;  // what Disk.write must get (count 0: nothing)
  };
  // Root: sectors 0-2047. Child: 0-1023 and 1536-1599.
  const Step steps[] = {
      {0, 256, false, 0, 0},          // the first after the open: any path
      {256, 256, true, 0, 0},         // in place
      {5, 300, true, 0, 0},           // in place, not on grain boundaries
      {900, 400, true, 1024, 276},    // 124 in place, then new grains over the root's
      {1540, 260, true, 1600, 200},   // the same after the child's second run
      {4000, 300, false, 4000, 300},  // new grains over nothing
      {1024, 256, false, 0, 0},       // the grains made above, after a write not in place
      {4000, 256, true, 0, 0},        // in place now
  };
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(lt::Name(ch));
    zt::TempDir dir;
    std::string root = dir.File("root.cow");
    std::string child = dir.File("child.cow");
    MakeRoot(root, kCylinders, 16, 63);
    Bytes want(size_t{kCapacity} * SECTOR_SIZE, 0);
    Bytes rootData = Marked(2048, 1);
    WriteSectors(root, 0, rootData);
    Put(&want, 0, rootData);
    MakeChild(child, root);
    Bytes c1 = Marked(1024, 2);
    Bytes c2 = Marked(64, 3);
    WriteSectors(child, 0, c1);
    WriteSectors(child, 1536, c2);
    Put(&want, 0, c1);
    Put(&want, 1536, c2);
    Disk *d = Disk_Open(child.c_str(), true, true);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->locateWrite, nullptr);
    // The open's first write renews the generation; the loop's writes come after it.
    ASSERT_EQ(d->write(d, 0, 1, want.data()), 0);
    {
      WriteLogScope log(d);
      Loop loop(d, ch, kWhole);
      uint8_t seed = 10;
      for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.from << "+" << s.count);
        const uint32_t before = writeLog->n;
        Bytes data = Marked(s.count, seed++);
        EXPECT_EQ(WriteOver(loop.K(), s.from, s.from, data), 0u);
        Put(&want, s.from, data);
        const uint32_t spliceEnd = s.writtenCount != 0 ? s.writtenFrom : s.from + s.count;
        if (s.spliced) {
          EXPECT_FALSE(WriteLogScope::Touched(before, s.from, spliceEnd - s.from));
        }
        if (s.writtenCount != 0) {
          EXPECT_TRUE(WriteLogScope::Called(before, s.writtenFrom, s.writtenCount));
          EXPECT_EQ(writeLog->n, before + 1);
        }
      }
      // Read back through the loop as well (in reads no copy path would grow the buffer
      // for): what it serves after the spliced writes.
      for (uint32_t at = 0; at < 2048; at += 256) {
        EXPECT_TRUE(ReadOver(loop.K(), 99, at, 256) == Slice(want, at, 256)) << at;
      }
      EXPECT_EQ(loop.Disconnect(), 0);
      // The rest of a write not placed went through the input, as a write does.
      EXPECT_FALSE(loop.BufferGrew());
    }
    d->write = COWDisk_Write;
    d->close(d);
    EXPECT_TRUE(ReadSectors(child, 0, kCapacity) == want);
    EXPECT_TRUE(ReadSectors(root, 0, 2048) == rootData);
  }
}

// Writes of the pipe's size (1 or 2 MiB) and larger, and larger than the input buffer,
// go in pipefuls and read back whole; of those after the first only the one too small
// for the pipe reaches Disk.write.
TEST(LoopSrvSpliceWrite, WritesLargerThanThePipe) {
  SplicedOnEveryChannel spliced;
  struct Range {
    uint32_t from, count;
  };
  const Range writes[] = {{0, 4096}, {1, 4097}, {300, 64}, {100, kCapacity - 100}, {7000, 200}, {0, 2048}};
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(lt::Name(ch));
    zt::TempDir dir;
    std::string root = dir.File("root.cow");
    MakeRoot(root, kCylinders, 16, 63);
    Bytes want = Marked(kCapacity, 4);
    WriteSectors(root, 0, want);
    Disk *d = Disk_Open(root.c_str(), true, true);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->write(d, 0, 1, want.data()), 0);
    {
      WriteLogScope log(d);
      Loop loop(d, ch, kWhole);
      // Leaves the loop reading headers alone, whichever way it went itself.
      EXPECT_EQ(WriteOver(loop.K(), 1, 0, Slice(want, 0, 256)), 0u);
      const uint32_t afterFirst = writeLog->n;
      uint8_t seed = 40;
      for (Range r : writes) {
        SCOPED_TRACE(r.count);
        Bytes data = Marked(r.count, seed++);
        EXPECT_EQ(WriteOver(loop.K(), r.count, r.from, data), 0u);
        Put(&want, r.from, data);
      }
      EXPECT_TRUE(WriteLogScope::Called(afterFirst, 300, 64));
      EXPECT_EQ(writeLog->n, afterFirst + 1);
      EXPECT_EQ(loop.Disconnect(), 0);
      // Writes larger than the input went through the pipe, not the request buffer.
      EXPECT_FALSE(loop.BufferGrew());
    }
    d->write = COWDisk_Write;
    d->close(d);
    EXPECT_TRUE(ReadSectors(root, 0, kCapacity) == want);
  }
}

// A fake disk over a file sealed against growth: each run the disk places ends at the
// next multiple of 16 sectors; the run holding the bad sector goes wrong the chosen way.
enum class Bad { None, Refused, RefusedAndWriteFails, PastEnd, ReadOnlyFd, EventFd, Midway };

struct FakeState {
  int fd;
  int readOnlyFd;
  int eventFd;
  uint32_t badSector;
  Bad bad;
};

FakeState *StateOf(Disk *d) {
  return static_cast<FakeState *>(d->typeState);
}

int FakeLocateWrite(Disk *d, uint32_t first, uint32_t count, DiskExtent *e) {
  FakeState *st = StateOf(d);
  uint32_t n = std::min(count, 16 - first % 16);
  *e = {st->fd, uint64_t{first} * SECTOR_SIZE, n};
  if (st->badSector < first || st->badSector >= first + n) {
    return 0;
  }
  switch (st->bad) {
    case Bad::Refused:
    case Bad::RefusedAndWriteFails:
      return -1;
    case Bad::PastEnd:
      e->offset += uint64_t{1} << 30;
      return 0;
    case Bad::ReadOnlyFd:
      e->fd = st->readOnlyFd;
      return 0;
    case Bad::EventFd:
      e->fd = st->eventFd;
      return 0;
    case Bad::Midway: {
      // Half of the run lies inside the file, half past its end.
      struct stat info {};
      fstat(st->fd, &info);
      e->offset = static_cast<uint64_t>(info.st_size) - size_t{n / 2} * SECTOR_SIZE;
      return 0;
    }
    default:
      return 0;
  }
}

int FakeRead(Disk *d, uint32_t first, uint32_t count, void *buf) {
  size_t len = size_t{count} * SECTOR_SIZE;
  return pread(StateOf(d)->fd, buf, len, off_t{first} * SECTOR_SIZE) == static_cast<ssize_t>(len) ? 0 : -1;
}

int FakeWrite(Disk *d, uint32_t first, uint32_t count, const void *buf) {
  FakeState *st = StateOf(d);
  if (st->bad == Bad::RefusedAndWriteFails && st->badSector >= first && st->badSector < first + count) {
    return -1;
  }
  size_t len = size_t{count} * SECTOR_SIZE;
  return pwrite(st->fd, buf, len, off_t{first} * SECTOR_SIZE) == static_cast<ssize_t>(len) ? 0 : -1;
}

// A write the disk does not place in part is stored by Disk.write from that part on; a
// file that does not take a run's bytes (past its end, a descriptor that cannot be
// written, or one splice cannot write to, a file that stops midway) gets an error reply
// after the rest of the request's data has been taken off the stream: the requests
// after it are served right. A client that goes midway ends the loop.
TEST(LoopSrvSpliceWrite, WritesTheFileDoesNotTakeKeepTheStreamInStep) {
  SplicedOnEveryChannel spliced;
  constexpr uint32_t sectors = 1024;
  const PartitionEntry entry = {1, 0, PART_KIND_BIOS, 0x83, 0, sectors};
  struct Case {
    const char *name;
    Bad bad;
    uint32_t error;
  };
  const Case cases[] = {
      {"the disk does not place a run", Bad::Refused, 0},
      {"and its write fails", Bad::RefusedAndWriteFails, LOOP_SRV_EIO},
      {"past the end of the file", Bad::PastEnd, LOOP_SRV_EIO},
      {"a descriptor that cannot be written", Bad::ReadOnlyFd, LOOP_SRV_EIO},
      {"a descriptor splice cannot write to", Bad::EventFd, LOOP_SRV_EIO},
      {"the file ends midway through a run", Bad::Midway, LOOP_SRV_EIO},
      {"the client goes midway", Bad::None, 0},
  };
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(lt::Name(ch)) + ": " + c.name);
      UniqueFd fd(memfd_create("fake", MFD_CLOEXEC | MFD_ALLOW_SEALING));
      ASSERT_GE(fd.Get(), 0);
      Bytes old = Marked(sectors, 5);
      ASSERT_EQ(pwrite(fd.Get(), old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
      ASSERT_EQ(fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
      UniqueFd readOnly(open(("/proc/self/fd/" + std::to_string(fd.Get())).c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd event(eventfd(0, EFD_CLOEXEC));
      ASSERT_GE(readOnly.Get(), 0);
      // The bad run lies in the second half of the request, after good runs.
      FakeState st{fd.Get(), readOnly.Get(), event.Get(), 100, c.bad};
      Disk *d = Disk_Alloc("fake");
      d->capacity = sectors;
      d->typeState = &st;
      d->read = FakeRead;
      d->write = FakeWrite;
      d->locateWrite = FakeLocateWrite;
      {
        Loop loop(d, ch, entry);
        int k = loop.K();
        EXPECT_EQ(WriteOver(k, 1, 512, Marked(256, 6)), 0u);
        Bytes data = Marked(256, 7);
        if (std::string(c.name) == "the client goes midway") {
          ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_WRITE, 2, 0, 256 * SECTOR_SIZE, nullptr));
          ASSERT_TRUE(Net_WriteAll(k, data.data(), 100 * SECTOR_SIZE));
          shutdown(k, SHUT_WR);
          // Ended by the stream's end, not by a disconnect request, with no reply.
          EXPECT_EQ(loop.Wait(), 1);
          uint8_t byte;
          EXPECT_EQ(recv(k, &byte, 1, 0), 0);
          Disk_Free(d);
          continue;
        }
        EXPECT_EQ(WriteOver(k, 2, 0, data), c.error);
        if (c.error == 0) {
          EXPECT_TRUE(ReadOver(k, 3, 0, 256) == data);
        }
        Bytes next = Marked(128, 8);
        EXPECT_EQ(WriteOver(k, 4, 300, next), 0u);
        EXPECT_TRUE(ReadOver(k, 5, 300, 128) == next);
        EXPECT_TRUE(ReadOver(k, 6, 512, 256) == Marked(256, 6));
        EXPECT_EQ(loop.Disconnect(), 0);
      }
      Disk_Free(d);
    }
  }
}

// A disk whose generation cannot be renewed refuses every write, large or small, placed
// or not: nothing reaches the file. (The descriptor is made write-only after the table
// was read: the renewal's read of the generation fails, a splice into it would not.)
TEST(LoopSrvSpliceWrite, AFailedRenewalStillRefusesTheWrites) {
  SplicedOnEveryChannel spliced;
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(lt::Name(ch));
    zt::TempDir dir;
    std::string root = dir.File("root.cow");
    MakeRoot(root, kCylinders, 16, 63);
    Bytes old = Marked(2048, 9);
    WriteSectors(root, 0, old);
    Disk *d = Disk_Open(root.c_str(), true, true);
    ASSERT_NE(d, nullptr);
    Bytes sector(SECTOR_SIZE);
    ASSERT_EQ(d->read(d, 0, 1, sector.data()), 0);
    const uint32_t generation = d->generation;
    UniqueFd writeOnly(open(root.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writeOnly.Get(), 0);
    ASSERT_GE(dup2(writeOnly.Get(), COWDisk_State(d)->fd), 0);
    {
      Loop loop(d, ch, kWhole);
      for (uint32_t count : {256u, 8u, 1024u, 256u}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(WriteOver(loop.K(), count, 0, Marked(count, 10)), LOOP_SRV_EIO);
      }
      EXPECT_EQ(loop.Disconnect(), 0);
    }
    d->close(d);
    EXPECT_TRUE(ReadSectors(root, 0, 2048) == old);
    Disk *again = Disk_Open(root.c_str(), false, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->generation, generation);
    again->close(again);
  }
}

// Spliced by default on the socket pair only.
TEST(LoopSrvSpliceWrite, ChannelsThatSpliceWrites) {
  EXPECT_TRUE(LoopSrv_SplicesWrites(lt::Connect(Channel::SocketPair).server.Get()));
  EXPECT_FALSE(LoopSrv_SplicesWrites(lt::Connect(Channel::Tcp).server.Get()));
}

}  // namespace

namespace {

// The bytes of a write request, header and data, as the driver sends them.
Bytes WriteRequest(uint64_t handle, uint32_t from, const Bytes &data) {
  Bytes req(LOOP_SRV_REQUEST_LEN + data.size());
  Bytes_PutBe32(req.data(), LOOP_SRV_REQUEST_MAGIC);
  Bytes_PutBe32(req.data() + 4, LOOP_SRV_CMD_WRITE);
  Bytes_PutBe64(req.data() + 8, handle);
  Bytes_PutBe64(req.data() + 16, uint64_t{from} * SECTOR_SIZE);
  Bytes_PutBe32(req.data() + 24, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), req.begin() + LOOP_SRV_REQUEST_LEN);
  return req;
}

}  // namespace

// The loop waits for a request in a blocking read that returns every 100 ms to look for
// a stop: a client that pauses longer than that inside a request, in its header or its
// data, spliced or copied, is served all the same, and every byte is stored.
TEST(LoopSrvSpliceWrite, RequestsThatPauseMidwayAreServed) {
  SplicedOnEveryChannel spliced;
  struct Case {
    const char *name;
    uint32_t from, count;  // sectors 0-511 are stored already: a write there goes in place
    size_t pauseAt;  // bytes of the request sent before the pause
  };
  const Case cases[] = {
      {"in the header", 0, 8, 10},
      {"in a write's data, spliced", 0, 256, LOOP_SRV_REQUEST_LEN + 16384},
      {"in a write's data, copied", 2048, 256, LOOP_SRV_REQUEST_LEN + 65536},
  };
  constexpr useconds_t kPause = 300 * 1000;  // three of the server's read timeouts
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(lt::Name(ch));
    zt::TempDir dir;
    std::string root = dir.File("root.cow");
    MakeRoot(root, kCylinders, 16, 63);
    Bytes want(size_t{kCapacity} * SECTOR_SIZE, 0);
    Bytes stored = Marked(512, 5);
    WriteSectors(root, 0, stored);
    Put(&want, 0, stored);
    Disk *d = Disk_Open(root.c_str(), true, true);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->write(d, 0, 1, want.data()), 0);
    {
      Loop loop(d, ch, kWhole);
      uint8_t seed = 60;
      for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A write in place first, so that the loop reads the next header alone.
        EXPECT_EQ(WriteOver(loop.K(), 1, 256, Slice(want, 256, 256)), 0u);
        Bytes data = Marked(c.count, seed++);
        Bytes req = WriteRequest(2, c.from, data);
        ASSERT_TRUE(Net_WriteAll(loop.K(), req.data(), static_cast<int>(c.pauseAt)));
        usleep(kPause);
        ASSERT_TRUE(Net_WriteAll(loop.K(), req.data() + c.pauseAt, static_cast<int>(req.size() - c.pauseAt)));
        lt::Reply r = lt::ReadReply(loop.K());
        EXPECT_EQ(r.handle, 2u);
        EXPECT_EQ(r.error, 0u);
        Put(&want, c.from, data);
        EXPECT_TRUE(ReadOver(loop.K(), 3, c.from, c.count) == data);
      }
      EXPECT_EQ(loop.Disconnect(), 0);
    }
    d->close(d);
    EXPECT_TRUE(ReadSectors(root, 0, kCapacity) == want);
  }
}
