// Disk modes and redo logs: finding the redo log a disk has left over, asking what to do
// with it and doing it (commit into the disk, discard, append, keep), and the name of a
// new redo log.
#pragma once

#include <cstddef>

#include "msg/msg.h"

struct COWDiskHeader;

enum DiskMode : int {
  DISK_MODE_PERSISTENT = 1,
  DISK_MODE_NONPERSISTENT = 2,
  DISK_MODE_UNDOABLE = 3,
  DISK_MODE_UNDOABLE_APPEND = 4,  // undoable, going on with the existing redo log
};

// The answers offered for a leftover redo log, each ended by an entry with a null id:
// when the disk is opened or closed, and for the undoable modes (3, 4).
extern const MsgButton redoActionsAtOpen[];          // Commit, Discard, Cancel
extern const MsgButton redoActionsAtOpenUndoable[];  // Commit, Discard, Append, Cancel
extern const MsgButton redoActionsAtClose[];         // Commit, Discard
extern const MsgButton redoActionsAtCloseUndoable[]; // Commit, Discard, Keep

// Deals with a leftover redo log of *diskName before the disk is used. Without a redo-log
// directory (settings "<disk>.redoLogDir", then "redoLogDir"; empty means none) the redo
// log is "<disk>.REDO"; with one, *diskName is replaced by its absolute form (a new heap
// string, the old one freed) and the directory is searched by device and inode.
//
// A redo log must be a COW child that is not the disk's own file ("Bad redo log"
// otherwise). One whose commit was interrupted after the disk received part of it is
// committed without a question, the only way to make the disk whole. One that stores
// nothing is deleted without a question. Otherwise the user is asked (or, with
// noQuestion, the list's third answer is taken): Discard deletes it; Commit folds it into
// the disk and deletes it (Disk_CommitChild: only once the commit has run through and the
// disk's file is synced, with the stop signals held); Append sets *mode to
// DISK_MODE_UNDOABLE_APPEND and Keep leaves it; Cancel fails. noQuestion needs a list
// with a third answer (atOpen, or mode 3 or 4); without one it fails as a cancel would. A
// redo log is deleted only while its write lock is held: one that another process holds
// stays.
//
// True when the disk may be used now; redoName (size bytes) then names the redo log to
// use: a new unique name, or the one kept or appended to. False with the reason pending
// or printed; the redo log is then where it was, unless only its deletion failed.
bool Disk_CheckRedoLog(char **diskName, char *redoName, size_t size, DiskMode *mode, bool noQuestion,
                       bool atOpen);

// Searches directory for a redo log of diskPath: an entry named "<base name>.REDO..."
// whose COW header names, as its parent, the same file (device and inode). On a match
// redoName holds "<directory>/<entry>" and *found is true. The lock files kept next to
// a redo log and root disks are passed over. False on an error (reason pending).
bool Disk_FindRedoLog(const char *diskPath, const char *directory, char *redoName, size_t size, bool *found);

// Reads the 1636-byte header of a file without waiting on a FIFO; true when all of it
// was read and it carries the COW magic and version 1. Otherwise false with errno set
// (EINVAL for a file that is not a COW file).
bool COWDisk_ReadHeader(const char *name, COWDiskHeader *header);

// The display name of a mode (configurable under "disklib.diskmode.*"); "" for other values.
const char *Disk_ModeName(DiskMode mode);
