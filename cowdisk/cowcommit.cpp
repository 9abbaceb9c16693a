#include "cowdisk/cowcommit.h"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cowdisk/cowdisk.h"
#include "cowdisk/cowfile.h"
#include "loop/stub.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

const MsgButton cowWildWriteButtons[] = {
    {"msg.Abort", "Abort"},
    {"msg.Ignore", "Ignore"},
    {"msg.IgnoreAll", "Ignore All"},
    {nullptr, nullptr},
};

namespace {

constexpr const char kFileId[] = "F(506)";

enum class WildWrite { Abort, Ignore, IgnoreAll };

WildWrite AskWildWrite(uint32_t sector, const char *parentName) {
  int answer = Msg_Question(cowWildWriteButtons, "msg.cowdisk.wildwrite",
                            "There was an attempt to write sector %d.  This is outside the allowed\n"
                            "range for safe raw disk '%s'. You can allow this write\n"
                            "to be ignored and the commit to continue, all such writes to be ignored,\n"
                            "or you can abort the commit. Note that if you choose to allow the commit\n"
                            "to continue, this sector of data will not be committed to the disk.\n\n",
                            static_cast<int>(sector), parentName);
  if (answer < 0 || answer > 2) {
    return WildWrite::Abort;
  }
  const char *label = cowWildWriteButtons[answer].label;
  if (strcasecmp(label, "Ignore") == 0) {
    return WildWrite::Ignore;
  }
  if (strcasecmp(label, "Ignore All") == 0) {
    return WildWrite::IgnoreAll;
  }
  return WildWrite::Abort;
}

// Whether sector s may be written into a parent that clips ranges; asks about a sector
// whose whole grain the parent refuses.
bool ParentAllows(Disk *parent, uint32_t s, uint32_t granularity, bool *ignoreAll) {
  uint32_t allowedStart = 0;
  uint32_t allowedCount = 0;
  parent->clipRange(parent, s, 1, true, &allowedStart, &allowedCount);
  if (allowedCount == 1) {
    return true;
  }
  if (*ignoreAll) {
    Warning("Skipping write to sector %d\n", static_cast<int>(s));
    return false;
  }
  uint32_t grainStart = s & ~(granularity - 1);
  allowedStart = 0;
  allowedCount = 0;
  parent->clipRange(parent, grainStart, granularity, true, &allowedStart, &allowedCount);
  if (allowedCount > 0) {
    Warning("Skipping write to sector %d\n", static_cast<int>(s));
    return false;
  }
  switch (AskWildWrite(s, parent->name)) {
    case WildWrite::Abort:
      Panic("COW disk write error\n");
    case WildWrite::IgnoreAll:
      *ignoreAll = true;
      return false;
    case WildWrite::Ignore:
      return false;
  }
  return false;
}

// Writes the 4-byte words at the offsets into the child's file, each group of (at most
// two) words in one write, in order, then syncs it.
bool WriteChildWords(Disk *disk, std::initializer_list<std::pair<size_t, std::vector<uint32_t>>> groups) {
  int fd = COWDisk_State(disk)->fd;
  for (const auto &[offset, words] : groups) {
    uint8_t bytes[8];
    size_t n = 0;
    for (uint32_t w : words) {
      if (n == sizeof bytes) {
        return false;
      }
      Bytes_PutLe32(bytes + n, w);
      n += 4;
    }
    if (!COWFile_Write(fd, bytes, n, offset)) {
      return false;
    }
  }
  return COWFile_Sync(fd);
}

// Before the first sector reaches the parent. The parent's first write renews its
// generation, which leaves the child refused over it; a commit that stopped midway could
// then neither be read nor be repeated, and the parent would stay half-written. So the
// child first records, durably, the generation the parent is about to take, and opens
// over a parent of that generation until the commit has finished. A parent written
// since the child was opened has changed under the child, which must not follow it.
// False (reason pending) when the commit must not start; *coming is the generation the
// child follows afterwards, 0 for none.
bool PrepareParent(Disk *disk, uint32_t *coming) {
  Disk *parent = disk->parent;
  *coming = 0;
  if (parent->write != COWDisk_Write || !COWDisk_State(parent)->generationPending) {
    return true;
  }
  uint32_t fresh = COWDisk_NewGeneration();
  while (fresh == parent->generation) {
    fresh = COWDisk_NewGeneration();
  }
  // Mark and generation in one write: one sector holds both.
  if (!WriteChildWords(disk, {{COWDISK_OFF_COMMITMARK, {COWDISK_COMMIT_MARK, fresh}}})) {
    Msg_Append("msg.cowdisk.commitRecordFailed",
               "Cannot record the commit in %s (%s); nothing was committed.\n", disk->name, Msg_ErrString());
    return false;
  }
  if (!COWDisk_RenewGeneration(parent, fresh)) {
    Msg_Append("msg.cowdisk.commitRenewFailed", "Cannot give %s a new generation; nothing was committed.\n",
               parent->name);
    return false;
  }
  *coming = fresh;
  return true;
}

// After the last sector: the parent's data goes to its storage before the child stops
// counting on its commit record, so that the child is never left over a parent that
// could still lose the data.
bool FinishParent(Disk *disk, uint32_t coming) {
  Disk *parent = disk->parent;
  if (parent->flush != nullptr && parent->flush(parent) != 0) {
    Msg_Append("msg.cowdisk.commitSyncFailed", "Cannot write %s to its storage after the commit.\n", parent->name);
    return false;
  }
  // The child shows the same data over the parent's new generation; recording it keeps
  // the child usable when it is kept, and harmless when it is deleted next.
  if (coming != 0 &&
      !WriteChildWords(disk, {{COWDISK_OFF_PARENTGENERATION, {coming}}, {COWDISK_OFF_COMMITMARK, {0, 0}}})) {
    // Its commit record still lets it open over the parent.
    Warning("Cannot record the new generation of %s in %s (%s)\n", parent->name, disk->name, Msg_ErrString());
  }
  return true;
}

void ReportCommitProgress(uint32_t s, uint32_t capacity, const char *parentName) {
  // 64-bit: s * 100 leaves 32 bits on disks above 20 GiB.
  auto percent = static_cast<int>(uint64_t{s} * 100 / capacity);
  Msg_Progress(percent, "msg.cowdisk.commitStatus", "Committing changes to %s", parentName);
}

}  // namespace

bool COWDisk_Commit(Disk *disk) {
  Disk *parent = disk->parent;
  if (parent == nullptr || parent->write == nullptr) {
    // Callers hand in a parent open for writing; going on would lose the child's data
    // once the caller deletes it.
    Panic("BUG %s:%d bugNr=%d\n", kFileId, __LINE__, 1);
  }
  COWDiskState *st = COWDisk_State(disk);
  const uint32_t capacity = disk->capacity;
  uint32_t step = capacity / 50;
  if (step == 0) {
    step = 1;
  }
  bool ignoreAll = false;
  bool allWritten = true;
  bool started = false;
  uint32_t coming = 0;
  // The walk goes through the grains the child stores, not through every sector of its
  // capacity; progress still comes at every step sector passed.
  uint64_t nextProgress = 0;
  auto progressTo = [&](uint64_t s) {
    for (; nextProgress <= s && nextProgress < capacity; nextProgress += step) {
      ReportCommitProgress(static_cast<uint32_t>(nextProgress), capacity, parent->name);
    }
  };
  const uint32_t g = st->granularity;
  uint8_t sector[COWDISK_SECTOR_SIZE];
  // The child's map is read again as the walk goes (its root directory a page at a time):
  // a part that cannot be read ends the commit, the child kept.
  auto unreadable = [&]() {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", disk->name, Msg_ErrString());
    return false;
  };
  for (uint32_t r = 0; r < st->numRootEntries; r++) {
    if (!COWRoot_PageUsed(&st->root, r / COWROOT_PAGE_ENTRIES)) {
      r |= COWROOT_PAGE_ENTRIES - 1;  // a page without tables
      continue;
    }
    uint32_t table = 0;
    if (!COWDisk_GetRootEntry(st, r, &table)) {
      return unreadable();
    }
    if (table == 0) {
      continue;
    }
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint64_t grainStart = (uint64_t{r} * COWDISK_TABLE_ENTRIES + t) * g;
      if (grainStart >= capacity) {
        break;
      }
      uint32_t grainLeft = 0;
      uint32_t grainSector = 0;
      if (!COWDisk_MapSector(disk, static_cast<uint32_t>(grainStart), false, &grainSector, &grainLeft)) {
        return unreadable();
      }
      for (uint32_t i = 0; grainSector != 0 && i < g && grainStart + i < capacity; i++) {
        auto s = static_cast<uint32_t>(grainStart + i);
        progressTo(s);
        uint32_t fileSector = grainSector + i;
        if (!COWFile_Read(st->fd, sector, COWDISK_SECTOR_SIZE, uint64_t{fileSector} * COWDISK_SECTOR_SIZE)) {
          Panic("Unimplemented system call return value %s:%d (%s)\n", kFileId, 1390, Msg_ErrString());
        }
        if (parent->clipRange != nullptr && !ParentAllows(parent, s, st->granularity, &ignoreAll)) {
          continue;
        }
        if (!started) {
          if (!PrepareParent(disk, &coming)) {
            return false;
          }
          started = true;
        }
        // A refused write means the child still holds data the parent lacks: the caller
        // must keep the child.
        if (parent->write(parent, s, 1, sector) != 0) {
          allWritten = false;
        }
      }
    }
  }
  progressTo(capacity);
  Msg_Progress(100, "msg.cowdisk.commitDone", "Finished committing changes to %s", parent->name);
  if (started && !FinishParent(disk, coming)) {
    return false;
  }
  // Sectors behind a damaged map entry were not committed either.
  return allWritten && !st->damageReported;
}

bool COWDisk_UpdateGeneration(Disk *disk) {
  uint32_t fresh = COWDisk_NewGeneration();
  while (fresh == disk->generation) {
    fresh = COWDisk_NewGeneration();
  }
  return COWDisk_RenewGeneration(disk, fresh);
}

bool COWDisk_RenewGeneration(Disk *disk, uint32_t fresh) {
  COWDiskState *st = COWDisk_State(disk);
  Log("Updating generation for %s from %d to %d\n", disk->name, static_cast<int>(disk->generation),
      static_cast<int>(fresh));
  uint8_t word[4];
  bool renewed = COWFile_Read(st->fd, word, sizeof word, COWDISK_OFF_GENERATION);
  if (renewed) {
    uint32_t inFile = Bytes_Le32(word);
    if (inFile != disk->generation) {
      Warning("Generation mismatch %d!=%d\n", static_cast<int>(inFile), static_cast<int>(disk->generation));
    }
    Bytes_PutLe32(word, fresh);
    renewed = COWFile_Write(st->fd, word, sizeof word, COWDISK_OFF_GENERATION);
    if (renewed) {
      // The file holds the new value now, durable or not: the next attempt compares
      // against it.
      disk->generation = fresh;
      // Durable before any data behind it: a parent whose data survived a power cut
      // without its new generation would still let the children made before it open.
      renewed = COWDisk_SyncFile(st, false);
    }
  }
  if (renewed) {
    st->generationPending = false;
    return true;
  }
  if (!st->renewalReported) {
    st->renewalReported = true;
    Warning("Failure to update generation of %s (%s); its writes are refused until it can be renewed\n",
            disk->name, Msg_ErrString());
  }
  return false;
}

uint32_t COWDisk_NewGeneration() {
#if defined(__x86_64__) || defined(__i386__)
  uint64_t counter = __rdtsc();
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
#endif
  return static_cast<uint32_t>(counter >> 32) ^ static_cast<uint32_t>(counter);
}
