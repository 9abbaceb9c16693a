#include "cowdisk/cowcommit.h"

#include <strings.h>
#include <time.h>

#include <cerrno>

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

// The parent's first write renews its generation, which would leave the child refused
// over it: a commit that stopped midway could then neither be read nor be repeated,
// and the parent would stay half-written. The child therefore follows the renewal this
// commit causes, before any sector reaches the parent; its view does not change, since
// the parent only receives sectors that the child stores itself.
void FollowParentGeneration(Disk *disk, uint32_t *recorded) {
  Disk *parent = disk->parent;
  if (parent->write == COWDisk_Write && COWDisk_State(parent)->generationPending) {
    COWDisk_UpdateGeneration(parent);
  }
  if (parent->generation == *recorded) {
    return;
  }
  uint8_t word[4];
  Bytes_PutLe32(word, parent->generation);
  if (!COWFile_Write(COWDisk_State(disk)->fd, word, sizeof word, COWDISK_OFF_PARENTGENERATION)) {
    Warning("Cannot record the new generation of %s in %s (%s)\n", parent->name, disk->name, Msg_ErrString());
  }
  *recorded = parent->generation;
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
  // The child matches this generation: the open checked it, and a parent written since
  // then was renewed before now, which the child must not follow.
  uint32_t recordedGeneration = parent->generation;
  // The walk goes through the grains the child stores, not through every sector of its
  // capacity; progress still comes at every step sector passed.
  uint64_t nextProgress = 0;
  auto progressTo = [&](uint64_t s) {
    for (; nextProgress <= s && nextProgress < capacity; nextProgress += step) {
      ReportCommitProgress(static_cast<uint32_t>(nextProgress), capacity, parent->name);
    }
  };
  const uint32_t g = st->granularity;
  for (uint32_t r = 0; r < st->numRootEntries; r++) {
    if (st->rootPages[r / COWDISK_ROOT_PAGE_ENTRIES] == nullptr) {
      r |= COWDISK_ROOT_PAGE_ENTRIES - 1;  // a page without tables
      continue;
    }
    if (COWDisk_RootEntry(st, r) == 0) {
      continue;
    }
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint64_t grainStart = (uint64_t{r} * COWDISK_TABLE_ENTRIES + t) * g;
      if (grainStart >= capacity) {
        break;
      }
      uint32_t grainLeft = 0;
      uint32_t grainSector = COWDisk_MapSector(disk, static_cast<uint32_t>(grainStart), false, &grainLeft);
      for (uint32_t i = 0; grainSector != 0 && i < g && grainStart + i < capacity; i++) {
        auto s = static_cast<uint32_t>(grainStart + i);
        progressTo(s);
        uint32_t fileSector = grainSector + i;
        if (!COWFile_Read(st->fd, st->grainBuffer, COWDISK_SECTOR_SIZE, uint64_t{fileSector} * COWDISK_SECTOR_SIZE)) {
          Panic("Unimplemented system call return value %s:%d (%s)\n", kFileId, 1390, Msg_ErrString());
        }
        if (parent->clipRange != nullptr && !ParentAllows(parent, s, st->granularity, &ignoreAll)) {
          continue;
        }
        FollowParentGeneration(disk, &recordedGeneration);
        // A refused write means the child still holds data the parent lacks: the caller
        // must keep the child.
        if (parent->write(parent, s, 1, st->grainBuffer) != 0) {
          allWritten = false;
        }
      }
    }
  }
  progressTo(capacity);
  Msg_Progress(100, "msg.cowdisk.commitDone", "Finished committing changes to %s", parent->name);
  // Sectors behind a damaged map entry were not committed either.
  return allWritten && !st->damageReported;
}

void COWDisk_UpdateGeneration(Disk *disk) {
  COWDiskState *st = COWDisk_State(disk);
  uint32_t fresh = COWDisk_NewGeneration();
  Log("Updating generation for %s from %d to %d\n", disk->name, static_cast<int>(disk->generation),
      static_cast<int>(fresh));
  st->generationPending = false;
  uint8_t word[4];
  if (!COWFile_Read(st->fd, word, sizeof word, COWDISK_OFF_GENERATION)) {
    Warning("Failure to update generation \n");
    return;
  }
  uint32_t inFile = Bytes_Le32(word);
  if (inFile != disk->generation) {
    Warning("Generation mismatch %d!=%d\n", static_cast<int>(inFile), static_cast<int>(disk->generation));
  }
  Bytes_PutLe32(word, fresh);
  if (!COWFile_Write(st->fd, word, sizeof word, COWDISK_OFF_GENERATION)) {
    Warning("Failure to update generation \n");
    return;
  }
  disk->generation = fresh;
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
