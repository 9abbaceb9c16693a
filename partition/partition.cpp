/*
 * Flattens the partition structure of a disk into one fixed-size list, which the lookup and print
 * functions then read. Part_ReadAll empties the list and starts at sector 0; the table reader
 * calls itself for extended entries and hands BSD slices to the disklabel reader, so records land
 * in the order they are met, depth first. One counter, passed along by pointer, numbers logical
 * and BSD partitions alike. A failure at any depth returns 0 through all callers. The list is
 * process-wide and has no locking.
 */
#include "partition/partition.h"

#include <cstdio>

#include "util/bytes.h"

namespace {

constexpr uint32_t kSectorSize = 512;

// MBR and extended description sector.
constexpr int kTableOffset = 446;
// Entry i starts at 446 + 16 * i, so the four entries fill bytes 446 to 509 and the signature
// follows directly at 510.
constexpr int kTableEntries = 4;
constexpr int kTableEntrySize = 16;
constexpr int kEntryType = 4;
constexpr int kEntryStart = 8;
constexpr int kEntrySize = 12;
constexpr int kSignatureOffset = 510;

// BSD disklabel, in the sector after the slice's first one.
constexpr uint32_t kBsdMagic = 0x82564557;
constexpr int kBsdMagicOffset = 0;
constexpr int kBsdMagic2Offset = 132;
constexpr int kBsdCountOffset = 138;
constexpr int kBsdEntriesOffset = 148;
// From offset 148, (512 - 148) / 16 gives 22 whole entries; the last of them ends before byte 500.
constexpr int kBsdEntrySize = 16;
constexpr int kBsdEntrySectors = 0;
constexpr int kBsdEntryStart = 4;
constexpr int kBsdEntryFsType = 12;
// Entries past this one would lie beyond the sector.
constexpr int kBsdMaxEntries = (kSectorSize - kBsdEntriesOffset) / kBsdEntrySize;

// A chain needs at most one description sector per record the list can hold, plus the MBR.
constexpr int kMaxChainSectors = LOOP_SRV_MAX_PARTITIONS + 1;

// Only the first partCount elements count. Resetting the count does not wipe the array, so a
// pointer handed out by a lookup shows a different record once a later read has refilled its slot.
PartitionEntry partList[LOOP_SRV_MAX_PARTITIONS];
int partCount;

enum class EntryClass { Empty, Extended, BsdSlice, Data };

// The type byte alone decides whether an entry is skipped, followed as a chain, searched for a
// disklabel or simply recorded. Types not listed here fall under Data, so an id that has no name
// is still recorded.
EntryClass Classify(uint8_t type) {
  switch (type) {
    case 0x00:
      return EntryClass::Empty;
    case 0x05:
    case 0x0F:
    case 0x85:
      return EntryClass::Extended;
    case 0xA5:
    case 0xA6:
    case 0xA9:
    case 0xB7:
      return EntryClass::BsdSlice;
    default:
      return EntryClass::Data;
  }
}

// The description sectors read so far on the way down from the first one: each sector
// links to at most one other, so this is a path, and a repeat means a loop.
struct Chain {
  uint32_t sectors[kMaxChainSectors];
  int length;
};

// Looks for a repeat before it checks the length, so a loop is reported as a loop even when the
// chain is full. Since a sector is entered before it is read, the recursion in ReadTable ends
// after at most 33 sectors.
bool ChainEnter(Chain *chain, uint32_t sector) {
  for (int i = 0; i < chain->length; i++) {
    if (chain->sectors[i] == sector) {
      fprintf(stderr,
              "The partition table has a bad format: the chain of extended description "
              "sectors leads back to sector %u\n",
              sector);
      return false;
    }
  }
  if (chain->length == kMaxChainSectors) {
    fprintf(stderr,
            "The partition table has a bad format: the chain of extended description sectors "
            "is longer than %d sectors\n",
            LOOP_SRV_MAX_PARTITIONS);
    return false;
  }
  chain->sectors[chain->length++] = sector;
  return true;
}

int AddRecord(int number, int isContainer, int kind, int typeId, uint32_t start,
              uint32_t size) {
  PartitionEntry entry = {number, isContainer, kind, typeId, start, size};
  return Part_Add(&entry);
}

// Along a chain base stays fixed and only offset changes. An MBR extended entry at 1000 gives base
// 1000, offset 0; a link found there with start 500 means sector 1500, and a link in that sector
// with start 900 means 1900, not 2400.
int ReadTable(Chain *chain, PartReadFn read, Disk *disk, int *next, uint32_t base,
              uint32_t offset) {
  // Sector addresses are 32-bit on disk; a sum past that wraps like the disk's own.
  uint32_t sector = base + offset;
  if (!ChainEnter(chain, sector)) {
    return 0;
  }
  uint8_t buf[kSectorSize] = {};
  if (!read(disk, sector, 1, buf)) {
    return 0;
  }
  if (buf[kSignatureOffset] != 0x55 || buf[kSignatureOffset + 1] != 0xAA) {
    fprintf(stderr, "Invalid sector magic number\n");
    return 0;
  }

  // An extended MBR entry with start 0 would also arrive with base 0, but it leads back to sector
  // 0 and ChainEnter stops it before this point.
  bool isMbr = base == 0;
  bool extendedSeen = false;
  bool dataSeen = false;
  for (int i = 0; i < kTableEntries; i++) {
    const uint8_t *e = buf + kTableOffset + i * kTableEntrySize;
    uint8_t type = e[kEntryType];
    uint32_t start = Bytes_Le32(e + kEntryStart);
    uint32_t size = Bytes_Le32(e + kEntrySize);

    switch (Classify(type)) {
      case EntryClass::Empty:
        break;

      // In the MBR the container is recorded before its chain is read, so it precedes its logical
      // partitions in the list. Links further down get no record. The descent happens at once, so
      // a link placed before the data entry gives the deeper partitions the lower numbers.
      case EntryClass::Extended:
        if (extendedSeen) {
          fprintf(stderr,
                  "The partition table has a bad format: only one extended partition entry "
                  "is allowed in a description sector\n");
          return 0;
        }
        extendedSeen = true;
        if (isMbr) {
          if (!AddRecord(i + 1, 1, PART_KIND_BIOS, type, start, size) ||
              !ReadTable(chain, read, disk, next, start, 0)) {
            return 0;
          }
          break;
        }
        // The next link of the chain lies at the chain's base plus its start.
        if (!ReadTable(chain, read, disk, next, base, start)) {
          return 0;
        }
        break;

      case EntryClass::BsdSlice:
        if (!isMbr) {
          fprintf(stderr,
                  "The partition table has a bad format: a BSD slice partition entry is not "
                  "allowed in a non-MBR description sector\n");
          return 0;
        }
        // Slices are accepted from the MBR alone, where start is already absolute and can be
        // passed on unchanged.
        if (!AddRecord(i + 1, 1, PART_KIND_BIOS, type, start, size) ||
            !Part_ReadBsdLabel(read, disk, next, start)) {
          return 0;
        }
        break;

      // MBR records keep their slot number even when earlier slots are empty: a lone third entry
      // is number 3. Elsewhere a description sector at 1500 with a data entry starting at 63
      // yields a record starting at 1563.
      case EntryClass::Data:
        if (isMbr) {
          if (!AddRecord(i + 1, 0, PART_KIND_BIOS, type, start, size)) {
            return 0;
          }
          break;
        }
        if (dataSeen) {
          fprintf(stderr,
                  "The partition table has a bad format: only one partition entry is allowed "
                  "in a non-MBR description sector\n");
          return 0;
        }
        dataSeen = true;
        // A logical partition starts relative to its own description sector.
        if (!AddRecord((*next)++, 0, PART_KIND_BIOS, type, sector + start, size)) {
          return 0;
        }
        break;
    }
  }
  return 1;
}

}  // namespace

int Part_ReadAll(PartReadFn read, Disk *disk) {
  // The list is emptied here and nowhere else; a direct call of Part_ReadTable appends to what is
  // there.
  partCount = 0;
  int next = 5;
  return Part_ReadTable(read, disk, &next, 0, 0);
}

// Each call begins with an empty chain, so a loop is recognised only among the sectors read by
// that one call.
int Part_ReadTable(PartReadFn read, Disk *disk, int *next, uint32_t base, uint32_t offset) {
  Chain chain{};
  return ReadTable(&chain, read, disk, next, base, offset);
}

int Part_ReadBsdLabel(PartReadFn read, Disk *disk, int *next, uint32_t sliceStart) {
  uint8_t buf[kSectorSize] = {};
  if (!read(disk, sliceStart + 1, 1, buf)) {
    return 0;
  }
  if (Bytes_Le32(buf + kBsdMagicOffset) != kBsdMagic ||
      Bytes_Le32(buf + kBsdMagic2Offset) != kBsdMagic) {
    fprintf(stderr, "Invalid slice magic number\n");
    return 0;
  }
  // A label that counts more entries than its sector holds keeps the ones it has.
  int count = Bytes_Le16(buf + kBsdCountOffset);
  if (count > kBsdMaxEntries) {
    count = kBsdMaxEntries;
  }
  // Unused entries take no number: fstypes 7, 0, 1 with *next at 5 become partitions 5 and 6.
  // Starts are recorded as they stand in the label, without adding sliceStart.
  for (int i = 0; i < count; i++) {
    const uint8_t *e = buf + kBsdEntriesOffset + i * kBsdEntrySize;
    uint8_t fsType = e[kBsdEntryFsType];
    if (fsType == 0) {
      continue;
    }
    uint32_t size = Bytes_Le32(e + kBsdEntrySectors);
    uint32_t start = Bytes_Le32(e + kBsdEntryStart);
    if (!AddRecord((*next)++, 0, PART_KIND_BSD, fsType, start, size)) {
      return 0;
    }
  }
  return 1;
}

int Part_Add(const PartitionEntry *entry) {
  if (partCount == LOOP_SRV_MAX_PARTITIONS) {
    fprintf(stderr,
            "Not enough room to store the partition table. Note to developers: Increase "
            "LOOP_SRV_MAX_PARTITIONS\n");
    return 0;
  }
  partList[partCount++] = *entry;
  return 1;
}

const PartitionEntry *Part_FindByNumber(int number) {
  for (int i = 0; i < partCount; i++) {
    if (partList[i].number == number) {
      return &partList[i];
    }
  }
  return nullptr;
}

int Part_Count() {
  return partCount;
}

const PartitionEntry *Part_GetByIndex(int index) {
  if (index < 0 || index >= partCount) {
    return nullptr;
  }
  return &partList[index];
}

bool Part_Print(int fd, bool hideContainers) {
  if (dprintf(fd, "Nr      Start       Size Type Id Sytem                   \n") < 0 ||
      dprintf(fd, "-- ---------- ---------- ---- -- ------------------------\n") < 0) {
    return false;
  }
  // Rows follow the order of discovery, so numbers need not ascend: logical partitions 5 and 6 of
  // an extended entry in slot 1 come before slot 2.
  for (int i = 0; i < partCount; i++) {
    const PartitionEntry &p = partList[i];
    if (hideContainers && p.isContainer == 1) {
      continue;
    }
    // Positions print as signed 32-bit numbers; the kind is blank-padded to 4 columns.
    if (dprintf(fd, "%2d %10d %10d %4s %2X %s\n", p.number, static_cast<int32_t>(p.start),
                static_cast<int32_t>(p.size), Part_KindName(p.kind), static_cast<unsigned>(p.typeId),
                Part_TypeName(p.kind, p.typeId)) < 0) {
      return false;
    }
  }
  return true;
}
