// Disk-level operations built on the disk object and the COW creation: delete, create,
// copy and create-child by name.
#pragma once

#include <csignal>
#include <cstdint>

// What to create: a disk type code (only DISK_TYPE_COW can be created) and the kilobytes
// to reserve at the end of the new file.
struct DiskCreateSpec {
  int type;
  uint32_t reserveKB;
};

// Opens the disk read-only under its write lock and deletes its file through the type's
// remove, before the lock is released. False with the reason pending (also for a type
// that cannot delete its files, and for a disk that others hold).
bool Disk_Delete(const char *name);

// Creates a root disk of the geometry and closes it. False with the reason pending;
// after a refused overwrite with nothing pending.
bool Disk_Create(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, const DiskCreateSpec *spec);

// Creates destination as a root disk of the source's geometry and writes into it every
// sector of the source (read through its parents) that is not all zero. The new disk is
// filled without a name (COWDisk_CreateUnnamed) and takes it only once complete and
// synced (COWDisk_Publish): on a failed read or write, a stop (*stop set, when stop is
// given) or a crash, nothing is left under the name but what was there before. Where
// the file system makes no files without a name, the disk is filled under its name and
// removed again on failure. Refuses a destination that is the source's file or one of
// its parents'. False with the reason pending; after a refused overwrite with nothing
// pending.
bool Disk_Copy(const char *destination, const char *source, const DiskCreateSpec *spec,
               const volatile sig_atomic_t *stop = nullptr);

// Creates an empty child over the parent disk (opened read-only, read-locked) and closes
// both. False with the reason pending.
bool Disk_CreateChild(const char *childName, const char *parentName, uint32_t reserveKB);
