/*
 * Edits the header of an existing disk file in place, by two separate paths. Growing opens the
 * file as a writable disk and works through its map: the root directory is extended if it must be,
 * stale map entries and data are cleared and synced, and the header that exposes the new range is
 * written last. Changing a parent works on a plain descriptor under a lock of its own, checks the
 * child's header against the opened candidate, then overwrites the name field alone. Disks, locks
 * and descriptors belong to scope objects, so an early return releases them.
 */
#include "cowdisk/cowedit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "cowdisk/cowparent.h"
#include "host/hostlock.h"
#include "msg/msg.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

constexpr uint32_t kSector = COWDISK_SECTOR_SIZE;

// Lets a unique_ptr close a disk through its own close pointer. The pointer does not call this for
// null, so a failed open needs no special case.
struct DiskCloser {
  void operator()(Disk *disk) const { disk->close(disk); }
};

// For a file held only as a descriptor; an open disk is synced through COWDisk_Flush, which also
// keeps the disk's sync state.
bool FlushFile(const char *name, int fd) {
  if (fsync(fd) != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Cannot flush %s: %s.\n", name, Msg_ErrString());
    return false;
  }
  return true;
}

// Clears what a damaged file may hold past the old capacity, so the grown disk reads
// zeros there: the rest of the last stored grain, the entries of the last table beyond
// the capacity and the root entries the new capacity takes. False with the reason pending
// when the map cannot be read: nothing was changed.
bool ClearPastCapacity(Disk *disk, uint32_t newEntries) {
  COWDiskState *st = COWDisk_State(disk);
  const uint32_t g = st->granularity;
  const uint32_t last = disk->capacity - 1;
  uint32_t left = 0;
  uint32_t at = 0;
  uint32_t table = 0;
  // The lookup does not allocate, so a grain or table that is not stored stays that way. The root
  // entry is fetched separately because the mapping yields only the data sector, not the table's
  // place.
  if (!COWDisk_MapSector(disk, last, false, &at, &left) ||
      !COWDisk_GetRootEntry(st, last / g / COWDISK_TABLE_ENTRIES, &table)) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", disk->name, Msg_ErrString());
    return false;
  }
  // left counts the last sector itself, so left - 1 sectors follow it. With 8-sector grains and a
  // capacity of 21, last is 20, left is 4, and sectors 21 to 23 are zeroed from at + 1.
  if (at != 0 && left > 1) {
    std::vector<uint8_t> zeros(size_t{left - 1} * kSector, 0);
    COWDisk_WriteAt(disk, zeros.data(), zeros.size(), uint64_t{at + 1} * kSector);
  }
  uint32_t rootEnd = st->rootDirOffset + COWDisk_RootDirSectors(st->numRootEntries);
  // A table counts only if it lies wholly between the root directory and the end of the data; an
  // unused entry, 0, fails the first test. The sum is 64-bit so that a wild entry cannot wrap
  // around and pass.
  if (table >= rootEnd && uint64_t{table} + COWDISK_TABLE_SECTORS <= st->eofSector) {
    uint8_t *tableBytes = COWDisk_LoadTable(disk, table);
    bool changed = false;
    // Starts one past the entry of the last grain: with 8-sector grains and last at 20, entry 2 is
    // kept and clearing starts at 3. The edits are made in the shared table cache, so they must be
    // written before another table is loaded.
    for (uint32_t t = last / g % COWDISK_TABLE_ENTRIES + 1; t < COWDISK_TABLE_ENTRIES; t++) {
      changed = changed || COWDisk_GetEntry(tableBytes, t) != 0;
      COWDisk_SetEntry(tableBytes, t, 0);
    }
    if (changed) {
      COWDisk_WriteAt(disk, tableBytes, COWDISK_TABLE_BYTES, uint64_t{table} * kSector);
    }
  }
  // Four bytes for each added root entry, none when the count stays the same. newEntries must not
  // be below numRootEntries, or the unsigned difference wraps.
  std::vector<uint8_t> zeros(size_t{newEntries - st->numRootEntries} * 4, 0);
  if (!zeros.empty()) {
    COWDisk_WriteAt(disk, zeros.data(), zeros.size(), uint64_t{st->rootDirOffset} * kSector + st->numRootEntries * 4);
  }
  return true;
}

// The type is read before Disk_ClearInfo clears the structure.
bool IsCOW(Disk *disk) {
  DiskInfo info{};
  disk->getInfo(disk, &info);
  bool cow = info.type == DISK_TYPE_COW;
  Disk_ClearInfo(&info);
  return cow;
}

// Holds the write lock on a file that is not opened as a disk (a child whose parent may
// be missing), as the disk open takes it.
class WriteLock {
 public:
  // Keeps the caller's pointer, not a copy, so the name must outlive the lock.
  explicit WriteLock(const char *name) : name_(name) {}
  ~WriteLock() {
    if (held_) {
      Hostinfo_UnlockFile(name_, false, nullptr, 0);
    }
  }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;
  bool Take() {
    // With locking turned off this succeeds while held_ stays false, so the destructor releases
    // nothing.
    if (!Config_GetBool(true, "disk.locking")) {
      return true;
    }
    int r = Hostinfo_LockFile(name_, false, nullptr, 0);
    if (r == 0) {
      Msg_Append("msg.cowdisk.editLocked", "%s is in use: another process holds its lock.\n", name_);
    }
    // Only a result of 1 means the lock is held. 0 means another holder and is reported above;
    // other results fail without a message from here.
    held_ = r == 1;
    return held_;
  }

 private:
  const char *name_;
  bool held_ = false;
};

// The new parent must hold the data the child was made over.
bool ParentMatches(const char *childName, const COWDiskHeader &h, const char *parentName) {
  // Found as the child's opens will find it.
  std::unique_ptr<Disk, DiskCloser> parent(Disk_Open(COWParent_Path(childName, parentName).c_str(), false, false));
  if (parent == nullptr) {
    Msg_Append("msg.cowdisk.rebaseOpen", "Cannot open %s as the new parent of %s.\n", parentName, childName);
    return false;
  }
  // A child opens its parent by name, so a chain that led back to the child would have no end.
  if (COWDisk_ChainHoldsFile(parent.get(), childName)) {
    Msg_Append("msg.cowdisk.rebaseLoop", "%s cannot be the parent of %s: the child is that disk or one of its parents.\n",
               parentName, childName);
    return false;
  }
  if (parent->generation != h.parentGeneration) {
    Msg_Append("msg.cowdisk.rebaseGeneration",
               "%s has generation %u, but %s was made over generation %u: it does not hold the data the child was "
               "made over.\n",
               parentName, parent->generation, childName, h.parentGeneration);
    return false;
  }
  // The generation alone would let a grown disk through, since growing leaves it unchanged.
  if (parent->capacity != h.capacity) {
    Msg_Append("msg.cowdisk.rebaseCapacity", "%s holds %u sectors, but %s holds %u.\n", parentName, parent->capacity,
               childName, h.capacity);
    return false;
  }
  return true;
}

}  // namespace

bool COWDisk_Grow(const char *name, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  uint64_t capacity = uint64_t{cylinders} * heads * sectors;
  std::unique_ptr<Disk, DiskCloser> disk(Disk_Open(name, true, true));
  if (disk == nullptr) {
    return false;
  }
  // Must precede COWDisk_State, whose cast is valid only for a COW disk.
  if (!IsCOW(disk.get())) {
    Msg_Append("msg.cowdisk.growNotCOW", "Cannot resize %s: it is not a COW disk.\n", name);
    return false;
  }
  if (disk->parent != nullptr) {
    Msg_Append("msg.cowdisk.growChild", "Cannot resize %s: it is a child, whose capacity is its parent's.\n", name);
    return false;
  }
  if (capacity <= disk->capacity) {
    Msg_Append("msg.cowdisk.growSmaller", "Cannot resize %s to %llu sectors: it holds %u already, and a disk only grows.\n",
               name, static_cast<unsigned long long>(capacity), disk->capacity);
    return false;
  }
  // Past this check the capacity fits 32 bits, so the narrowing casts below lose nothing.
  if (capacity > COWDISK_MAX_ROOT_CAPACITY) {
    Msg_Append("msg.cowdisk.growLimit", "Cannot resize %s to %llu sectors: a COW disk holds at most %u sectors.\n",
               name, static_cast<unsigned long long>(capacity), COWDISK_MAX_ROOT_CAPACITY);
    return false;
  }
  COWDiskState *st = COWDisk_State(disk.get());
  const uint32_t g = st->granularity;
  uint32_t entries = COWDisk_RootEntriesFor(static_cast<uint32_t>(capacity), g);
  uint32_t oldSectors = COWDisk_RootDirSectors(st->numRootEntries);
  uint32_t newSectors = COWDisk_RootDirSectors(entries);
  uint32_t rootEnd = st->rootDirOffset + oldSectors;
  // A directory sector holds 512 / 4 = 128 entries, so going from 100 to 120 entries needs no new
  // sector, while going from 120 to 130 does.
  if (newSectors > oldSectors) {
    if (st->eofSector != rootEnd) {
      uint64_t most = uint64_t{oldSectors} * (kSector / 4) * COWDISK_TABLE_ENTRIES * g;
      Msg_Append("msg.cowdisk.growRootDir",
                 "Cannot resize %s to %llu sectors: its root directory maps at most %llu sectors, and the tables and "
                 "grains after it cannot move.\n",
                 name, static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(most));
      return false;
    }
    // Nothing follows the root directory yet: it grows into new zero sectors.
    COWDisk_ExtendFile(disk.get(), newSectors - oldSectors);
    rootEnd = st->rootDirOffset + newSectors;
  }
  // Runs after the extension, because the new root entries it zeroes may lie in the added sectors.
  if (!ClearPastCapacity(disk.get(), entries)) {
    return false;
  }
  // What the new header points at is in place before the header says so (the flush
  // posts its own failure).
  if (COWDisk_Flush(disk.get()) != 0) {
    return false;
  }
  // Eight consecutive little-endian header words, from the capacity to the sectors per track. The
  // assertion below checks only their total length, so the order here must follow the header
  // layout.
  uint8_t words[32];
  Bytes_PutLe32(words + 0, static_cast<uint32_t>(capacity));
  Bytes_PutLe32(words + 4, g);
  Bytes_PutLe32(words + 8, st->rootDirOffset);
  Bytes_PutLe32(words + 12, entries);
  Bytes_PutLe32(words + 16, rootEnd);
  Bytes_PutLe32(words + 20, cylinders);
  Bytes_PutLe32(words + 24, heads);
  Bytes_PutLe32(words + 28, sectors);
  static_assert(COWDISK_OFF_SECTORS + 4 - COWDISK_OFF_CAPACITY == sizeof words, "one write, inside sector 0");
  COWDisk_WriteAt(disk.get(), words, sizeof words, COWDISK_OFF_CAPACITY);
  // A failure here comes after the header was written, so false does not mean that the file is
  // unchanged.
  return COWDisk_Flush(disk.get()) == 0;
}

bool COWDisk_SetParent(const char *childName, const char *parentName, bool unsafe) {
  // The length must stay below the field size to leave room for a terminating zero.
  size_t len = strlen(parentName);
  if (len == 0 || len >= COWDISK_PARENTNAME_SIZE) {
    Msg_Append("msg.cowdisk.rebaseName", "The parent name of %s must hold 1 to %u bytes; %s holds %zu.\n", childName,
               static_cast<unsigned>(COWDISK_PARENTNAME_SIZE - 1), parentName, len);
    return false;
  }
  UniqueFd fd(open(childName, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) {
    Msg_Append("msg.cowdisk.openFailed", "Can't open %s for writing: %s\n", childName, Msg_ErrString());
    return false;
  }
  // Taken before the header is read, so the checks and the write see the same header as far as
  // other lock holders go. Declared after the descriptor, it is released before the file closes.
  WriteLock lock(childName);
  if (!lock.Take()) {
    return false;
  }
  uint8_t bytes[COWDISK_HEADER_SIZE];
  COWDiskHeader h{};
  if (FileIO_PreadFull(fd.Get(), bytes, sizeof bytes, 0) != sizeof bytes || !COWDisk_IsCOWHeader(bytes, sizeof bytes)) {
    Msg_Append("msg.cowdisk.rebaseNotCOW", "%s is not a COW disk.\n", childName);
    return false;
  }
  COWDisk_DecodeHeader(bytes, &h, nullptr);
  if ((h.flags & COWDISK_FLAG_ROOT) != 0) {
    Msg_Append("msg.cowdisk.rebaseRoot", "%s is a root disk: it has no parent to replace.\n", childName);
    return false;
  }
  if (!unsafe && !ParentMatches(childName, h, parentName)) {
    return false;
  }
  // The whole zero-filled field is written, not just the name: a shorter name then leaves no tail
  // of a longer old one, and the zero after it is always there.
  char field[COWDISK_PARENTNAME_SIZE] = {};
  memcpy(field, parentName, len);
  if (!FileIO_PwriteFull(fd.Get(), field, sizeof field, COWDISK_OFF_PARENTFILENAME)) {
    Msg_Append("msg.cowdisk.rebaseWrite", "Cannot write the parent name into %s: %s.\n", childName, Msg_ErrString());
    return false;
  }
  return FlushFile(childName, fd.Get());
}
