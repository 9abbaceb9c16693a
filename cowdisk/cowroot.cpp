/*
 * Keeps root directory pages in slots shared by several disks, linked both ways: a directory's
 * slot array leads to the page, and the slot's owner and page lead back. Code that fills or
 * empties a slot must change both sides. COWRoot_Init comes first; for a disk opened for reading,
 * COWRoot_Mark must have seen its entries before COWRoot_Join, which sizes its share from the
 * marked pages. After that COWRoot_Load fills slots on misses and COWRoot_Set updates them. Slots
 * hold the COWRootDir's address, so it must not move before COWRoot_Release.
 */
#include "cowdisk/cowroot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cowdisk/cowfile.h"
#include "cowdisk/cowformat.h"
#include "cowdisk/cowlru.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "util/bytes.h"

namespace {

constexpr uint8_t kNone = COWROOT_NONE;
static_assert(COWROOT_CHAIN_PAGES < kNone, "slot numbers fit a byte beside the mark for none");

// With 8-byte pointers a slot takes 4096 + 8 + 4 + 2 = 4110 bytes. The sum must match the arrays
// Layout carves out of the block.
size_t BlockBytes(uint32_t slots) {
  return size_t{slots} *
         (COWROOT_PAGE_ENTRIES * sizeof(uint32_t) + sizeof(COWRootDir *) + sizeof(uint32_t) + 2);
}

void Unlink(COWRootCache *c, uint8_t s) {
  COWLru_Unlink(c, s, kNone);
}

void PushFront(COWRootCache *c, uint8_t s) {
  COWLru_PushFront(c, s, kNone);
}

void PushBack(COWRootCache *c, uint8_t s) {
  COWLru_PushBack(c, s, kNone);
}

// Slot s holds no page any more; it goes to the back of the use order, to be taken first.
void Drop(COWRootCache *c, uint8_t s) {
  // Slot s must have an owner: the disk's mark is reached through it, so it is cleared first.
  c->owner[s]->slot[c->page[s]] = kNone;
  c->owner[s] = nullptr;
  Unlink(c, s);
  PushBack(c, s);
}

// Lays the cache out in a new block of slots, empty; every page cached before is
// forgotten by its disk. False when out of memory, the cache unchanged.
bool Layout(COWRootCache *c, uint32_t slots) {
  // calloc: the pages of slots never used stay untouched, so they cost no memory.
  auto *block = static_cast<uint8_t *>(calloc(1, BlockBytes(slots)));
  if (block == nullptr) {
    return false;
  }
  // Reads the old arrays, so it runs before they are freed. A new cache has used 0 and skips it.
  for (uint32_t i = 0; i < c->used; i++) {
    if (c->owner[i] != nullptr) {
      c->owner[i]->slot[c->page[i]] = kNone;
    }
  }
  free(c->entries);
  uint8_t *p = block;
  c->entries = reinterpret_cast<uint32_t *>(p);  // first: the pages keep the block's alignment
  p += size_t{slots} * COWROOT_PAGE_ENTRIES * sizeof(uint32_t);
  c->owner = reinterpret_cast<COWRootDir **>(p);
  p += size_t{slots} * sizeof(COWRootDir *);
  c->page = reinterpret_cast<uint32_t *>(p);
  p += size_t{slots} * sizeof(uint32_t);
  c->prev = p;
  p += slots;
  c->next = p;
  c->slots = slots;
  c->used = 0;
  c->head = c->tail = kNone;
  return true;
}

// A slot for a page, off the use order: a free one, else the least recently used page's.
uint8_t Claim(COWRootCache *c) {
  if (c->used < c->slots) {
    return static_cast<uint8_t>(c->used++);
  }
  // Every slot is handed out by now and back in the use order, so the tail is a real slot, though
  // perhaps an empty one.
  uint8_t s = c->tail;
  if (c->owner[s] != nullptr) {
    c->owner[s]->slot[c->page[s]] = kNone;
    c->owner[s] = nullptr;
  }
  Unlink(c, s);
  return s;
}

}  // namespace

// Must follow the sizes in COWRoot_Init. 1025 entries make 2 pages: one 8-byte word of bits and 2
// slot bytes, 10 in all.
size_t COWRoot_Bytes(uint32_t numEntries) {
  uint32_t pages = std::max<uint32_t>((numEntries + COWROOT_PAGE_ENTRIES - 1) / COWROOT_PAGE_ENTRIES, 1);
  return (pages + 63) / 64 * sizeof(uint64_t) + pages;
}

bool COWRoot_Init(COWRootDir *d, uint32_t rootDirOffset, uint32_t numEntries) {
  *d = COWRootDir{};
  d->rootDirOffset = rootDirOffset;
  d->numEntries = numEntries;
  d->numPages = (numEntries + COWROOT_PAGE_ENTRIES - 1) / COWROOT_PAGE_ENTRIES;
  // At least one page: an empty map still has valid arrays.
  uint32_t pages = std::max<uint32_t>(d->numPages, 1);
  d->used = static_cast<uint64_t *>(calloc((pages + 63) / 64, sizeof(uint64_t)));
  d->slot = static_cast<uint8_t *>(malloc(pages));
  if (d->used == nullptr || d->slot == nullptr) {
    return false;
  }
  // Zero would name slot 0, a real slot.
  memset(d->slot, kNone, pages);
  return true;
}

bool COWRoot_Join(COWRootDir *d, COWRootDir *parent, bool writable, size_t *grownBytes) {
  const uint32_t want = writable ? d->numPages : d->usedPages;
  // Only the share is capped; want is not, so that wanted can exceed slots and turn ordered on.
  const uint32_t share = std::min(want, COWROOT_CHAIN_PAGES);
  COWRootCache *c = parent != nullptr ? parent->cache : nullptr;
  *grownBytes = 0;
  if (c == nullptr) {
    c = static_cast<COWRootCache *>(calloc(1, sizeof(COWRootCache)));
    if (c == nullptr || !Layout(c, std::max<uint32_t>(share, 1))) {
      free(c);
      return false;
    }
    *grownBytes = BlockBytes(c->slots) + sizeof(COWRootCache);
  } else {
    // Two writable disks of 40 pages each: the cache grows from 40 slots to 64, wanted becomes 80,
    // and lookups keep the use order.
    const uint32_t grown = std::min(COWROOT_CHAIN_PAGES, c->slots + share);
    const uint32_t before = c->slots;
    if (grown != before && !Layout(c, grown)) {
      return false;
    }
    *grownBytes = BlockBytes(grown) - BlockBytes(before);
  }
  // Counted only once nothing can fail any more, so COWRoot_Release never takes back what was not
  // added.
  c->refs++;
  c->wanted += want;
  c->ordered = c->wanted > c->slots;
  d->want = want;
  d->cache = c;
  return true;
}

void COWRoot_Release(COWRootDir *d) {
  COWRootCache *c = d->cache;
  if (c != nullptr) {
    for (uint32_t i = 0; i < c->used; i++) {
      if (c->owner[i] == d) {
        Drop(c, static_cast<uint8_t>(i));
      }
    }
    c->wanted -= d->want;
    // With this disk's pages gone the others may fit again, and their lookups stop relinking.
    c->ordered = c->wanted > c->slots;
    if (--c->refs == 0) {
      free(c->entries);
      free(c);
    }
  }
  free(d->used);
  free(d->slot);
  *d = COWRootDir{};
}

void COWRoot_Mark(COWRootDir *d, uint32_t r) {
  const uint32_t p = r / COWROOT_PAGE_ENTRIES;
  if (!COWRoot_PageUsed(d, p)) {
    // Entry 66000 lies in page 64, which is bit 0 of used[1].
    d->used[p / 64] |= uint64_t{1} << (p % 64);
    d->usedPages++;
  }
}

void COWRoot_Touch(COWRootCache *c, uint8_t s) {
  if (c->head != s) {
    Unlink(c, s);
    PushFront(c, s);
  }
}

bool COWRoot_Load(COWRootDir *d, int fd, uint32_t r, uint32_t *table) {
  const uint32_t p = r / COWROOT_PAGE_ENTRIES;
  if (!COWRoot_PageUsed(d, p)) {
    *table = 0;
    return true;
  }
  COWRootCache *c = d->cache;
  // The old page is forgotten before the read overwrites it, so a failed read leaves no disk
  // pointing at broken entries.
  const uint8_t s = Claim(c);
  uint32_t *entries = c->entries + size_t{s} * COWROOT_PAGE_ENTRIES;
  const uint32_t first = p * COWROOT_PAGE_ENTRIES;
  // The last page may be short: of 1500 entries, page 1 holds 476.
  const uint32_t n = std::min(COWROOT_PAGE_ENTRIES, d->numEntries - first);
  auto *bytes = reinterpret_cast<uint8_t *>(entries);
  const uint64_t at = uint64_t{d->rootDirOffset} * COWDISK_SECTOR_SIZE + uint64_t{first} * 4;
  if (!COWFile_Read(fd, bytes, size_t{n} * 4, at)) {
    int err = errno;
    // Back into the use order without an owner; otherwise the slot would be lost to later claims.
    PushBack(c, s);
    Log("DISK: root directory read error (%s)\n", Msg_ErrString());
    errno = err;
    return false;
  }
  // In place: entry i is read from the bytes entry i takes.
  for (uint32_t i = 0; i < n; i++) {
    entries[i] = Bytes_Le32(bytes + size_t{i} * 4);
  }
  // The slot may still hold another page's entries here.
  std::fill(entries + n, entries + COWROOT_PAGE_ENTRIES, 0u);
  c->owner[s] = d;
  c->page[s] = p;
  d->slot[p] = s;
  PushFront(c, s);
  *table = entries[r % COWROOT_PAGE_ENTRIES];
  return true;
}

void COWRoot_Set(COWRootDir *d, uint32_t r, uint32_t table) {
  const uint8_t s = d->slot[r / COWROOT_PAGE_ENTRIES];
  if (s != kNone) {
    d->cache->entries[size_t{s} * COWROOT_PAGE_ENTRIES + r % COWROOT_PAGE_ENTRIES] = table;
  }
  // Writing 0 leaves the bit set, as other entries of the page may still name tables.
  if (table != 0) {
    COWRoot_Mark(d, r);
  }
}

// The used bits and the share of the cache stay, so the next lookup reads the page from the file.
void COWRoot_Forget(COWRootDir *d) {
  COWRootCache *c = d->cache;
  for (uint32_t i = 0; c != nullptr && i < c->used; i++) {
    if (c->owner[i] == d) {
      Drop(c, static_cast<uint8_t>(i));
    }
  }
}
