// Commit of a child COW disk into its parent, and generation renewal.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "msg/msg.h"

// Buttons of the commit's out-of-range question: Abort, Ignore, Ignore All.
extern const MsgButton cowWildWriteButtons[];

// Disk.commit: writes every sector the child stores, one at a time in ascending order,
// into its parent (which must have a write operation), with progress about 50 times.
// Child sectors that cannot be read end the process.
//
// A COW parent opened for writing and not yet written is renewed first, to a generation
// the child has recorded and synced before (its commit record): until the commit is done
// the child opens over the parent of either generation, so a commit stopped at any point
// can be read and completed. Once every sector is written the parent is synced, then the
// child records the parent's new generation (it shows the same data over it) and drops
// the record. A parent written before the commit is not followed.
//
// False (reason pending or printed) when the commit could not start (the record or the
// renewal failed: nothing was written), when the parent refused a write, when the child's
// map is damaged or could not be read again (a page of its root directory), or when the
// parent could not be synced: the child then holds data the parent may lack and must be
// kept.
bool COWDisk_Commit(Disk *disk);

// Gives a writable disk a fresh generation (COWDisk_RenewGeneration); false when that
// failed.
bool COWDisk_UpdateGeneration(Disk *disk);

// Rewrites the generation at byte 1060 of the disk's file as fresh and syncs the file;
// warns when the word there differs from the disk's. True when done: generationPending
// is then clear. On failure the write path refuses writes, so generationPending stays
// set and the next write tries again; the failure is reported once per open.
bool COWDisk_RenewGeneration(Disk *disk, uint32_t fresh);

// A fresh 32-bit value: the processor's cycle counter, upper half XOR lower half.
uint32_t COWDisk_NewGeneration();
