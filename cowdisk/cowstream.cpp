#include "cowdisk/cowstream.h"

#include <algorithm>
#include <cstring>

#include "cowdisk/cowcommit.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowfile.h"
#include "loop/stub.h"
#include "msg/msg.h"

namespace {

constexpr uint32_t kSector = COWDISK_SECTOR_SIZE;
constexpr uint32_t kNoSpan = UINT32_MAX;
constexpr uint64_t kNoGrain = UINT64_MAX;
// Whole grains gathered before one write: large enough that a write costs little per
// byte, small enough to stay in the caches.
constexpr size_t kOutBytes = size_t{1} << 20;
// Bytes written before their write-back is started, in one go. Each 1 MiB write by
// itself made the import wait longer for the storage now and then; from 8 to 64 MiB
// it made no difference.
constexpr uint64_t kWritebackBytes = uint64_t{16} << 20;

// The file may grow by n sectors and stay below the largest size of a COW file.
bool StreamRoom(COWStream *w, uint32_t n) {
  if (uint64_t{w->eof} + n < COWDISK_MAX_FILE_SECTORS) {
    return true;
  }
  Msg_Post(MSG_ERROR, "msg.cowdisk.fileFull", "File %s cannot grow beyond %llu bytes; the write is refused.\n",
           w->disk->name, static_cast<unsigned long long>(COWDISK_MAX_FILE_BYTES));
  return false;
}

void StreamWriteOut(COWStream *w) {
  if (w->outLen == 0) {
    return;
  }
  const uint64_t end = uint64_t{w->outSector} * kSector + w->outLen;
  COWDisk_WriteAt(w->disk, w->out.Data(), w->outLen, end - w->outLen);
  // The caller syncs the disk at the end; the storage writes the grains meanwhile.
  if (end - w->writebackFrom >= kWritebackBytes) {
    COWFile_StartWriteback(COWDisk_State(w->disk)->fd, w->writebackFrom, end - w->writebackFrom);
    w->writebackFrom = end;
  }
  w->outSector += static_cast<uint32_t>(w->outLen / kSector);
  w->outLen = 0;
}

// The root directory page being filled, behind the tables it points at: the entries the
// writer made, in a page the file holds as zeros.
void StreamWriteRootPage(COWStream *w) {
  if (w->rootPage == kNoSpan) {
    return;
  }
  COWDiskState *st = COWDisk_State(w->disk);
  const uint32_t first = w->rootPage * COWROOT_PAGE_ENTRIES;
  const uint32_t n = std::min(COWROOT_PAGE_ENTRIES, st->numRootEntries - first);
  const uint64_t at = uint64_t{st->rootDirOffset} * kSector + uint64_t{first} * 4;
  COWDisk_WriteAt(w->disk, w->rootBytes, size_t{n} * 4, at);
  w->rootPage = kNoSpan;
}

// The span's grains are in the file: now its table, which points at them, and its root
// entry (written with its page).
void StreamEndSpan(COWStream *w) {
  if (w->span == kNoSpan) {
    return;
  }
  StreamWriteOut(w);
  COWDisk_WriteAt(w->disk, w->table, sizeof w->table, uint64_t{w->tableSector} * kSector);
  const uint32_t page = w->span / COWROOT_PAGE_ENTRIES;
  if (page != w->rootPage) {
    StreamWriteRootPage(w);
    w->rootPage = page;
    memset(w->rootBytes, 0, sizeof w->rootBytes);
  }
  Bytes_PutLe32(w->rootBytes + size_t{w->span % COWROOT_PAGE_ENTRIES} * 4, w->tableSector);
  COWRoot_Set(&COWDisk_State(w->disk)->root, w->span, w->tableSector);
  w->span = kNoSpan;
}

// Grain number grain, whole in src, goes after the ones before it; a grain of a new span
// first leaves room for that span's table in front of it. Grains are gathered into
// large writes: fewer, larger writes cost less than sparing the copy.
bool StreamPlace(COWStream *w, uint64_t grain, const uint8_t *src) {
  const uint32_t g = COWDisk_State(w->disk)->granularity;
  const auto span = static_cast<uint32_t>(grain / COWDISK_TABLE_ENTRIES);
  if (span != w->span) {
    StreamEndSpan(w);
    if (!StreamRoom(w, COWDISK_TABLE_SECTORS + g)) {
      return false;
    }
    w->span = span;
    w->tableSector = w->eof;
    memset(w->table, 0, sizeof w->table);
    w->eof += COWDISK_TABLE_SECTORS;
    w->outSector = w->eof;
  } else if (!StreamRoom(w, g)) {
    return false;
  }
  const size_t bytes = size_t{g} * kSector;
  memcpy(w->out.Data() + w->outLen, src, bytes);
  w->outLen += bytes;
  COWDisk_SetEntry(w->table, static_cast<uint32_t>(grain % COWDISK_TABLE_ENTRIES), w->eof);
  w->eof += g;
  if (w->outLen + bytes > w->out.Size()) {
    StreamWriteOut(w);
  }
  return true;
}

// The grain assembled from pieces, if any.
bool StreamFlushGrain(COWStream *w) {
  if (w->grain == kNoGrain) {
    return true;
  }
  uint64_t grain = w->grain;
  w->grain = kNoGrain;
  return StreamPlace(w, grain, w->grainBytes.data());
}

}  // namespace

bool COWStream_Begin(COWStream *w, Disk *disk) {
  COWDiskState *st = COWDisk_State(disk);
  // Grains already stored would be written over or pointed at twice. An empty map has
  // no root directory page in use.
  if ((st->flags & COWDISK_FLAG_ROOT) == 0 || st->root.usedPages != 0) {
    Log("DISK: %s is not an empty root disk; no sequential writer\n", disk->name);
    return false;
  }
  w->disk = disk;
  w->next = 0;
  w->eof = st->eofSector;
  w->span = kNoSpan;
  w->tableSector = 0;
  w->rootPage = kNoSpan;
  w->grain = kNoGrain;
  w->outLen = 0;
  w->outSector = 0;
  w->writebackFrom = uint64_t{w->eof} * kSector;
  const size_t grainBytes = size_t{st->granularity} * kSector;
  try {
    w->grainBytes.assign(grainBytes, 0);
  } catch (const std::bad_alloc &) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  w->out = PageBuffer(std::max(kOutBytes / grainBytes, size_t{1}) * grainBytes);
  if (w->out.Data() == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  if (st->generationPending) {
    COWDisk_UpdateGeneration(disk);
  }
  return true;
}

bool COWStream_Write(COWStream *w, uint32_t firstSector, uint32_t count, const void *buffer) {
  COWDiskState *st = COWDisk_State(w->disk);
  const uint32_t g = st->granularity;
  const uint64_t end = uint64_t{firstSector} + count;
  if (firstSector < w->next || end > uint64_t{st->numRootEntries} * COWDISK_TABLE_ENTRIES * g) {
    Log("DISK: sequential write of %s refused (sector %u, %u sectors)\n", w->disk->name, firstSector, count);
    return false;
  }
  const auto *in = static_cast<const uint8_t *>(buffer);
  for (uint64_t s = firstSector; s < end;) {
    const uint64_t grain = s / g;
    const auto inGrain = static_cast<uint32_t>(s % g);
    const auto m = static_cast<uint32_t>(std::min<uint64_t>(end - s, g - inGrain));
    if (grain != w->grain) {
      if (!StreamFlushGrain(w)) {
        return false;
      }
      // A grain this write covers whole needs no assembling.
      if (m == g) {
        if (!StreamPlace(w, grain, in)) {
          return false;
        }
        in += size_t{m} * kSector;
        s += m;
        continue;
      }
      w->grain = grain;
      std::fill(w->grainBytes.begin(), w->grainBytes.end(), 0);
    }
    memcpy(w->grainBytes.data() + size_t{inGrain} * kSector, in, size_t{m} * kSector);
    in += size_t{m} * kSector;
    s += m;
  }
  w->next = end;
  return true;
}

bool COWStream_Finish(COWStream *w) {
  if (!StreamFlushGrain(w)) {
    return false;
  }
  StreamEndSpan(w);
  StreamWriteRootPage(w);
  COWDiskState *st = COWDisk_State(w->disk);
  st->eofSector = w->eof;
  // Tables and root directory pages cached before the writer began are read again when
  // needed.
  COWTables_Forget(st->tables, st->tableOwner);
  COWRoot_Forget(&st->root);
  return true;
}
