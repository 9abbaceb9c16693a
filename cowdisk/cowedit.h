// Changes to an existing COW disk that leave its data where it is: growing a root disk,
// and pointing a child at another parent that holds the same data.
#pragma once

#include <cstdint>

// The largest capacity the creation limit allows a root disk (about 2 GiB).
constexpr uint32_t COWDISK_MAX_ROOT_CAPACITY = 4193025;

// Grows the root disk name to cylinders x heads x sectors under its write lock. The
// header's capacity, geometry and root entry count change; no table or grain moves, and
// the sectors past the old capacity read as zeros (what a damaged file held there is
// cleared first). The generation stays, as no sector of the old capacity changed: the
// children made over the disk are then refused for their capacity, not taken for
// children of other data. False with the reason pending for a child, a size that is not
// larger, one past COWDISK_MAX_ROOT_CAPACITY, and one whose root entries do not fit the
// root directory's sectors while tables or grains follow it (they cannot move).
bool COWDisk_Grow(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors);

// Records parentName, exactly as given, as the parent of the child file childName, under
// the child's write lock, and flushes it. Unless unsafe, parentName must open as a disk
// whose generation is the one the child recorded and whose capacity is the child's, and
// must neither be the child nor have it in its chain. With unsafe only the name is
// written, whatever parentName is. False with the reason pending.
bool COWDisk_SetParent(const char *childName, const char *parentName, bool unsafe);
