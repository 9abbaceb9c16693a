// Builds small disks with partition structures for tests: MBRs, extended description
// sectors and BSD disklabels written field by field into a sparse set of sectors, and a
// read callback for the partition reader that records what it was asked.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "partition/partition.h"

namespace zt {

constexpr uint32_t kPartSector = 512;
constexpr uint32_t kBsdLabelMagic = 0x82564557;

// One entry of an MBR or extended description sector; type 0 is an empty slot.
struct PartSlot {
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t size = 0;
};

// One entry of a BSD disklabel.
struct BsdSlot {
  uint32_t size = 0;
  uint32_t start = 0;
  uint8_t fsType = 0;
};

struct PartRead {
  uint32_t first;
  uint32_t count;
};

// A disk of 512-byte sectors; sectors never written read as zeros.
struct PartDisk {
  std::map<uint32_t, std::vector<uint8_t>> sectors;
  std::vector<PartRead> reads;  // every call of the callback, in order
  int64_t failAt = -1;          // a read of this sector fails

  // The sector's bytes, created as zeros when absent.
  uint8_t *Sector(uint32_t n);

  // A description sector with the slots in order (at most four, the rest empty) and,
  // unless signature is false, the 0x55 0xAA signature.
  void PutTable(uint32_t sector, std::initializer_list<PartSlot> slots, bool signature = true);

  // A disklabel at sector (the one after the slice's first sector). count < 0 stores the
  // number of entries given; a larger count describes entries that are not written.
  void PutBsdLabel(uint32_t sector, std::initializer_list<BsdSlot> entries, int count = -1,
                   uint32_t magic = kBsdLabelMagic, uint32_t magic2 = kBsdLabelMagic);

  // The first `count` sectors as one flat image.
  std::vector<uint8_t> Image(uint32_t count) const;

  // The handle to give the reader together with Read.
  Disk *Handle() { return reinterpret_cast<Disk *>(this); }
  static int Read(Disk *disk, uint32_t first, uint32_t count, void *buf);
};

}  // namespace zt
