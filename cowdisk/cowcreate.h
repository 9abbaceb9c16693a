// Creation of COW disk files (a root disk of a geometry, or an empty child over a parent)
// and shrinking of a root disk without its all-zero grains.
#pragma once

#include <cstdint>

#include "disk/disk.h"

// Creates name as a new COW file and returns it open for writing and write-locked:
// with no parent a root disk of cylinders x heads x sectors sectors (at most 4,193,025
// in all), with a parent a child of the parent's capacity and geometry, recording the
// parent's name and generation. reserveKB kilobytes are reserved after the root
// directory; the first tables and grains go there.
//
// An existing file is overwritten only after the user says yes, and only once its write
// lock is held; a refused overwrite fails with errno EEXIST and no message. The new disk
// is written into a file without a name in the existing file's folder and, once complete
// and synced, renamed over it (the file a link names is replaced, the link kept), taking
// its owner and mode where it may: on failure the existing file is as it was. Where the
// file system makes no files without a name, and under flock locks (the lock is on the
// existing file itself), the file is emptied and rewritten in place instead. Fails
// (DISK_OPEN_FAILED, reason pending) for a parent name of 1024 bytes or more, and for a
// name that is the file of the parent or of one of its parents. A file this call made or
// emptied is deleted again on failure. On success the parent belongs to the new disk;
// on failure it stays the caller's.
DiskOpenResult COWDisk_Create(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, Disk *parent,
                              uint32_t reserveKB);

// COWDisk_Create of a root disk (with reserveKB reserved as there) that gets its name
// only from COWDisk_Publish, once the caller has filled it: until then a process that
// ends leaves no new file, and an existing file under the name stays as it was.
// Disk.remove and Disk.close before the publication drop the new file and leave the name
// alone; so does Abort after a failed file step (COWDisk_IOError), which leaves no lock
// of the process behind. Where the file system makes no files without a name (and under
// flock locks over an existing file) the disk is made under its name as COWDisk_Create
// makes it, and a crash leaves it half filled.
DiskOpenResult COWDisk_CreateUnnamed(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                                     uint32_t reserveKB);

// Syncs the file of a disk from COWDisk_CreateUnnamed, gives it its name (or renames it
// over the file it replaces) and syncs the folder: the disk is then complete and
// durable under its name. True at once for a disk that has its name already, after the
// sync. False with the reason pending when the sync fails or a file of that name has
// appeared meanwhile; the disk then stays without a name.
bool COWDisk_Publish(Disk *disk);

// A file without a name (O_TMPFILE), open for reading and writing, that is to take the
// place of name: in the folder of the file name leads to (through links), given that
// file's owner and mode where it may (existingFd, when not -1, is that file open), with
// *target set to its canonical path (the caller frees it); or, when nothing is under
// name, in the folder of name, with *target null. -1 (errno set) where the file system
// makes no files without a name, or when a name that exists cannot be resolved.
int COWDisk_OpenUnnamedBeside(const char *name, int existingFd, char **target);

// Syncs fd, a file from COWDisk_OpenUnnamedBeside that is complete, and gives it its
// name: linked under name, or with replaces (its target) renamed over that file by way
// of a temporary name beside it; then syncs the folder. False with the reason pending
// when the sync fails or a file of the name has appeared meanwhile: the file then stays
// without a name, and the file it was to replace as it was.
bool COWDisk_PublishFile(int fd, const char *name, const char *replaces);

// Makes a name made or renamed in the folder of path durable (fsync of the folder). A
// failure is only logged: the file itself is complete either way.
void COWDisk_SyncFolderOf(const char *path);

// False (reason pending) when name lies on a remote file system and the user cancels
// after the hint "hint.cowdisk.nfsmounted"; true otherwise.
bool COWDisk_CheckRemoteFile(const char *name);

// Rewrites the root disk name without its all-zero grains and tables, through a
// temporary disk ("<name>.tmp" unless the user picks another place when space is short)
// that is filled without a name (COWDisk_CreateUnnamed) and is complete, flushed and
// given the source's owner, mode and generation (children of the disk stay valid)
// before it takes the temporary name and then replaces the source in one rename, all
// under the source's write lock. True when the disk was rewritten. On every failure, a
// crash too, the source is unchanged; only a failed rename (or a crash just before it)
// leaves the complete new disk under the temporary name. Refuses
// a child disk (its data would lose the parent's part) and a name of 252 bytes or more.
bool COWDisk_Shrink(const char *name);

// True when name is the file of disk or of one of its parents (same device and inode).
bool COWDisk_ChainHoldsFile(Disk *disk, const char *name);
