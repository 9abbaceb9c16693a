// Commit of a child COW disk into its parent, and generation renewal.
#pragma once

#include <cstdint>

#include "disk/disk.h"
#include "msg/msg.h"

// Buttons of the commit's out-of-range question: Abort, Ignore, Ignore All.
extern const MsgButton cowWildWriteButtons[];

// Disk.commit: writes every sector the child stores, one at a time in ascending order,
// into its parent (which must have a write operation), with progress about 50 times.
// Child sectors that cannot be read end the process. False when the parent refused a
// write or the child's map is damaged: the child then holds data the parent lacks and
// must be kept.
bool COWDisk_Commit(Disk *disk);

// Gives a writable disk a fresh generation, rewritten at byte 1060 of its file; warns
// on a mismatch with the file and on failure (then the old one stays). Clears
// generationPending either way.
void COWDisk_UpdateGeneration(Disk *disk);

// A fresh 32-bit value: the processor's cycle counter, upper half XOR lower half.
uint32_t COWDisk_NewGeneration();
