// Test helper: turns a raw disk image into a root COW disk file through the disk
// library's own write path, and reads a COW disk (with its parent chain) back into a raw
// image. The export's end-to-end and virtual-machine tests build their sample disks with
// it and check what an export wrote.
//
//   cowimage import RAW COW   (RAW's size must be a multiple of 512)
//   cowimage export COW RAW
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"
#include "msg/msg.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

int Fail(const char *what, const char *name) {
  fprintf(stderr, "cowimage: %s %s\n", what, name);
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, " ");
  }
  return 1;
}

// A root disk file with an empty map: header, then the zeroed root directory.
bool WriteEmptyRoot(const char *name, uint32_t capacity) {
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

int Import(const char *rawName, const char *cowName) {
  UniqueFd raw(open(rawName, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!raw.Valid() || fstat(raw.Get(), &st) != 0 || st.st_size % 512 != 0) {
    return Fail("cannot read a whole number of sectors from", rawName);
  }
  uint32_t capacity = static_cast<uint32_t>(st.st_size / 512);
  if (!WriteEmptyRoot(cowName, capacity)) {
    return Fail("cannot create", cowName);
  }
  DiskOpenResult r = COWDisk_Open(cowName, true);
  if (r.outcome != DISK_OPENED) {
    return Fail("cannot open", cowName);
  }
  Disk *disk = r.disk;
  // Grain by grain; all-zero grains stay unstored, as a root disk reads them as zeros.
  std::vector<uint8_t> buf(size_t{COWDISK_GRANULARITY} * 512);
  for (uint32_t s = 0; s < capacity; s += COWDISK_GRANULARITY) {
    uint32_t count = capacity - s < COWDISK_GRANULARITY ? capacity - s : COWDISK_GRANULARITY;
    size_t len = size_t{count} * 512;
    if (FileIO_PreadFull(raw.Get(), buf.data(), len, off_t{s} * 512) != len) {
      disk->close(disk);
      return Fail("short read of", rawName);
    }
    if (!Bytes_AllZero(buf.data(), len) && disk->write(disk, s, count, buf.data()) != 0) {
      disk->close(disk);
      return Fail("write failed on", cowName);
    }
  }
  disk->close(disk);
  return 0;
}

int Export(const char *cowName, const char *rawName) {
  DiskOpenResult r = COWDisk_Open(cowName, false);
  if (r.outcome != DISK_OPENED) {
    return Fail("cannot open", cowName);
  }
  Disk *disk = r.disk;
  UniqueFd raw(open(rawName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<uint8_t> buf(size_t{COWDISK_GRANULARITY} * 512);
  bool ok = raw.Valid();
  for (uint32_t s = 0; ok && s < disk->capacity; s += COWDISK_GRANULARITY) {
    uint32_t count = disk->capacity - s < COWDISK_GRANULARITY ? disk->capacity - s : COWDISK_GRANULARITY;
    ok = disk->read(disk, s, count, buf.data()) == 0 &&
         FileIO_PwriteFull(raw.Get(), buf.data(), size_t{count} * 512, off_t{s} * 512);
  }
  disk->close(disk);
  return ok ? 0 : Fail("cannot export to", rawName);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "import") == 0) {
    return Import(argv[2], argv[3]);
  }
  if (argc == 4 && strcmp(argv[1], "export") == 0) {
    return Export(argv[2], argv[3]);
  }
  fprintf(stderr, "usage: cowimage import RAW COW | cowimage export COW RAW\n");
  return 2;
}
