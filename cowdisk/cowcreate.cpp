#include "cowdisk/cowcreate.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowcommit.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowfile.h"
#include "cowdisk/cowformat.h"
#include "disk/file.h"
#include "host/hostinfo.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "util/fileio.h"
#include "util/util.h"

namespace {

constexpr uint32_t kSector = COWDISK_SECTOR_SIZE;
constexpr uint32_t kSizeLimitBase = 4194304;
constexpr size_t kTempNameSize = 256;
constexpr char kTempSuffix[] = ".tmp";

// The root directory of a new disk: its entries, all zero.
bool WriteEmptyRootDir(const COWDiskState *st) {
  const size_t bytes = size_t{st->numRootEntries} * 4;
  if (bytes == 0) {
    return true;
  }
  // calloc, not a vector: gcc 12 at -O2 takes the vector's delete for one of a
  // non-heap pointer and refuses the build under -Werror.
  std::unique_ptr<uint8_t, decltype(&free)> zeros(static_cast<uint8_t *>(calloc(bytes, 1)), &free);
  if (zeros == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return COWFile_Write(st->fd, zeros.get(), bytes, uint64_t{st->rootDirOffset} * kSector);
}

// Gives the file fd the owner and mode of the file it replaces. Best effort, as a copy
// that keeps attributes does: only the superuser may give a file away, and some file
// systems keep no modes.
void KeepOwnerAndMode(int fd, const struct stat &source, const char *name, const char *sourceName) {
  if (fchown(fd, source.st_uid, source.st_gid) != 0) {
    Log("Cannot give %s the owner of %s: %s\n", name, sourceName, Msg_ErrString());
  }
  if (fchmod(fd, source.st_mode & 07777) != 0) {
    Log("Cannot give %s the mode of %s: %s\n", name, sourceName, Msg_ErrString());
  }
}

bool ChoseLabel(const MsgButton *buttons, int answer, const char *label) {
  int count = 0;
  while (buttons[count].id != nullptr) {
    count++;
  }
  return answer >= 0 && answer < count && strcasecmp(buttons[answer].label, label) == 0;
}

// What a creation holds on its way; released by CleanUp on failure.
struct Creation {
  const char *name;
  int fd = -1;  // until the state owns it
  bool overwrite = false;  // the file existed and the user agreed to replace it
  bool fileMade = false;  // this call created or truncated the file: delete it on failure
  bool keepFile = false;  // the lock was refused: the file is someone else's
  bool unnamed = false;  // made without a name (O_TMPFILE): linked under the name when complete
  std::string target;  // the existing file an unnamed one is renamed over; empty for a new name
  Disk *disk = nullptr;
  COWDiskState *st = nullptr;
};

DiskOpenResult CleanUp(Creation &c) {
  // The half-made file goes while its lock is still held, so no one can take the lock
  // and open it in between.
  if (c.fileMade && !c.keepFile && File_Unlink(c.name) != 0) {
    Msg_Append("msg.cowdisk.cleanupFailed", "Failed to cleanup %s: %s\n", c.name, Msg_ErrString());
  }
  if (c.disk != nullptr && c.disk->locked) {
    Disk_Unlock(c.disk);
  }
  COWDisk_FreeState(c.st);
  if (c.fd >= 0) {
    close(c.fd);
  }
  if (c.disk != nullptr) {
    c.disk->parent = nullptr;  // not ours to close
    c.disk->typeState = nullptr;
    Disk_Free(c.disk);
  }
  return Disk_OpenFailed();
}

// Opens the new file. An existing one is opened without truncation: it is emptied only
// once its write lock is held, so a disk in use elsewhere is never overwritten.
bool OpenFile(Creation &c, bool *refused) {
  // A new file is made without a name where the file system allows it, and linked under
  // its name once it is complete: a crash never leaves a file there that is not a disk.
  struct stat existing {};
  if (lstat(c.name, &existing) != 0 && errno == ENOENT) {
    const char *base = nullptr;
    std::string dir(c.name, static_cast<size_t>(File_BaseName(c.name, &base)));
    c.fd = COWFile_OpenUnnamed(dir.empty() ? "." : dir.c_str(), 0666);
    if (c.fd >= 0) {
      c.unnamed = true;
      return true;
    }
  }
  c.fd = open(c.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (c.fd >= 0) {
    c.fileMade = true;
    return true;
  }
  if (errno == EEXIST) {
    int answer = Msg_Question(msgYesNoButtons, "msg.cowdisk.fileExists", "%s exists, overwrite it?\n", c.name);
    if (!ChoseLabel(msgYesNoButtons, answer, "yes")) {
      *refused = true;
      return false;
    }
    c.overwrite = true;
    c.fd = open(c.name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (c.fd >= 0) {
      return true;
    }
  }
  Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", c.name, Msg_ErrString());
  return false;
}

// Gives the complete file fd its name once synced; fails when a file of that name has
// appeared meanwhile.
bool LinkUnderName(int fd, const char *name) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (!COWFile_Sync(fd) || linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
    return false;
  }
  // The new name is part of what the caller gets back as made.
  COWDisk_SyncFolderOf(name);
  return true;
}

// Points the creation of a disk over an existing file (its write lock held) at the file
// the disk is written into. Where the file system makes files without a name, that is a
// new one in the same folder, renamed over the old file once complete: until then the old
// file stays whole. Elsewhere the old file is emptied and rewritten in place. In place
// too with flock locks: the lock is on the old file itself, and a file renamed in would
// carry none.
bool StartOverwrite(Creation &c) {
  if (!Config_GetBool(false, "host.useFlock")) {
    char *target = nullptr;
    int fd = COWDisk_OpenUnnamedBeside(c.name, c.st->fd, &target);
    if (fd >= 0 && target != nullptr) {
      COWFile_Close(c.st->fd);
      c.st->fd = fd;
      c.unnamed = true;
      c.target = target;
      free(target);
      return true;
    }
    if (fd >= 0) {
      close(fd);
    }
    Log("Cannot make a file without a name beside %s (%s): overwriting it in place\n", c.name, Msg_ErrString());
  }
  if (ftruncate(c.st->fd, 0) != 0) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", c.name, Msg_ErrString());
    return false;
  }
  c.fileMade = true;
  return true;
}

// Renames the complete replacement fd, once synced, over the old file target by way of a
// temporary name beside it (a file without a name cannot be renamed), then makes the
// rename durable. On failure the old file is as it was and the temporary name is gone.
// name is the one the user gave, for the message.
bool ReplaceUnderName(int fd, const char *name, const std::string &target) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  bool linked = false;
  std::string tmp;
  if (COWFile_Sync(fd)) {
    // A name left by someone else is never taken over.
    for (int n = 0; n < 100 && !linked; n++) {
      // Appended piece by piece: gcc 12 at -O2 reads "." + a temporary string as an
      // overlapping copy and refuses the build under -Werror.
      tmp = target;
      if (n != 0) {
        tmp += '.';
        tmp += std::to_string(n);
      }
      tmp += kTempSuffix;
      linked = linkat(AT_FDCWD, self, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked && errno != EEXIST) {
        break;
      }
    }
  }
  if (!linked || rename(tmp.c_str(), target.c_str()) != 0) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
    if (linked && unlink(tmp.c_str()) != 0) {
      Msg_Append("msg.cowdisk.cleanupFailed", "Failed to cleanup %s: %s\n", tmp.c_str(), Msg_ErrString());
    }
    return false;
  }
  COWDisk_SyncFolderOf(target.c_str());
  return true;
}

bool AllocState(Creation &c) {
  c.disk = Disk_Alloc(c.name);
  c.st = COWDisk_NewState();
  if (c.st == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  c.st->fd = c.fd;
  c.fd = -1;
  c.disk->typeState = c.st;
  return true;
}

// Fills the object and the state as a new disk of the given size (steps that allocate
// report running out of memory).
bool InitDisk(Creation &c, uint32_t total, uint32_t cylinders, uint32_t heads, uint32_t sectors, Disk *parent) {
  Disk *disk = c.disk;
  COWDiskState *st = c.st;
  if (parent == nullptr) {
    st->flags = COWDISK_FLAG_ROOT;
    disk->capacity = total;
    disk->cylinders = cylinders;
    disk->heads = heads;
    disk->sectors = sectors;
  } else {
    st->flags = 0;
    disk->capacity = parent->capacity;
    disk->cylinders = parent->cylinders;
    disk->heads = parent->heads;
    disk->sectors = parent->sectors;
    disk->parent = parent;
  }
  disk->generation = COWDisk_NewGeneration();
  memset(disk->flagBytes, 0, sizeof disk->flagBytes);
  st->granularity = COWDISK_GRANULARITY;
  st->rootDirOffset = COWDISK_ROOTDIR_OFFSET;
  st->eofSector = 0;
  st->numRootEntries = COWDisk_RootEntriesFor(disk->capacity, st->granularity);
  if (!COWDisk_AllocBuffers(st) || !COWDisk_InitTables(st, COWTables_SlotsFor(st->numRootEntries))) {
    return false;
  }
  st->generationPending = false;
  disk->read = COWDisk_Read;
  disk->locate = COWDisk_Locate;
  disk->write = COWDisk_Write;
  disk->locateWrite = COWDisk_LocateWrite;
  disk->flush = COWDisk_Flush;
  disk->sync = COWDisk_Sync;
  disk->clipRange = nullptr;
  disk->commit = COWDisk_Commit;
  disk->close = COWDisk_Close;
  disk->remove = COWDisk_Remove;
  disk->getInfo = COWDisk_GetInfo;
  return true;
}

// Header and root directory at the start of the (now empty) file, then the reservation.
bool WriteLayout(Creation &c, uint32_t reserveKB) {
  Disk *disk = c.disk;
  COWDiskState *st = c.st;
  COWDisk_ExtendFile(disk, st->rootDirOffset + COWDisk_RootDirSectors(st->numRootEntries));

  COWDiskHeader h;
  memset(&h, 0, sizeof h);
  h.magic = COWDISK_MAGIC;
  h.version = COWDISK_VERSION;
  h.flags = st->flags;
  h.capacity = disk->capacity;
  h.granularity = st->granularity;
  h.rootDirOffset = st->rootDirOffset;
  h.numRootEntries = st->numRootEntries;
  h.endSector = st->eofSector;
  h.generation = disk->generation;
  Log("Creating COW disk with generation %d\n", static_cast<int>(disk->generation));
  if (disk->parent == nullptr) {
    h.cylinders = disk->cylinders;
    h.heads = disk->heads;
    h.sectors = disk->sectors;
  } else {
    memcpy(h.parentFileName, disk->parent->name, strlen(disk->parent->name) + 1);
    h.parentGeneration = disk->parent->generation;
  }
  uint8_t bytes[COWDISK_HEADER_SIZE];
  COWDisk_EncodeHeader(&h, bytes);
  if (!COWFile_Write(st->fd, bytes, sizeof bytes, 0) ||
      !WriteEmptyRootDir(st)) {
    Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s\n", c.name, Msg_ErrString());
    return false;
  }
  // The first byte written is the last one of the current last sector; eofSector stays,
  // so the next tables and grains of this open disk fill the reserved space first.
  static const uint8_t zero = 0;
  for (uint64_t i = 0; i < uint64_t{reserveKB} * 2; i++) {
    if (!COWFile_Write(st->fd, &zero, 1, (uint64_t{st->eofSector} + i) * kSector - 1)) {
      Msg_Append("msg.cowdisk.reserveFailed", "Failed to reserve blocks on %s: %s\n", c.name, Msg_ErrString());
      return false;
    }
  }
  return true;
}

// The file that the layout and the reservation make must stay below the largest COW file,
// which the open refuses; false with the reason pending. Checked before the file exists.
bool ReservationFits(const char *name, uint32_t capacity, uint32_t reserveKB) {
  uint64_t layoutEnd = COWDISK_ROOTDIR_OFFSET + COWDisk_RootDirSectors(COWDisk_RootEntriesFor(capacity, COWDISK_GRANULARITY));
  // The reservation's first byte is the last of the layout's last sector.
  uint64_t end = layoutEnd + (reserveKB == 0 ? 0 : uint64_t{reserveKB} * 2 - 1);
  if (end < COWDISK_MAX_FILE_SECTORS) {
    return true;
  }
  Msg_Append("msg.cowdisk.reserveTooLarge",
             "Could not create %s: a reservation of %u KB makes a file larger than a COW disk can be (%llu bytes).\n",
             name, reserveKB, static_cast<unsigned long long>(COWDISK_MAX_FILE_BYTES));
  return false;
}

// The size limit of a root disk; posts the refusal itself.
bool RootSizeAllowed(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t *total) {
  uint64_t wide = uint64_t{cylinders} * heads * sectors;
  if (wide > UINT32_MAX) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.createbigGeometry",
             "Could not create disk of %u cylinders, %u heads and %u sectors. Specified size is too large.\n",
             cylinders, heads, sectors);
    return false;
  }
  *total = static_cast<uint32_t>(wide);
  uint32_t limit = kSizeLimitBase - (5 * *total) / 16384;
  if (*total > limit) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.createbig",
             "Could not create disk with %d sectors. Specified size is too large.\n", static_cast<int>(*total));
    Log("COW disk is too large sector=%d max=%d\n", static_cast<int>(*total), static_cast<int>(limit));
    return false;
  }
  return true;
}

bool ParentAllowed(const char *name, Disk *parent) {
  if (strlen(parent->name) >= COWDISK_PARENTNAME_SIZE) {
    Msg_Append("msg.cowdisk.parentNameTooLong",
               "Failed to create %s: the name of its parent disk %s is too long (at most %u bytes).\n", name,
               parent->name, static_cast<unsigned>(COWDISK_PARENTNAME_SIZE - 1));
    return false;
  }
  if (COWDisk_ChainHoldsFile(parent, name)) {
    Msg_Append("msg.cowdisk.createOverParent", "Failed to create %s: it is the file of its parent disk %s.\n", name,
               parent->name);
    return false;
  }
  return true;
}

struct DiskCloser {
  void operator()(Disk *disk) const { disk->close(disk); }
};

bool BitSet(const std::vector<uint32_t> &bitmap, uint64_t k) {
  return ((bitmap[k / 32] >> (k % 32)) & 1) != 0;
}

// One shrink: the source disk, its grains to keep, the temporary name.
struct Shrink {
  const char *name;
  Disk *src;
  COWDiskState *st;
  std::vector<uint32_t> bitmap;
  std::vector<uint8_t> grain;
  int64_t gain = 0;
  char tmp[kTempNameSize];
};

// Sectors of grain k that lie inside the disk: 0 for a grain wholly beyond it.
uint32_t GrainSectors(const Shrink &s, uint64_t k) {
  uint64_t first = k * s.st->granularity;
  if (first >= s.src->capacity) {
    return 0;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(s.st->granularity, s.src->capacity - first));
}

// Whether stored grain k holds data. A grain that cannot be read is kept.
bool GrainHoldsData(Shrink &s, uint64_t k) {
  uint32_t count = GrainSectors(s, k);
  if (count == 0) {
    return false;
  }
  auto first = static_cast<uint32_t>(k * s.st->granularity);
  if (s.src->read(s.src, first, count, s.grain.data()) != 0) {
    return true;
  }
  return !Bytes_AllZero(s.grain.data(), size_t{count} * kSector);
}

// False with the reason pending when the map cannot be read: a grain it hides must not be
// taken for an empty one.
bool MeasureGain(Shrink &s) {
  const uint32_t n = s.st->numRootEntries;
  const uint32_t g = s.st->granularity;
  int lastPercent = -1;
  for (uint32_t r = 0; r < n; r++) {
    auto percent = static_cast<int>(uint64_t{r} * 100 / n);
    if (percent != lastPercent) {
      Msg_Progress(percent, "", "Computing the size gain for %s...", s.name);
      lastPercent = percent;
    }
    uint32_t table = 0;
    if (!COWDisk_GetRootEntry(s.st, r, &table)) {
      Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", s.name, Msg_ErrString());
      return false;
    }
    if (table == 0) {
      continue;
    }
    uint32_t empties = 0;
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint64_t k = uint64_t{r} * COWDISK_TABLE_ENTRIES + t;
      uint64_t first = k * g;
      uint32_t left = 0;
      uint32_t at = 0;
      if (first <= UINT32_MAX && !COWDisk_MapSector(s.src, static_cast<uint32_t>(first), false, &at, &left)) {
        Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", s.name, Msg_ErrString());
        return false;
      }
      if (at == 0) {
        empties++;
        continue;
      }
      if (GrainHoldsData(s, k)) {
        s.bitmap[k / 32] |= uint32_t{1} << (k % 32);
        continue;
      }
      empties++;
      s.gain += int64_t{g} * kSector;
    }
    if (empties == COWDISK_TABLE_ENTRIES) {
      s.gain += COWDISK_TABLE_BYTES;
    }
  }
  Msg_Progress(100, "", "Size gain for %s computed", s.name);
  return true;
}

bool SetTempName(Shrink &s, const char *text) {
  if (strlen(text) >= kTempNameSize) {
    Msg_Append("msg.cowdisk.shrinkNameTooLong", "The name %s is too long for the temporary disk (at most %u bytes).\n",
               text, static_cast<unsigned>(kTempNameSize - 1));
    return false;
  }
  Str_Strcpy(s.tmp, text, sizeof s.tmp);
  return true;
}

// Asks for another place while the temporary disk would not fit.
bool EnsureSpace(Shrink &s) {
  for (;;) {
    int64_t freeBytes = Hostinfo_GetFreeSpace(s.tmp);
    if (freeBytes < 0) {
      return false;
    }
    int64_t need = int64_t{s.st->eofSector} * kSector - s.gain;
    if (need <= freeBytes) {
      return true;
    }
    int answer = Msg_Question(msgYesNoButtons, "msg.disk.shrinkNotEnoughSpace",
                              "There is not enough free space left to create %s.\nDo you want to choose another "
                              "location for the temporary virtual disk?\n",
                              s.tmp);
    if (!ChoseLabel(msgYesNoButtons, answer, "yes")) {
      return false;
    }
    std::unique_ptr<char, decltype(&free)> picked(Msg_GetFileName("Location of the temporary virtual disk"), &::free);
    if (picked == nullptr || !SetTempName(s, picked.get())) {
      return false;
    }
  }
}

bool CopyGrains(Shrink &s, Disk *dst) {
  const uint64_t grains = uint64_t{s.st->numRootEntries} * COWDISK_TABLE_ENTRIES;
  int lastPercent = -1;
  for (uint64_t k = 0; k < grains; k++) {
    if (!BitSet(s.bitmap, k)) {
      continue;
    }
    auto percent = static_cast<int>(k * 100 / grains);
    if (percent != lastPercent) {
      Msg_Progress(percent, "", "Shrinking %s to %s...", s.name, s.tmp);
      lastPercent = percent;
    }
    uint32_t count = GrainSectors(s, k);
    auto first = static_cast<uint32_t>(k * s.st->granularity);
    if (s.src->read(s.src, first, count, s.grain.data()) != 0 || dst->write(dst, first, count, s.grain.data()) != 0) {
      Msg_Append("msg.cowdisk.shrinkCopyFailed", "Failed to copy sectors %u to %u of %s into %s.\n", first,
                 first + count - 1, s.name, s.tmp);
      return false;
    }
  }
  Msg_Progress(100, "", "%s shrunk", s.name);
  return true;
}

bool KeepGeneration(Shrink &s, Disk *dst) {
  uint8_t word[4];
  Bytes_PutLe32(word, s.src->generation);
  if (!COWFile_Write(COWDisk_State(dst)->fd, word, sizeof word, COWDISK_OFF_GENERATION)) {
    Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s\n", s.tmp, Msg_ErrString());
    return false;
  }
  dst->generation = s.src->generation;
  return true;
}

// Gives the new file the source's owner and mode, writes it through to the storage and
// only then gives it the temporary name, then closes it. On failure the new file is
// deleted (or, made without a name, dropped).
bool FinishTemp(Shrink &s, Disk *dst) {
  int fd = COWDisk_State(dst)->fd;
  struct stat source {};
  if (fstat(COWDisk_State(s.src)->fd, &source) == 0) {
    KeepOwnerAndMode(fd, source, s.tmp, s.name);
  }
  if (fsync(fd) != 0) {
    Msg_Append("msg.cowdisk.shrinkFlushFailed", "Failed to write %s to its storage: %s\n", s.tmp, Msg_ErrString());
    dst->remove(dst);
    return false;
  }
  if (!COWDisk_Publish(dst)) {
    dst->remove(dst);
    return false;
  }
  dst->close(dst);
  return true;
}

bool ShrinkOpenDisk(Shrink &s) {
  if (s.src->parent != nullptr) {
    Msg_Append("msg.cowdisk.shrinkChild",
               "Cannot shrink %s: it is a child of %s, and the shrunk disk would lack the parent's data.\n", s.name,
               s.src->parent->name);
    return false;
  }
  // The source's canonical path: the new file takes the place of the file itself, so a
  // link to it keeps pointing at the disk and its lock files keep their names.
  std::unique_ptr<char, decltype(&free)> target(realpath(s.name, nullptr), &::free);
  if (target == nullptr) {
    Msg_Append("msg.cowdisk.shrinkResolve", "Cannot resolve path %s: %s.\n", s.name, Msg_ErrString());
    return false;
  }
  s.st = COWDisk_State(s.src);
  s.bitmap.assign((uint64_t{s.st->numRootEntries} * COWDISK_TABLE_ENTRIES + 31) / 32, 0);
  s.grain.resize(size_t{s.st->granularity} * kSector);
  if (!MeasureGain(s)) {
    return false;
  }

  int gain = static_cast<int>(std::min<int64_t>(s.gain, INT32_MAX));
  int answer = Msg_Question(msgYesNoButtons, "msg.disk.shrinkProceed",
                            "Shrinking the %s virtual disk will reduce its size by %d bytes (%d KB).\nDo you want to "
                            "proceed?\n",
                            s.name, gain, gain / 1024);
  if (!ChoseLabel(msgYesNoButtons, answer, "yes")) {
    return false;
  }
  Str_Strcpy(s.tmp, s.name, sizeof s.tmp);
  Str_Strcat(s.tmp, kTempSuffix, sizeof s.tmp);
  if (!EnsureSpace(s)) {
    return false;
  }
  if (COWDisk_ChainHoldsFile(s.src, s.tmp)) {
    Msg_Append("msg.cowdisk.shrinkTempIsSource", "The temporary disk %s cannot be the disk %s itself.\n", s.tmp,
               s.name);
    return false;
  }
  // Filled without a name: a shrink that ends early, by a crash too, leaves no part of a
  // disk under the temporary name.
  DiskOpenResult created = COWDisk_CreateUnnamed(s.tmp, s.src->cylinders, s.src->heads, s.src->sectors, 0);
  if (created.outcome != DISK_OPENED) {
    return false;
  }
  Disk *dst = created.disk;
  // Shrinking changes nothing the disk reads: its children stay valid over the new file.
  if (!KeepGeneration(s, dst)) {
    dst->remove(dst);
    return false;
  }
  if (!CopyGrains(s, dst)) {
    dst->remove(dst);
    return false;
  }
  if (!FinishTemp(s, dst)) {
    return false;
  }
  // The source stays in place until here: one rename replaces it by the complete file.
  if (rename(s.tmp, target.get()) != 0) {
    Msg_Append("msg.cowdisk.shrinkRenameFailed",
               "Failed to move %s to %s: %s.\nThe shrunk disk is %s; %s is unchanged.\n", s.tmp, target.get(),
               Msg_ErrString(), s.tmp, s.name);
    return false;
  }
  COWDisk_SyncFolderOf(target.get());
  return true;
}

}  // namespace

bool COWDisk_ChainHoldsFile(Disk *disk, const char *name) {
  struct stat file {};
  if (stat(name, &file) != 0) {
    return false;
  }
  for (Disk *d = disk; d != nullptr; d = d->parent) {
    struct stat st {};
    if (stat(d->name, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

namespace {

// COWDisk_Create; with nameLater a disk made without a name keeps it until
// COWDisk_Publish.
DiskOpenResult CreateDisk(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, Disk *parent,
                          uint32_t reserveKB, bool nameLater) {
  uint32_t total = 0;
  if (parent == nullptr ? !RootSizeAllowed(cylinders, heads, sectors, &total) : !ParentAllowed(name, parent)) {
    return Disk_OpenFailed();
  }
  if (!ReservationFits(name, parent == nullptr ? total : parent->capacity, reserveKB)) {
    return Disk_OpenFailed();
  }
  Creation c;
  c.name = name;
  bool refused = false;
  if (!OpenFile(c, &refused)) {
    if (refused) {
      errno = EEXIST;
    }
    return Disk_OpenFailed();
  }
  if (!COWDisk_CheckRemoteFile(name) || !AllocState(c) || !InitDisk(c, total, cylinders, heads, sectors, parent)) {
    return CleanUp(c);
  }
  if (!Disk_Lock(name, c.disk, true)) {
    c.keepFile = true;
    return CleanUp(c);
  }
  if (c.overwrite && !StartOverwrite(c)) {
    return CleanUp(c);
  }
  if (!WriteLayout(c, reserveKB)) {
    return CleanUp(c);
  }
  if (c.unnamed && nameLater) {
    c.st->unnamed = true;
    c.st->replaces = c.overwrite ? strdup(c.target.c_str()) : nullptr;
    if (c.overwrite && c.st->replaces == nullptr) {
      Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
      return CleanUp(c);
    }
  } else if (c.unnamed && !COWDisk_PublishFile(c.st->fd, name, c.overwrite ? c.target.c_str() : nullptr)) {
    return CleanUp(c);
  }
  return Disk_Opened(c.disk);
}

}  // namespace

DiskOpenResult COWDisk_Create(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors, Disk *parent,
                              uint32_t reserveKB) {
  return CreateDisk(name, cylinders, heads, sectors, parent, reserveKB, false);
}

DiskOpenResult COWDisk_CreateUnnamed(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                                     uint32_t reserveKB) {
  return CreateDisk(name, cylinders, heads, sectors, nullptr, reserveKB, true);
}

bool COWDisk_Publish(Disk *disk) {
  COWDiskState *st = COWDisk_State(disk);
  if (!st->unnamed) {
    if (!COWFile_Sync(st->fd)) {
      Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", disk->name, Msg_ErrString());
      return false;
    }
    COWDisk_SyncFolderOf(disk->name);
    return true;
  }
  if (!COWDisk_PublishFile(st->fd, disk->name, st->replaces)) {
    return false;
  }
  st->unnamed = false;
  free(st->replaces);
  st->replaces = nullptr;
  return true;
}

int COWDisk_OpenUnnamedBeside(const char *name, int existingFd, char **target) {
  *target = nullptr;
  // The file itself is replaced, not a link to it: the link keeps pointing at the new
  // file, and lock files, named after the file, keep guarding it.
  std::unique_ptr<char, decltype(&free)> path(realpath(name, nullptr), &::free);
  std::string where;
  if (path != nullptr) {
    std::string full(path.get());
    where = full.substr(0, full.find_last_of('/') + 1);
  } else if (errno == ENOENT && existingFd < 0) {
    const char *base = nullptr;
    where.assign(name, static_cast<size_t>(File_BaseName(name, &base)));
  } else {
    return -1;
  }
  int fd = COWFile_OpenUnnamed(where.empty() ? "." : where.c_str(), 0666);
  if (fd < 0) {
    return -1;
  }
  if (path != nullptr) {
    struct stat old {};
    if (existingFd >= 0 ? fstat(existingFd, &old) == 0 : stat(path.get(), &old) == 0) {
      KeepOwnerAndMode(fd, old, name, path.get());
    }
    *target = path.release();
  }
  return fd;
}

void COWDisk_SyncFolderOf(const char *path) {
  const char *base = nullptr;
  std::string dir(path, static_cast<size_t>(File_BaseName(path, &base)));
  UniqueFd fd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Valid() && fsync(fd.Get()) != 0) {
    Log("Cannot flush the folder of %s: %s\n", path, Msg_ErrString());
  }
}

bool COWDisk_PublishFile(int fd, const char *name, const char *replaces) {
  return replaces != nullptr ? ReplaceUnderName(fd, name, replaces) : LinkUnderName(fd, name);
}

bool COWDisk_CheckRemoteFile(const char *name) {
  if (!Config_GetPrefBool(true, "hint.cowdisk.nfsmounted")) {
    return true;
  }
  if (!Hostinfo_IsRemoteFile(name)) {
    return true;
  }
  int answer =
      Msg_Hint(true, "hint.cowdisk.nfsmounted", MSG_HINT_OKCANCEL,
               "The redo log for one or more of your disks is being stored on a remote file system. You will get "
               "much better write performance if you specify a directory on a local file system for your redo log. "
               "You can specify a directory for your redo log by using the \"Configuration Editor\" on the "
               "\"Settings\" menu.\n\nNote that once you change the location of your redo log, access to any "
               "non-comitted redo logs will be lost.  Make sure that you commit any changes that you want to keep "
               "before changing the redo log directory name.\n\nPress OK to continue, Cancel to abort.\n");
  if (answer == 1) {
    Msg_Append("msg.cowdisk.byuser", "Disk open canceled by user request.\n");
    return false;
  }
  return true;
}

bool COWDisk_Shrink(const char *name) {
  if (strlen(name) + sizeof kTempSuffix > kTempNameSize) {
    Msg_Append("msg.cowdisk.shrinkNameTooLong", "The name %s is too long for the temporary disk (at most %u bytes).\n",
               name, static_cast<unsigned>(kTempNameSize - sizeof kTempSuffix));
    return false;
  }
  // The write lock is held until the new file has taken the name: no one may write the
  // disk meanwhile, nor read it through a child while the file is replaced.
  std::unique_ptr<Disk, DiskCloser> src(Disk_Open(name, false, true));
  if (src == nullptr) {
    return false;
  }
  DiskInfo info{};
  src->getInfo(src.get(), &info);
  bool cow = info.type == DISK_TYPE_COW;
  Disk_ClearInfo(&info);
  if (!cow) {
    Msg_Append("msg.cowdisk.shrinkNotCOW", "Cannot shrink %s: it is not a COW disk.\n", name);
    return false;
  }
  Shrink s{};
  s.name = name;
  s.src = src.get();
  return ShrinkOpenDisk(s);
}
