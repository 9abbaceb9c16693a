#include "cowdisk/cowtables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cowdisk/cowformat.h"
#include "cowdisk/cowlru.h"

namespace {

constexpr uint16_t kNone = 0xFFFF;

// Hash buckets: a power of two, at least twice the slots, so chains stay one or two long.
uint32_t BucketBits(uint32_t slots) {
  uint32_t bits = 1;
  while ((1u << bits) < 2 * slots) {
    bits++;
  }
  return bits;
}

uint32_t BucketOf(const COWTableCache *c, uint32_t owner, uint32_t tableSector) {
  // Tables lie at least 4 sectors apart; the multiplier spreads their numbers, and each
  // owner's numbers start elsewhere.
  return (((tableSector >> 2) + owner * 0x9E3779B9u) * 2654435761u) >> (32 - c->bucketBits);
}

void Unlink(COWTableCache *c, uint16_t s) {
  COWLru_Unlink(c, s, kNone);
}

void PushFront(COWTableCache *c, uint16_t s) {
  COWLru_PushFront(c, s, kNone);
}

void PushBack(COWTableCache *c, uint16_t s) {
  COWLru_PushBack(c, s, kNone);
}

void RemoveFromBucket(COWTableCache *c, uint16_t s) {
  uint16_t *link = &c->bucket[BucketOf(c, c->owner[s], c->sector[s])];
  while (*link != kNone && *link != s) {
    link = &c->chain[*link];
  }
  if (*link == s) {
    *link = c->chain[s];
  }
}

// Lays the arrays out in a new block of slots, empty; false when out of memory.
bool Layout(COWTableCache *c, uint32_t slots) {
  // calloc: the pages of slots never used stay untouched, so they cost no memory.
  auto *block = static_cast<uint8_t *>(calloc(1, COWTables_Bytes(slots)));
  if (block == nullptr) {
    return false;
  }
  free(c->block);
  c->block = block;
  c->slots = slots;
  c->used = 0;
  c->head = c->tail = kNone;
  c->bucketBits = BucketBits(slots);
  uint8_t *p = c->block;
  c->bytes = p;  // first: the tables keep the block's alignment
  p += size_t{slots} * COWDISK_TABLE_BYTES;
  c->sector = reinterpret_cast<uint32_t *>(p);
  p += size_t{slots} * sizeof(uint32_t);
  c->owner = reinterpret_cast<uint32_t *>(p);
  p += size_t{slots} * sizeof(uint32_t);
  c->prev = reinterpret_cast<uint16_t *>(p);
  p += size_t{slots} * sizeof(uint16_t);
  c->next = reinterpret_cast<uint16_t *>(p);
  p += size_t{slots} * sizeof(uint16_t);
  c->chain = reinterpret_cast<uint16_t *>(p);
  p += size_t{slots} * sizeof(uint16_t);
  c->bucket = reinterpret_cast<uint16_t *>(p);
  memset(c->bucket, 0xFF, (size_t{1} << c->bucketBits) * sizeof(uint16_t));
  return true;
}

}  // namespace

uint32_t COWTables_SlotsFor(uint32_t numRootEntries) {
  if (numRootEntries < 1) {
    return 1;
  }
  return numRootEntries < COWTABLES_MAX_SLOTS ? numRootEntries : COWTABLES_MAX_SLOTS;
}

size_t COWTables_Bytes(uint32_t slots) {
  return size_t{slots} * (2 * sizeof(uint32_t) + 3 * sizeof(uint16_t) + COWDISK_TABLE_BYTES) +
         (size_t{1} << BucketBits(slots)) * sizeof(uint16_t);
}

COWTableCache *COWTables_New(uint32_t slots) {
  auto *c = static_cast<COWTableCache *>(calloc(1, sizeof(COWTableCache)));
  if (c == nullptr || !Layout(c, slots)) {
    free(c);
    return nullptr;
  }
  c->refs = 1;
  return c;
}

bool COWTables_Share(COWTableCache *c, uint32_t slots) {
  uint32_t grown = std::min(COWTABLES_CHAIN_SLOTS, c->slots + slots);
  if (grown != c->slots && !Layout(c, grown)) {
    return false;
  }
  c->refs++;
  return true;
}

uint32_t COWTables_NewOwner(COWTableCache *c) {
  return c->owners++;
}

void COWTables_Release(COWTableCache *c) {
  if (c == nullptr || --c->refs > 0) {
    return;
  }
  free(c->block);
  free(c);
}

uint8_t *COWTables_Find(COWTableCache *c, uint32_t owner, uint32_t tableSector) {
  if (tableSector == 0) {
    return nullptr;
  }
  // Runs of requests keep to one table: the most recent needs no hashing.
  if (c->head != kNone && c->sector[c->head] == tableSector && c->owner[c->head] == owner) {
    return c->bytes + size_t{c->head} * COWDISK_TABLE_BYTES;
  }
  for (uint16_t s = c->bucket[BucketOf(c, owner, tableSector)]; s != kNone; s = c->chain[s]) {
    if (c->sector[s] == tableSector && c->owner[s] == owner) {
      if (c->head != s) {
        Unlink(c, s);
        PushFront(c, s);
      }
      return c->bytes + size_t{s} * COWDISK_TABLE_BYTES;
    }
  }
  return nullptr;
}

uint8_t *COWTables_Claim(COWTableCache *c) {
  uint16_t s;
  if (c->used < c->slots) {
    s = static_cast<uint16_t>(c->used++);
  } else {
    s = c->tail;
    Unlink(c, s);
    if (c->sector[s] != 0) {
      RemoveFromBucket(c, s);
    }
    c->sector[s] = 0;
  }
  return c->bytes + size_t{s} * COWDISK_TABLE_BYTES;
}

void COWTables_Keep(COWTableCache *c, uint8_t *slotBytes, uint32_t owner, uint32_t tableSector) {
  auto s = static_cast<uint16_t>((slotBytes - c->bytes) / COWDISK_TABLE_BYTES);
  c->sector[s] = tableSector;
  c->owner[s] = owner;
  uint32_t b = BucketOf(c, owner, tableSector);
  c->chain[s] = c->bucket[b];
  c->bucket[b] = s;
  PushFront(c, s);
}

void COWTables_Forget(COWTableCache *c, uint32_t owner) {
  // Forgotten slots go to the back of the use order, to be claimed first.
  for (uint32_t i = 0; i < c->used; i++) {
    auto s = static_cast<uint16_t>(i);
    if (c->sector[s] != 0 && c->owner[s] == owner) {
      RemoveFromBucket(c, s);
      c->sector[s] = 0;
      Unlink(c, s);
      PushBack(c, s);
    }
  }
}
