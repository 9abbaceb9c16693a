// Root directories larger than their cache: pages read from the file on demand, given
// up least recently used first, shared by the disks of a chain, and a page that cannot
// be read again failing the step that needed it.
#include "cowdisk/cowroot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "loop/loopsrv.h"
#include "loop/nbdfake.h"
#include "partition/partition.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"
#include "tools/loopchannel.h"

namespace {

using zt::CowBuilder;
using zt::FileSpy;
using zt::SectorPattern;

// Granularity 1, 1024 x 128 x 512 sectors: 131,072 root entries, 128 pages of
// directory, twice what a chain's cache holds. A page spans 2^19 sectors.
constexpr uint32_t kCylinders = 1024;
constexpr uint32_t kHeads = 128;
constexpr uint32_t kSectors = 512;
constexpr uint32_t kCapacity = kCylinders * kHeads * kSectors;
constexpr uint32_t kPageSpan = COWROOT_PAGE_ENTRIES * 512;
constexpr uint32_t kPages = kCapacity / kPageSpan;
static_assert(kPages == 2 * COWROOT_CHAIN_PAGES, "the directory does not fit the cache");
constexpr uint64_t kRootBytesFrom = 4 * 512;  // the builder's root directory offset
constexpr uint64_t kRootBytesTo = kRootBytesFrom + uint64_t{kCapacity} / 512 * 4;

// What a disk should read: the sectors written so far, each as SectorPattern(tag, s);
// the rest zeros.
struct Model {
  std::map<uint32_t, uint32_t> tags;

  std::vector<uint8_t> Expect(uint32_t first, uint32_t count) const {
    std::vector<uint8_t> out(size_t{count} * 512, 0);
    for (auto it = tags.lower_bound(first); it != tags.end() && it->first < first + count; ++it) {
      std::vector<uint8_t> sector = SectorPattern(it->second, it->first);
      std::copy(sector.begin(), sector.end(),
                out.begin() + static_cast<long>(size_t{it->first - first} * 512));
    }
    return out;
  }
};

std::vector<uint8_t> Data(uint32_t tag, uint32_t first, uint32_t count, Model *model) {
  std::vector<uint8_t> out;
  for (uint32_t i = 0; i < count; i++) {
    std::vector<uint8_t> sector = SectorPattern(tag, first + i);
    out.insert(out.end(), sector.begin(), sector.end());
    model->tags[first + i] = tag;
  }
  return out;
}

class CowRootTest : public ::testing::Test {
 protected:
  Disk *Open(const std::string &path, bool writable, Disk *parent = nullptr) {
    DiskOpenResult r = COWDisk_OpenWithParent(path.c_str(), writable, parent);
    EXPECT_EQ(r.outcome, DISK_OPENED) << msgs.TakePending();
    return r.disk;
  }

  static std::vector<uint8_t> Read(Disk *disk, uint32_t first, uint32_t count) {
    std::vector<uint8_t> buf(size_t{count} * 512, 0xEE);
    EXPECT_EQ(disk->read(disk, first, count, buf.data()), 0);
    return buf;
  }

  // Random writes of 1 to 8 sectors anywhere in the disk, each read back at once, and
  // random reads in between, against the model; then every written run once more.
  void WriteAndReadAtRandom(Disk *disk, Model *model, uint32_t tag, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint32_t, uint32_t>> written;
    for (int i = 0; i < 400; i++) {
      uint32_t count = 1 + rng() % 8;
      uint32_t first = rng() % (kCapacity - count);
      std::vector<uint8_t> data = Data(tag + static_cast<uint32_t>(i), first, count, model);
      ASSERT_EQ(disk->write(disk, first, count, data.data()), 0) << msgs.TakePending();
      written.emplace_back(first, count);
      ASSERT_EQ(Read(disk, first, count), data) << "write " << i << " at " << first;
      uint32_t other = rng() % (kCapacity - 64);
      ASSERT_EQ(Read(disk, other, 64), model->Expect(other, 64)) << "read at " << other;
    }
    for (auto [first, count] : written) {
      ASSERT_EQ(Read(disk, first, count), model->Expect(first, count)) << "at " << first;
    }
  }

  zt::TempDir dir;
  zt::MsgRecorder msgs;
};

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good());
}

// Root directory reads of the spy's calls.
int RootReads(const FileSpy &spy) {
  int n = 0;
  for (const zt::FileCall &c : spy.Calls()) {
    n += !c.write && c.offset >= kRootBytesFrom && c.offset < kRootBytesTo ? 1 : 0;
  }
  return n;
}

// A root disk whose directory is twice its cache: random writes and reads across its
// whole span match the model while pages come and go; pages without a table are never
// read; the file holds what the cache said, so a fresh open reads the same.
TEST_F(CowRootTest, RandomWritesAndReadsAcrossALargeDirectoryMatchTheModel) {
  std::string path = CowBuilder::Root(kCylinders, kHeads, kSectors, 1).Write(dir.File("big.cow"));
  Model model;
  {
    FileSpy spy;
    Disk *disk = Open(path, true);
    ASSERT_NE(disk, nullptr);
    COWRootDir &root = COWDisk_State(disk)->root;
    EXPECT_EQ(root.cache->slots, COWROOT_CHAIN_PAGES);
    spy.Clear();
    EXPECT_EQ(Read(disk, 5 * kPageSpan, 64), model.Expect(5 * kPageSpan, 64));
    EXPECT_EQ(spy.Reads(), 0) << "a page without tables reads as zeros without a read";
    WriteAndReadAtRandom(disk, &model, 100, 1);
    EXPECT_GT(root.usedPages, COWROOT_CHAIN_PAGES) << "more pages in use than the cache holds";
    EXPECT_GT(RootReads(spy), static_cast<int>(kPages)) << "pages were given up and read again";
    ASSERT_EQ(disk->flush(disk), 0);
    disk->close(disk);
  }
  Disk *disk = Open(path, false);
  ASSERT_NE(disk, nullptr);
  for (const auto &[s, tag] : model.tags) {
    ASSERT_EQ(Read(disk, s, 1), SectorPattern(tag, s)) << "at " << s;
  }
  disk->close(disk);
}

// A child over such a parent, both granularity 1: they share one cache, grown when the
// child joins (the parent's pages read before are read again) and over its bound with
// the child's writes; each disk's pages are its own, and reads through the child show its
// writes over the parent's grains; so does a fresh open of the chain.
TEST_F(CowRootTest, AChildOverALargeParentSharesOneCacheAndReadsThroughIt) {
  CowBuilder root = CowBuilder::Root(kCylinders, kHeads, kSectors, 1);
  Model model;
  std::mt19937 rng(7);
  // Three pages in use: the parent's cache holds them, and grows when the child joins.
  for (int i = 0; i < 300; i++) {
    uint32_t s = (1 + i % 3 * 50) * kPageSpan + rng() % kPageSpan;
    root.StoreGrain(s, 5);
    model.tags[s] = 5;
  }
  std::string rootPath = root.Write(dir.File("parent.cow"));
  std::string childPath =
      CowBuilder::Child(rootPath, root.Generation(), kCapacity, 1).Write(dir.File("child.cow"));
  {
    Disk *parent = Open(rootPath, false);
    ASSERT_NE(parent, nullptr);
    for (const auto &[s, tag] : model.tags) {
      ASSERT_EQ(Read(parent, s, 1), SectorPattern(tag, s)) << "at " << s;
    }
    ASSERT_EQ(COWDisk_State(parent)->root.cache->slots, 3u);
    Disk *child = Open(childPath, true, parent);
    ASSERT_NE(child, nullptr);
    COWDiskState *cs = COWDisk_State(child);
    COWDiskState *ps = COWDisk_State(child->parent);
    ASSERT_EQ(cs->root.cache, ps->root.cache);
    EXPECT_EQ(cs->root.cache->slots, COWROOT_CHAIN_PAGES);
    for (const auto &[s, tag] : model.tags) {
      ASSERT_EQ(Read(child, s, 1), SectorPattern(tag, s)) << "parent's sector " << s;
    }
    WriteAndReadAtRandom(child, &model, 1000, 2);
    child->close(child);
  }
  Disk *child = Open(childPath, false);
  ASSERT_NE(child, nullptr);
  for (const auto &[s, tag] : model.tags) {
    ASSERT_EQ(Read(child, s, 1), SectorPattern(tag, s)) << "at " << s;
  }
  child->close(child);
}

// The commit of a child whose directory is over its cache's bound writes exactly the
// sectors it stores, in order; when a page of its directory cannot be read the commit
// fails with the reason, having written nothing it could not vouch for.
TEST_F(CowRootTest, CommitOfALargeChildWritesEverySectorItStores) {
  constexpr uint32_t kParentGen = 77;
  CowBuilder b = CowBuilder::Child("parent.cow", kParentGen, kCapacity, 1);
  std::map<uint32_t, uint32_t> stored;
  std::mt19937 rng(3);
  for (int i = 0; i < 300; i++) {
    uint32_t s = rng() % kCapacity;
    b.StoreGrain(s, 9 + static_cast<uint32_t>(i));
    stored[s] = 9 + static_cast<uint32_t>(i);
  }
  std::string path = b.Write(dir.File("child.cow"));
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a page read fails" : "all reads succeed");
    zt::ScriptedParent parent("parent.cow", kCapacity, kParentGen, 1, true);
    Disk *child = Open(path, true, parent.disk);
    ASSERT_NE(child, nullptr);
    FileSpy spy;
    if (failing) {
      spy.FailRead(1, EIO);  // the first read: the first used page of the directory
    }
    bool committed = child->commit(child);
    std::string pending = msgs.TakePending();
    if (failing) {
      EXPECT_FALSE(committed);
      EXPECT_NE(pending.find("Failed to read disk"), std::string::npos) << pending;
      EXPECT_TRUE(parent.writes.empty());
    } else {
      EXPECT_TRUE(committed) << pending;
      ASSERT_EQ(parent.writes.size(), stored.size());
      auto it = stored.begin();
      for (size_t i = 0; i < parent.writes.size(); i++, ++it) {
        ASSERT_EQ(parent.writes[i].first, it->first);
        ASSERT_EQ(parent.writes[i].count, 1u);
        ASSERT_EQ(parent.written[i], SectorPattern(it->second, it->first));
      }
      EXPECT_GT(RootReads(spy), static_cast<int>(COWROOT_CHAIN_PAGES));
    }
    child->close(child);
  }
}

// A directory page given up and needed again that cannot be read (an I/O error; the
// file cut short) fails the read, the write and the lookups that needed it; none of them
// takes the entry for 0. Once the file reads again, so does the disk: the failed page
// was not kept.
TEST_F(CowRootTest, APageThatCannotBeReadAgainFailsTheStep) {
  CowBuilder b = CowBuilder::Root(kCylinders, kHeads, kSectors, 1);
  constexpr uint32_t kAt = 70 * kPageSpan + 12345;  // in page 70
  for (uint32_t p = 0; p < kPages; p++) {
    b.StoreGrain(p == 70 ? kAt : p * kPageSpan + 7, 4);
  }
  std::string path = b.Write(dir.File("big.cow"));
  struct Op {
    const char *name;
    std::function<bool(Disk *)> fails;
  };
  const std::vector<uint8_t> data = SectorPattern(8, kAt + 1);
  const Op ops[] = {
      {"read",
       [](Disk *d) {
         std::vector<uint8_t> buf(512);
         return d->read(d, kAt, 1, buf.data()) != 0;
       }},
      {"write", [&](Disk *d) { return d->write(d, kAt + 1, 1, data.data()) != 0; }},
      {"map",
       [](Disk *d) {
         uint32_t at = 0;
         uint32_t left = 0;
         return !COWDisk_MapSector(d, kAt, false, &at, &left);
       }},
      {"locate",
       [](Disk *d) {
         DiskExtent e{};
         return d->locate(d, kAt, 1, &e) != 0;
       }},
  };
  for (bool cut : {false, true}) {
    for (const Op &op : ops) {
      if (!cut && std::string(op.name) == "locate") {
        continue;  // locate declines under a replaced file layer anyway
      }
      SCOPED_TRACE(std::string(op.name) + (cut ? ", file cut short" : ", I/O error"));
      b.Write(path);
      Disk *disk = Open(path, true);
      ASSERT_NE(disk, nullptr);
      // Page 70 read, then given up for 64 pages used after it; the first write renews
      // the generation, so that the step below reads nothing before the page.
      std::vector<uint8_t> first = SectorPattern(3, 0);
      ASSERT_EQ(disk->write(disk, 0, 1, first.data()), 0);
      EXPECT_EQ(Read(disk, kAt, 1), SectorPattern(4, kAt));
      for (uint32_t p = 71; p < 71 + COWROOT_CHAIN_PAGES; p++) {
        const uint32_t s = (p % kPages) * kPageSpan + 7;
        EXPECT_EQ(Read(disk, s, 1), SectorPattern(4, s));
      }
      ASSERT_EQ(COWDisk_State(disk)->root.slot[70], COWROOT_NONE);
      std::vector<uint8_t> saved = ReadFile(path);
      {
        FileSpy spy;
        if (cut) {
          // The file ends inside the directory, before page 70.
          ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kRootBytesFrom + 4096)), 0);
        } else {
          spy.FailRead(1, EIO);
        }
        EXPECT_TRUE(op.fails(disk));
        EXPECT_EQ(COWDisk_State(disk)->root.slot[70], COWROOT_NONE);
      }
      if (cut) {
        WriteFile(path, saved);
      }
      EXPECT_EQ(Read(disk, kAt, 1), SectorPattern(4, kAt)) << "read again once the file reads";
      disk->close(disk);
    }
  }
}

// Through the export: a read whose directory page was given up and can no longer be read
// (the file cut short) gets an I/O error reply, not zeros, and the export goes on: once
// the file reads again, so does the request.
TEST_F(CowRootTest, TheExportRepliesAnIOErrorForAPageThatCannotBeReadAgain) {
  CowBuilder b = CowBuilder::Root(kCylinders, kHeads, kSectors, 1);
  constexpr uint32_t kAt = 70 * kPageSpan + 12345;
  for (uint32_t p = 0; p < kPages; p++) {
    b.StoreGrain(p == 70 ? kAt : p * kPageSpan + 7, 4);
  }
  std::string path = b.Write(dir.File("big.cow"));
  Disk *disk = Open(path, false);
  ASSERT_NE(disk, nullptr);
  PartitionEntry whole{1, 0, PART_KIND_BIOS, 0x83, 0, disk->capacity};
  lt::Loop loop(disk, lt::Channel::SocketPair, whole);
  uint64_t handle = 0;
  auto read = [&](uint32_t sector) {
    handle++;
    EXPECT_GT(NbdFake_SendRequest(loop.K(), LOOP_SRV_CMD_READ, handle, uint64_t{sector} * 512, 512, nullptr), 0);
    lt::Reply r = lt::ReadReply(loop.K());
    EXPECT_EQ(r.handle, handle);
    return r.error == 0 ? lt::ReadData(loop.K(), 512) : std::vector<uint8_t>();
  };
  // Page 70, then the 64 pages used after it: the server gives page 70 up.
  ASSERT_EQ(read(kAt), SectorPattern(4, kAt));
  for (uint32_t p = 71; p < 71 + COWROOT_CHAIN_PAGES; p++) {
    const uint32_t s = (p % kPages) * kPageSpan + 7;
    ASSERT_EQ(read(s), SectorPattern(4, s));
  }
  std::vector<uint8_t> saved = ReadFile(path);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kRootBytesFrom + 4096)), 0);
  handle++;
  ASSERT_GT(NbdFake_SendRequest(loop.K(), LOOP_SRV_CMD_READ, handle, uint64_t{kAt} * 512, 512, nullptr), 0);
  lt::Reply failed = lt::ReadReply(loop.K());
  EXPECT_EQ(failed.error, LOOP_SRV_EIO);
  EXPECT_EQ(failed.handle, handle);
  WriteFile(path, saved);
  EXPECT_EQ(read(kAt), SectorPattern(4, kAt));
  EXPECT_EQ(loop.Disconnect(), 0);
  disk->close(disk);
}

}  // namespace
