/*
 * Lays out partition tables and BSD labels in a sparse map of sectors and serves them through a
 * read callback. The Put methods write through Sector, which keeps each buffer at 512 bytes; Image
 * and Read copy that much without checking. Sectors missing from the map come out as zeros.
 */
#include "support/partfixture.h"

#include <cstring>
#include <stdexcept>

#include "util/bytes.h"

namespace zt {

uint8_t *PartDisk::Sector(uint32_t n) {
  std::vector<uint8_t> &s = sectors[n];
  s.resize(kPartSector);
  return s.data();
}

void PartDisk::PutTable(uint32_t sector, std::initializer_list<PartSlot> slots, bool signature) {
  if (slots.size() > 4) {
    throw std::invalid_argument("a description sector holds four entries");
  }
  uint8_t *s = Sector(sector);
  // Only the four slots are cleared; bytes 0 to 445 keep what the sector held.
  memset(s + 446, 0, 4 * 16);
  int i = 0;
  for (const PartSlot &slot : slots) {
    uint8_t *e = s + 446 + 16 * i++;
    e[4] = slot.type;
    Bytes_PutLe32(e + 8, slot.start);
    Bytes_PutLe32(e + 12, slot.size);
  }
  s[510] = signature ? 0x55 : 0;
  s[511] = signature ? 0xAA : 0;
}

void PartDisk::PutBsdLabel(uint32_t sector, std::initializer_list<BsdSlot> entries, int count,
                           uint32_t magic, uint32_t magic2) {
  // 22 entries end at 148 + 22 * 16 = 500; one more would end at 516, past the sector.
  if (entries.size() > 22) {
    throw std::invalid_argument("a disklabel sector holds 22 entries");
  }
  uint8_t *s = Sector(sector);
  Bytes_PutLe32(s + 0, magic);
  Bytes_PutLe32(s + 132, magic2);
  // With two entries and a count of 5, the label claims 5 while the other three slots keep the
  // sector's earlier bytes.
  Bytes_PutLe16(s + 138, static_cast<uint16_t>(count < 0 ? entries.size() : count));
  int i = 0;
  for (const BsdSlot &b : entries) {
    uint8_t *e = s + 148 + 16 * i++;
    memset(e, 0, 16);
    Bytes_PutLe32(e + 0, b.size);
    Bytes_PutLe32(e + 4, b.start);
    e[12] = b.fsType;
  }
}

std::vector<uint8_t> PartDisk::Image(uint32_t count) const {
  std::vector<uint8_t> out(static_cast<size_t>(count) * kPartSector);
  for (const auto &[n, bytes] : sectors) {
    if (n < count) {
      memcpy(out.data() + static_cast<size_t>(n) * kPartSector, bytes.data(), kPartSector);
    }
  }
  return out;
}

int PartDisk::Read(Disk *disk, uint32_t first, uint32_t count, void *buf) {
  // Handle passes the PartDisk itself as the Disk, so this pointer must not reach a function that
  // expects a real one.
  PartDisk *self = reinterpret_cast<PartDisk *>(disk);
  self->reads.push_back({first, count});
  uint8_t *out = static_cast<uint8_t *>(buf);
  for (uint32_t i = 0; i < count; i++) {
    uint32_t n = first + i;
    // Widening keeps the default -1 from matching sector 0xFFFFFFFF. Sectors before the failing
    // one are already in buf.
    if (static_cast<int64_t>(n) == self->failAt) {
      return 0;
    }
    auto it = self->sectors.find(n);
    if (it == self->sectors.end()) {
      memset(out + static_cast<size_t>(i) * kPartSector, 0, kPartSector);
    } else {
      memcpy(out + static_cast<size_t>(i) * kPartSector, it->second.data(), kPartSector);
    }
  }
  return 1;
}

}  // namespace zt
