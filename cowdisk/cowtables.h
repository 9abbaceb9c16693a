// A bounded cache of one disk's grain tables as their file bytes, the least recently
// used given up first. Sized by the disk's map: every table of a disk up to 2 GiB fits
// (256 tables, 512 KiB), so a disk read at random rereads no table once it has been
// read, and a larger disk keeps the tables in use. One allocation at open; the memory of
// slots never used is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t COWTABLES_MAX_SLOTS = 256;

struct COWTableCache {
  uint32_t slots;  // tables it can hold
  uint32_t used;  // slots handed out so far
  uint32_t bucketBits;  // log2 of the number of hash buckets
  uint8_t *block;  // the one allocation: the arrays below, then the tables' bytes
  uint32_t *sector;  // per slot: file sector of its table, 0 for none
  uint16_t *prev;  // per slot: the more recently used neighbour in the use order
  uint16_t *next;
  uint16_t *chain;  // per slot: the next slot in its hash bucket
  uint16_t *bucket;  // first slot of each hash bucket
  uint8_t *bytes;  // slots * COWDISK_TABLE_BYTES
  uint16_t head;  // most recently used slot
  uint16_t tail;  // least recently used slot
};

// The slots a map of numRootEntries tables gets: all of them up to the bound, at least 1.
uint32_t COWTables_SlotsFor(uint32_t numRootEntries);

// The bytes COWTables_Init allocates for that many slots.
size_t COWTables_Bytes(uint32_t slots);

// An empty cache of slots (1 .. COWTABLES_MAX_SLOTS) tables. False when out of memory.
bool COWTables_Init(COWTableCache *c, uint32_t slots);

// Frees what Init allocated; the cache is then empty with no slots.
void COWTables_Free(COWTableCache *c);

// The cached bytes of the table at file sector tableSector, made the most recently used;
// null when it is not cached.
uint8_t *COWTables_Find(COWTableCache *c, uint32_t tableSector);

// A slot for the table at tableSector (not cached), the least recently used table's when
// every slot is taken; the caller fills its bytes (COWDISK_TABLE_BYTES) and then calls
// COWTables_Keep. Until then no table is cached under either sector.
uint8_t *COWTables_Claim(COWTableCache *c);

// Caches the bytes of the slot last claimed as the table at tableSector, the most
// recently used.
void COWTables_Keep(COWTableCache *c, uint8_t *slotBytes, uint32_t tableSector);

// Forgets every table (the file was written past the cache).
void COWTables_Clear(COWTableCache *c);
