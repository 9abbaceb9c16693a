// The partition structure of a virtual disk: the MBR, chains of extended description
// sectors (logical partitions) and BSD disklabels inside BSD slices, read into one
// process-wide list, and the listing of that list with the type names.
#pragma once

#include <cstdint>

// The reader never looks inside the disk; it only hands the pointer back to its callback.
struct Disk;

// Capacity of the partition list.
constexpr int LOOP_SRV_MAX_PARTITIONS = 32;

enum : int {
  PART_KIND_BIOS = 0,  // from the MBR or an extended description sector
  PART_KIND_BSD = 1,   // from a BSD disklabel
};

// One partition found on the disk.
struct PartitionEntry {
  int number;       // what the user types: 1 to 4 for MBR slots, 5 and up for the rest
  int isContainer;  // 1 for an extended entry of the MBR or a BSD slice: no data of its own
  int kind;         // PART_KIND_BIOS or PART_KIND_BSD
  int typeId;       // MBR type byte or BSD fstype byte
  uint32_t start;   // first sector, absolute on the disk
  uint32_t size;    // length in 512-byte sectors
};

// Fills count sectors from firstSector into buf (count * 512 bytes).
// Returns nonzero for success, 0 for failure. The reader asks for one sector at a time.
typedef int (*PartReadFn)(Disk *disk, uint32_t firstSector, uint32_t count, void *buf);

// Empties the list and reads the whole structure from the MBR on. Returns 1, or 0 after
// printing the reason on standard error (a failing read is silent). Records added before
// a failure stay in the list.
int Part_ReadAll(PartReadFn read, Disk *disk);

// Reads the description sector at base + offset: the MBR when base is 0, otherwise one
// sector of the extended chain that starts at base. Logical and BSD partitions take
// *next (then incremented). Follows the chain below it depth first and ends a chain that
// loops or runs longer than the list could hold. Returns 1, or 0 as Part_ReadAll.
int Part_ReadTable(PartReadFn read, Disk *disk, int *next, uint32_t base, uint32_t offset);

// Reads the disklabel in the sector after sliceStart and adds one record per entry whose
// fstype is not 0, numbered from *next. At most the 22 entries that fit in the sector are
// read. Returns 1, or 0 as Part_ReadAll.
int Part_ReadBsdLabel(PartReadFn read, Disk *disk, int *next, uint32_t sliceStart);

// Copies the record to the end of the list. Returns 0 with a message when it is full.
int Part_Add(const PartitionEntry *entry);

// The first record with that number, or null.
const PartitionEntry *Part_FindByNumber(int number);

// Number of records in the list.
int Part_Count();

// The record at index, or null when index is not in [0, count).
const PartitionEntry *Part_GetByIndex(int index);

// Writes the header and one row per record on fd; containers are left out when
// hideContainers is set. False, with errno of the failed write, as soon as a line could
// not be written whole.
bool Part_Print(int fd, bool hideContainers);

// "BIOS", "BSD", or "Bug!" for any other kind.
const char *Part_KindName(int kind);

// The type name for the kind's table, or "Bug!" for an unknown kind.
const char *Part_TypeName(int kind, int typeId);

// Name of an MBR type byte, or "Unknown".
const char *Part_BiosTypeName(int typeId);

// Name of a BSD fstype, or "Unknown".
const char *Part_BsdTypeName(int typeId);
