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

#include "disk/disk.h"
#include "msg/msg.h"
#include "tools/cowbuild.h"
#include "util/fileio.h"

namespace {

int Fail(const char *what, const char *name) {
  fprintf(stderr, "cowimage: %s %s\n", what, name);
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, " ");
  }
  return 1;
}

int Import(const char *rawName, const char *cowName) {
  UniqueFd raw(open(rawName, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!raw.Valid() || fstat(raw.Get(), &st) != 0 || st.st_size % 512 != 0) {
    return Fail("cannot read a whole number of sectors from", rawName);
  }
  bool ok = lt::CowFromSectors(cowName, static_cast<uint32_t>(st.st_size / 512),
                               [&](uint32_t s, uint32_t count, uint8_t *buf) {
                                 size_t len = size_t{count} * 512;
                                 return FileIO_PreadFull(raw.Get(), buf, len, off_t{s} * 512) == len;
                               });
  return ok ? 0 : Fail("cannot import into", cowName);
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
