// The COW disk file layout: header offsets, map geometry and the header's field-by-field
// encoding. Every integer in the file is a little-endian u32; every position is a file
// sector of 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

constexpr uint32_t COWDISK_MAGIC = 0x44574F43;  // "COWD" on disk
constexpr uint32_t COWDISK_VERSION = 1;
constexpr uint32_t COWDISK_FLAG_ROOT = 1;

constexpr uint32_t COWDISK_SECTOR_SIZE = 512;
constexpr size_t COWDISK_HEADER_SIZE = 1636;
constexpr uint32_t COWDISK_HEADER_SECTORS = 4;  // sectors 0..3 are the header's

// Header field offsets in bytes.
constexpr size_t COWDISK_OFF_MAGIC = 0;
constexpr size_t COWDISK_OFF_VERSION = 4;
constexpr size_t COWDISK_OFF_FLAGS = 8;
constexpr size_t COWDISK_OFF_CAPACITY = 12;
constexpr size_t COWDISK_OFF_GRANULARITY = 16;
constexpr size_t COWDISK_OFF_ROOTDIROFFSET = 20;
constexpr size_t COWDISK_OFF_NUMROOTENTRIES = 24;
constexpr size_t COWDISK_OFF_ENDSECTOR = 28;
constexpr size_t COWDISK_OFF_CYLINDERS = 32;  // root disk only
constexpr size_t COWDISK_OFF_HEADS = 36;  // root disk only
constexpr size_t COWDISK_OFF_SECTORS = 40;  // root disk only
constexpr size_t COWDISK_OFF_PARENTFILENAME = 32;  // child only, overlays the geometry
constexpr size_t COWDISK_OFF_PARENTGENERATION = 1056;
constexpr size_t COWDISK_OFF_GENERATION = 1060;
constexpr size_t COWDISK_OFF_SHORTTEXT = 1064;
constexpr size_t COWDISK_OFF_LONGTEXT = 1124;

// A commit in progress, recorded in the child before its parent's generation changes:
// the mark, then the generation the parent takes. The header sectors hold zeros here in
// every other file. While the parent has that generation the child still opens over it
// (it shows the same data: the parent only receives sectors the child stores), so an
// interrupted commit can be completed.
constexpr size_t COWDISK_OFF_COMMITMARK = 1636;
constexpr size_t COWDISK_OFF_COMMITGENERATION = 1640;
constexpr uint32_t COWDISK_COMMIT_MARK = 0x54494D43;  // "CMIT" on disk

constexpr size_t COWDISK_PARENTNAME_SIZE = 1024;
constexpr size_t COWDISK_SHORTTEXT_SIZE = 60;
constexpr size_t COWDISK_LONGTEXT_SIZE = 512;

// Grain tables: 512 entries of 4 bytes, exactly 4 sectors.
constexpr uint32_t COWDISK_TABLE_ENTRIES = 512;
constexpr uint32_t COWDISK_TABLE_BYTES = COWDISK_TABLE_ENTRIES * 4;
constexpr uint32_t COWDISK_TABLE_SECTORS = COWDISK_TABLE_BYTES / COWDISK_SECTOR_SIZE;

// What files made here hold.
constexpr uint32_t COWDISK_GRANULARITY = 32;
constexpr uint32_t COWDISK_ROOTDIR_OFFSET = 4;

// Offsets are signed 32-bit in the format: a COW file stays below 2^31 bytes.
constexpr uint64_t COWDISK_MAX_FILE_BYTES = uint64_t{1} << 31;
constexpr uint32_t COWDISK_MAX_FILE_SECTORS = static_cast<uint32_t>(COWDISK_MAX_FILE_BYTES / COWDISK_SECTOR_SIZE);

// Largest grain accepted on open, in sectors (32 MiB): larger powers of two fit no useful
// file and would only make the grain buffer huge.
constexpr uint32_t COWDISK_MAX_GRANULARITY = 65536;

// The header as values. Strings are NUL-terminated copies of the fixed fields.
struct COWDiskHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint32_t capacity;
  uint32_t granularity;
  uint32_t rootDirOffset;
  uint32_t numRootEntries;
  uint32_t endSector;
  uint32_t cylinders;  // root disk only
  uint32_t heads;
  uint32_t sectors;
  char parentFileName[COWDISK_PARENTNAME_SIZE];  // child only
  uint32_t parentGeneration;
  uint32_t generation;
  char shortText[COWDISK_SHORTTEXT_SIZE];
  char longText[COWDISK_LONGTEXT_SIZE];
};

// Decodes the 1636 header bytes field by field. The strings are cut to their field
// size - 1 so they always end in a NUL; parentNameTerminated (when given) tells whether
// the file's parentFileName had its own NUL.
void COWDisk_DecodeHeader(const uint8_t *bytes, COWDiskHeader *header, bool *parentNameTerminated);

// Encodes into 1636 bytes, zeros first: a root disk (flags bit 0) gets the geometry, a
// child its parentFileName, both the rest.
void COWDisk_EncodeHeader(const COWDiskHeader *header, uint8_t *bytes);

// True when the bytes start with the magic and version 1 (recognition of a COW file).
bool COWDisk_IsCOWHeader(const uint8_t *bytes, size_t length);

// ceil(capacity / (granularity * 512)) in 32-bit arithmetic, as the format states it;
// 0 for a granularity of 0 or of 2^23 and more, whose span does not fit 32 bits.
inline uint32_t COWDisk_RootEntriesFor(uint32_t capacity, uint32_t granularity) {
  uint32_t span = granularity * COWDISK_TABLE_ENTRIES;
  if (span == 0 || granularity > UINT32_MAX / COWDISK_TABLE_ENTRIES) {
    return 0;
  }
  return (span + capacity - 1) / span;
}

// Sectors that a root directory of n entries takes.
inline uint32_t COWDisk_RootDirSectors(uint32_t numRootEntries) {
  return static_cast<uint32_t>((uint64_t{numRootEntries} * 4 + COWDISK_SECTOR_SIZE - 1) / COWDISK_SECTOR_SIZE);
}

// Entry i of a root directory or grain table held as its file bytes.
inline uint32_t COWDisk_GetEntry(const uint8_t *table, uint32_t i) {
  return Bytes_Le32(table + size_t{i} * 4);
}
inline void COWDisk_SetEntry(uint8_t *table, uint32_t i, uint32_t value) {
  Bytes_PutLe32(table + size_t{i} * 4, value);
}
