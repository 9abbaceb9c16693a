// The disk object through which all sector I/O passes, its information record, the
// registry of disk types, opening by probing and the lock policy applied on open and close.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SECTOR_SIZE = 512;

// Disk type codes reported in DiskInfo.type.
constexpr int DISK_TYPE_COW = 3;

struct DiskInfo;

// Where a run of sectors lies, as Disk.locate tells it.
struct DiskExtent {
  int fd;  // the file whose bytes at offset are the sectors; -1: they read as zeros
  uint64_t offset;  // in bytes; 0 for zeros
  uint32_t count;  // sectors in the run: at least 1, at most the count asked for
};

// One opened disk. The type fills the operations with designated initialisers; an empty
// write or flush (read-only disk), clipRange or remove is tested by callers, never guessed.
struct Disk {
  char *name;  // as passed to the open, owned
  uint32_t capacity;  // sectors of SECTOR_SIZE bytes
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint8_t flagBytes[3];  // no flag is defined; types clear them
  bool locked;  // holds a disk file lock (set by Disk_Lock, cleared by Disk_Unlock)
  bool lockedForWrite;  // that lock is the write lock
  Disk *nextLocked;  // the next disk of the process's locked disks (Disk_ReleaseLocks)
  Disk *parent;  // a child's parent, owned and closed by the child; null for a root disk

  // Fills buffer with sectors firstSector .. firstSector + count - 1; 0 on success.
  int (*read)(Disk *disk, uint32_t firstSector, uint32_t count, void *buffer);
  // Optional (null: not offered; callers read). Says where the leading sectors of
  // firstSector .. firstSector + count - 1 lie: the longest run from firstSector that is
  // one file's bytes at one offset, or zeros, holding what read would give for them now.
  // 0 on success; non-zero when the disk cannot tell (callers read instead). The
  // descriptor stays the disk's; the answer holds until the disk's next write or close.
  // The file may still be shorter than the extent or fail to read: a caller that moves
  // the bytes itself checks that all of them came and reads through read when not.
  int (*locate)(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent);
  // Stores the sectors; 0 on success. Null on a disk opened read-only.
  int (*write)(Disk *disk, uint32_t firstSector, uint32_t count, const void *buffer);
  // Optional (null: not offered, and wherever write is null; callers write). Says where
  // the leading sectors of firstSector .. firstSector + count - 1 can be written in
  // place: the longest run from firstSector whose sectors are one file's bytes at one
  // offset that write would overwrite and nothing more (extent.fd >= 0). 0 then, having
  // done what write does before it stores data there; bytes the caller puts there (by
  // pwrite, splice) are as stored as write's: read back by every later read, durable
  // after the next flush or sync. Non-zero when the run is not so placed (write would
  // do more than overwrite bytes, or refuse): the caller uses write for it. The
  // descriptor stays the disk's; the answer holds until the disk's next write or close.
  int (*locateWrite)(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent);
  // Makes every write that returned 0 so far durable (on stable storage); 0 on success.
  // Null on a disk opened read-only: it has nothing to make durable. A child syncs its
  // own file only, since its parents are read-only. After a failure the disk cannot tell
  // which writes survived, so every later flush fails as well.
  int (*flush)(Disk *disk);
  // The sync of flush alone, for a thread beside the one that uses the disk: the only
  // operation that may run while the others run on that thread. 0 when every
  // write that returned 0 before it began is durable. It posts no message: a failure is
  // recorded as flush records one (every later sync and flush fail), and the next flush
  // reports it. Null when the type has no such entry (callers then flush in place) and
  // wherever flush is null.
  int (*sync)(Disk *disk);
  // Narrows a range to what the disk lets the caller touch; allowedCount 0 = none. Optional.
  void (*clipRange)(Disk *disk, uint32_t start, uint32_t count, bool forWrite, uint32_t *allowedStart,
                    uint32_t *allowedCount);
  // Folds every sector a child stores into its parent (open for writing). Callers ignore
  // the result.
  bool (*commit)(Disk *disk);
  // Releases the lock, closes a child's parent, frees the state and the object.
  void (*close)(Disk *disk);
  // Closes a child's parent, deletes the disk's file, frees the state and the object;
  // true when the file was deleted. Null for a type that cannot delete its files.
  bool (*remove)(Disk *disk);
  // Fills the record; its strings are new copies the record owns (Disk_FreeInfo).
  void (*getInfo)(Disk *disk, DiskInfo *info);

  void *typeState;  // the type's private state, owned by the type
};

struct DiskInfo {
  char *name;
  uint32_t capacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint8_t diskFlag;
  bool isRoot;
  bool readOnly;  // the process may not write the disk's file
  int type;
  // The fields below belong to the type named by `type` (DISK_TYPE_COW here).
  char *parentName;  // null for a root disk
  uint32_t allocatedSectors;
  uint32_t usedSectors;  // 0: the disk stores no data of its own
  // A child over a parent that a commit of it renewed and did not finish: the parent
  // holds part of the child's data, and only completing the commit makes it whole.
  bool commitInterrupted;
  char *shortText;
  char *longText;
};

// The three outcomes of a disk type's open. The disk is set only with DISK_OPENED, so a
// failure can never be taken for a handle.
enum DiskOpenOutcome : int {
  DISK_OPENED = 0,
  DISK_NOT_THIS_TYPE = 1,  // not a file of this type; what the type appended is unwanted
  DISK_OPEN_FAILED = 2,  // a file of this type whose open failed; the reason is pending
};

struct DiskOpenResult {
  DiskOpenOutcome outcome;
  Disk *disk;
};

inline DiskOpenResult Disk_Opened(Disk *disk) {
  return {DISK_OPENED, disk};
}
inline DiskOpenResult Disk_NotThisType() {
  return {DISK_NOT_THIS_TYPE, nullptr};
}
inline DiskOpenResult Disk_OpenFailed() {
  return {DISK_OPEN_FAILED, nullptr};
}

// A registry entry: opens name as a disk of its type (with a write operation when
// writable).
using DiskTypeOpenFn = DiskOpenResult (*)(const char *name, bool writable);

// The registry, in probing order, ended by a null entry: the COW disk only.
extern const DiskTypeOpenFn diskTypes[];

// Replaces the registry that Disk_Open probes (null restores diskTypes); returns the
// previous one. For embedders and tests that add a type.
const DiskTypeOpenFn *Disk_SetTypes(const DiskTypeOpenFn *types);

// Opens name through the registry and locks it (write lock when lockForWrite). writable
// decides whether the disk gets a write operation. Null on failure, the reason pending.
Disk *Disk_Open(const char *name, bool writable, bool lockForWrite);

// A new zeroed object holding a copy of name; panics when memory runs out.
Disk *Disk_Alloc(const char *name);

// Frees the name and the object; null does nothing.
void Disk_Free(Disk *disk);

// Takes the disk file lock on the disk's file after an open, asking the user through
// hints when it is held by others or fails. True when the disk may be used (locked, or
// locking is off, or the user answered OK to using it unlocked); false with the reason
// pending, also when that hint is hidden (hidden is never taken for OK).
bool Disk_Lock(const char *name, Disk *disk, bool forWrite);

// Releases the lock Disk_Lock took, if any. False (posted as an error) when the release
// failed; the caller's close goes on.
bool Disk_Unlock(Disk *disk);

// Releases the lock of every disk the process has locked (Disk_Lock) and not unlocked,
// as Disk_Unlock does, for a process about to end that leaves nothing for those locks
// to guard: no more writes, no file still to remove. Lock files left by a process that
// ended are judged stale only on its own host, so another host would find them held.
// The disks stay open, unlocked.
void Disk_ReleaseLocks();

// The information record of a disk by name, opened without a lock of its own (a child's
// parent is still read-locked while it is open). Null with the reason pending.
DiskInfo *Disk_GetInfo(const char *name);

// Frees a record from Disk_GetInfo; null does nothing.
void Disk_FreeInfo(DiskInfo *info);

// The records of the disk by name and of each of its parents, child first, from one open
// of the chain (as Disk_GetInfo opens it): *count records, freed with
// Disk_FreeChainInfo. Null with the reason pending.
DiskInfo *Disk_GetChainInfo(const char *name, size_t *count);
void Disk_FreeChainInfo(DiskInfo *infos, size_t count);

// Frees the strings of a record filled by Disk.getInfo and clears them; the record itself
// stays (for records on the stack).
void Disk_ClearInfo(DiskInfo *info);
