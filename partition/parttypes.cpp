/*
 * Turns partition kinds and type ids into text for the listing. Two constant tables share one
 * linear search, and Part_TypeName chooses the table by kind, because the same number means
 * different things in each: 7 is HPFS/NTFS as an MBR type but 4.2BSD as a BSD fstype. All results
 * are string literals, so callers must not free them and may keep them.
 */
#include "partition/parttypes.h"

#include "partition/partition.h"

// Several ids share a name; no id occurs twice.
const PartTypeName biosPartitionTypes[75] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
    {0, nullptr},
};

// Ids and positions part ways after 14, so the table has to be searched rather than indexed. The
// size of 17 covers 16 names and the end pair. Id 10 is itself named Unknown, so that result does
// not prove an id is missing.
const PartTypeName bsdPartitionTypes[17] = {
    {0, "Empty"},      {1, "Swap"},      {2, "Version 6"}, {3, "Version 7"},
    {4, "System V"},   {5, "4.1BSD"},    {6, "Version 8"}, {7, "4.2BSD"},
    {8, "MSDOS"},      {9, "4.4LFS"},    {10, "Unknown"},  {11, "HPFS"},
    {12, "ISO9660"},   {13, "Boot"},     {14, "Vinum"},    {17, "Linux"},
    {0, nullptr},
};

namespace {

// Stops at the null name and not at id 0, because id 0 is a real entry in both tables. Without the
// end pair the loop would run past the array. An id out of range, even a negative one, just finds
// no match.
const char *LookUp(const PartTypeName *table, int id) {
  for (const PartTypeName *p = table; p->name != nullptr; p++) {
    if (p->id == id) {
      return p->name;
    }
  }
  return "Unknown";
}

}  // namespace

const char *Part_BiosTypeName(int typeId) {
  return LookUp(biosPartitionTypes, typeId);
}

const char *Part_BsdTypeName(int typeId) {
  return LookUp(bsdPartitionTypes, typeId);
}

const char *Part_KindName(int kind) {
  switch (kind) {
    case PART_KIND_BIOS:
      return "BIOS";
    case PART_KIND_BSD:
      return "BSD";
    default:
      return "Bug!";
  }
}

// An unlisted id under a valid kind gives "Unknown", while a kind outside the two constants gives
// "Bug!", since the table readers store only those two.
const char *Part_TypeName(int kind, int typeId) {
  switch (kind) {
    case PART_KIND_BIOS:
      return Part_BiosTypeName(typeId);
    case PART_KIND_BSD:
      return Part_BsdTypeName(typeId);
    default:
      return "Bug!";
  }
}
