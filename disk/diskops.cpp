#include "disk/diskops.h"

#include <algorithm>

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowstream.h"
#include "disk/disk.h"
#include "msg/msg.h"
#include "util/fileio.h"

namespace {

// Only COW disks can be created; false with the reason pending for any other type.
bool CreatableType(const char *name, const DiskCreateSpec *spec) {
  if (spec->type == DISK_TYPE_COW) {
    return true;
  }
  Msg_Append("msg.disklib.createType", "Cannot create %s: disk type %d cannot be created.\n", name, spec->type);
  return false;
}

// The new disk, open for writing, or null with the reason pending.
Disk *CreateOpen(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, const DiskCreateSpec *spec) {
  if (!CreatableType(name, spec)) {
    return nullptr;
  }
  DiskOpenResult created = COWDisk_Create(name, cylinders, heads, sectors, nullptr, spec->reserveKB);
  return created.outcome == DISK_OPENED ? created.disk : nullptr;
}

// Sectors read from the source at a time (128 KiB): the writer gathers grains in a
// buffer of its own (1 MiB), and both must stay in the processor's cache.
constexpr uint32_t kCopySectors = 256;

// The run from s (at most n sectors) that the disk says reads as zeros (*zeros), or that
// may hold data: runs of one kind that follow each other are one. All n, as data, when
// the disk cannot tell.
uint32_t KindRun(Disk *disk, uint32_t s, uint32_t n, bool *zeros) {
  uint32_t run = 0;
  DiskExtent where{};
  *zeros = false;
  while (disk->locate != nullptr && run < n && disk->locate(disk, s + run, n - run, &where) == 0) {
    bool z = where.fd < 0;
    if (run != 0 && z != *zeros) {
      break;
    }
    *zeros = z;
    run += where.count;
  }
  return run != 0 ? run : n;
}

// Stores the sectors of buf (count from first) that are not all zero.
bool WriteDataSectors(COWStream *w, uint32_t first, const uint8_t *buf, uint32_t count) {
  for (uint32_t s = 0; s < count;) {
    bool zero = COWDisk_IsZeroSector(buf + size_t{s} * SECTOR_SIZE);
    uint32_t e = s + 1;
    while (e < count && COWDisk_IsZeroSector(buf + size_t{e} * SECTOR_SIZE) == zero) {
      e++;
    }
    if (!zero && !COWStream_Write(w, first + s, e - s, buf + size_t{s} * SECTOR_SIZE)) {
      return false;
    }
    s = e;
  }
  return true;
}

// Every sector of src that is not all zero into dst, a new empty root disk, front to
// back in one pass; the runs no disk of src's chain stores are not even read. False at
// the first failure or once *stop is set.
bool CopySectors(Disk *src, Disk *dst, const volatile sig_atomic_t *stop) {
  COWStream w{};
  PageBuffer buf(size_t{kCopySectors} * SECTOR_SIZE);
  if (buf.Data() == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  if (!COWStream_Begin(&w, dst)) {
    return false;
  }
  COWDisk_AdviseSequential(src);
  int lastPercent = -1;
  for (uint32_t s = 0; s < src->capacity;) {
    if (stop != nullptr && *stop != 0) {
      Msg_Append("msg.disklib.copyInterrupted", "Interrupted\n");
      return false;
    }
    auto percent = static_cast<int>(uint64_t{s} * 100 / src->capacity);
    if (percent != lastPercent) {
      Msg_Progress(percent, "", "Copying %s to %s...", src->name, dst->name);
      lastPercent = percent;
    }
    bool zeros = false;
    uint32_t n = KindRun(src, s, std::min(kCopySectors, src->capacity - s), &zeros);
    if (!zeros && (src->read(src, s, n, buf.Data()) != 0 || !WriteDataSectors(&w, s, buf.Data(), n))) {
      return false;
    }
    s += n;
  }
  if (!COWStream_Finish(&w)) {
    return false;
  }
  Msg_Progress(100, "", "Copied %s to %s", src->name, dst->name);
  return true;
}

}  // namespace

bool Disk_Delete(const char *name) {
  // Under the write lock: a disk that others read or write must not vanish under them.
  Disk *disk = Disk_Open(name, false, true);
  if (disk == nullptr) {
    return false;
  }
  if (disk->remove == nullptr) {
    disk->close(disk);
    Msg_Append("msg.disklib.deleteFailed", "Cannot delete %s: operation not supported.\n", name);
    return false;
  }
  return disk->remove(disk);
}

bool Disk_Create(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, const DiskCreateSpec *spec) {
  Disk *disk = CreateOpen(name, cylinders, heads, sectors, spec);
  if (disk == nullptr) {
    return false;
  }
  disk->close(disk);
  return true;
}

bool Disk_Copy(const char *destination, const char *source, const DiskCreateSpec *spec,
               const volatile sig_atomic_t *stop) {
  Disk *src = Disk_Open(source, false, false);
  if (src == nullptr) {
    return false;
  }
  // Overwriting the source's own file (or a parent's) would destroy what is being copied.
  if (COWDisk_ChainHoldsFile(src, destination)) {
    Msg_Append("msg.disklib.copyOntoSource", "Cannot copy %s onto %s: it holds the data being copied.\n", source,
               destination);
    src->close(src);
    return false;
  }
  if (!CreatableType(destination, spec)) {
    src->close(src);
    return false;
  }
  // The copy takes its name only once it is complete and synced: a crash leaves no disk
  // under the name, or the file that was there before, never a part of the copy.
  DiskOpenResult made = COWDisk_CreateUnnamed(destination, src->cylinders, src->heads, src->sectors, spec->reserveKB);
  if (made.outcome != DISK_OPENED) {
    src->close(src);
    return false;
  }
  Disk *dst = made.disk;
  if (CopySectors(src, dst, stop) && COWDisk_Publish(dst)) {
    dst->close(dst);
    src->close(src);
    return true;
  }
  Msg_Append("msg.disklib.copyFailed", "Aborting creation of disk %s\n", destination);
  if (!dst->remove(dst)) {
    Msg_Append("msg.disklib.cleanupFailed", "Failed to cleanup incomplete disk %s\n", destination);
  }
  src->close(src);
  return false;
}

bool Disk_CreateChild(const char *childName, const char *parentName, uint32_t reserveKB) {
  Disk *parent = Disk_Open(parentName, false, false);
  if (parent == nullptr) {
    return false;
  }
  DiskOpenResult created = COWDisk_Create(childName, 0, 0, 0, parent, reserveKB);
  if (created.outcome != DISK_OPENED) {
    parent->close(parent);
    return false;
  }
  created.disk->close(created.disk);
  return true;
}
