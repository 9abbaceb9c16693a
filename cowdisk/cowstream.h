// Filling a new, empty COW root disk front to back in one pass (import). Each grain is
// written once, whole, in file order and together with the grains after it in large
// writes; each grain table once, when the writer leaves its span; each page of the root
// directory once, when the writer leaves it. Data always reaches the file before the map entry that points at
// it, and the writer never asks the file for its size. The storage is asked to write the
// grains every 16 MiB (COWFile_StartWriteback), so that the sync the caller makes at the
// end (COWDisk_Publish) finds little left to wait for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cowdisk/cowformat.h"
#include "cowdisk/cowroot.h"
#include "util/fileio.h"

struct Disk;

struct COWStream {
  Disk *disk;
  uint64_t next;  // the lowest virtual sector the next write may touch
  uint32_t eof;  // the file sector the next table or grain goes to
  uint32_t span;  // root entry whose table is being filled; UINT32_MAX before the first
  uint32_t tableSector;  // file sector kept for that table
  uint8_t table[COWDISK_TABLE_BYTES];
  uint32_t rootPage;  // root directory page being filled; UINT32_MAX before the first
  uint8_t rootBytes[COWROOT_PAGE_ENTRIES * 4];  // its entries as the file holds them
  uint64_t grain;  // virtual grain being assembled; UINT64_MAX when none
  std::vector<uint8_t> grainBytes;
  PageBuffer out;  // whole grains that follow each other in the file
  size_t outLen;
  uint32_t outSector;  // file sector of out[0]
  uint64_t writebackFrom;  // file byte from which the storage has not been asked to write
};

// Starts filling disk, a writable COW root disk that stores nothing yet. The disk must
// not be written by any other means until COWStream_Finish. False (with "Out of memory."
// or the reason pending) when it cannot start.
bool COWStream_Begin(COWStream *w, Disk *disk);

// Stores count sectors from firstSector, which must not lie below the end of any earlier
// write (sectors in between read as zeros). Sectors of a grain no write touches stay
// unstored. False when the range lies beyond the map, goes backwards, or the file
// cannot grow (the reason pending); file errors go through the retry-or-abort question.
bool COWStream_Write(COWStream *w, uint32_t firstSector, uint32_t count, const void *buffer);

// Writes what is left: the last grains, the last table, the last root directory page. The disk is
// then an ordinary open disk again. False when the file cannot grow.
bool COWStream_Finish(COWStream *w);
