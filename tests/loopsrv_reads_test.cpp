// The request loop's read replies. Those it moves from the disk's files to the socket
// without a copy of its own (Disk.locate), through a pipe, on both channels: the bytes
// of a chain, the fallback to the copy path when a file cannot give them, reads larger
// than the pipe, and a write to the sectors of a read still on its way. Small reads
// queued together, whose replies go out together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowtest.h"
#include "disk/disk.h"
#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "loop/net.h"
#include "partition/partition.h"
#include "support/testsupport.h"
#include "tools/loopchannel.h"
#include "tools/loopfixture.h"
#include "tools/memdisk.h"
#include "util/bytes.h"

namespace {

using cowtest::MakeChild;
using cowtest::MakeRoot;
using cowtest::ReadSectors;
using cowtest::WriteSectors;
using lt::Bytes;
using lt::Channel;
using lt::Loop;
using lt::Marked;
using lt::Name;
using lt::Put;
using lt::ReadData;
using lt::ReadReply;
using lt::Reply;

// Large read replies spliced on whatever kernel runs the tests (a Unix socket before
// Linux 6.5 would copy them); the loop's own choice comes back at the end of the scope.
class SplicedReads {
 public:
  SplicedReads() { LoopSrv_SetReadReplies(LOOP_SRV_READS_SPLICED); }
  ~SplicedReads() { LoopSrv_SetReadReplies(LOOP_SRV_READS_CHOSEN); }
  SplicedReads(const SplicedReads &) = delete;
  SplicedReads &operator=(const SplicedReads &) = delete;
};

// A read of count sectors from sector from of the partition: its error and its data.
struct ReadResult {
  uint32_t error;
  Bytes data;
};

ReadResult ReadOver(int k, uint64_t handle, uint32_t from, uint32_t count) {
  EXPECT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, handle, uint64_t{from} * SECTOR_SIZE,
                                  count * SECTOR_SIZE, nullptr));
  Reply r = ReadReply(k);
  EXPECT_EQ(r.handle, handle);
  ReadResult res{r.error, {}};
  if (r.error == 0) {
    res.data = ReadData(k, size_t{count} * SECTOR_SIZE);
  }
  return res;
}

int FailingRead(Disk *, uint32_t, uint32_t, void *) {
  return -1;
}

// 8 x 16 x 63 = 8064 sectors, grains of 32 sectors.
constexpr uint32_t kCylinders = 8;
constexpr uint32_t kCapacity = kCylinders * 16 * 63;
const PartitionEntry kWhole = {1, 0, PART_KIND_BIOS, 0x83, 0, kCapacity};

// A child over a root: the root stores sectors 0-255, the child 40-55 (its grain 32-63
// takes the rest from the root) and 300-309 (its grain 288-319 holds zeros beside
// them); 256-287 and 320 on are stored by neither and read as zeros.
struct Chain {
  zt::TempDir dir;
  std::string root = dir.File("root.cow");
  std::string child = dir.File("child.cow");
  Bytes want = Bytes(size_t{kCapacity} * SECTOR_SIZE, 0);

  Chain() {
    MakeRoot(root, kCylinders, 16, 63);
    Bytes r = Marked(256, 1);
    WriteSectors(root, 0, r);
    MakeChild(child, root);
    Bytes c1 = Marked(16, 77);
    Bytes c2 = Marked(10, 151);
    WriteSectors(child, 40, c1);
    WriteSectors(child, 300, c2);
    Put(&want, 0, r);
    Put(&want, 40, c1);
    Put(&want, 300, c2);
  }
  Bytes Want(uint32_t from, uint32_t count) const {
    return Bytes(want.begin() + ptrdiff_t{from} * SECTOR_SIZE, want.begin() + ptrdiff_t{from + count} * SECTOR_SIZE);
  }
};

// With the disk's read made to fail, every reply that comes right came without a copy,
// through the pipe: stored grains of the child and of its parent, and zeros, in one
// request and in parts.
TEST(LoopSrvSplice, ReadsOfAChainWithoutACopy) {
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(Name(ch));
    SplicedReads spliced;
    Chain chain;
    Disk *d = Disk_Open(chain.child.c_str(), false, false);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->locate, nullptr);
    d->read = FailingRead;
    {
      Loop loop(d, ch, kWhole);
      struct Range {
        uint32_t from, count;
      };
      for (Range r : {Range{0, 512}, Range{0, 64}, Range{40, 256}, Range{250, 100}, Range{7000, 1064},
                      Range{0, 1536}, Range{64, 128}, Range{4000, 1536}, Range{30, 300}}) {
        SCOPED_TRACE(r.from);
        ReadResult got = ReadOver(loop.K(), r.from, r.from, r.count);
        EXPECT_EQ(got.error, 0u);
        EXPECT_TRUE(got.data == chain.Want(r.from, r.count));
      }
      EXPECT_EQ(loop.Disconnect(), 0);
      EXPECT_FALSE(loop.BufferGrew());
    }
    d->read = COWDisk_Read;
    d->close(d);
  }
}

// Linux 6.5 on: the release strings of uname.
TEST(LoopSrvSplice, KernelsThatTakeSplicedPages) {
  struct Case {
    const char *release;
    bool takes;
  };
  const Case cases[] = {
      {"6.1.0-59-amd64", false}, {"6.4.16", false}, {"5.15.0-91-generic", false}, {"", false},
      {"linux", false},          {"6.5.0", true},   {"6.18.44-fc-v3296", true},    {"7.0", true},
      {"10.2", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LoopSrv_KernelTakesSplicedPages(c.release), c.takes) << c.release;
  }
}

// What the disk's locate says for a fake disk: each run ends at the next multiple of 16
// sectors; the run that holds the bad sector goes wrong the chosen way. CutBehind: that
// run is zeros, and its locate cuts the file short at sector cutTo, under runs located
// (spliced into the pipe) already.
enum class Bad { None, PastEnd, WriteOnlyFd, Refused, FileCutShort, CutBehind };

struct FakeState {
  int fd;  // the file holding the disk's bytes
  int writeOnlyFd;  // the same file, opened for writing only: splice cannot read it
  uint32_t badSector;
  Bad bad;
  const Bytes *truth;  // what read gives
  bool failRead;
  uint32_t cutTo;
};

FakeState *StateOf(Disk *d) {
  return static_cast<FakeState *>(d->typeState);
}

int FakeLocate(Disk *d, uint32_t first, uint32_t count, DiskExtent *e) {
  FakeState *st = StateOf(d);
  uint32_t n = std::min(count, 16 - first % 16);
  *e = {st->fd, uint64_t{first} * SECTOR_SIZE, n};
  if (st->badSector < first || st->badSector >= first + n) {
    return 0;
  }
  switch (st->bad) {
    case Bad::PastEnd:
      e->offset += uint64_t{1} << 30;
      return 0;
    case Bad::WriteOnlyFd:
      e->fd = st->writeOnlyFd;
      return 0;
    case Bad::Refused:
      return -1;
    case Bad::CutBehind:
      *e = {-1, 0, n};
      return ftruncate(st->writeOnlyFd, off_t{st->cutTo} * SECTOR_SIZE);
    default:
      return 0;
  }
}

int FakeRead(Disk *d, uint32_t first, uint32_t count, void *buf) {
  FakeState *st = StateOf(d);
  if (st->failRead) {
    return -1;
  }
  memcpy(buf, st->truth->data() + size_t{first} * SECTOR_SIZE, size_t{count} * SECTOR_SIZE);
  return 0;
}

// A read whose data cannot all be moved without a copy gets the reply the copy path
// gives: the data from Disk.read, or an error reply when that fails too; the request
// after it, served without a copy again, is not disturbed by what the failed one left
// in the pipe.
TEST(LoopSrvSplice, DataThatCannotBeMovedWholeIsReadInstead) {
  constexpr uint32_t sectors = 1024;
  const PartitionEntry entry = {1, 0, PART_KIND_BIOS, 0x83, 0, sectors};
  struct Case {
    const char *name;
    Bad bad;
    bool failRead;
    uint32_t badSector;
    uint32_t cutTo;
  };
  const Case cases[] = {
      {"past the end of the file", Bad::PastEnd, false, 100, 0},
      {"a descriptor that cannot be read", Bad::WriteOnlyFd, false, 100, 0},
      {"locate refuses", Bad::Refused, false, 100, 0},
      {"the file cut short underneath", Bad::FileCutShort, false, 100, 0},
      {"and the read fails as well", Bad::PastEnd, true, 100, 0},
      {"the file cut short, the read fails", Bad::FileCutShort, true, 100, 0},
      {"the file emptied behind the moved runs", Bad::CutBehind, false, 250, 0},
  };
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(Name(ch)) + ": " + c.name);
      SplicedReads spliced;
      zt::TempDir dir;
      std::string path = dir.File("disk");
      Bytes truth = Marked(sectors, 5);
      if (c.bad == Bad::CutBehind) {
        // What locate calls zeros, the file and the read hold as zeros too.
        Put(&truth, c.badSector / 16 * 16, Bytes(16 * SECTOR_SIZE, 0));
      }
      zt::WriteFile(path, std::string(truth.begin(), truth.end()));
      UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd wfd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
      // The bad run lies in the second half of the first request, after good runs.
      FakeState st{fd.Get(), wfd.Get(), c.badSector, c.bad, &truth, c.failRead, c.cutTo};
      if (c.bad == Bad::FileCutShort) {
        ASSERT_EQ(truncate(path.c_str(), 100 * SECTOR_SIZE + 100), 0);
      }
      Disk *d = Disk_Alloc("fake");
      d->capacity = sectors;
      d->typeState = &st;
      d->read = FakeRead;
      d->locate = FakeLocate;
      {
        Loop loop(d, ch, entry);
        ReadResult first = ReadOver(loop.K(), 1, 0, 256);
        if (c.failRead) {
          EXPECT_EQ(first.error, LOOP_SRV_EIO);
        } else {
          EXPECT_EQ(first.error, 0u);
          EXPECT_TRUE(first.data == Bytes(truth.begin(), truth.begin() + 256 * SECTOR_SIZE));
        }
        // Sectors the file still holds, without a copy; the failed request had put
        // sectors 0 on in the pipe.
        ReadResult next = ReadOver(loop.K(), 2, 32, 64);
        EXPECT_EQ(next.error, 0u);
        EXPECT_TRUE(next.data == Bytes(truth.begin() + 32 * SECTOR_SIZE, truth.begin() + 96 * SECTOR_SIZE));
        EXPECT_EQ(loop.Disconnect(), 0);
      }
      Disk_Free(d);
    }
  }
}

// Reads of the pipe's size (1 or 2 MiB) and larger come whole and right, between reads
// small enough for them.
TEST(LoopSrvSplice, ReadsLargerThanThePipe) {
  Chain chain;
  Bytes big = Marked(kCapacity - 512, 9);
  WriteSectors(chain.child, 512, big);
  Put(&chain.want, 512, big);
  Disk *d = Disk_Open(chain.child.c_str(), false, false);
  ASSERT_NE(d, nullptr);
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(Name(ch));
    SplicedReads spliced;
    Loop loop(d, ch, kWhole);
    struct Range {
      uint32_t from, count;
    };
    for (Range r : {Range{0, 2048}, Range{100, 256}, Range{0, 4096}, Range{0, 4097}, Range{1, kCapacity - 1},
                    Range{300, 64}}) {
      SCOPED_TRACE(r.count);
      ReadResult got = ReadOver(loop.K(), r.count, r.from, r.count);
      EXPECT_EQ(got.error, 0u);
      EXPECT_TRUE(got.data == chain.Want(r.from, r.count));
    }
    EXPECT_EQ(loop.Disconnect(), 0);
  }
  d->close(d);
}

// The pipe and the socket hold the page cache's pages, not copies. A read whose reply
// has been received before the write is sent gives the old data; a read and a write of
// the same sectors in flight together give each sector's old or new data (the server
// has served both before the client reads anything); the disk ends with the new data.
TEST(LoopSrvSplice, WriteToTheSectorsOfAReadInFlight) {
  constexpr uint32_t from = 64;
  constexpr uint32_t count = 128;
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    for (bool together : {false, true}) {
      SCOPED_TRACE(std::string(Name(ch)) + (together ? ": in flight together" : ": one after the other"));
      SplicedReads spliced;
      zt::TempDir dir;
      std::string path = dir.File("root.cow");
      MakeRoot(path, kCylinders, 16, 63);
      Bytes old = Marked(count, 3);
      Bytes fresh = Marked(count, 200);
      WriteSectors(path, from, old);
      Disk *d = Disk_Open(path.c_str(), true, true);
      ASSERT_NE(d, nullptr);
      {
        Loop loop(d, ch, kWhole);
        int k = loop.K();
        if (!together) {
          ReadResult got = ReadOver(k, 1, from, count);
          EXPECT_EQ(got.error, 0u);
          EXPECT_TRUE(got.data == old);
          ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_WRITE, 2, uint64_t{from} * SECTOR_SIZE,
                                          count * SECTOR_SIZE, fresh.data()));
          EXPECT_EQ(ReadReply(k).error, 0u);
          EXPECT_EQ(loop.Disconnect(), 0);
        } else {
          ASSERT_TRUE(
              NbdFake_SendRequest(k, LOOP_SRV_CMD_READ, 1, uint64_t{from} * SECTOR_SIZE, count * SECTOR_SIZE, nullptr));
          ASSERT_TRUE(NbdFake_SendRequest(k, LOOP_SRV_CMD_WRITE, 2, uint64_t{from} * SECTOR_SIZE,
                                          count * SECTOR_SIZE, fresh.data()));
          // Both served, and the server gone, before the first byte is read here.
          EXPECT_EQ(loop.Disconnect(), 0);
          Reply r = ReadReply(k);
          EXPECT_EQ(r.error, 0u);
          EXPECT_EQ(r.handle, 1u);
          Bytes got = ReadData(k, size_t{count} * SECTOR_SIZE);
          ASSERT_EQ(got.size(), old.size());
          for (uint32_t s = 0; s < count; s++) {
            auto at = [s](const Bytes &b) { return Bytes(b.begin() + s * SECTOR_SIZE, b.begin() + (s + 1) * SECTOR_SIZE); };
            EXPECT_TRUE(at(got) == at(old) || at(got) == at(fresh)) << "sector " << from + s;
          }
          EXPECT_EQ(ReadReply(k).error, 0u);
        }
      }
      d->close(d);
      EXPECT_TRUE(ReadSectors(path, from, count) == fresh);
    }
  }
}

// Small reads queued behind each other have their replies, data and all, held back and
// sent together; a write, a flush, a failed read, a read too large to wait and a queue
// longer than what is held back at once keep every reply in order and its data right.
TEST(LoopSrvReads, QueuedSmallReadsAnsweredInOrder) {
  constexpr uint32_t sectors = 2048;
  lt::MemDisk disk(sectors + 1, true);
  const PartitionEntry entry = {1, 0, PART_KIND_BIOS, 0x83, 1, sectors};
  // What the partition holds, the write below included.
  Bytes want(size_t{sectors} * SECTOR_SIZE);
  for (uint32_t s = 0; s < sectors; s++) {
    for (uint32_t i = 0; i < SECTOR_SIZE; i++) {
      want[size_t{s} * SECTOR_SIZE + i] = lt::MemDisk::Pattern(s + 1, i);
    }
  }
  Bytes written = Marked(8, 99);
  constexpr uint32_t writeAt = 11 * 8;  // the sectors of read 11
  constexpr uint32_t failing = 20;  // read 20 fails
  constexpr uint32_t large = 30;  // read 30 is 32 KiB
  disk.FailAt(1 + failing * 8 + 3);
  struct Expect {
    uint64_t handle;
    uint32_t error;
    uint32_t from, count;  // data expected, count 0 for none
  };
  std::vector<Expect> expect;
  Bytes stream;
  auto add = [&stream](uint32_t type, uint64_t handle, uint32_t from, uint32_t count, const Bytes *data) {
    uint8_t h[LOOP_SRV_REQUEST_LEN];
    Bytes_PutBe32(h, LOOP_SRV_REQUEST_MAGIC);
    Bytes_PutBe32(h + 4, type);
    Bytes_PutBe64(h + 8, handle);
    Bytes_PutBe64(h + 16, uint64_t{from} * SECTOR_SIZE);
    Bytes_PutBe32(h + 24, count * SECTOR_SIZE);
    stream.insert(stream.end(), h, h + sizeof h);
    if (data != nullptr) {
      stream.insert(stream.end(), data->begin(), data->end());
    }
  };
  for (uint32_t i = 0; i < 90; i++) {
    if (i == 11) {
      add(LOOP_SRV_CMD_WRITE, 1000, writeAt, 8, &written);
      expect.push_back({1000, 0, 0, 0});
    }
    if (i == 40) {
      add(LOOP_SRV_CMD_FLUSH, 1001, 0, 0, nullptr);
      expect.push_back({1001, 0, 0, 0});
    }
    uint32_t count = i == large ? 64 : 8;
    add(LOOP_SRV_CMD_READ, i, i * 8, count, nullptr);
    expect.push_back({i, i == failing ? LOOP_SRV_EIO : 0u, i * 8, i == failing ? 0 : count});
  }
  Put(&want, writeAt, written);
  for (Channel ch : {Channel::SocketPair, Channel::Tcp}) {
    SCOPED_TRACE(Name(ch));
    Loop loop(disk.Get(), ch, entry);
    ASSERT_TRUE(Net_WriteAll(loop.K(), stream.data(), static_cast<int>(stream.size())));
    for (const Expect &e : expect) {
      SCOPED_TRACE(e.handle);
      Reply r = ReadReply(loop.K());
      ASSERT_EQ(r.handle, e.handle);
      EXPECT_EQ(r.error, e.error);
      if (e.count != 0) {
        Bytes got = ReadData(loop.K(), size_t{e.count} * SECTOR_SIZE);
        EXPECT_TRUE(got == Bytes(want.begin() + ptrdiff_t{e.from} * SECTOR_SIZE,
                                 want.begin() + ptrdiff_t{e.from + e.count} * SECTOR_SIZE));
      }
    }
    EXPECT_EQ(loop.Disconnect(), 0);
    // The second run writes the same bytes over the first one's.
  }
}

}  // namespace
