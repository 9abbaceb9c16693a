// The validity rules of a COW file's map, in one place for the open and for the check:
// every table and grain lies wholly in the data area (behind the root directory, inside
// the file), no grain maps sectors beyond the capacity, no two entries share file
// sectors, and a child matches its parent. The walk reads the file through a source,
// a bounded piece at a time, and marks the sectors entries claim in bitmaps of one
// window of the data area at a time: its memory is a few such bitmaps whatever the
// file holds (at most COWMAP_WINDOW_SECTORS / 8 bytes each, a bit per kept table), and
// its time follows what the file really holds, one pass over the map per window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cowdisk/cowformat.h"

// The bytes of one COW file.
struct COWMapSource {
  void *ctx;
  uint64_t length;  // bytes
  // Reads len (> 0) bytes at offset; offset + len never exceeds length. False on an error.
  bool (*read)(void *ctx, uint64_t offset, void *buf, size_t len);
  // The first offset at or after offset that may hold bytes other than zero (length
  // when none does), so that holes of a sparse file are not read. May be null.
  uint64_t (*dataFrom)(void *ctx, uint64_t offset);
};

// Where the map of one file lies, from its header and length.
struct COWMapLayout {
  uint32_t capacity;
  uint32_t granularity;  // a power of two up to COWDISK_MAX_GRANULARITY
  uint32_t numRootEntries;
  uint32_t rootDirOffset;
  uint64_t rootEnd;  // first sector behind the root directory: the data area starts here
  uint64_t fileSectors;  // whole sectors of the file: the data area ends here
};

// The header rules the map depends on. Each caller words its own message.
// A granularity the map arithmetic can use: a power of two up to COWDISK_MAX_GRANULARITY.
bool COWMap_GranularityValid(uint32_t granularity);
// The layout of a header whose granularity is valid.
COWMapLayout COWMap_Layout(const COWDiskHeader &h, uint64_t fileBytes);
// The root directory starts after the header and ends inside the file.
bool COWMap_RootDirFits(const COWMapLayout *layout);
// A table or grain of length sectors at start lies wholly in the data area.
bool COWMap_InDataArea(const COWMapLayout *layout, uint64_t start, uint32_t length);

// A table or a grain: the file sectors one map entry claims.
struct COWMapExtent {
  uint64_t start;
  uint32_t length;
  uint32_t rootEntry;
  uint32_t entry;  // table entry of a grain; COWMAP_TABLE for a table
};
constexpr uint32_t COWMAP_TABLE = UINT32_MAX;

enum COWMapProblemKind : int {
  COWMAP_ROOT_ENTRY,  // a table outside the data area, or unreadable
  COWMAP_TABLE_ENTRY,  // a grain outside the data area or beyond the capacity
  COWMAP_OVERLAP,  // two entries share file sectors (extent and other)
  COWMAP_TOO_MANY,  // more entries than the file has room for: a table not walked, or the grains' end
  COWMAP_KIND_COUNT,
};

struct COWMapProblem {
  COWMapProblemKind kind;
  COWMapExtent extent;  // the entry at fault (the later one of an overlap)
  COWMapExtent other;  // an overlap's earlier entry
  bool unreadable;  // a root entry whose table could not be read
};

// One sentence for the problem, without a final stop: the words of the check's report.
void COWMap_Describe(const COWMapProblem *p, const COWMapLayout *layout, char *buf, size_t size);

// What the walk reports, as it goes.
struct COWMapSink {
  void *ctx;
  // Every root entry that is not 0, sound or not, in ascending order; false stops the
  // walk (a budget is spent). May be null.
  bool (*rootEntry)(void *ctx, uint32_t r, uint32_t tableSector);
  // Every problem. May be null.
  void (*problem)(void *ctx, const COWMapProblem *p);
  // Progress over the root entries. May be null.
  void (*progress)(void *ctx, uint32_t done, uint32_t total);
  // Every table or grain that shares file sectors with another (each of an overlap's
  // two), possibly more than once, in no order. May be null.
  void (*shared)(void *ctx, const COWMapExtent *e);
  // How many overlaps go to problem: the first ones in the order of the file sectors
  // the later entry of each starts at (ties: the longer entry first, then the map
  // position). The rest are only counted (COWMapCounts.overlaps); finding each one's
  // partner would take a pass over the map per overlap.
  uint32_t overlapsShown;
  // The window of the data area the walk marks at a time; 0 for COWMAP_WINDOW_SECTORS.
  // Smaller windows take less memory and more passes.
  uint64_t windowSectors;
};
constexpr uint64_t COWMAP_WINDOW_SECTORS = uint64_t{1} << 20;  // 128 KiB bitmaps, 4 windows in the largest file

struct COWMapCounts {
  uint32_t tables;  // entries that passed, tables and grains
  uint32_t grains;
  uint64_t unreferencedSectors;  // in the data area, reached by no entry
  uint32_t problems;  // every problem, overlaps included
  uint32_t overlaps;  // entries that start on sectors an entry before them in file order holds
  bool complete;  // every entry was looked at
};

// Walks the root directory and every table of the file, applying the rules. Tables that
// share sectors with an earlier one are reported and not walked, so entries that all
// point at one table cost one table's work. Problems other than overlaps come first, in
// map order; overlaps after them. False when the root directory could not be read, the
// bitmaps could not be allocated (errno ENOMEM) or the sink stopped the walk (counts
// then hold what was seen).
bool COWMap_Walk(const COWMapSource *source, const COWMapLayout *layout, const COWMapSink *sink,
                 COWMapCounts *counts);

// The rules between a child and its parent: the bits of what does not match.
constexpr uint32_t COWMAP_PARENT_GENERATION = 1;  // the child records another generation
constexpr uint32_t COWMAP_PARENT_CAPACITY = 2;  // the capacities differ
uint32_t COWMap_ParentMismatch(uint32_t childParentGeneration, uint32_t childCapacity, uint32_t parentGeneration,
                               uint32_t parentCapacity);
