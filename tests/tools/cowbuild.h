// Root COW disks made from raw sector images in memory, and read back, through the disk
// library, for the export's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "disk/disk.h"
#include "disk/diskops.h"
#include "util/bytes.h"

namespace lt {

// Creates name as a root COW disk holding the image, whose size must be a multiple of
// 16 x 63 sectors. All-zero grains stay unstored.
inline bool CowFromImage(const char *name, const std::vector<uint8_t> &image) {
  uint32_t capacity = static_cast<uint32_t>(image.size() / SECTOR_SIZE);
  DiskCreateSpec spec = {DISK_TYPE_COW, 0};
  if (capacity % (16 * 63) != 0 || !Disk_Create(name, capacity / (16 * 63), 16, 63, &spec)) {
    return false;
  }
  DiskOpenResult r = COWDisk_Open(name, true);
  if (r.outcome != DISK_OPENED) {
    return false;
  }
  constexpr uint32_t grain = 32;
  bool ok = true;
  for (uint32_t s = 0; ok && s < capacity; s += grain) {
    uint32_t count = capacity - s < grain ? capacity - s : grain;
    const uint8_t *data = image.data() + size_t{s} * SECTOR_SIZE;
    if (!Bytes_AllZero(data, size_t{count} * SECTOR_SIZE)) {
      ok = r.disk->write(r.disk, s, count, data) == 0;
    }
  }
  r.disk->close(r.disk);
  return ok;
}

// Every sector of a COW disk (through its parent chain), or an empty image on failure.
inline std::vector<uint8_t> CowToImage(const char *name) {
  DiskOpenResult r = COWDisk_Open(name, false);
  if (r.outcome != DISK_OPENED) {
    return {};
  }
  std::vector<uint8_t> image(size_t{r.disk->capacity} * SECTOR_SIZE);
  bool ok = r.disk->read(r.disk, 0, r.disk->capacity, image.data()) == 0;
  r.disk->close(r.disk);
  return ok ? image : std::vector<uint8_t>{};
}

}  // namespace lt
