// Makes root COW disk files from raw sector images through the disk library's own write
// path, for the export's tests and the cowimage helper.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace lt {

// Writes a root disk file with an empty map: the header, then the zeroed root directory.
inline bool WriteEmptyCowRoot(const char *name, uint32_t capacity) {
  COWDiskHeader h;
  memset(&h, 0, sizeof h);
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.flags = COWDISK_FLAG_ROOT;
  h.capacity = capacity;
  h.granularity = COWDISK_GRANULARITY;
  h.rootDirOffset = COWDISK_ROOTDIR_OFFSET;
  h.numRootEntries = COWDisk_RootEntriesFor(capacity, COWDISK_GRANULARITY);
  h.endSector = COWDISK_ROOTDIR_OFFSET + COWDisk_RootDirSectors(h.numRootEntries);
  // Geometry whose product is the capacity, as the format requires.
  bool chs = capacity % (16 * 63) == 0;
  h.cylinders = chs ? capacity / (16 * 63) : capacity;
  h.heads = chs ? 16 : 1;
  h.sectors = chs ? 63 : 1;
  h.generation = 0x5EED0001;
  std::vector<uint8_t> file(size_t{h.endSector} * COWDISK_SECTOR_SIZE, 0);
  COWDisk_EncodeHeader(&h, file.data());
  UniqueFd fd(open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.Valid() && FileIO_WriteFull(fd.Get(), file.data(), file.size());
}

// Creates name as a root COW disk holding capacity sectors, filled grain by grain by
// read(first, count, buf) (false stops with failure). All-zero grains stay unstored.
template <typename ReadFn>
bool CowFromSectors(const char *name, uint32_t capacity, ReadFn read) {
  if (!WriteEmptyCowRoot(name, capacity)) {
    return false;
  }
  DiskOpenResult r = COWDisk_Open(name, true);
  if (r.outcome != DISK_OPENED) {
    return false;
  }
  std::vector<uint8_t> buf(size_t{COWDISK_GRANULARITY} * SECTOR_SIZE);
  bool ok = true;
  for (uint32_t s = 0; ok && s < capacity; s += COWDISK_GRANULARITY) {
    uint32_t count = capacity - s < COWDISK_GRANULARITY ? capacity - s : COWDISK_GRANULARITY;
    ok = read(s, count, buf.data());
    if (ok && !Bytes_AllZero(buf.data(), size_t{count} * SECTOR_SIZE)) {
      ok = r.disk->write(r.disk, s, count, buf.data()) == 0;
    }
  }
  r.disk->close(r.disk);
  return ok;
}

// Creates name as a root COW disk with the sectors of a raw image held in memory.
inline bool CowFromImage(const char *name, const std::vector<uint8_t> &image) {
  return CowFromSectors(name, static_cast<uint32_t>(image.size() / SECTOR_SIZE),
                        [&](uint32_t s, uint32_t count, uint8_t *buf) {
                          memcpy(buf, image.data() + size_t{s} * SECTOR_SIZE, size_t{count} * SECTOR_SIZE);
                          return true;
                        });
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
