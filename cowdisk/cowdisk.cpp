#include "cowdisk/cowdisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cowdisk/cowcommit.h"
#include "cowdisk/cowfile.h"
#include "cowdisk/cowmap.h"
#include "cowdisk/cowparent.h"
#include "disk/file.h"
#include "loop/stub.h"
#include "msg/msg.h"

namespace {

constexpr uint32_t kSector = COWDISK_SECTOR_SIZE;

// Files of the parent chain being opened, to refuse a chain that names itself again.
constexpr int kMaxChainDepth = 64;
struct ChainFile {
  dev_t dev;
  ino_t ino;
};
ChainFile openingChain[kMaxChainDepth];
int openingDepth = 0;
// Map memory taken by the files of the chain being opened.
size_t chainMapBytes = 0;

bool IsRoot(const COWDiskState *st) {
  return (st->flags & COWDISK_FLAG_ROOT) != 0;
}

// Virtual sectors the map can address: every sector of every root entry's tables.
uint64_t MapEnd(const COWDiskState *st) {
  return uint64_t{st->numRootEntries} * COWDISK_TABLE_ENTRIES * st->granularity;
}

uint32_t RootDirEnd(const COWDiskState *st) {
  return st->rootDirOffset + COWDisk_RootDirSectors(st->numRootEntries);
}

// A table or grain may only be used when it lies wholly in the file's data area and
// the open found it clear of every other entry.
bool Usable(const COWDiskState *st, uint32_t start, uint32_t length, uint32_t r, uint32_t entry) {
  COWMapLayout layout{};
  layout.rootEnd = RootDirEnd(st);
  layout.fileSectors = st->eofSector;
  if (!COWMap_InDataArea(&layout, start, length)) {
    return false;
  }
  uint64_t key = (uint64_t{r} << 32) | entry;
  return st->numDamaged == 0 || !std::binary_search(st->damaged, st->damaged + st->numDamaged, key);
}

// Writes root entry r to the file: the only word of the root directory that changed.
void WriteRootEntry(Disk *disk, uint32_t r, uint32_t table) {
  COWDiskState *st = COWDisk_State(disk);
  uint8_t word[4];
  Bytes_PutLe32(word, table);
  COWDisk_WriteAt(disk, word, sizeof word, uint64_t{st->rootDirOffset} * kSector + uint64_t{r} * 4);
}

void ReportDamage(Disk *disk, uint64_t sector, uint32_t fileSector) {
  COWDiskState *st = COWDisk_State(disk);
  if (st->damageReported) {
    return;
  }
  st->damageReported = true;
  Msg_Post(MSG_WARNING, "msg.cowdisk.damagedMap",
           "The map of %s is damaged: sector %llu is mapped to file sector %u, outside the file's data "
           "area or over another entry. Sectors mapped there read as %s and cannot be written.\n",
           disk->name, static_cast<unsigned long long>(sector), fileSector,
           IsRoot(st) ? "zeros" : "the parent disk's data");
}

// The file may grow by n sectors and stay below the largest size of a COW file, which
// the open refuses.
bool RoomToGrow(Disk *disk, uint32_t n) {
  COWDiskState *st = COWDisk_State(disk);
  if (uint64_t{st->eofSector} + n < COWDISK_MAX_FILE_SECTORS) {
    return true;
  }
  if (!st->fullReported) {
    st->fullReported = true;
    Msg_Post(MSG_ERROR, "msg.cowdisk.fileFull", "File %s cannot grow beyond %llu bytes; the write is refused.\n",
             disk->name, static_cast<unsigned long long>(COWDISK_MAX_FILE_BYTES));
  }
  return false;
}

// The grain buffer, made when the disk first stores a grain: only a disk that is
// written needs one (a chain's parents never do). False with the reason posted.
bool HaveGrainBuffer(Disk *disk) {
  COWDiskState *st = COWDisk_State(disk);
  if (st->grainBuffer == nullptr) {
    st->grainBuffer = static_cast<uint8_t *>(malloc(size_t{st->granularity} * kSector));
    if (st->grainBuffer == nullptr) {
      Msg_Post(MSG_ERROR, "msg.disk.outOfMemory", "Out of memory.\n");
      return false;
    }
  }
  return true;
}

// The grain's present contents, before it is stored: the parent's sectors, or zeros.
bool FillNewGrain(Disk *disk, uint64_t grainStart) {
  COWDiskState *st = COWDisk_State(disk);
  if (!HaveGrainBuffer(disk)) {
    return false;
  }
  size_t bytes = size_t{st->granularity} * kSector;
  if (disk->parent == nullptr) {
    memset(st->grainBuffer, 0, bytes);
    return true;
  }
  return disk->parent->read(disk->parent, static_cast<uint32_t>(grainStart), st->granularity, st->grainBuffer) ==
         0;
}

// Where the map puts virtual sector s. Stored: fileSector holds it. Unstored: neither
// a table nor a grain holds it. Unusable: it lies beyond the map or behind an entry
// outside the data area (reported once); it reads as unstored and cannot be written.
// run is the number of sectors from s that share the outcome: the rest of the grain, or
// for a missing table the rest of its root entry's span (0 beyond the map). Failed: the
// root directory page could not be read, so nobody knows.
enum class Where { Stored, Unstored, Unusable, Failed };

// A table or grain that reached past the end of the file when it was opened was never
// wholly written: a power cut kept its entry and lost the file's growth (a grain that
// carries older data is synced before its entry, so this one held only writes no flush
// had covered). It reads as unstored (it stays in the damaged list, so an entry that
// later growth reaches never shows another grain's data), and a write stores it anew.
bool LostGrowth(const COWDiskState *st, uint32_t start, uint32_t length) {
  return uint64_t{start} + length > st->openEofSector;
}

// Drops a replaced entry from the damaged list, so that what now stands there is used.
void ForgetDamage(COWDiskState *st, uint32_t r, uint32_t entry) {
  uint64_t key = (uint64_t{r} << 32) | entry;
  uint64_t *end = st->damaged + st->numDamaged;
  uint64_t *at = std::lower_bound(st->damaged, end, key);
  if (at != end && *at == key) {
    std::copy(at + 1, end, at);
    st->numDamaged--;
  }
}

// Find and Lookup are the hot path of every read: inlined into each caller, where the
// compiler drops what the caller's constant arguments rule out (called, they cost a
// 128 KiB read a fifth more instructions).
[[gnu::always_inline]] inline Where Find(Disk *disk, uint64_t s, uint32_t *fileSector, uint32_t *run,
                                         bool forWrite = false) {
  COWDiskState *st = COWDisk_State(disk);
  const uint32_t g = st->granularity;
  const uint64_t span = uint64_t{COWDISK_TABLE_ENTRIES} * g;
  *fileSector = 0;
  *run = 0;
  if (s >= MapEnd(st)) {
    return Where::Unusable;
  }
  const auto inGrain = static_cast<uint32_t>(s & (g - 1));
  const auto r = static_cast<uint32_t>(s / span);
  uint32_t table = 0;
  if (!COWDisk_GetRootEntry(st, r, &table)) {
    return Where::Failed;
  }
  if (table == 0 || !Usable(st, table, COWDISK_TABLE_SECTORS, r, COWMAP_TABLE)) {
    *run = static_cast<uint32_t>(span - s % span);
    if (table == 0 || (forWrite && LostGrowth(st, table, COWDISK_TABLE_SECTORS))) {
      return Where::Unstored;
    }
    ReportDamage(disk, s, table);
    return Where::Unusable;
  }
  const uint8_t *tableBytes = COWDisk_LoadTable(disk, table);
  const auto t = static_cast<uint32_t>((s / g) % COWDISK_TABLE_ENTRIES);
  uint32_t grain = COWDisk_GetEntry(tableBytes, t);
  *run = g - inGrain;
  if (grain == 0) {
    return Where::Unstored;
  }
  if (!Usable(st, grain, g, r, t)) {
    if (forWrite && LostGrowth(st, grain, g)) {
      return Where::Unstored;
    }
    ReportDamage(disk, s, grain);
    return Where::Unusable;
  }
  *fileSector = grain + inGrain;
  return Where::Stored;
}

// Posts the failure a sync recorded, once, on the thread that uses the disk.
void ReportSyncFailure(Disk *disk) {
  COWDiskState *st = COWDisk_State(disk);
  if (st->syncReported) {
    return;
  }
  st->syncReported = true;
  pthread_mutex_lock(&st->syncLock);
  errno = st->syncError;
  pthread_mutex_unlock(&st->syncLock);
  Msg_Post(MSG_ERROR, "msg.cowdisk.syncFailed",
           "Failed to make the writes to %s durable (%s); no later flush of it can succeed.\n", disk->name,
           Msg_ErrString());
}

// Adds the grain holding s, whose final contents are in grainBuffer, to the file and the
// map; its file sector, or 0 when the file cannot grow, its root entry cannot be read, or
// (for a grain that carries its parent's data) it cannot be synced. This is the one place
// that decides the order of the writes, so that a crash between any two leaves a map that
// only points at complete data: the file grows first, the grain is written whole (and
// synced when it carries the parent's data), then the table that points at it, and for a
// new table then the root directory.
uint32_t StoreNewGrain(Disk *disk, uint64_t s, bool carriesParentData) {
  COWDiskState *st = COWDisk_State(disk);
  const uint32_t g = st->granularity;
  const auto r = static_cast<uint32_t>(s / (uint64_t{COWDISK_TABLE_ENTRIES} * g));
  const auto t = static_cast<uint32_t>((s / g) % COWDISK_TABLE_ENTRIES);
  uint32_t table = 0;
  if (!COWDisk_GetRootEntry(st, r, &table)) {
    return 0;
  }
  const bool newTable = table == 0 || (!Usable(st, table, COWDISK_TABLE_SECTORS, r, COWMAP_TABLE) &&
                                       LostGrowth(st, table, COWDISK_TABLE_SECTORS));
  const uint32_t growth = g + (newTable ? COWDISK_TABLE_SECTORS : 0);
  if (!RoomToGrow(disk, growth)) {
    return 0;
  }
  uint8_t *tableBytes = nullptr;
  if (newTable) {
    table = st->eofSector;
  } else {
    tableBytes = COWDisk_LoadTable(disk, table);
  }
  const uint32_t grainAt = st->eofSector + (newTable ? COWDISK_TABLE_SECTORS : 0);
  COWDisk_ExtendFile(disk, growth);
  COWDisk_WriteAt(disk, st->grainBuffer, size_t{g} * kSector, uint64_t{grainAt} * kSector);
  // A grain that carries its parent's sectors must be on the storage before its table
  // entry: after a power cut the entry alone would hide data that a flush made durable.
  if (carriesParentData && !COWDisk_SyncFile(st, false)) {
    ReportSyncFailure(disk);
    return 0;
  }
  if (newTable) {
    // All zero but for the new entry, written whole: the bytes of a partial last sector
    // that the table now covers are never taken for entries.
    tableBytes = COWTables_Claim(st->tables);
    memset(tableBytes, 0, COWDISK_TABLE_BYTES);
    COWTables_Keep(st->tables, tableBytes, st->tableOwner, table);
  }
  // The cached copy changes with the file, so it stays what the file holds.
  COWDisk_SetEntry(tableBytes, t, grainAt);
  COWDisk_WriteAt(disk, tableBytes, COWDISK_TABLE_BYTES, uint64_t{table} * kSector);
  ForgetDamage(st, r, t);
  if (newTable) {
    COWRoot_Set(&st->root, r, table);
    WriteRootEntry(disk, r, table);
    ForgetDamage(st, r, COWMAP_TABLE);
  }
  return grainAt;
}

// The lookup behind COWDisk_MapSector and the read scan: the file sector of s or 0,
// with run as Find gives it. With allocate an unstored grain is stored with its present
// contents; run is then 0 when that fails. False when the map could not be read.
[[gnu::always_inline]] inline bool Lookup(Disk *disk, uint64_t s, bool allocate, uint32_t *fileSector,
                                          uint32_t *run) {
  Where where = Find(disk, s, fileSector, run, allocate);
  if (where == Where::Failed) {
    return false;
  }
  if (where != Where::Unstored || !allocate) {
    return true;
  }
  const uint32_t inGrain = static_cast<uint32_t>(s & (COWDisk_State(disk)->granularity - 1));
  uint32_t grain = FillNewGrain(disk, s - inGrain) ? StoreNewGrain(disk, s, disk->parent != nullptr) : 0;
  if (grain == 0) {
    *run = 0;
    return true;
  }
  *fileSector = grain + inGrain;
  return true;
}

// Unstored sectors a .. a + n - 1 through a parent that clips what it lets us read.
int ReadClipped(Disk *disk, uint64_t a, uint32_t n, uint8_t *out) {
  Disk *parent = disk->parent;
  uint32_t start = static_cast<uint32_t>(a);
  uint32_t allowedStart = start;
  uint32_t allowedCount = n;
  parent->clipRange(parent, start, n, false, &allowedStart, &allowedCount);
  if (allowedCount < n) {
    Warning("Truncated <%d for %d> to <%d for %d>\n", static_cast<int>(start), static_cast<int>(n),
            static_cast<int>(allowedStart), static_cast<int>(allowedCount));
  }
  if (allowedCount > 0) {
    // Only what lies inside the run may land in the caller's buffer.
    if (allowedStart < start || uint64_t{allowedStart} + allowedCount > a + n) {
      return 0;
    }
    return parent->read(parent, allowedStart, allowedCount, out + size_t{allowedStart - start} * kSector);
  }
  const uint32_t g = COWDisk_State(disk)->granularity;
  uint32_t grainStart = start & ~(g - 1);
  allowedStart = grainStart;
  allowedCount = g;
  parent->clipRange(parent, grainStart, g, false, &allowedStart, &allowedCount);
  if (allowedCount > 0) {
    return 0;
  }
  int answer = Msg_Hint(true, "hint.cowdisk.wildread", MSG_HINT_OKCANCEL,
                        "There was an attempt to read %d sector(s) starting at sector %d.  This is outside "
                        "the allowable range for safe rawdisk '%s'. If you elect to continue the virtual "
                        "machine, then the read of these sectors will return undefined data to the virtual "
                        "machine.  It is unknown how the virtual machine will handle this unexpected result "
                        "from the read.\n\nPress OK to continue, Cancel to abort.\n",
                        static_cast<int>(n), static_cast<int>(start), parent->name);
  if (answer == 1) {
    Panic("CowRead error\n");
  }
  return 0;
}

// Sectors a .. a + n - 1 that the disk does not store.
int ReadUnstored(Disk *disk, uint64_t a, uint32_t n, uint8_t *out) {
  COWDiskState *st = COWDisk_State(disk);
  uint64_t inMap = std::min<uint64_t>(n, a < MapEnd(st) ? MapEnd(st) - a : 0);
  if (disk->parent == nullptr || inMap == 0) {
    memset(out, 0, size_t{n} * kSector);
    return 0;
  }
  // Beyond the map nothing is the parent's either: zeros.
  memset(out + inMap * kSector, 0, (n - inMap) * kSector);
  auto count = static_cast<uint32_t>(inMap);
  if (disk->parent->clipRange != nullptr) {
    return ReadClipped(disk, a, count, out);
  }
  return disk->parent->read(disk->parent, static_cast<uint32_t>(a), count, out);
}

void LogTransferError(bool write) {
  if (write) {
    Log("DISK: write error (%s)\n", Msg_ErrString());
  } else {
    Log("DISK read error (%s)\n", Msg_ErrString());
  }
}

// Releases what a failed open acquired. A parent the open took by name is closed; a
// handed-in one stays the caller's.
DiskOpenResult FailOpen(Disk *disk, COWDiskState *st, Disk *parentOpenedHere) {
  COWDisk_FreeState(st);
  Disk_Free(disk);
  if (parentOpenedHere != nullptr) {
    parentOpenedHere->close(parentOpenedHere);
  }
  return Disk_OpenFailed();
}

bool ChainContains(const struct stat &st) {
  for (int i = 0; i < openingDepth; i++) {
    if (openingChain[i].dev == st.st_dev && openingChain[i].ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Opens the parent a child names, with this file on the chain of files being opened.
Disk *OpenParentByName(const char *parentName, const struct stat &self) {
  openingChain[openingDepth++] = {self.st_dev, self.st_ino};
  Disk *parent = Disk_Open(parentName, false, false);
  openingDepth--;
  return parent;
}

// Whether the child's commit record names the parent's generation: a commit into the
// parent renewed it and did not finish.
bool OverInterruptedCommit(int fd, uint32_t parentGeneration) {
  uint8_t record[8];
  return COWFile_Read(fd, record, sizeof record, COWDISK_OFF_COMMITMARK) &&
         Bytes_Le32(record) == COWDISK_COMMIT_MARK && Bytes_Le32(record + 4) == parentGeneration;
}

// Checks of the header values that come before the map is read.
bool CheckHeaderFields(const char *name, const COWDiskHeader &h) {
  uint32_t g = h.granularity;
  if (!COWMap_GranularityValid(g)) {
    Msg_Append("msg.cowdisk.badGranularity", "Failed to open %s: Unsupported grain size (%u sectors).\n", name, g);
    return false;
  }
  return true;
}

// The file length rules: the length from the header must be there, a partial last
// sector other than one byte is only warned about, and no file may exceed 2 GiB.
bool CheckFileLength(const char *name, const COWDiskHeader &h, uint64_t length) {
  if (length < uint64_t{h.endSector} * kSector) {
    Msg_Append("msg.cowdisk.sizeMismatch", "Size in header does not match file size (%d != %d)\n",
               static_cast<int>(h.endSector * kSector), static_cast<int>(length));
    return false;
  }
  if (length >= COWDISK_MAX_FILE_BYTES) {
    Msg_Append("msg.cowdisk.fileTooLarge", "Failed to open %s: the file is larger than a COW disk can be (%llu bytes).\n",
               name, static_cast<unsigned long long>(length));
    return false;
  }
  if (length % kSector > 1) {
    Msg_Post(MSG_WARNING, "msg.cowdisk.badFileLen", "Bad file size (%d) in %s.\n", static_cast<int>(length), name);
  }
  return true;
}

bool CheckRootDir(const char *name, const COWMapLayout &layout) {
  if (!COWMap_RootDirFits(&layout)) {
    Msg_Append("msg.cowdisk.badRootDir",
               "Failed to open %s: its root directory (%u entries at sector %u) does not fit the file.\n", name,
               layout.numRootEntries, layout.rootDirOffset);
    return false;
  }
  return true;
}

// The map as the open reads it: which root directory pages hold tables, the entries that
// break the rules into the damaged list, counted against the chain's budget.
struct MapLoad {
  COWDiskState *st;
  std::vector<uint64_t> damaged;
  uint32_t tables = 0;  // root entries that name a table
  bool unreadable = false;
  bool tooMany = false;
};

bool FileSourceRead(void *ctx, uint64_t offset, void *buf, size_t len) {
  return COWFile_Read(*static_cast<const int *>(ctx), buf, len, offset);
}

// Holes of a sparse file hold no entries; where the file system cannot tell, everything
// is read.
uint64_t FileSourceDataFrom(void *ctx, uint64_t offset) {
  off_t data = lseek(*static_cast<const int *>(ctx), static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) {
    return static_cast<uint64_t>(data);
  }
  return errno == ENXIO ? UINT64_MAX : offset;
}

// Counts bytes of map memory against the budget of the chain being opened.
bool Charge(COWDiskState *st, size_t bytes) {
  st->mapBytes += bytes;
  chainMapBytes += bytes;
  return chainMapBytes <= COWDISK_MAX_CHAIN_MAP_BYTES;
}

void ReportChainBudget(const char *name) {
  Msg_Append("msg.cowdisk.chainTooLarge", "Failed to open %s: the disk chain needs more than %zu MiB of map.\n", name,
             COWDISK_MAX_CHAIN_MAP_BYTES >> 20);
}

// The entry itself is read again from the file when a lookup needs it.
bool LoadRootEntry(void *ctx, uint32_t r, uint32_t /*table*/) {
  auto *m = static_cast<MapLoad *>(ctx);
  COWRoot_Mark(&m->st->root, r);
  m->tables++;
  return true;
}

void LoadProblem(void *ctx, const COWMapProblem *p) {
  auto *m = static_cast<MapLoad *>(ctx);
  switch (p->kind) {
    case COWMAP_TOO_MANY:
      m->tooMany = true;
      return;
    case COWMAP_ROOT_ENTRY:
      m->unreadable = m->unreadable || p->unreadable;
      break;
    case COWMAP_OVERLAP:  // not asked for: LoadShared has both entries of each
    case COWMAP_TABLE_ENTRY:
    case COWMAP_KIND_COUNT:
      break;
  }
  m->damaged.push_back((uint64_t{p->extent.rootEntry} << 32) | p->extent.entry);
}

void LoadShared(void *ctx, const COWMapExtent *e) {
  auto *m = static_cast<MapLoad *>(ctx);
  m->damaged.push_back((uint64_t{e->rootEntry} << 32) | e->entry);
}

// Reads and checks the map; false with the reason pending. *tables: the root entries
// that name a table.
bool LoadMap(const char *name, COWDiskState *st, const COWMapLayout &layout, uint32_t *tables) {
  MapLoad m{st, {}};
  int fd = st->fd;
  COWMapSource source{&fd, layout.fileSectors * kSector, FileSourceRead, FileSourceDataFrom};
  COWMapSink sink{&m, LoadRootEntry, LoadProblem, nullptr, LoadShared, 0, 0};
  COWMapCounts counts{};
  bool walked = COWMap_Walk(&source, &layout, &sink, &counts);
  *tables = m.tables;
  if (!walked || m.unreadable) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", name, Msg_ErrString());
    return false;
  }
  if (m.tooMany) {
    Msg_Append("msg.cowdisk.mapTooLarge",
               "Failed to open %s: its map has more entries than the file has room for.\n", name);
    return false;
  }
  std::sort(m.damaged.begin(), m.damaged.end());
  m.damaged.erase(std::unique(m.damaged.begin(), m.damaged.end()), m.damaged.end());
  if (m.damaged.empty()) {
    return true;
  }
  if (!Charge(st, m.damaged.size() * sizeof(uint64_t))) {
    ReportChainBudget(name);
    return false;
  }
  st->damaged = static_cast<uint64_t *>(malloc(m.damaged.size() * sizeof(uint64_t)));
  if (st->damaged == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  std::copy(m.damaged.begin(), m.damaged.end(), st->damaged);
  st->numDamaged = static_cast<uint32_t>(m.damaged.size());
  return true;
}

// Collects the stored runs of one request: runs that follow each other both in the
// file and in the caller's buffer move in one transfer. Byte is const for writes.
template <typename Byte>
class Transfer {
 public:
  explicit Transfer(Disk *disk) : disk_(disk) {}
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;
  ~Transfer() { Flush(); }

  void Add(uint32_t fileSector, uint32_t sectors, Byte *at) {
    if (sectors_ != 0 && uint64_t{fileSector_} + sectors_ == fileSector && buf_ + size_t{sectors_} * kSector == at &&
        sectors_ + sectors <= kMaxSectors) {
      sectors_ += sectors;
      return;
    }
    Flush();
    fileSector_ = fileSector;
    sectors_ = sectors;
    buf_ = at;
  }

  void Flush() {
    if (sectors_ == 0) {
      return;
    }
    uint64_t offset = uint64_t{fileSector_} * kSector;
    if constexpr (std::is_const_v<Byte>) {
      COWDisk_WriteAt(disk_, buf_, size_t{sectors_} * kSector, offset);
    } else {
      COWDisk_ReadAt(disk_, buf_, size_t{sectors_} * kSector, offset);
    }
    sectors_ = 0;
  }

 private:
  static constexpr uint32_t kMaxSectors = 1u << 16;
  Disk *disk_;
  Byte *buf_ = nullptr;
  uint32_t fileSector_ = 0;
  uint32_t sectors_ = 0;
};

}  // namespace

DiskOpenResult COWDisk_Open(const char *name, bool writable) {
  return COWDisk_OpenWithParent(name, writable, nullptr);
}

DiskOpenResult COWDisk_OpenWithParent(const char *name, bool writable, Disk *parent) {
  int fd = COWFile_Open(name, writable);
  if (fd < 0) {
    // One format for both ways: the id's text is stored on first use.
    Msg_Append("msg.cowdisk.openFailed", "Can't open %s for %s: %s\n", name, writable ? "writing" : "reading",
               Msg_ErrString());
    return Disk_OpenFailed();
  }
  uint8_t bytes[COWDISK_HEADER_SIZE];
  if (!COWFile_Read(fd, bytes, sizeof bytes, 0) || Bytes_Le32(bytes + COWDISK_OFF_MAGIC) != COWDISK_MAGIC) {
    COWFile_Close(fd);
    Msg_Append("msg.cowdisk.badMagic", "Failed to open %s: Bad magic number.\n", name);
    return Disk_NotThisType();
  }
  COWDiskHeader h;
  bool parentNameTerminated = false;
  COWDisk_DecodeHeader(bytes, &h, &parentNameTerminated);
  if (h.version != COWDISK_VERSION) {
    COWFile_Close(fd);
    Msg_Append("msg.cowdisk.badVersion", "Failed to open %s: Unsupported version (%d).\n", name,
               static_cast<int>(h.version));
    return Disk_OpenFailed();
  }

  Disk *disk = Disk_Alloc(name);
  COWDiskState *st = COWDisk_NewState();
  if (st == nullptr) {
    COWFile_Close(fd);
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return FailOpen(disk, nullptr, nullptr);
  }
  st->fd = fd;
  st->flags = h.flags;
  st->granularity = h.granularity;
  st->rootDirOffset = h.rootDirOffset;
  memcpy(st->shortText, h.shortText, sizeof st->shortText);
  memcpy(st->longText, h.longText, sizeof st->longText);
  if (!CheckHeaderFields(name, h)) {
    return FailOpen(disk, st, nullptr);
  }

  struct stat fileStat {};
  if (!COWFile_Stat(fd, &fileStat)) {
    Msg_Append("msg.cowdisk.statFailed", "Failed to stat %s: %s\n", name, Msg_ErrString());
    return FailOpen(disk, st, nullptr);
  }
  const auto length = static_cast<uint64_t>(fileStat.st_size);
  if (!CheckFileLength(name, h, length)) {
    return FailOpen(disk, st, nullptr);
  }
  st->eofSector = static_cast<uint32_t>(length / kSector);
  st->openEofSector = st->eofSector;

  st->numRootEntries = COWDisk_RootEntriesFor(h.capacity, h.granularity);
  if (st->numRootEntries != h.numRootEntries) {
    Msg_Append("msg.cowdisk.rootEntriesMismatch", "Number root entries mismatch (%d != %d)\n",
               static_cast<int>(st->numRootEntries), static_cast<int>(h.numRootEntries));
    return FailOpen(disk, st, nullptr);
  }
  const COWMapLayout layout = COWMap_Layout(h, length);
  if (!CheckRootDir(name, layout)) {
    return FailOpen(disk, st, nullptr);
  }
  if (openingDepth == 0) {
    chainMapBytes = 0;
  }
  if (!COWDisk_AllocBuffers(st)) {
    return FailOpen(disk, st, nullptr);
  }
  if (writable) {
    st->mapBytes += size_t{st->granularity} * kSector;  // its grain buffer, made at its first new grain
  }
  chainMapBytes += st->mapBytes;
  if (chainMapBytes > COWDISK_MAX_CHAIN_MAP_BYTES) {
    ReportChainBudget(name);
    return FailOpen(disk, st, nullptr);
  }
  uint32_t tablesHeld = 0;
  if (!LoadMap(name, st, layout, &tablesHeld)) {
    return FailOpen(disk, st, nullptr);
  }
  // A disk opened for reading needs no more cached tables than its file holds; one
  // opened for writing may make the rest. They join the parent's cache once the parent
  // is known.
  const uint32_t tableSlots = COWTables_SlotsFor(writable ? st->numRootEntries : tablesHeld);

  uint32_t cylinders = h.cylinders;
  uint32_t heads = h.heads;
  uint32_t sectors = h.sectors;
  Disk *openedParent = nullptr;
  if (IsRoot(st)) {
    if (cylinders * heads * sectors != h.capacity) {
      Msg_Append("msg.cowdisk.geometryMismatch", "Number sectors does not match geometry (%d != %d/%d/%d)\n",
                 static_cast<int>(h.capacity), static_cast<int>(cylinders), static_cast<int>(heads),
                 static_cast<int>(sectors));
      return FailOpen(disk, st, nullptr);
    }
    if (parent != nullptr) {
      // A root disk is nobody's child; the handed-in parent stays the caller's.
      Msg_Append("msg.cowdisk.parentMismatch", "Child opened from different parent\n");
      return FailOpen(disk, st, nullptr);
    }
    Log("DISK: ROOT COWDisk   %s (%d/%d/%d)\n", name, static_cast<int>(cylinders), static_cast<int>(heads),
        static_cast<int>(sectors));
  } else {
    Log("DISK:      COWDisk   %s\n", name);
    if (!parentNameTerminated) {
      Msg_Append("msg.cowdisk.badParentName", "Failed to open %s: the name of its parent disk is not terminated.\n",
                 name);
      return FailOpen(disk, st, nullptr);
    }
    if (parent != nullptr) {
      if (strcmp(h.parentFileName, parent->name) != 0) {
        Msg_Append("msg.cowdisk.parentMismatch", "Child opened from different parent\n");
        return FailOpen(disk, st, nullptr);
      }
    } else {
      if (openingDepth >= kMaxChainDepth || ChainContains(fileStat)) {
        Msg_Append("msg.cowdisk.parentLoop", "Failed to open %s: its chain of parent disks loops or is too long.\n",
                   name);
        return FailOpen(disk, st, nullptr);
      }
      parent = openedParent = OpenParentByName(COWParent_Path(name, h.parentFileName).c_str(), fileStat);
      if (parent == nullptr) {
        Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s\n", h.parentFileName, name);
        return FailOpen(disk, st, nullptr);
      }
    }
    const uint32_t mismatch =
        COWMap_ParentMismatch(h.parentGeneration, h.capacity, parent->generation, parent->capacity);
    if ((mismatch & COWMAP_PARENT_GENERATION) != 0) {
      if (!OverInterruptedCommit(fd, parent->generation)) {
        Msg_Append("msg.cowdisk.genfailure", "Disk version mismatch between '%s' and '%s' \n", h.parentFileName,
                   name);
        return FailOpen(disk, st, openedParent);
      }
      st->commitInterrupted = true;
    }
    if ((mismatch & COWMAP_PARENT_CAPACITY) != 0) {
      Msg_Append("msg.cowdisk.capacityMismatch",
                 "Failed to open %s: its capacity (%u sectors) differs from its parent's (%u sectors).\n", name,
                 h.capacity, parent->capacity);
      return FailOpen(disk, st, openedParent);
    }
    cylinders = parent->cylinders;
    heads = parent->heads;
    sectors = parent->sectors;
  }

  const size_t chargedBefore = st->mapBytes;
  if (!COWDisk_JoinTables(st, parent, tableSlots, writable)) {
    return FailOpen(disk, st, openedParent);
  }
  chainMapBytes += st->mapBytes - chargedBefore;
  if (chainMapBytes > COWDISK_MAX_CHAIN_MAP_BYTES) {
    ReportChainBudget(name);
    return FailOpen(disk, st, openedParent);
  }

  st->generationPending = writable;
  *disk = Disk{
      .name = disk->name,
      .capacity = h.capacity,
      .cylinders = cylinders,
      .heads = heads,
      .sectors = sectors,
      .generation = h.generation,
      .flagBytes = {0, 0, 0},
      .locked = false,
      .lockedForWrite = false,
      .nextLocked = nullptr,
      .parent = parent,
      .read = COWDisk_Read,
      .locate = COWDisk_Locate,
      .write = writable ? COWDisk_Write : nullptr,
      .locateWrite = writable ? COWDisk_LocateWrite : nullptr,
      .flush = writable ? COWDisk_Flush : nullptr,
      .sync = writable ? COWDisk_Sync : nullptr,
      .clipRange = nullptr,
      .commit = COWDisk_Commit,
      .close = COWDisk_Close,
      .remove = COWDisk_Remove,
      .getInfo = COWDisk_GetInfo,
      .typeState = st,
  };
  return Disk_Opened(disk);
}

bool COWDisk_MapSector(Disk *disk, uint32_t s, bool allocate, uint32_t *fileSector, uint32_t *grainLeft) {
  uint32_t run = 0;
  *fileSector = 0;
  bool known = Lookup(disk, s, allocate, fileSector, &run);
  *grainLeft = *fileSector != 0 ? run : 0;
  return known;
}

uint8_t *COWDisk_LoadTable(Disk *disk, uint32_t tableSector) {
  COWDiskState *st = COWDisk_State(disk);
  uint8_t *bytes = COWTables_Find(st->tables, st->tableOwner, tableSector);
  if (bytes != nullptr) {
    return bytes;
  }
  // The cache holds the table only once the read is complete.
  bytes = COWTables_Claim(st->tables);
  COWDisk_ReadAt(disk, bytes, COWDISK_TABLE_BYTES, uint64_t{tableSector} * kSector);
  COWTables_Keep(st->tables, bytes, st->tableOwner, tableSector);
  return bytes;
}

void COWDisk_ExtendFile(Disk *disk, uint32_t n) {
  COWDiskState *st = COWDisk_State(disk);
  static const uint8_t zero = 0;
  // A new sector that ends inside the file's present bytes (space reserved at creation)
  // gets its zero byte as the growth rule says. Past the present end, writing only the
  // last byte leaves the same file: the bytes before it read as zeros, as they would
  // with a zero byte at the end of every sector. Unknown length: every sector by itself.
  struct stat fileStat {};
  uint64_t present = UINT64_MAX;
  if (COWFile_Stat(st->fd, &fileStat)) {
    present = static_cast<uint64_t>(fileStat.st_size) / kSector;
  }
  uint32_t i = 0;
  for (; i < n && uint64_t{st->eofSector} + 1 <= present; i++) {
    st->eofSector++;
    COWDisk_WriteAt(disk, &zero, 1, uint64_t{st->eofSector} * kSector - 1);
  }
  if (i < n) {
    st->eofSector += n - i;
    COWDisk_WriteAt(disk, &zero, 1, uint64_t{st->eofSector} * kSector - 1);
  }
}

bool COWDisk_IsZeroSector(const void *buffer) {
  return Bytes_AllZero(buffer, kSector);
}

bool COWDisk_IOError(Disk *disk, int errorNumber, const char *operationName, bool failed) {
  if (!failed) {
    return false;
  }
  const char *errorText = Msg_Errno2String(errorNumber);
  // One text under the question's id for every step; the advice for a failed write has
  // an id of its own. A lookup stores the first default it is given, so two different
  // texts under one id would show whichever was asked first.
  int answer;
  if (strcmp(operationName, "write") == 0) {
    Msg_Append("msg.cowdisk.retryabort", "Operation on file %s failed (%s: %s).\n", disk->name, operationName,
               errorText);
    answer = Msg_Question(msgRetryAbortButtons, "msg.cowdisk.retryabortFull",
                          "\nThe host filesystem may be full.  If this is the case, then you may be able to create "
                          "some space on the host file system by deleting some files.  Then press the retry button "
                          "to continue.\n");
  } else {
    answer = Msg_Question(msgRetryAbortButtons, "msg.cowdisk.retryabort", "Operation on file %s failed (%s: %s).\n",
                          disk->name, operationName, errorText);
  }
  if (answer == 0) {
    return true;
  }
  COWDiskState *st = COWDisk_State(disk);
  if (!st->unnamed) {
    Msg_Post(MSG_WARNING, "msg.cowdisk.corrupted", "File %s may be corrupted.\n", disk->name);
    Panic("Exiting because of failed disk operation.\n");
  }
  // A disk still without its name: the name was never touched, and the file goes with
  // its descriptor. Once it is gone no lock of the process guards anything (the others
  // are its sources), so none is left behind.
  if (st->replaces != nullptr) {
    Msg_Post(MSG_WARNING, "msg.cowdisk.abandonedReplace", "%s is left as it was.\n", disk->name);
  } else {
    Msg_Post(MSG_WARNING, "msg.cowdisk.abandonedNew", "%s was not created.\n", disk->name);
  }
  COWFile_Close(st->fd);
  st->fd = -1;
  Disk_ReleaseLocks();
  Panic("Exiting because of failed disk operation.\n");
}

void COWDisk_ReadAt(Disk *disk, void *buf, size_t len, uint64_t off) {
  int fd = COWDisk_State(disk)->fd;
  for (;;) {
    bool ok = COWFile_Read(fd, buf, len, off);
    int err = errno;
    if (!ok) {
      LogTransferError(false);
    }
    if (!COWDisk_IOError(disk, err, "read", !ok)) {
      return;
    }
  }
}

void COWDisk_WriteAt(Disk *disk, const void *buf, size_t len, uint64_t off) {
  int fd = COWDisk_State(disk)->fd;
  for (;;) {
    bool ok = COWFile_Write(fd, buf, len, off);
    int err = errno;
    if (!ok) {
      LogTransferError(true);
    }
    if (!COWDisk_IOError(disk, err, "write", !ok)) {
      return;
    }
  }
}

int COWDisk_Read(Disk *disk, uint32_t firstSector, uint32_t count, void *buffer) {
  auto *out = static_cast<uint8_t *>(buffer);
  const uint64_t end = uint64_t{firstSector} + count;
  Transfer<uint8_t> stored(disk);
  uint64_t s = firstSector;
  while (s < end) {
    // A run of sectors that are not stored, up to the first stored one.
    uint64_t a = s;
    uint32_t fileSector = 0;
    uint32_t left = 0;
    while (s < end) {
      uint32_t run = 0;
      if (!Lookup(disk, s, false, &fileSector, &run)) {
        return -1;
      }
      if (fileSector != 0) {
        left = run;
        break;
      }
      s = run != 0 ? s + run : end;
    }
    s = std::min(s, end);
    if (s > a) {
      auto n = static_cast<uint32_t>(s - a);
      int rc = ReadUnstored(disk, a, n, out);
      if (rc != 0) {
        return rc;
      }
      out += size_t{n} * kSector;
    }
    if (fileSector == 0) {
      continue;
    }
    auto m = static_cast<uint32_t>(std::min<uint64_t>(end - s, left));
    stored.Add(fileSector, m, out);
    out += size_t{m} * kSector;
    s += m;
  }
  return 0;
}

int COWDisk_Locate(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent) {
  if (count == 0 || !COWFile_UsesSystemCalls()) {
    return -1;
  }
  const uint64_t end = uint64_t{firstSector} + count;
  uint32_t run = 0;
  uint32_t fileSector = 0;
  if (!Lookup(disk, firstSector, false, &fileSector, &run)) {
    return -1;
  }
  uint64_t s = firstSector;
  if (fileSector != 0) {
    // Grains that follow each other in the file are one run, as the read joins them.
    uint64_t next = fileSector;
    uint32_t at = fileSector;
    while (at == next) {
      s += std::min<uint64_t>(run, end - s);
      next = uint64_t{fileSector} + (s - firstSector);
      if (s == end) {
        break;
      }
      if (!Lookup(disk, s, false, &at, &run)) {
        return -1;
      }
    }
    *extent = {COWDisk_State(disk)->fd, uint64_t{fileSector} * kSector, static_cast<uint32_t>(s - firstSector)};
    return 0;
  }
  // The unstored run, up to the first stored sector (the scan of the read).
  while (s < end) {
    s = run != 0 ? s + run : end;
    if (s >= end) {
      break;
    }
    uint32_t at = 0;
    if (!Lookup(disk, s, false, &at, &run)) {
      return -1;
    }
    if (at != 0) {
      break;
    }
  }
  auto n = static_cast<uint32_t>(std::min(s, end) - firstSector);
  const uint64_t mapEnd = MapEnd(COWDisk_State(disk));
  if (disk->parent == nullptr || firstSector >= mapEnd) {
    *extent = {-1, 0, n};
    return 0;
  }
  // Beyond the map nothing is the parent's: that part is a zero run of its own.
  n = static_cast<uint32_t>(std::min<uint64_t>(n, mapEnd - firstSector));
  Disk *parent = disk->parent;
  if (parent->locate == nullptr || parent->clipRange != nullptr) {
    return -1;
  }
  return parent->locate(parent, firstSector, n, extent);
}

void COWDisk_AdviseSequential(Disk *disk) {
  for (Disk *d = disk; d != nullptr && d->read == COWDisk_Read; d = d->parent) {
    COWFile_AdviseSequential(COWDisk_State(d)->fd);
  }
}

namespace {

// The map reaches past the capacity, but a grain that starts there would break the map
// rules; the last grain's sectors past the capacity are its own. True when sectors up to
// end may be written.
bool WritableUpTo(Disk *disk, uint64_t end) {
  const COWDiskState *st = COWDisk_State(disk);
  const uint64_t grainsEnd = (uint64_t{disk->capacity} + st->granularity - 1) / st->granularity * st->granularity;
  return end <= MapEnd(st) && end <= grainsEnd;
}

}  // namespace

int COWDisk_LocateWrite(Disk *disk, uint32_t firstSector, uint32_t count, DiskExtent *extent) {
  COWDiskState *st = COWDisk_State(disk);
  // A generation still to be renewed (the first write of this open, or one whose renewal
  // failed) is COWDisk_Write's to renew, or to refuse the write for.
  if (count == 0 || st->generationPending || !COWFile_UsesSystemCalls()) {
    return -1;
  }
  const uint64_t end = uint64_t{firstSector} + count;
  uint32_t fileSector = 0;
  uint32_t run = 0;
  // As COWDisk_Write looks: a lost-growth entry is to be stored anew, a damaged one refused.
  if (!WritableUpTo(disk, end) || Find(disk, firstSector, &fileSector, &run, true) != Where::Stored) {
    return -1;
  }
  // Grains that follow each other in the file are one run, as the write joins them.
  uint64_t s = firstSector + std::min<uint64_t>(run, count);
  uint32_t at = 0;
  while (s < end && Find(disk, s, &at, &run, true) == Where::Stored && at == fileSector + (s - firstSector)) {
    s += std::min<uint64_t>(run, end - s);
  }
  *extent = {st->fd, uint64_t{fileSector} * kSector, static_cast<uint32_t>(s - firstSector)};
  return 0;
}

int COWDisk_Write(Disk *disk, uint32_t firstSector, uint32_t count, const void *buffer) {
  COWDiskState *st = COWDisk_State(disk);
  // Children made before this write must no longer open over this disk: no write goes
  // through while its generation cannot be renewed.
  if (st->generationPending && !COWDisk_UpdateGeneration(disk)) {
    return -1;
  }
  const auto *in = static_cast<const uint8_t *>(buffer);
  const uint64_t end = uint64_t{firstSector} + count;
  if (!WritableUpTo(disk, end)) {
    Log("DISK: write beyond the capacity of %s refused (sector %u, %u sectors)\n", disk->name, firstSector, count);
    return -1;
  }
  const uint32_t g = st->granularity;
  Transfer<const uint8_t> stored(disk);
  uint64_t s = firstSector;
  while (s < end) {
    uint32_t fileSector = 0;
    uint32_t run = 0;
    Where where = Find(disk, s, &fileSector, &run, true);
    if (where == Where::Unusable || where == Where::Failed) {
      return -1;
    }
    const auto inGrain = static_cast<uint32_t>(s & (g - 1));
    auto m = static_cast<uint32_t>(std::min<uint64_t>(end - s, g - inGrain));
    const size_t bytes = size_t{m} * kSector;
    if (where == Where::Stored) {
      stored.Add(fileSector, m, in);
    } else if (!IsRoot(st) || !Bytes_AllZero(in, bytes)) {
      // A new grain goes to the file once, whole: what it shows now (the parent's data,
      // or zeros) with the caller's sectors in place. Zero sectors of a root disk need
      // no grain; a child stores them, since they hide the parent's.
      if (m < g ? !FillNewGrain(disk, s - inGrain) : !HaveGrainBuffer(disk)) {
        return -1;
      }
      memcpy(st->grainBuffer + size_t{inGrain} * kSector, in, bytes);
      if (StoreNewGrain(disk, s, m < g && disk->parent != nullptr) == 0) {
        return -1;
      }
    }
    in += bytes;
    s += m;
  }
  return 0;
}

bool COWDisk_SyncFile(COWDiskState *st, bool failAfterFailure) {
  pthread_mutex_lock(&st->syncLock);
  bool ok = !(failAfterFailure && st->syncError != 0) && COWFile_Sync(st->fd);
  int err = errno;
  if (!ok && st->syncError == 0) {
    st->syncError = err != 0 ? err : EIO;
  }
  pthread_mutex_unlock(&st->syncLock);
  errno = err;
  return ok;
}

int COWDisk_Sync(Disk *disk) {
  return COWDisk_SyncFile(COWDisk_State(disk), true) ? 0 : -1;
}

int COWDisk_Flush(Disk *disk) {
  if (COWDisk_Sync(disk) == 0) {
    return 0;
  }
  ReportSyncFailure(disk);
  return -1;
}

namespace {

// The root directory's cache: the parent's, grown, or one of its own; charged to mapBytes.
bool JoinRootCache(COWDiskState *st, COWDiskState *parent, bool writable) {
  size_t grown = 0;
  if (!COWRoot_Join(&st->root, parent != nullptr ? &parent->root : nullptr, writable, &grown)) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  st->mapBytes += grown;
  return true;
}

bool InitTables(COWDiskState *st, uint32_t slots, bool writable) {
  st->tables = COWTables_New(slots);
  if (st->tables == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  st->tableOwner = COWTables_NewOwner(st->tables);
  st->mapBytes += COWTables_Bytes(slots);
  return JoinRootCache(st, nullptr, writable);
}

}  // namespace

bool COWDisk_InitTables(COWDiskState *st, uint32_t slots) {
  return InitTables(st, slots, true);
}

bool COWDisk_JoinTables(COWDiskState *st, Disk *parent, uint32_t slots, bool writable) {
  if (parent == nullptr || parent->read != COWDisk_Read || COWDisk_State(parent)->tables == nullptr) {
    return InitTables(st, slots, writable);
  }
  if (!JoinRootCache(st, COWDisk_State(parent), writable)) {
    return false;
  }
  COWTableCache *shared = COWDisk_State(parent)->tables;
  const size_t before = COWTables_Bytes(shared->slots);
  if (!COWTables_Share(shared, slots)) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  st->tables = shared;
  st->tableOwner = COWTables_NewOwner(shared);
  st->mapBytes += COWTables_Bytes(shared->slots) - before;
  return true;
}

bool COWDisk_AllocBuffers(COWDiskState *st) {
  if (!COWRoot_Init(&st->root, st->rootDirOffset, st->numRootEntries)) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  st->mapBytes = COWRoot_Bytes(st->numRootEntries);
  return true;
}

void COWDisk_FreeState(COWDiskState *st) {
  if (st == nullptr) {
    return;
  }
  COWRoot_Release(&st->root);
  free(st->damaged);
  free(st->replaces);
  free(st->grainBuffer);
  COWTables_Release(st->tables);
  COWFile_Close(st->fd);
  pthread_mutex_destroy(&st->syncLock);
  free(st);
}

COWDiskState *COWDisk_NewState() {
  auto *st = static_cast<COWDiskState *>(calloc(1, sizeof(COWDiskState)));
  if (st != nullptr && pthread_mutex_init(&st->syncLock, nullptr) != 0) {
    free(st);
    return nullptr;
  }
  return st;
}

void COWDisk_Close(Disk *disk) {
  Disk_Unlock(disk);
  if (disk->parent != nullptr) {
    disk->parent->close(disk->parent);
    disk->parent = nullptr;
  }
  COWDisk_FreeState(COWDisk_State(disk));
  Disk_Free(disk);
}

bool COWDisk_Remove(Disk *disk) {
  if (COWDisk_State(disk)->unnamed) {
    // Not yet under its name: the file goes with its last descriptor, and whatever the
    // name leads to is not this disk's.
    COWDisk_Close(disk);
    return true;
  }
  // The file goes while its lock is held: a process that took the lock in between would
  // otherwise lose what it writes. The lock files go right after it.
  char *resolved = realpath(disk->name, nullptr);
  bool removed = File_Unlink(disk->name) == 0;
  int unlinkError = errno;
  if (!removed) {
    Msg_Append("msg.cowdisk.unlinkFailed", "Failed to remove %s for the file system.\n", disk->name);
  }
  if (resolved != nullptr) {
    // The lock is named after the file itself, which a link no longer leads to.
    free(disk->name);
    disk->name = resolved;
  }
  Disk_Unlock(disk);
  if (disk->parent != nullptr) {
    disk->parent->close(disk->parent);
    disk->parent = nullptr;
  }
  COWDisk_FreeState(COWDisk_State(disk));
  Disk_Free(disk);
  errno = unlinkError;
  return removed;
}

void COWDisk_GetInfo(Disk *disk, DiskInfo *info) {
  COWDiskState *st = COWDisk_State(disk);
  auto copy = [](const char *s) {
    char *c = strdup(s);
    if (c == nullptr) {
      Panic("malloc fail in COWDisk_GetInfo()\n");
    }
    return c;
  };
  uint32_t used = st->eofSector - RootDirEnd(st);
  *info = DiskInfo{
      .name = copy(disk->name),
      .capacity = disk->capacity,
      .cylinders = disk->cylinders,
      .heads = disk->heads,
      .sectors = disk->sectors,
      .generation = disk->generation,
      .diskFlag = disk->flagBytes[0],
      .isRoot = disk->parent == nullptr,
      .readOnly = access(disk->name, W_OK) != 0,
      .type = DISK_TYPE_COW,
      .parentName = disk->parent != nullptr ? copy(disk->parent->name) : nullptr,
      .allocatedSectors = used,
      .usedSectors = used,
      .commitInterrupted = st->commitInterrupted,
      .shortText = copy(st->shortText),
      .longText = copy(st->longText),
  };
}
