/*
 * Feeds the partition reader disks built sector by sector and checks the records it lists, the
 * sectors it asks for and the text it puts on stderr. The records live in one process-wide list:
 * Part_ReadAll starts it afresh, while Part_ReadTable and Part_Add append to it. Tests therefore
 * begin with a full read, then compare the list as strings made by Describe. The fixture logs the
 * requested sectors, which shows how far the reader got and in what order.
 */
#include "partition/partition.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/partfixture.h"

namespace {

using zt::PartDisk;

struct ReadOutcome {
  int ok;
  std::string err;
};

ReadOutcome ReadAll(PartDisk &disk) {
  // Only one stderr capture can be active at a time, so it is ended before returning, whether or
  // not the read succeeded.
  testing::internal::CaptureStderr();
  int ok = Part_ReadAll(PartDisk::Read, disk.Handle());
  return {ok, testing::internal::GetCapturedStderr()};
}

std::string Describe(const PartitionEntry &p) {
  return std::to_string(p.number) + (p.isContainer ? " container " : " data ") +
         Part_KindName(p.kind) + " type " + std::to_string(p.typeId) + " at " +
         std::to_string(p.start) + " size " + std::to_string(p.size);
}

std::vector<std::string> Listed() {
  std::vector<std::string> out;
  for (int i = 0; i < Part_Count(); i++) {
    out.push_back(Describe(*Part_GetByIndex(i)));
  }
  return out;
}

std::vector<uint32_t> SectorsRead(const PartDisk &disk) {
  std::vector<uint32_t> out;
  for (const zt::PartRead &r : disk.reads) {
    EXPECT_EQ(r.count, 1u) << "the reader asks for one sector at a time";
    out.push_back(r.first);
  }
  return out;
}

// Extended description sectors at base, base + 10, ...: link k holds a data entry when
// withData is set, and points at link k + 1 unless it is the last.
void PutChain(PartDisk &disk, uint32_t base, int links, bool withData) {
  for (int k = 0; k < links; k++) {
    // The data start counts from the link's own sector, but the pointer to the next link counts
    // from base. With base 100, link 1 at sector 110 has its data at 111 and stores 20 to reach
    // link 2 at 120.
    zt::PartSlot data = withData ? zt::PartSlot{0x83, 1, 5} : zt::PartSlot{};
    // The last link gets an empty slot, which ends the chain.
    zt::PartSlot next = k + 1 < links ? zt::PartSlot{0x05, 10u * (k + 1), 10} : zt::PartSlot{};
    disk.PutTable(base + 10 * k, {data, next});
  }
}

// Slot 1 Linux, slot 2 extended with two logical partitions, slot 3 a BSD slice whose
// label has a 4.2BSD and a swap partition around an fstype-0 whole-slice entry.
PartDisk FiveSlotDisk() {
  PartDisk disk;
  // Table slots are given as type, start, size, whereas the label entries below are size, start,
  // type.
  disk.PutTable(0, {{0x83, 63, 1937}, {0x05, 2000, 6000}, {0xA5, 8000, 4000}});
  // The pointer 1000 is relative to the extended partition at 2000, so the next link is at 3000.
  disk.PutTable(2000, {{0x83, 63, 937}, {0x05, 1000, 2000}});
  disk.PutTable(3000, {{0x82, 63, 1937}});
  // The label sits one sector into the slice that starts at 8000.
  disk.PutBsdLabel(8001, {{3000, 8016, 7}, {4000, 8000, 0}, {984, 11016, 1}});
  return disk;
}

TEST(PartReader, NumbersFollowTheStructureDepthFirst) {
  PartDisk disk = FiveSlotDisk();
  ReadOutcome r = ReadAll(disk);
  ASSERT_EQ(r.ok, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // Logical starts are extended start + link offset + own start; BSD starts are absolute.
  std::vector<std::string> want = {
      "1 data BIOS type 131 at 63 size 1937",
      "2 container BIOS type 5 at 2000 size 6000",
      "5 data BIOS type 131 at 2063 size 937",
      "6 data BIOS type 130 at 3063 size 1937",
      "3 container BIOS type 165 at 8000 size 4000",
      "7 data BSD type 7 at 8016 size 3000",
      "8 data BSD type 1 at 11016 size 984",
  };
  EXPECT_EQ(Listed(), want);
  EXPECT_EQ(SectorsRead(disk), (std::vector<uint32_t>{0, 2000, 3000, 8001}));
}

TEST(PartReader, LookupsAndRereading) {
  PartDisk disk = FiveSlotDisk();
  ASSERT_EQ(ReadAll(disk).ok, 1);
  ASSERT_EQ(ReadAll(disk).ok, 1);
  EXPECT_EQ(Part_Count(), 7) << "a second read starts from an empty list";

  const PartitionEntry *six = Part_FindByNumber(6);
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six->start, 3063u);
  // The fourth MBR slot is empty, so its number stays unused although higher ones exist.
  EXPECT_EQ(Part_FindByNumber(4), nullptr);
  EXPECT_EQ(Part_FindByNumber(9), nullptr);
  EXPECT_EQ(Part_GetByIndex(-1), nullptr);
  EXPECT_EQ(Part_GetByIndex(7), nullptr);
  ASSERT_NE(Part_GetByIndex(6), nullptr);
  EXPECT_EQ(Part_GetByIndex(6)->number, 8);

  PartDisk onlyThird;
  // The number comes from the slot and not from the place in the list: the only record here is
  // number 3 at index 0.
  onlyThird.PutTable(0, {{}, {}, {0x83, 100, 50}});
  ASSERT_EQ(ReadAll(onlyThird).ok, 1);
  EXPECT_EQ(Listed(), std::vector<std::string>{"3 data BIOS type 131 at 100 size 50"});
}

TEST(PartReader, TypeClassesOfMbrEntries) {
  struct Case {
    uint8_t type;
    uint32_t secondRead;  // 0 when nothing below the MBR is read
    bool container;
  };
  const Case cases[] = {
      {0x05, 500, true}, {0x0F, 500, true}, {0x85, 500, true},   // extended: the chain
      {0xA5, 501, true}, {0xA6, 501, true}, {0xA9, 501, true},   // BSD slice: the label
      {0xB7, 501, true}, {0x83, 0, false},  {0x07, 0, false},    // data
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    PartDisk disk;
    disk.PutTable(0, {{c.type, 500, 100}});
    // Sector 500 holds a valid table and 501 a valid label in each case, so the type byte alone
    // decides which of them is read.
    disk.PutTable(500, {});
    disk.PutBsdLabel(501, {});
    ReadOutcome r = ReadAll(disk);
    ASSERT_EQ(r.ok, 1) << r.err;
    ASSERT_EQ(Part_Count(), 1);
    EXPECT_EQ(Part_GetByIndex(0)->isContainer, c.container ? 1 : 0);
    std::vector<uint32_t> want = {0};
    if (c.secondRead != 0) {
      want.push_back(c.secondRead);
    }
    EXPECT_EQ(SectorsRead(disk), want);
  }
}

TEST(PartReader, ReadTableContinuesTheCallersNumbering) {
  PartDisk disk = FiveSlotDisk();
  ASSERT_EQ(ReadAll(disk).ok, 1);
  // The counter is both input and output: two logical partitions take 20 and 21 and leave it at
  // 22. The list is not cleared, so it grows from 7 records to 9.
  int next = 20;
  ASSERT_EQ(Part_ReadTable(PartDisk::Read, disk.Handle(), &next, 2000, 0), 1);
  EXPECT_EQ(next, 22);
  ASSERT_EQ(Part_Count(), 9);
  EXPECT_EQ(Describe(*Part_GetByIndex(8)), "21 data BIOS type 130 at 3063 size 1937");
}

TEST(PartReader, BsdLabelEdges) {
  // A count beyond the sector keeps the 22 entries that fit, silently.
  PartDisk big;
  big.PutTable(0, {{0xA5, 100, 1000}});
  // The last entry has type 1 instead of 7, so the check on the final record proves that the 22nd
  // was reached.
  big.PutBsdLabel(101, {{1, 1, 7}, {2, 2, 7}, {3, 3, 7}, {4, 4, 7}, {5, 5, 7}, {6, 6, 7},
                        {7, 7, 7}, {8, 8, 7}, {9, 9, 7}, {10, 10, 7}, {11, 11, 7}, {12, 12, 7},
                        {13, 13, 7}, {14, 14, 7}, {15, 15, 7}, {16, 16, 7}, {17, 17, 7},
                        {18, 18, 7}, {19, 19, 7}, {20, 20, 7}, {21, 21, 7}, {22, 22, 1}},
                  65535);
  ReadOutcome r = ReadAll(big);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.err, "");
  // The slice itself is one record and the label adds 22, numbered 5 to 26.
  ASSERT_EQ(Part_Count(), 23);
  EXPECT_EQ(Describe(*Part_GetByIndex(22)), "26 data BSD type 1 at 22 size 22");

  // The count limits what is read: entries past it are ignored.
  PartDisk counted;
  counted.PutTable(0, {{0xA5, 100, 1000}, {0x83, 2000, 10}});
  // With a count of 2, the first entry is dropped for its type 0 and the third is never reached,
  // so one remains. It is listed before MBR slot 2 because the label is read as soon as its slice
  // is found.
  counted.PutBsdLabel(101, {{0, 0, 0}, {50, 150, 7}, {60, 300, 1}}, 2);
  ASSERT_EQ(ReadAll(counted).ok, 1);
  std::vector<std::string> want = {
      "1 container BIOS type 165 at 100 size 1000",
      "5 data BSD type 7 at 150 size 50",
      "2 data BIOS type 131 at 2000 size 10",
  };
  EXPECT_EQ(Listed(), want);
}

TEST(PartReader, ChainThatFillsTheListExactlyIsReadWhole) {
  PartDisk disk;
  disk.PutTable(0, {{0x05, 100, 1000}});
  // The container and 31 logical partitions make 32 records. The last link is at 100 + 10 * 30 =
  // 400, so its data starts at 401 and its number is 5 + 30 = 35.
  PutChain(disk, 100, LOOP_SRV_MAX_PARTITIONS - 1, true);
  ReadOutcome r = ReadAll(disk);
  ASSERT_EQ(r.ok, 1) << r.err;
  EXPECT_EQ(Part_Count(), LOOP_SRV_MAX_PARTITIONS);
  EXPECT_EQ(Describe(*Part_GetByIndex(LOOP_SRV_MAX_PARTITIONS - 1)),
            "35 data BIOS type 131 at 401 size 5");
}

const char kBadSignature[] = "Invalid sector magic number\n";
const char kBadSlice[] = "Invalid slice magic number\n";
const char kTwoExtended[] =
    "The partition table has a bad format: only one extended partition entry is allowed in a "
    "description sector\n";
const char kTwoData[] =
    "The partition table has a bad format: only one partition entry is allowed in a non-MBR "
    "description sector\n";
const char kNestedSlice[] =
    "The partition table has a bad format: a BSD slice partition entry is not allowed in a "
    "non-MBR description sector\n";
// The sector number and the line break are appended by the cases that use this prefix.
const char kLoop[] =
    "The partition table has a bad format: the chain of extended description sectors leads "
    "back to sector ";
const char kTooLong[] =
    "The partition table has a bad format: the chain of extended description sectors is "
    "longer than 32 sectors\n";
const char kFull[] =
    "Not enough room to store the partition table. Note to developers: Increase "
    "LOOP_SRV_MAX_PARTITIONS\n";

TEST(PartReader, BadStructuresFailWithTheirMessage) {
  struct Case {
    const char *name;
    std::function<void(PartDisk &)> build;
    std::string err;
    // A failed read does not roll the list back, so what was added earlier remains.
    int recordsLeft;  // records added before the failure
    // Sectors requested in total, counting the MBR and a request that fails.
    size_t reads;
  };
  // Shared by most cases: the extended partition starts at 100, so its first link is sector 100.
  const zt::PartSlot ext = {0x05, 100, 1000};
  const Case cases[] = {
      {"all-zero disk", [](PartDisk &) {}, kBadSignature, 0, 1},
      {"link without signature",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         d.PutTable(100, {{0x83, 1, 10}}, false);
       },
       kBadSignature, 1, 2},
      {"two extended entries in the MBR",
       [&](PartDisk &d) {
         // The first chain is followed before the second extended entry is seen, so the container
         // and one logical partition are already listed.
         d.PutTable(0, {ext, {0x0F, 200, 10}});
         d.PutTable(100, {{0x83, 1, 10}});
       },
       kTwoExtended, 2, 2},
      {"two extended entries in a link",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // Pointers to further links add no records. The two left are the MBR container and the
         // data entry found in sector 110 before the second pointer was refused.
         d.PutTable(100, {{0x05, 10, 5}, {0x85, 20, 5}});
         d.PutTable(110, {{0x83, 1, 1}});
       },
       kTwoExtended, 2, 3},
      {"two data entries in a link",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // The first data entry is accepted, and only the second one triggers the error.
         d.PutTable(100, {{0x83, 1, 5}, {0x82, 10, 5}});
       },
       kTwoData, 2, 2},
      {"BSD slice in a link",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         d.PutTable(100, {{0xA5, 1, 5}});
       },
       kNestedSlice, 1, 2},
      {"slice without a label",
       [](PartDisk &d) { d.PutTable(0, {{0xA5, 100, 50}}); }, kBadSlice, 1, 2},
      {"label with a bad first magic",
       [](PartDisk &d) {
         d.PutTable(0, {{0xA5, 100, 50}});
         d.PutBsdLabel(101, {{10, 100, 7}}, -1, 0x57455682);
       },
       kBadSlice, 1, 2},
      {"label with a bad second magic",
       [](PartDisk &d) {
         d.PutTable(0, {{0xA5, 100, 50}});
         // The first magic is correct here, so the failure must come from checking the second one.
         d.PutBsdLabel(101, {{10, 100, 7}}, -1, zt::kBsdLabelMagic, 0);
       },
       kBadSlice, 1, 2},
      {"extended entry pointing at the MBR",
       [](PartDisk &d) { d.PutTable(0, {{0x05, 0, 10}}); }, std::string(kLoop) + "0\n", 1, 1},
      {"link pointing at itself",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // An offset of 0 from the extended start leads back to sector 100, after the data entry
         // has been added.
         d.PutTable(100, {{0x83, 1, 1}, {0x05, 0, 10}});
       },
       std::string(kLoop) + "100\n", 2, 2},
      {"loop of links without data",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // The chain runs from 100 to 150 and back to 100, so detection has to remember earlier
         // links and not just the current one.
         d.PutTable(100, {{0x05, 50, 1}});
         d.PutTable(150, {{0x05, 0, 1}});
       },
       std::string(kLoop) + "100\n", 1, 3},
      {"endless chain without data",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // Links without data never fill the list, so only the limit on chain length can stop
         // this. The MBR and 32 links make 33 reads.
         PutChain(d, 100, 100, false);
       },
       kTooLong, 1, 33},
      {"33rd record",
       [&](PartDisk &d) {
         d.PutTable(0, {ext});
         // The container and 31 data entries fill the list, so the entry in the 32nd link is
         // refused. A chain of exactly 32 links stays within the length limit, which is why this
         // message appears and not the one about length.
         PutChain(d, 100, LOOP_SRV_MAX_PARTITIONS, true);
       },
       kFull, LOOP_SRV_MAX_PARTITIONS, 33},
      {"failing read is silent",
       [&](PartDisk &d) {
         d.PutTable(0, {{0x83, 1, 10}, ext});
         d.PutTable(100, {{0x83, 1, 10}});
         // The container is listed before its chain is read, so both MBR entries remain when
         // sector 100 fails.
         d.failAt = 100;
       },
       "", 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PartDisk disk;
    c.build(disk);
    ReadOutcome r = ReadAll(disk);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(Part_Count(), c.recordsLeft);
    EXPECT_EQ(disk.reads.size(), c.reads);
  }
}

TEST(PartReader, AddRefusesTheRecordPastCapacity) {
  PartDisk empty;
  empty.PutTable(0, {});
  ASSERT_EQ(ReadAll(empty).ok, 1);
  ASSERT_EQ(Part_Count(), 0);
  for (int i = 0; i < LOOP_SRV_MAX_PARTITIONS; i++) {
    // Records can be added directly, without a disk behind them; numbers 1 to 32 fill the list.
    PartitionEntry e = {i + 1, 0, PART_KIND_BIOS, 0x83, 0, 1};
    ASSERT_EQ(Part_Add(&e), 1);
  }
  PartitionEntry extra = {99, 0, PART_KIND_BIOS, 0x83, 0, 1};
  // Capturing starts only now so that the text can be compared with the single expected message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Part_Add(&extra), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kFull);
  EXPECT_EQ(Part_Count(), LOOP_SRV_MAX_PARTITIONS);
  // The refused record must leave no trace, and the last accepted one must still be found.
  EXPECT_EQ(Part_FindByNumber(99), nullptr);
  EXPECT_EQ(Part_FindByNumber(32)->number, 32);
}

}  // namespace
