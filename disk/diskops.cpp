#include "disk/diskops.h"

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "disk/disk.h"
#include "msg/msg.h"

namespace {

// The new disk, open for writing, or null with the reason pending.
Disk *CreateOpen(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, const DiskCreateSpec *spec) {
  if (spec->type != DISK_TYPE_COW) {
    Msg_Append("msg.disklib.createType", "Cannot create %s: disk type %d cannot be created.\n", name, spec->type);
    return nullptr;
  }
  DiskOpenResult created = COWDisk_Create(name, cylinders, heads, sectors, nullptr, spec->reserveKB);
  return created.outcome == DISK_OPENED ? created.disk : nullptr;
}

// Every sector of src that is not all zero into dst; false at the first failure.
bool CopySectors(Disk *src, Disk *dst) {
  uint8_t sector[SECTOR_SIZE];
  for (uint32_t s = 0; s < src->capacity; s++) {
    if (src->read(src, s, 1, sector) != 0) {
      return false;
    }
    if (COWDisk_IsZeroSector(sector)) {
      continue;
    }
    if (dst->write(dst, s, 1, sector) != 0) {
      return false;
    }
  }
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

bool Disk_Copy(const char *destination, const char *source, const DiskCreateSpec *spec) {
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
  Disk *dst = CreateOpen(destination, src->cylinders, src->heads, src->sectors, spec);
  if (dst == nullptr) {
    src->close(src);
    return false;
  }
  if (CopySectors(src, dst)) {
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
