// The COW disk type: open (the registry entry), the two-level sector map with allocation
// and file growth, reads through parent chains, writes, close, remove, information, and
// the retry-or-abort question on failed file operations.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "cowdisk/cowformat.h"
#include "cowdisk/cowroot.h"
#include "cowdisk/cowtables.h"
#include "disk/disk.h"

// The private state of an open COW disk, held in Disk.typeState. Creation and commit
// fill and use it as well.
struct COWDiskState {
  uint32_t flags;  // bit 0 COWDISK_FLAG_ROOT
  uint32_t granularity;  // sectors per grain
  int fd;
  // The root directory: pages read from the file on demand into a cache shared with the
  // parent's (cowroot.h), so that its memory is bounded whatever the map's size.
  COWRootDir root;
  uint32_t numRootEntries;
  uint32_t rootDirOffset;  // file sector of the root directory
  uint32_t eofSector;  // the next table or grain goes here
  uint32_t openEofSector;  // eofSector when the file was opened
  COWTableCache *tables;  // the grain tables read or written lately, shared with the parent's
  uint32_t tableOwner;  // this disk's owner number in it
  uint8_t *grainBuffer;  // granularity * 512 bytes, made at the first new grain; null before
  char shortText[COWDISK_SHORTTEXT_SIZE];
  char longText[COWDISK_LONGTEXT_SIZE];
  // Map entries that break the map rules (COWMap_Walk), each (root entry << 32) | table
  // entry, or COWMAP_TABLE for a table; sorted. They read as unstored, like entries
  // outside the data area, and cannot be written.
  uint64_t *damaged;
  uint32_t numDamaged;
  size_t mapBytes;  // memory held for the map: the root directory's page list and share of its
                    // cache, damaged entries, tables, and a writable disk's grain buffer
  bool generationPending;  // renew the generation before the next write
  bool renewalReported;  // a failed renewal was reported once
  bool commitInterrupted;  // a child opened over a parent that an unfinished commit renewed
  bool damageReported;  // a map entry outside the data area was reported once
  bool fullReported;  // growth past the largest file size was reported once
  // Syncs of the file run one at a time, since Disk.sync may run on another thread than
  // the writes' own syncs: the kernel reports a failed write-back to one sync of a file
  // description only, so a sync running beside the one that got the error could report
  // success for the pages that were lost. syncError is read and set under the lock.
  pthread_mutex_t syncLock;
  int syncError;  // errno of the first failed sync, 0 while none failed: what reached the disk is unknown
  bool syncReported;  // that failure was posted (on the thread that uses the disk)
  // A new disk made without its name (COWDisk_CreateUnnamed) until COWDisk_Publish: the
  // file the name leads to that it replaces (owned), or null for a new name.
  bool unnamed;
  char *replaces;
};

// The memory the maps of one chain may take when it is opened; an open that would need
// more is refused.
constexpr size_t COWDISK_MAX_CHAIN_MAP_BYTES = size_t{48} << 20;

// The state of a COW disk object.
inline COWDiskState *COWDisk_State(Disk *disk) {
  return static_cast<COWDiskState *>(disk->typeState);
}

// The registry entry: COWDisk_OpenWithParent without a parent.
DiskOpenResult COWDisk_Open(const char *name, bool writable);

// Opens a COW file. A child without a handed-in parent opens its parent by name
// (read-only, read lock). DISK_NOT_THIS_TYPE for a short header or another magic;
// DISK_OPEN_FAILED with the reason pending for every refused file. A handed-in parent
// belongs to the child on success and stays the caller's on failure.
DiskOpenResult COWDisk_OpenWithParent(const char *name, bool writable, Disk *parent);

// Disk.read: sectors a disk does not store read as zeros (root) or from the parent
// (child); sectors beyond the map read as zeros. 0, a parent's failing result, or -1 when
// a page of the root directory had to be read again and could not be (an I/O error, the
// file cut short): a failed read, never zeros or older data.
int COWDisk_Read(Disk *disk, uint32_t firstSector, uint32_t count, void *buffer);

// Disk.locate: by the same lookups as COWDisk_Read (damaged and lost-growth entries read
// as unstored, the same table cache): stored sectors in consecutive file sectors are
// one run of this file; unstored ones are zeros (root, or beyond the map) or the
// parent's answer for the unstored run. Non-zero when the parent offers no locate or
// clips its ranges, when the file layer is not the system's (a test's replaced calls
// must see every transfer), or when the map could not be read, as for COWDisk_Read.
int COWDisk_Locate(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent);

// Tells the kernel that the files of disk and of the COW disks below it will be read
// front to back, so that it reads further ahead (posix_fadvise). Only a hint.
void COWDisk_AdviseSequential(Disk *disk);

// Disk.write: 0 on success. Non-zero when a sector lies past the grain that holds the
// last sector of the capacity (a grain starting beyond it would break the map rules) or behind a
// damaged map entry, the file cannot grow further, a child's parent cannot be read for a
// new grain, or a page of the root directory cannot be read again (nothing is written
// then); file errors go through the retry-or-abort question. A new grain is
// written once, holding its present contents merged with the caller's sectors, before
// any table points at it (see COWDisk_MapSector).
int COWDisk_Write(Disk *disk, uint32_t firstSector, uint32_t count, const void *buffer);

// Disk.locateWrite: the run from firstSector that this disk's own grains store in
// consecutive file sectors, by the lookups of COWDisk_Write (so a grain it would store
// anew, damaged and lost-growth entries and a range past the grain holding the last
// sector of the capacity are not placed). Non-zero as well while the generation is
// still to be renewed (COWDisk_Write renews it, or refuses), and when the file layer is
// not the system's (a test's replaced calls must see every transfer). Overwriting stored
// sectors changes no map entry, so a caller's bytes there need nothing else.
int COWDisk_LocateWrite(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent);

// Disk.flush of a writable COW disk: syncs its file's data (fdatasync). -1 when the sync
// fails, reported once, and on every flush after that.
int COWDisk_Flush(Disk *disk);

// Disk.sync of a writable COW disk: the sync of COWDisk_Flush without its message, safe on
// another thread while the disk's own thread reads, writes and flushes it (it touches
// only the descriptor and the sync state under syncLock). After a failure, here or in
// any sync of the disk, it returns -1 without syncing again.
int COWDisk_Sync(Disk *disk);

// Disk.close: releases the lock, closes the parent chain, frees everything.
void COWDisk_Close(Disk *disk);

// Disk.remove: deletes the file while its lock is still held, then releases the lock and
// closes the parent chain; true when the file was deleted (otherwise the reason is
// pending and errno is the deletion's). Frees everything either way.
bool COWDisk_Remove(Disk *disk);

// Disk.getInfo.
void COWDisk_GetInfo(Disk *disk, DiskInfo *info);

// The file sector holding virtual sector s into *fileSector, with grainLeft the sectors
// from s to the end of its grain. *fileSector 0 (grainLeft 0) when s is not stored and
// allocate is false, and in every case when s lies beyond the map or behind a map entry
// outside the data area (reported once) or the file cannot grow: with allocate, 0 means
// the sector cannot be written. Allocation stores the grain with its present contents
// (zeros, or the parent's data) in the order every new grain is stored: the file grows,
// the grain is written whole, then its table, then the root entry when the table is new.
// False when the map could not be read (a page of the root directory, reread from the
// file, failed or came short): where s lies is unknown.
bool COWDisk_MapSector(Disk *disk, uint32_t s, bool allocate, uint32_t *fileSector, uint32_t *grainLeft);

// The bytes of the table at tableSector, read into the table cache unless it is cached
// already. They stay valid until the next table of any disk of the chain is loaded (the
// chain shares one cache); a change made to them must be written to the file before then.
uint8_t *COWDisk_LoadTable(Disk *disk, uint32_t tableSector);

// Grows the file by n sectors; the file's bytes end up as if one zero byte had been
// written at the end of each new sector, in as few writes as that allows.
void COWDisk_ExtendFile(Disk *disk, uint32_t n);

// True when the 512 bytes are all zero.
bool COWDisk_IsZeroSector(const void *buffer);

// Called after every file step of reading and writing: false when it did not fail.
// Otherwise asks Retry or Abort; true on Retry (repeat the step), Abort ends the process
// with status 255 after "File %s may be corrupted.". A disk still without its name
// (COWDisk_CreateUnnamed) says instead that the file under its name is as it was (or
// that none was made), closes its file and releases every lock of the process
// (Disk_ReleaseLocks) before it ends the process.
bool COWDisk_IOError(Disk *disk, int errorNumber, const char *operationName, bool failed);

// Reads len bytes at byte offset off of the disk's file, asking Retry/Abort on failure.
void COWDisk_ReadAt(Disk *disk, void *buf, size_t len, uint64_t off);

// Writes len bytes at byte offset off, asking Retry/Abort on failure.
void COWDisk_WriteAt(Disk *disk, const void *buf, size_t len, uint64_t off);

// Root entry r (< numRootEntries) as the file holds it, its page read into the root
// directory's cache when it is not there (COWRoot_Get). False when that read failed or
// came short (errno set): the entry is unknown, and the caller's step must fail.
inline bool COWDisk_GetRootEntry(COWDiskState *st, uint32_t r, uint32_t *tableSector) {
  return COWRoot_Get(&st->root, st->fd, r, tableSector);
}

// Sets up the root directory of numRootEntries at rootDirOffset, no entry used (the grain
// buffer is made at the first new grain); false with "Out of memory." pending (what was
// allocated is freed with the state).
bool COWDisk_AllocBuffers(COWDiskState *st);

// Makes the disk of a new file a table cache of slots tables (COWTables_SlotsFor) and a
// root directory cache for every page it may use, and charges them to mapBytes; false
// with "Out of memory." pending.
bool COWDisk_InitTables(COWDiskState *st, uint32_t slots);

// The same for an opened file, but a disk over a COW parent shares the parent's caches,
// grown by slots (and by the root directory pages it may use: all when writable, else
// those it has entries in) up to the chain's bounds (cowtables.h, cowroot.h), and is
// charged the growth.
bool COWDisk_JoinTables(COWDiskState *st, Disk *parent, uint32_t slots, bool writable);

// One sync of the file (COWFile_Sync) under syncLock, a failure recorded in syncError;
// errno stays the sync's. Every sync of an open disk's file goes through here, since
// Disk.sync may run on another thread. With failAfterFailure a sync after an earlier
// failure fails at once: a flush can no longer vouch for the writes the failed one lost.
// A sync of the disk's own steps (a new grain, the generation) syncs all the same, since
// its success shows that what it wrote reached the storage. True when it succeeded.
bool COWDisk_SyncFile(COWDiskState *st, bool failAfterFailure);

// A new zeroed state with its sync lock made; null when memory runs out.
COWDiskState *COWDisk_NewState();

// Frees the state's buffers, closes its file, frees the state (not the object).
void COWDisk_FreeState(COWDiskState *state);
