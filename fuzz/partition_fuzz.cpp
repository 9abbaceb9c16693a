// The input is a disk image: sector n is bytes n * 512 on, and sectors past the end read
// as zeros. The reader must end with success or a message, stay within what it may read,
// and leave a list that prints.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "partition/partition.h"

namespace {

struct Image {
  const uint8_t *data;
  size_t size;
  int reads;
};

int ReadImage(Disk *disk, uint32_t first, uint32_t count, void *buf) {
  Image *image = reinterpret_cast<Image *>(disk);
  image->reads++;
  if (count != 1) {
    abort();  // the reader asks for one sector at a time
  }
  uint64_t at = static_cast<uint64_t>(first) * 512;
  memset(buf, 0, 512);
  if (at < image->size) {
    size_t n = image->size - at < 512 ? static_cast<size_t>(image->size - at) : 512;
    memcpy(buf, image->data + at, n);
  }
  return 1;
}

// The MBR, at most one description sector per record the list holds, and one label for
// each of the MBR's four slots.
constexpr int kMaxReads = 1 + LOOP_SRV_MAX_PARTITIONS + 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Image image = {data, size, 0};
  int ok = Part_ReadAll(ReadImage, reinterpret_cast<Disk *>(&image));
  if ((ok != 0 && ok != 1) || image.reads > kMaxReads || Part_Count() < 0 ||
      Part_Count() > LOOP_SRV_MAX_PARTITIONS) {
    abort();
  }
  for (int i = 0; i < Part_Count(); i++) {
    const PartitionEntry *p = Part_GetByIndex(i);
    if (p == nullptr || Part_FindByNumber(p->number) == nullptr) {
      abort();
    }
  }
  Part_Print(devNull, false);
  return 0;
}
