// The root directory of a COW disk in memory: a page of COWROOT_PAGE_ENTRIES entries at
// a time, read from the file when first needed and kept in a bounded cache shared by the
// disks of one chain, the least recently used page given up first, whichever disk's it
// is. A disk remembers only which of its pages hold an entry that is not 0 (a bit a
// page, set by the open's walk of the map and by every new table) and where each page
// sits in the cache (a byte a page), so that a directory of the largest size (8,192
// pages, 32 MiB in the file) costs 9 KiB plus the chain's share of the cache, at most
// COWROOT_CHAIN_PAGES pages (256 KiB), however deep the chain. Pages without a table
// are never read. While the pages the sharing disks may use fit the cache, a page once
// read stays, and a lookup is an index and a load; only a chain whose pages do not fit
// keeps the use order on every lookup.
//
// The cache holds what the file holds: a new entry goes to the file (the caller's
// write) and to the cached page in one step (COWRoot_Set); nothing is held back.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t COWROOT_PAGE_ENTRIES = 1024;  // 4 KiB of entries
inline constexpr uint32_t COWROOT_CHAIN_PAGES = 64;  // the whole chain's cache: 256 KiB
inline constexpr uint8_t COWROOT_NONE = 0xFF;  // a page not in the cache

struct COWRootDir;

struct COWRootCache {
  uint32_t refs;  // disks sharing it
  uint32_t slots;  // pages it can hold
  uint32_t used;  // slots handed out so far
  uint64_t wanted;  // pages the sharing disks may use
  bool ordered;  // wanted > slots: pages are given up, so every lookup keeps the use order
  uint32_t *entries;  // slots * COWROOT_PAGE_ENTRIES root entries, host order
  COWRootDir **owner;  // per slot: the disk whose page it holds, null for none
  uint32_t *page;  // per slot: the page number in its owner's directory
  uint8_t *prev;  // per slot: the more recently used neighbour
  uint8_t *next;
  uint8_t head;  // most recently used slot
  uint8_t tail;  // least recently used slot
};

// One disk's root directory.
struct COWRootDir {
  uint32_t rootDirOffset;  // file sector of entry 0
  uint32_t numEntries;
  uint32_t numPages;
  uint32_t usedPages;  // pages whose bit is set
  uint32_t want;  // pages counted in the cache's wanted for this disk
  uint64_t *used;  // a bit per page: it may hold an entry that is not 0
  uint8_t *slot;  // per page: its cache slot, or COWROOT_NONE
  COWRootCache *cache;  // null until COWRoot_Join
};

// Sets up the directory of numEntries at file sector rootDirOffset with no page used
// and no cache; false when out of memory (what was allocated is freed by
// COWRoot_Release).
bool COWRoot_Init(COWRootDir *d, uint32_t rootDirOffset, uint32_t numEntries);

// The bytes COWRoot_Init allocates for numEntries.
size_t COWRoot_Bytes(uint32_t numEntries);

// Gives the directory a cache: the parent's when parent is given (grown by what this
// disk may use, up to COWROOT_CHAIN_PAGES; every page cached so far is then read again
// when needed), else a new one. A writable disk may use every page, one opened for
// reading the pages it has entries in. The bytes the cache grew by (its whole size when
// new) go to *grownBytes. False when out of memory: the parent's cache is then as it was.
bool COWRoot_Join(COWRootDir *d, COWRootDir *parent, bool writable, size_t *grownBytes);

// Gives up the disk's pages and its share of the cache (the last one frees it) and the
// directory's memory. A directory never set up, or released already, is ignored.
void COWRoot_Release(COWRootDir *d);

// Root entry r (< numEntries) was found not 0 in the file.
void COWRoot_Mark(COWRootDir *d, uint32_t r);

// Whether page p may hold an entry that is not 0.
inline bool COWRoot_PageUsed(const COWRootDir *d, uint32_t p) {
  return (d->used[p / 64] >> (p % 64) & 1) != 0;
}

// The slow path of COWRoot_Get: a page not in the cache.
bool COWRoot_Load(COWRootDir *d, int fd, uint32_t r, uint32_t *table);
void COWRoot_Touch(COWRootCache *c, uint8_t s);

// Root entry r (< numEntries) of the disk whose file is fd: 0 when it names no table.
// A page not in the cache is read from the file first (unless no entry of it is used:
// then the entry is 0). False when that read failed or came short (errno set, logged):
// the entry is unknown and the caller's operation must fail.
inline bool COWRoot_Get(COWRootDir *d, int fd, uint32_t r, uint32_t *table) {
  const uint8_t s = d->slot[r / COWROOT_PAGE_ENTRIES];
  if (s == COWROOT_NONE) [[unlikely]] {
    return COWRoot_Load(d, fd, r, table);
  }
  COWRootCache *c = d->cache;
  if (c->ordered) [[unlikely]] {
    COWRoot_Touch(c, s);
  }
  *table = c->entries[size_t{s} * COWROOT_PAGE_ENTRIES + r % COWROOT_PAGE_ENTRIES];
  return true;
}

// Root entry r is now table, as the caller has written (or is about to write) it to the
// file: the cached page, if any, changes with it, and the page counts as used.
void COWRoot_Set(COWRootDir *d, uint32_t r, uint32_t table);

// Forgets the disk's cached pages (its file's directory was written past the cache).
void COWRoot_Forget(COWRootDir *d);
