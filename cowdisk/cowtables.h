// A bounded cache of grain tables as their file bytes, shared by the disks of one chain,
// the least recently used table given up first, whichever disk's it is. Each disk asks
// for the slots its map can use (every table of a disk up to 2 GiB: 256 tables, 512 KiB)
// and the cache grows by that when the disk joins, up to a bound for the whole chain
// (COWTABLES_CHAIN_SLOTS: 512 tables, 1 MiB). So a disk or a chain whose tables fit is
// read at random without rereading a table, and a deep chain of large disks keeps the
// tables in use (those of the disks near the top, which every read looks at, above all)
// in memory that does not grow with its depth: a per-disk bound of a whole map would
// hold 4 MiB for 8 full 2 GiB disks. The memory of slots never used is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t COWTABLES_MAX_SLOTS = 256;  // one disk's share: a whole 2 GiB map
inline constexpr uint32_t COWTABLES_CHAIN_SLOTS = 512;  // the whole chain's

struct COWTableCache {
  uint32_t refs;  // disks sharing it
  uint32_t owners;  // owner numbers handed out
  uint32_t slots;  // tables it can hold
  uint32_t used;  // slots handed out so far
  uint32_t bucketBits;  // log2 of the number of hash buckets
  uint8_t *block;  // the one allocation: the arrays below, then the tables' bytes
  uint32_t *sector;  // per slot: file sector of its table, 0 for none
  uint32_t *owner;  // per slot: the disk whose table it is
  uint16_t *prev;  // per slot: the more recently used neighbour in the use order
  uint16_t *next;
  uint16_t *chain;  // per slot: the next slot in its hash bucket
  uint16_t *bucket;  // first slot of each hash bucket
  uint8_t *bytes;  // slots * COWDISK_TABLE_BYTES
  uint16_t head;  // most recently used slot
  uint16_t tail;  // least recently used slot
};

// The slots a map of numRootEntries tables asks for: all of them up to the bound, at
// least 1.
uint32_t COWTables_SlotsFor(uint32_t numRootEntries);

// The bytes a cache of that many slots allocates.
size_t COWTables_Bytes(uint32_t slots);

// An empty cache of slots (1 .. COWTABLES_CHAIN_SLOTS) tables, shared by one disk so
// far; null when out of memory.
COWTableCache *COWTables_New(uint32_t slots);

// Another disk shares the cache: it grows by slots, up to COWTABLES_CHAIN_SLOTS, and
// forgets what it held (no table bytes may be in use). False when out of memory; the
// cache is then as it was and not shared further.
bool COWTables_Share(COWTableCache *c, uint32_t slots);

// A number that tells one sharing disk's tables from the others'.
uint32_t COWTables_NewOwner(COWTableCache *c);

// One disk stops sharing it; the last frees it. Null is ignored.
void COWTables_Release(COWTableCache *c);

// The cached bytes of owner's table at file sector tableSector, made the most recently
// used; null when it is not cached.
uint8_t *COWTables_Find(COWTableCache *c, uint32_t owner, uint32_t tableSector);

// A slot for a table that is not cached, the least recently used table's when every
// slot is taken; the caller fills its bytes (COWDISK_TABLE_BYTES) and then calls
// COWTables_Keep. Until then the table that was there is cached no more. The bytes of
// any table found or claimed before stay valid only until the next claim, by any
// sharing disk.
uint8_t *COWTables_Claim(COWTableCache *c);

// Caches the bytes of the slot last claimed as owner's table at tableSector, the most
// recently used.
void COWTables_Keep(COWTableCache *c, uint8_t *slotBytes, uint32_t owner, uint32_t tableSector);

// Forgets every table of owner (its file was written past the cache).
void COWTables_Forget(COWTableCache *c, uint32_t owner);
