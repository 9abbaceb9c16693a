#include "diskcli/diskcli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowedit.h"
#include "cowdisk/cowparent.h"
#include "cowdisk/cowstream.h"
#include "disk/commit.h"
#include "disk/disk.h"
#include "disk/diskops.h"
#include "disk/file.h"
#include "disk/redolog.h"
#include "diskcli/diskcli_check.h"
#include "diskcli/diskcli_json.h"
#include "diskcli/diskcli_raw.h"
#include "diskcli/diskcli_size.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

// Sectors moved per transfer by export (1 MiB).
constexpr uint32_t CHUNK_SECTORS = 2048;
constexpr size_t CHUNK_BYTES = size_t{CHUNK_SECTORS} * SECTOR_SIZE;
// Bytes of the image read at a time by import (128 KiB). The import's writer gathers
// grains in a buffer of its own (1 MiB); a read buffer of that size as well no longer
// fits the processor's cache beside it, and every byte then crosses memory twice more:
// the 1 MiB reads made the import 1.3 times slower.
constexpr size_t IMPORT_READ_BYTES = size_t{128} << 10;

// Set by SIGINT, SIGTERM or SIGHUP during an import or export: the copy stops at the
// next piece and removes the file it was making.
volatile sig_atomic_t stopRequested = 0;

void StopHandler(int) {
  stopRequested = 1;
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void InstallStopHandler() {
  stopRequested = 0;
  struct sigaction sa {};
  sa.sa_handler = StopHandler;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) {
    sigaction(sig, &sa, nullptr);
  }
}

// The disk an import is filling, removed when the process ends before the import is
// complete: Abort after a failed disk operation ends the process from inside the library.
Disk *partialDisk = nullptr;

void RemovePartialDisk() {
  Disk *d = partialDisk;
  partialDisk = nullptr;
  if (d != nullptr && d->remove != nullptr) {
    d->remove(d);
  }
}

// Records the disk that the exit handler removes; null once it is complete or handled.
void WatchPartialDisk(Disk *disk) {
  static bool registered = false;
  if (!registered) {
    atexit(RemovePartialDisk);
    registered = true;
  }
  partialDisk = disk;
}

// Posts what the library left pending, then the command's own one-line reason.
int Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int Fail(const char *fmt, ...) {
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, "%s", "");
  }
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  Warning("%s", line);
  return 1;
}

// Closes a disk (and its parent chain) on every way out.
class DiskHandle {
 public:
  explicit DiskHandle(Disk *disk) : disk_(disk) {}
  ~DiskHandle() { Close(); }
  DiskHandle(const DiskHandle &) = delete;
  DiskHandle &operator=(const DiskHandle &) = delete;
  Disk *Get() const { return disk_; }
  void Close() {
    if (disk_ != nullptr) {
      disk_->close(disk_);
      disk_ = nullptr;
    }
  }
  // Deletes the disk's file instead of closing it; false when that failed.
  bool Remove() {
    Disk *d = disk_;
    disk_ = nullptr;
    return d->remove != nullptr ? d->remove(d) : (d->close(d), false);
  }

 private:
  Disk *disk_;
};

class InfoHandle {
 public:
  explicit InfoHandle(DiskInfo *info) : info_(info) {}
  ~InfoHandle() { Disk_FreeInfo(info_); }
  InfoHandle(const InfoHandle &) = delete;
  InfoHandle &operator=(const InfoHandle &) = delete;
  DiskInfo *Get() const { return info_; }

 private:
  DiskInfo *info_;
};

bool SameFile(const char *a, const char *b) {
  struct stat sa {}, sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Draws the progress line when the whole percent changed.
void ShowProgress(int *last, uint64_t done, uint64_t total, const char *runningFmt, const char *doneFmt,
                  const char *from, const char *to) {
  int percent = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
  if (percent == *last) {
    return;
  }
  *last = percent;
  if (percent >= 100) {
    Msg_Progress(100, "msg.diskcli.done", doneFmt, from, to);
  } else {
    Msg_Progress(percent, "msg.diskcli.status", runningFmt, from, to);
  }
}

std::string HumanBytes(uint64_t bytes) {
  static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    u++;
  }
  char buf[48];
  if (u == 0) {
    snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

// ---- The command line ----

struct CliArgs {
  const char *prog;
  const char *operands[2];
  int count;
  const char *geometry;  // -g C/H/S
  bool keep;             // --keep
  bool json;             // --json
  bool unsafe;           // --unsafe
};

enum : unsigned {
  OPT_GEOMETRY = 1,
  OPT_KEEP = 2,
  OPT_JSON = 4,
  OPT_UNSAFE = 8,
};

struct CliCommand {
  const char *name;
  const char *synopsis[2];  // operand lines of the usage; the second may be null
  const char *summary;      // one line for the command list
  const char *help;
  int minOperands;
  int maxOperands;
  unsigned options;
  int (*run)(const CliArgs *args);
};

// ---- create ----

// The tool's own statement of the size limit, before the library's shorter refusal.
bool WithinSizeLimit(const char *what, uint64_t sectors) {
  if (sectors <= COWDISK_MAX_ROOT_CAPACITY) {
    return true;
  }
  Fail("%s is too large: %llu sectors, and a COW disk holds at most %u sectors (%llu bytes, about 2 GiB)\n", what,
       static_cast<unsigned long long>(sectors), COWDISK_MAX_ROOT_CAPACITY,
       static_cast<unsigned long long>(uint64_t{COWDISK_MAX_ROOT_CAPACITY} * SECTOR_SIZE));
  return false;
}

uint64_t Sectors(const DiskCliGeometry &geo) {
  return uint64_t{geo.cylinders} * geo.heads * geo.sectors;
}

// The geometry a new size asks for: -g as given, or the exact one of SIZE. what names
// the size in messages.
bool SizeGeometry(const char *size, const char *geometry, DiskCliGeometry *geo) {
  if (geometry != nullptr) {
    if (!DiskCli_ParseGeometry(geometry, geo)) {
      Fail("Invalid geometry %s: three positive numbers C/H/S are needed\n", geometry);
      return false;
    }
    return WithinSizeLimit(geometry, Sectors(*geo));
  }
  uint32_t capacity = 0;
  if (!DiskCli_ParseSize(size, &capacity)) {
    Fail("Invalid size %s: a whole number of 512-byte sectors is needed, in bytes or with K, M or G\n", size);
    return false;
  }
  if (!WithinSizeLimit(size, capacity)) {
    return false;
  }
  if (!DiskCli_GeometryFor(capacity, geo)) {
    Fail("No geometry of at most %u cylinders, %u heads and %u sectors gives exactly %u sectors; "
         "choose another size or give -g C/H/S\n",
         DISKCLI_MAX_CYLINDERS, DISKCLI_MAX_HEADS, DISKCLI_MAX_SECTORS, capacity);
    return false;
  }
  return true;
}

// The size operands of create and resize: SIZE, or -g alone. False after the message.
bool OneSizeGiven(const CliArgs *a) {
  if ((a->geometry != nullptr) == (a->count == 1)) {
    return true;
  }
  Fail(a->count == 1 ? "Give the SIZE of %s, or its geometry with -g C/H/S\n"
                     : "Give either the SIZE of %s or -g C/H/S, not both\n",
       a->operands[0]);
  return false;
}

bool CreateRoot(const char *name, const DiskCliGeometry &geo) {
  DiskCreateSpec spec{DISK_TYPE_COW, 0};
  if (!Disk_Create(name, geo.cylinders, geo.heads, geo.sectors, &spec)) {
    Fail("Unable to create the virtual disk %s\n", name);
    return false;
  }
  return true;
}

int RunCreate(const CliArgs *a) {
  const char *name = a->operands[0];
  DiskCliGeometry geo{};
  if (!OneSizeGiven(a) || !SizeGeometry(a->operands[1], a->geometry, &geo) || !CreateRoot(name, geo)) {
    return 1;
  }
  uint64_t bytes = uint64_t{geo.cylinders} * geo.heads * geo.sectors * SECTOR_SIZE;
  printf("Created %s: %u sectors (%s), geometry %u/%u/%u\n", name, geo.cylinders * geo.heads * geo.sectors,
         HumanBytes(bytes).c_str(), geo.cylinders, geo.heads, geo.sectors);
  return 0;
}

// ---- import ----

// Writes the runs of sectors that hold data; all-zero runs are never stored.
bool WriteDataRuns(COWStream *w, uint32_t first, const uint8_t *buf, uint32_t count) {
  for (uint32_t s = 0; s < count;) {
    bool zero = false;
    uint32_t n = static_cast<uint32_t>(DiskCliRaw_Run(buf, count, s, &zero));
    if (!zero && !COWStream_Write(w, first + s, n, buf + size_t{s} * SECTOR_SIZE)) {
      Fail("Unable to write sectors %u-%u of %s\n", first + s, first + s + n - 1, w->disk->name);
      return false;
    }
    s += n;
  }
  return true;
}

// One pass front to back: the image's data goes into the new disk in file order.
bool CopyRawToDisk(DiskCliRaw *raw, Disk *disk, const char *rawName) {
  COWStream w{};
  if (!COWStream_Begin(&w, disk)) {
    Fail("Unable to write %s\n", disk->name);
    return false;
  }
  PageBuffer buf(IMPORT_READ_BYTES);
  if (buf.Data() == nullptr) {
    Fail("Out of memory\n");
    return false;
  }
  int last = -1;
  uint64_t offset = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  while (DiskCliRaw_NextData(raw, offset, &start, &end)) {
    for (uint64_t p = start; p < end;) {
      if (stopRequested != 0) {
        Warning("Interrupted\n");
        return false;
      }
      size_t len = static_cast<size_t>(std::min<uint64_t>(IMPORT_READ_BYTES, end - p));
      if (!DiskCliRaw_Read(raw, p, buf.Data(), len) ||
          !WriteDataRuns(&w, static_cast<uint32_t>(p / SECTOR_SIZE), buf.Data(),
                         static_cast<uint32_t>(len / SECTOR_SIZE))) {
        return false;
      }
      p += len;
      ShowProgress(&last, p, raw->size, "Importing %s into %s", "Imported %s into %s", rawName, disk->name);
    }
    offset = end;
  }
  if (!COWStream_Finish(&w)) {
    Fail("Unable to write %s\n", disk->name);
    return false;
  }
  ShowProgress(&last, raw->size, raw->size, "Importing %s into %s", "Imported %s into %s", rawName, disk->name);
  return true;
}

// The geometry of an imported disk: the one given, which must hold the image, or the
// exact one of the image's size.
bool ImportGeometry(const CliArgs *a, uint64_t sectors, DiskCliGeometry *geo) {
  const char *rawName = a->operands[0];
  if (!WithinSizeLimit(rawName, sectors)) {
    return false;
  }
  if (a->geometry != nullptr) {
    if (!SizeGeometry(nullptr, a->geometry, geo)) {
      return false;
    }
    uint64_t capacity = Sectors(*geo);
    if (capacity < sectors) {
      Fail("Geometry %s holds %llu sectors, fewer than the %llu of %s\n", a->geometry,
           static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(sectors), rawName);
      return false;
    }
    return true;
  }
  if (sectors > UINT32_MAX || !DiskCli_GeometryFor(static_cast<uint32_t>(sectors), geo)) {
    Fail("No geometry of at most %u cylinders, %u heads and %u sectors gives exactly the %llu sectors of %s; "
         "give one that holds them with -g C/H/S\n",
         DISKCLI_MAX_CYLINDERS, DISKCLI_MAX_HEADS, DISKCLI_MAX_SECTORS, static_cast<unsigned long long>(sectors),
         rawName);
    return false;
  }
  return true;
}

int RunImport(const CliArgs *a) {
  const bool fromStdin = strcmp(a->operands[0], "-") == 0;
  const char *rawName = fromStdin ? "standard input" : a->operands[0];
  const char *diskName = a->operands[1];
  if (!fromStdin && SameFile(rawName, diskName)) {
    return Fail("%s and %s are the same file\n", rawName, diskName);
  }
  DiskCliRaw raw{};
  if (!(fromStdin ? DiskCliRaw_OpenStdin(&raw) : DiskCliRaw_OpenRead(rawName, &raw))) {
    return 1;
  }
  InstallStopHandler();
  struct RawCloser {
    DiskCliRaw *raw;
    ~RawCloser() { DiskCliRaw_Close(raw, false); }
  } closer{&raw};
  // A pipe tells its length only at its end; the disk is made before that.
  if (raw.stream && a->geometry == nullptr) {
    return Fail("%s is a pipe: give the geometry of the disk with -g C/H/S\n", rawName);
  }
  if (raw.size == 0 && !raw.stream) {
    return Fail("%s is empty\n", rawName);
  }
  uint64_t sectors = (raw.size + SECTOR_SIZE - 1) / SECTOR_SIZE;
  if (raw.size % SECTOR_SIZE != 0) {
    Warning("%s is not a whole number of sectors; its last sector is padded with zeros\n", rawName);
  }
  DiskCliGeometry geo{};
  if (!ImportGeometry(a, sectors, &geo)) {
    return 1;
  }
  // The disk takes its name only once it is complete and synced: a crash leaves no disk
  // under the name, or the file that was there before, never a part of the image.
  DiskOpenResult made = COWDisk_CreateUnnamed(diskName, geo.cylinders, geo.heads, geo.sectors, 0);
  if (made.outcome != DISK_OPENED) {
    return Fail("Unable to create the virtual disk %s\n", diskName);
  }
  DiskHandle disk(made.disk);
  const uint64_t capacityBytes = uint64_t{geo.cylinders} * geo.heads * geo.sectors * SECTOR_SIZE;
  if (raw.stream) {
    raw.size = capacityBytes;  // read up to the disk's end; a shorter stream ends in zeros
  }
  WatchPartialDisk(disk.Get());
  bool copied = CopyRawToDisk(&raw, disk.Get(), rawName);
  if (copied && !DiskCliRaw_AtEnd(&raw)) {
    Warning("%s holds more than the %llu bytes of geometry %u/%u/%u\n", rawName,
            static_cast<unsigned long long>(capacityBytes), geo.cylinders, geo.heads, geo.sectors);
    copied = false;
  }
  copied = copied && COWDisk_Publish(disk.Get());
  WatchPartialDisk(nullptr);
  if (!copied) {
    const COWDiskState *st = COWDisk_State(disk.Get());
    bool keptOld = st->unnamed && st->replaces != nullptr;
    bool removed = disk.Remove();
    return Fail("Import aborted; %s %s\n", diskName,
                keptOld ? "left as it was" : removed ? "removed" : "could not be removed");
  }
  disk.Close();
  printf("Imported %s into %s: %llu sectors, geometry %u/%u/%u\n", rawName, diskName,
         static_cast<unsigned long long>(uint64_t{geo.cylinders} * geo.heads * geo.sectors), geo.cylinders, geo.heads,
         geo.sectors);
  return 0;
}

// ---- export ----

// What one read of a disk's file gives the export: the runs of the disk from first on
// whose data lie in that file front to back, each no further than kExportReadThrough
// bytes past the one before (the bytes between are read and dropped), with the runs
// that read as zeros among them.
constexpr size_t kExportMaxPieces = 256;
constexpr uint64_t kExportReadThrough = uint64_t{64} << 10;

struct ExportPiece {
  uint32_t first;
  uint32_t count;
  size_t at;  // where its data lies in the read; unused for zeros
  bool zeros;
};

struct ExportBatch {
  int fd;  // -1 when the pieces are all zeros
  uint64_t fileStart;
  uint64_t fileEnd;
  size_t n;
  ExportPiece pieces[kExportMaxPieces];
};

void AddPiece(ExportBatch *b, uint32_t first, uint32_t count, size_t at, bool zeros) {
  ExportPiece *last = b->n == 0 ? nullptr : &b->pieces[b->n - 1];
  if (last != nullptr && last->zeros == zeros && last->first + last->count == first &&
      (zeros || last->at + size_t{last->count} * SECTOR_SIZE == at)) {
    last->count += count;
    return;
  }
  b->pieces[b->n++] = {first, count, at, zeros};
}

// Fills b with what one read of at most room bytes serves from sector s on, asking
// Disk.locate. False when the disk cannot tell where sector s lies.
bool GatherExportBatch(Disk *disk, uint32_t s, size_t room, ExportBatch *b) {
  b->fd = -1;
  b->fileStart = 0;
  b->fileEnd = 0;
  b->n = 0;
  DiskExtent e{};
  for (uint32_t v = s; v < disk->capacity && b->n < kExportMaxPieces;) {
    const uint32_t ask = std::min(CHUNK_SECTORS, disk->capacity - v);
    if (disk->locate == nullptr || disk->locate(disk, v, ask, &e) != 0 || e.count == 0 || e.count > ask) {
      break;
    }
    uint32_t count = e.count;
    if (e.fd < 0) {
      AddPiece(b, v, count, 0, true);
      v += count;
      continue;
    }
    if (b->fd < 0) {
      b->fd = e.fd;
      b->fileStart = e.offset;
      b->fileEnd = e.offset;
    } else if (e.fd != b->fd || e.offset < b->fileEnd || e.offset - b->fileEnd > kExportReadThrough) {
      break;  // another file, or not further on in this one
    }
    const uint64_t at = e.offset - b->fileStart;
    if (at >= room) {
      break;
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(count, (room - at) / SECTOR_SIZE));
    if (count == 0) {
      break;
    }
    AddPiece(b, v, count, static_cast<size_t>(at), false);
    b->fileEnd = e.offset + uint64_t{count} * SECTOR_SIZE;
    v += count;
  }
  return b->n != 0;
}

// Writes the pieces of b, its data read from the file in one call.
bool ExportBatchOut(Disk *disk, const ExportBatch &b, uint8_t *buf, DiskCliRaw *raw) {
  if (b.fd >= 0) {
    const size_t len = static_cast<size_t>(b.fileEnd - b.fileStart);
    if (FileIO_PreadFull(b.fd, buf, len, static_cast<off_t>(b.fileStart)) != len) {
      const ExportPiece &last = b.pieces[b.n - 1];
      Fail("Unable to read sectors %u-%u of %s\n", b.pieces[0].first, last.first + last.count - 1, disk->name);
      return false;
    }
  }
  for (size_t i = 0; i < b.n; i++) {
    const ExportPiece &p = b.pieces[i];
    const uint64_t offset = uint64_t{p.first} * SECTOR_SIZE;
    const uint64_t bytes = uint64_t{p.count} * SECTOR_SIZE;
    if (p.zeros ? !DiskCliRaw_WriteZeros(raw, offset, bytes)
                : !DiskCliRaw_Write(raw, offset, buf + p.at, static_cast<size_t>(bytes))) {
      return false;
    }
  }
  return true;
}

// Reads only what the disk's chain stores: the runs it stores nowhere are zeros, left as
// holes (or written as zeros where the output has none) without being read or tested.
// Runs that follow each other in a file come in one read, a quarter of the calls of a
// read per run; a disk that cannot tell where its sectors lie is read through
// Disk.read.
bool CopyDiskToRaw(Disk *disk, DiskCliRaw *raw, const char *rawName) {
  COWDisk_AdviseSequential(disk);
  PageBuffer buf(CHUNK_BYTES);
  ExportBatch batch;
  if (buf.Data() == nullptr) {
    Fail("Out of memory\n");
    return false;
  }
  int last = -1;
  for (uint32_t s = 0; s < disk->capacity;) {
    if (stopRequested != 0) {
      Warning("Interrupted\n");
      return false;
    }
    if (GatherExportBatch(disk, s, CHUNK_BYTES, &batch)) {
      if (!ExportBatchOut(disk, batch, buf.Data(), raw)) {
        return false;
      }
      const ExportPiece &end = batch.pieces[batch.n - 1];
      s = end.first + end.count;
    } else {
      uint32_t n = std::min(CHUNK_SECTORS, disk->capacity - s);
      if (disk->read(disk, s, n, buf.Data()) != 0) {
        Fail("Unable to read sectors %u-%u of %s\n", s, s + n - 1, disk->name);
        return false;
      }
      if (!DiskCliRaw_Write(raw, uint64_t{s} * SECTOR_SIZE, buf.Data(), size_t{n} * SECTOR_SIZE)) {
        return false;
      }
      s += n;
    }
    ShowProgress(&last, s, disk->capacity, "Exporting %s to %s", "Exported %s to %s", disk->name, rawName);
  }
  ShowProgress(&last, 1, 1, "Exporting %s to %s", "Exported %s to %s", disk->name, rawName);
  return DiskCliRaw_Finish(raw, uint64_t{disk->capacity} * SECTOR_SIZE);
}

int RunExport(const CliArgs *a) {
  const char *diskName = a->operands[0];
  const bool toStdout = strcmp(a->operands[1], "-") == 0;
  const char *rawName = toStdout ? "standard output" : a->operands[1];
  DiskHandle disk(Disk_Open(diskName, false, false));
  if (disk.Get() == nullptr) {
    return Fail("Unable to open the virtual disk %s\n", diskName);
  }
  if (!toStdout && COWDisk_ChainHoldsFile(disk.Get(), rawName)) {
    return Fail("%s is a file of the disk being exported\n", rawName);
  }
  DiskCliRaw raw{};
  if (!(toStdout ? DiskCliRaw_CreateStdout(&raw) : DiskCliRaw_Create(rawName, &raw))) {
    return 1;
  }
  // A device too small for the disk would lose its first part and still end in failure.
  uint64_t bytes = uint64_t{disk.Get()->capacity} * SECTOR_SIZE;
  if (raw.room < bytes) {
    DiskCliRaw_Close(&raw, false);
    return Fail("%s holds %llu bytes, fewer than the %llu of %s; nothing was written\n", rawName,
                static_cast<unsigned long long>(raw.room), static_cast<unsigned long long>(bytes), diskName);
  }
  InstallStopHandler();
  bool ok = CopyDiskToRaw(disk.Get(), &raw, rawName) && DiskCliRaw_Publish(&raw);
  const bool keptOld = raw.unnamed && raw.replaces != nullptr;
  const bool removed = !ok && (raw.created || (raw.unnamed && !keptOld));
  // Only a close that succeeded tells that every write reached the file.
  ok = DiskCliRaw_Close(&raw, !ok) && ok;
  if (!ok) {
    if (keptOld) {
      return Fail("Export aborted; %s left as it was\n", rawName);
    }
    return Fail("Export aborted%s%s\n", removed ? "; removed " : "", removed ? rawName : "");
  }
  printf("Exported %s to %s: %s\n", diskName, rawName, HumanBytes(uint64_t{disk.Get()->capacity} * SECTOR_SIZE).c_str());
  return 0;
}

// ---- copy ----

// Whether the file name leads to is still the one stat found before (same file, never
// changed since).
bool Unchanged(const char *name, const struct stat &before) {
  struct stat now {};
  return stat(name, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

int RunCopy(const CliArgs *a) {
  const char *source = a->operands[0];
  const char *copyName = a->operands[1];
  struct stat before {};
  const bool existed = stat(copyName, &before) == 0;
  InstallStopHandler();
  const DiskCreateSpec spec{DISK_TYPE_COW, 0};
  if (!Disk_Copy(copyName, source, &spec, &stopRequested)) {
    if (existed && Unchanged(copyName, before)) {
      return Fail("Copy aborted; %s left as it was\n", copyName);
    }
    struct stat now {};
    bool exists = stat(copyName, &now) == 0;
    if (exists) {
      return Fail("Copy aborted; %s could not be removed\n", copyName);
    }
    return existed ? Fail("Copy aborted; %s removed\n", copyName) : Fail("Unable to copy %s to %s\n", source, copyName);
  }
  printf("Copied %s to %s\n", source, copyName);
  return 0;
}

// ---- child ----

// The recorded name stays as given; the user learns when it will not lead to the parent
// from anywhere but here.
// remedy ends the advice: how else to name the parent.
void WarnIfOnlyFromHere(const char *childName, const char *parentName, const char *remedy) {
  if (COWParent_OnlyFromWorkingDir(childName, parentName)) {
    Warning("%s records its parent as \"%s\", which names it from the current folder only; to open the child from "
            "elsewhere, give the parent by an absolute name, %s\n",
            childName, parentName, remedy);
  }
}

int RunChild(const CliArgs *a) {
  const char *parentName = a->operands[0];
  const char *childName = a->operands[1];
  if (!Disk_CreateChild(childName, parentName, 0)) {
    return Fail("Unable to create the child disk %s\n", childName);
  }
  printf("Created %s, a child of %s\n", childName, parentName);
  WarnIfOnlyFromHere(childName, parentName, "or make the child from its own folder");
  return 0;
}

// ---- info ----

void PrintInfo(const DiskInfo *info) {
  // Past the first, the names come from the disk headers.
  printf("%s\n", DiskCliCheck_Printable(info->name).c_str());
  if (info->isRoot) {
    printf("  type:              COW root disk\n");
  } else {
    std::string parent = info->parentName != nullptr ? DiskCliCheck_Printable(info->parentName) : "?";
    printf("  type:              COW child of %s\n", parent.c_str());
  }
  printf("  capacity:          %u sectors (%s)\n", info->capacity,
         HumanBytes(uint64_t{info->capacity} * SECTOR_SIZE).c_str());
  printf("  geometry:          %u/%u/%u (C/H/S)\n", info->cylinders, info->heads, info->sectors);
  printf("  generation:        %u\n", info->generation);
  printf("  allocated sectors: %u (%s)\n", info->allocatedSectors,
         HumanBytes(uint64_t{info->allocatedSectors} * SECTOR_SIZE).c_str());
  printf("  used sectors:      %u\n", info->usedSectors);
  printf("  read-only:         %s\n", info->readOnly ? "yes" : "no");
  if (info->shortText != nullptr && info->shortText[0] != '\0') {
    printf("  short text:        %s\n", DiskCliCheck_Printable(info->shortText).c_str());
  }
  if (info->longText != nullptr && info->longText[0] != '\0') {
    printf("  long text:         %s\n", DiskCliCheck_Printable(info->longText).c_str());
  }
}

// What was posted of the pending reason, also kept for a --json report.
std::string *postedText = nullptr;
MsgCallbacks savedCallbacks{};

void KeepPosted(MsgSeverity severity, const char *id, const char *text) {
  if (postedText != nullptr) {
    *postedText += text;
  }
  savedCallbacks.post(severity, id, text);
}

// Fail with the line, returning the reasons it posted (the pending one and the line).
std::string FailKeepingText(const std::string &line) {
  std::string text;
  Msg_GetCallbacks(&savedCallbacks);
  MsgCallbacks keep = savedCallbacks;
  keep.post = KeepPosted;
  Msg_SetCallbacks(&keep);
  postedText = &text;
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, "%s", "");
  }
  postedText = nullptr;
  Msg_SetCallbacks(&savedCallbacks);
  Warning("%s\n", line.c_str());
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text.empty() ? line : text + "\n" + line;
}

uint64_t FileBytes(const char *name) {
  struct stat st {};
  return stat(name, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The members every --json report starts with, for the disk first in its chain.
void JsonDiskMembers(DiskCliJson *j, const char *file, const char *type, bool known, uint32_t capacity,
                     const DiskCliGeometry *geo, uint64_t storedSectors, uint64_t fileBytes) {
  j->Str("file", file).Str("type", type);
  if (!known) {
    j->Null("capacity").Null("capacityBytes").Null("geometry").Null("storedSectors").Null("fileSize");
    return;
  }
  j->Num("capacity", capacity).Num("capacityBytes", uint64_t{capacity} * SECTOR_SIZE);
  if (geo != nullptr) {
    j->Open("geometry").Num("cylinders", geo->cylinders).Num("heads", geo->heads).Num("sectors", geo->sectors).Close();
  } else {
    j->Null("geometry");
  }
  j->Num("storedSectors", storedSectors).Num("fileSize", fileBytes);
}

void PrintJson(const DiskCliJson &j) {
  printf("%s\n", j.Text().c_str());
}

// problem, when not empty, is why the chain of name could not be read.
void InfoJson(const char *name, const DiskInfo *chain, size_t count, const std::string &problem) {
  DiskCliJson j;
  j.Open();
  const DiskInfo *first = count == 0 ? nullptr : &chain[0];
  DiskCliGeometry geo{};
  if (first != nullptr) {
    geo = {first->cylinders, first->heads, first->sectors};
  }
  JsonDiskMembers(&j, name, first == nullptr ? nullptr : first->isRoot ? "root" : "child", first != nullptr,
                  first != nullptr ? first->capacity : 0, &geo, first != nullptr ? first->allocatedSectors : 0,
                  FileBytes(name));
  j.Array("chain");
  for (size_t i = 0; i < count; i++) {
    const DiskInfo *d = &chain[i];
    COWDiskHeader h{};
    bool header = !d->isRoot && COWDisk_ReadHeader(d->name, &h);
    j.Open().Str("file", d->name).Str("type", d->isRoot ? "root" : "child");
    j.Str("parent", header ? h.parentFileName : nullptr).Num("generation", d->generation);
    // The open refuses a child whose recorded generation is not its parent's.
    if (i + 1 < count) {
      j.Num("parentGeneration", chain[i + 1].generation);
    } else if (header) {
      j.Num("parentGeneration", h.parentGeneration);
    } else {
      j.Null("parentGeneration");
    }
    j.Num("capacity", d->capacity).Num("storedSectors", d->allocatedSectors).Num("fileSize", FileBytes(d->name));
    j.Close();
  }
  j.Close().Array("problems");
  if (!problem.empty()) {
    j.Open().Str("file", name).Str("text", problem.c_str()).Close();
  }
  j.Close().Close();
  PrintJson(j);
}

int RunInfo(const CliArgs *a) {
  // One open of the chain gives every record: the parents are open under the child.
  size_t count = 0;
  DiskInfo *infos = Disk_GetChainInfo(a->operands[0], &count);
  if (infos == nullptr) {
    if (!a->json) {
      return Fail("Unable to read the virtual disk %s\n", a->operands[0]);
    }
    std::string problem = FailKeepingText(std::string("Unable to read the virtual disk ") + a->operands[0]);
    InfoJson(a->operands[0], nullptr, 0, problem);
    return 1;
  }
  if (a->json) {
    InfoJson(a->operands[0], infos, count, "");
  } else {
    for (size_t i = 0; i < count; i++) {
      if (i > 0) {
        printf("\n");
      }
      PrintInfo(&infos[i]);
    }
  }
  Disk_FreeChainInfo(infos, count);
  return 0;
}

// ---- commit ----

int RunCommit(const CliArgs *a) {
  const char *childName = a->operands[0];
  std::string parentName;
  {
    InfoHandle info(Disk_GetInfo(childName));
    if (info.Get() == nullptr) {
      return Fail("Unable to open the virtual disk %s\n", childName);
    }
    if (info.Get()->isRoot || info.Get()->parentName == nullptr) {
      return Fail("%s is a root disk; only a child can be committed into its parent\n", childName);
    }
    parentName = info.Get()->parentName;
  }
  // A stop held through the commit then only ends the program as it ends anyway.
  InstallStopHandler();
  if (!Disk_CommitChild(childName, parentName.c_str(), a->keep)) {
    return Fail("%s was not committed completely\n", childName);
  }
  printf("Committed %s into %s; %s %s\n", childName, parentName.c_str(), childName,
         a->keep ? "kept over the new parent" : "deleted");
  return 0;
}

// ---- shrink, delete, check ----

// Commits or discards a leftover redo log of name, with zelvar-nbd's question, as before
// any other use of the disk. True when the disk may be changed now.
bool SettleRedoLog(const char *name) {
  char *checked = strdup(name);
  if (checked == nullptr) {
    Panic("Out of memory -- fatal \n");
  }
  char redoName[1024];
  DiskMode mode = DISK_MODE_PERSISTENT;
  bool usable = Disk_CheckRedoLog(&checked, redoName, sizeof redoName, &mode, false, true);
  free(checked);
  return usable;
}

int RunShrink(const CliArgs *a) {
  const char *name = a->operands[0];
  if (!SettleRedoLog(name) || !COWDisk_Shrink(name)) {
    return Fail("%s was not shrunk\n", name);
  }
  printf("Shrank %s\n", name);
  return 0;
}

int RunDelete(const CliArgs *a) {
  const char *name = a->operands[0];
  if (!Disk_Delete(name)) {
    return Fail("Unable to delete the virtual disk %s\n", name);
  }
  printf("Deleted %s\n", name);
  return 0;
}

void CheckJson(const char *name, const DiskCliCheckReport &report) {
  DiskCliJson j;
  j.Open();
  const DiskCliCheckFile &first = report.files.front();
  const DiskCliCheckFacts &f = first.facts;
  // A child's geometry is its root's: known once the chain reached a root disk.
  const DiskCliCheckFacts &end = report.files.back().facts;
  DiskCliGeometry geo{end.cylinders, end.heads, end.sectors};
  bool known = first.read && f.recognized;
  JsonDiskMembers(&j, name, known ? (f.isRoot ? "root" : "child") : nullptr, known, f.capacity,
                  end.recognized && end.isRoot ? &geo : nullptr, f.storedSectors, f.fileBytes);
  j.Array("chain");
  for (const DiskCliCheckFile &file : report.files) {
    const DiskCliCheckFacts &ff = file.facts;
    bool fileKnown = file.read && ff.recognized;
    j.Open().Str("file", file.name.c_str()).Bool("checked", fileKnown);
    if (fileKnown) {
      j.Str("type", ff.isRoot ? "root" : "child").Str("parent", ff.isRoot ? nullptr : ff.parentFileName);
      j.Num("generation", ff.generation);
      if (ff.isRoot) {
        j.Null("parentGeneration");
      } else {
        j.Num("parentGeneration", ff.parentGeneration);
      }
      j.Num("capacity", ff.capacity).Num("storedSectors", ff.storedSectors).Num("fileSize", ff.fileBytes);
      j.Num("tables", ff.tables).Num("grains", ff.grains).Num("unreferencedSectors", ff.unreferencedSectors);
    }
    j.Array("problems");
    for (const std::string &p : file.problems) {
      j.Str(nullptr, p.c_str());
    }
    j.Close().Close();
  }
  j.Close().Array("problems");
  for (const DiskCliCheckFile &file : report.files) {
    for (const std::string &p : file.problems) {
      j.Open().Str("file", file.name.c_str()).Str("text", p.c_str()).Close();
    }
  }
  j.Close().Num("problemCount", report.problems).Bool("sound", report.problems == 0).Close();
  PrintJson(j);
}

int RunCheck(const CliArgs *a) {
  if (!a->json) {
    return DiskCliCheck_Chain(a->operands[0], stdout) ? 0 : 1;
  }
  // The text report goes nowhere; the findings come as one JSON object.
  FILE *sink = fopen("/dev/null", "w");
  if (sink == nullptr) {
    return Fail("Cannot open /dev/null: %s\n", Msg_ErrString());
  }
  DiskCliCheckReport report{};
  bool sound = DiskCliCheck_Chain(a->operands[0], sink, &report);
  fclose(sink);
  CheckJson(a->operands[0], report);
  return sound ? 0 : 1;
}

// ---- resize, rebase ----

int RunResize(const CliArgs *a) {
  const char *name = a->operands[0];
  DiskCliGeometry geo{};
  if (!OneSizeGiven(a) || !SizeGeometry(a->operands[1], a->geometry, &geo)) {
    return 1;
  }
  // A leftover redo log would no longer fit the grown disk.
  if (!SettleRedoLog(name) || !COWDisk_Grow(name, geo.cylinders, geo.heads, geo.sectors)) {
    return Fail("%s was not resized\n", name);
  }
  printf("Resized %s to %llu sectors (%s), geometry %u/%u/%u; children made over it no longer open, as their "
         "capacity differs\n",
         name, static_cast<unsigned long long>(Sectors(geo)), HumanBytes(Sectors(geo) * SECTOR_SIZE).c_str(),
         geo.cylinders, geo.heads, geo.sectors);
  return 0;
}

int RunRebase(const CliArgs *a) {
  const char *childName = a->operands[0];
  const char *parentName = a->operands[1];
  if (!COWDisk_SetParent(childName, parentName, a->unsafe)) {
    return Fail("The parent of %s was not changed\n", childName);
  }
  printf("%s now records %s as its parent%s\n", childName, parentName,
         a->unsafe ? " (not checked against the data it was made over)" : "");
  WarnIfOnlyFromHere(childName, parentName, "or by its name as seen from the child's folder");
  return 0;
}

const CliCommand kCommands[] = {
    {"create",
     {"FILE SIZE", "FILE -g C/H/S"},
     "make an empty root disk",
     "Makes FILE, an empty COW root disk. SIZE is in bytes, or with the suffix K, M or G\n"
     "(binary units), and must be a whole number of 512-byte sectors. The disk gets the\n"
     "exact geometry with the most sectors per track (at most 63), then the most heads\n"
     "(at most 16), and at most 65535 cylinders; a size that no such geometry gives\n"
     "exactly is refused. With -g the geometry is given instead. With --yes an existing\n"
     "FILE is overwritten without the question.\n",
     1, 2, OPT_GEOMETRY, RunCreate},
    {"import",
     {"RAW FILE [-g C/H/S]", nullptr},
     "make a root disk holding a raw image",
     "Makes FILE, a COW root disk holding the contents of the raw image RAW (a file or a\n"
     "block device). All-zero sectors are not stored. The disk gets the exact geometry of\n"
     "the image's size (as create does), or the one given with -g, which must hold at\n"
     "least as many sectors as the image; the sectors beyond it read as zeros. RAW - is\n"
     "the standard input; from a pipe, which has no length, -g is needed, and a stream\n"
     "longer than the geometry is refused. FILE appears only once the disk is complete\n"
     "and on the storage: an import that fails or is stopped leaves no FILE, or the one\n"
     "that was there. With --yes an existing FILE is overwritten without the question.\n",
     2, 2, OPT_GEOMETRY, RunImport},
    {"export",
     {"DISK RAW", nullptr},
     "write a disk, through its parents, as a sparse raw image",
     "Writes the whole virtual disk DISK, read through its parent chain, as the raw image\n"
     "RAW. A regular file is written sparsely: all-zero sectors become holes, and it\n"
     "appears only once the image is complete and on the storage: an export that fails or\n"
     "is stopped leaves no RAW, or the one that was there. An existing file is overwritten\n"
     "only when the answer to the question is yes; a block device is written in place,\n"
     "and refused when it is smaller than the disk. --yes answers yes to that question.\n"
     "RAW - is the standard output, written front to back with its zeros; the messages go\n"
     "to the standard error then.\n",
     2, 2, 0, RunExport},
    {"copy",
     {"DISK FILE", nullptr},
     "make a root disk holding what a disk shows through its parents",
     "Makes FILE, a COW root disk of the geometry of DISK holding every sector DISK shows,\n"
     "read through its parent chain. All-zero sectors are not stored. FILE appears only\n"
     "once the copy is complete and on the storage: a copy that fails or is stopped\n"
     "leaves no FILE, or the one that was there. A file of the chain of DISK is refused.\n"
     "With --yes an existing FILE is overwritten without the question.\n",
     2, 2, 0, RunCopy},
    {"child",
     {"PARENT FILE", nullptr},
     "make an empty child disk over a parent",
     "Makes FILE, an empty COW child over the disk PARENT: it stores only the sectors\n"
     "written to it, and reads the others from PARENT. The child records PARENT as given\n"
     "here; a relative name is looked for from the current folder, then from the child's\n"
     "own folder, and a warning tells when it leads to PARENT from the current folder only.\n"
     "Writing PARENT afterwards makes the child unusable. With --yes an existing FILE is\n"
     "overwritten without the question.\n",
     2, 2, 0, RunChild},
    {"info",
     {"DISK [--json]", nullptr},
     "show a disk and each parent down to the root",
     "Shows the capacity, geometry, generation, allocated sectors and texts of DISK and\n"
     "of each parent down to the root disk. With --json the same comes as one JSON\n"
     "object on one line (its fields are listed in the manual page).\n",
     1, 1, OPT_JSON, RunInfo},
    {"commit",
     {"CHILD [--keep]", nullptr},
     "fold a child into its parent",
     "Writes every sector that the child disk CHILD stores into its parent, which is\n"
     "opened for writing, then deletes CHILD. With --keep CHILD stays, over the parent's\n"
     "new generation, and still shows the same data. Other children of the parent can no\n"
     "longer be opened afterwards.\n",
     1, 1, OPT_KEEP, RunCommit},
    {"shrink",
     {"DISK", nullptr},
     "rewrite a root disk without its all-zero grains",
     "Rewrites the root disk DISK without the grains that hold only zeros, after telling\n"
     "the gain and asking. A leftover redo log of DISK is committed or discarded first,\n"
     "as the answer says. The new file keeps the generation, so children made over DISK\n"
     "still open over it; DISK stays write-locked until the new file has its name.\n",
     1, 1, 0, RunShrink},
    {"check",
     {"DISK [--json]", nullptr},
     "verify the structure of a disk and its parents",
     "Verifies the structure of DISK and of each parent without changing them: the\n"
     "header, every grain table and grain inside the file and behind the root directory,\n"
     "no two map entries sharing file sectors, and each child's parent generation and\n"
     "capacity. Prints a report; the exit status is 0 when every file is sound, else 1.\n"
     "With --json the findings come as one JSON object on one line instead.\n",
     1, 1, OPT_JSON, RunCheck},
    {"resize",
     {"DISK SIZE", "DISK -g C/H/S"},
     "grow a root disk",
     "Grows the root disk DISK to SIZE (as create takes it), or to the geometry given\n"
     "with -g; the new sectors read as zeros. Nothing stored moves: a disk whose root\n"
     "directory has no room for the larger map is refused. A leftover redo log of DISK\n"
     "is committed or discarded first, as the answer says. Children made over DISK no\n"
     "longer open afterwards, as their capacity no longer matches.\n",
     1, 2, OPT_GEOMETRY, RunResize},
    {"rebase",
     {"CHILD PARENT [--unsafe]", nullptr},
     "point a child at another copy of its parent",
     "Records PARENT as the parent of the child disk CHILD, for a parent that was moved\n"
     "or copied. PARENT must open, hold the generation CHILD was made over and the same\n"
     "capacity; with --unsafe only the name is written, unchecked.\n",
     2, 2, OPT_UNSAFE, RunRebase},
    {"delete",
     {"DISK", nullptr},
     "delete a disk file",
     "Deletes the disk file DISK (when it is a symbolic link, its target too).\n",
     1, 1, 0, RunDelete},
};

const CliCommand *FindCommand(const char *name) {
  for (const CliCommand &c : kCommands) {
    if (strcmp(c.name, name) == 0) {
      return &c;
    }
  }
  return nullptr;
}

void PrintCommandUsage(FILE *out, const char *prog, const CliCommand *c) {
  for (int i = 0; i < 2 && c->synopsis[i] != nullptr; i++) {
    fprintf(out, "%s %s %s %s\n", i == 0 ? "Usage:" : "      ", prog, c->name, c->synopsis[i]);
  }
}

void PrintCommandHelp(FILE *out, const char *prog, const CliCommand *c) {
  PrintCommandUsage(out, prog, c);
  fprintf(out, "\n%s", c->help);
}

void PrintUsage(FILE *out, const char *prog) {
  fprintf(out, "\nVirtual disk maintenance\n\nUsage: %s COMMAND ARGUMENTS\n\nCommands:\n", prog);
  for (const CliCommand &c : kCommands) {
    fprintf(out, "\t%-8s: %s\n", c.name, c.summary);
    for (int i = 0; i < 2 && c.synopsis[i] != nullptr; i++) {
      fprintf(out, "\t          %s %s\n", c.name, c.synopsis[i]);
    }
  }
  fprintf(out,
          "\n--yes (or -y) among a command's words answers yes to its questions about overwriting a file.\n"
          "'%s COMMAND --help' describes one command; '%s --version' prints the version.\n",
          prog, prog);
}

// Splits the words after the command into operands and options. 0 to go on, 1 for a
// usage error, 2 when help was asked for.
int ParseArgs(const CliCommand *c, int argc, char **argv, CliArgs *a, bool *yes) {
  bool optionsDone = false;
  for (int i = 2; i < argc; i++) {
    const char *w = argv[i];
    if (!optionsDone && w[0] == '-' && w[1] != '\0') {
      if (strcmp(w, "--") == 0) {
        optionsDone = true;
      } else if (strcmp(w, "--help") == 0 || strcmp(w, "-h") == 0) {
        return 2;
      } else if ((c->options & OPT_GEOMETRY) != 0 && strcmp(w, "-g") == 0 && i + 1 < argc) {
        a->geometry = argv[++i];
      } else if ((c->options & OPT_KEEP) != 0 && strcmp(w, "--keep") == 0) {
        a->keep = true;
      } else if ((c->options & OPT_JSON) != 0 && strcmp(w, "--json") == 0) {
        a->json = true;
      } else if ((c->options & OPT_UNSAFE) != 0 && strcmp(w, "--unsafe") == 0) {
        a->unsafe = true;
      } else if (strcmp(w, "--yes") == 0 || strcmp(w, "-y") == 0) {
        *yes = true;
      } else {
        fprintf(stderr, "Invalid '%s' option or missing parameter\n", w);
        return 1;
      }
      continue;
    }
    if (a->count == c->maxOperands) {
      a->count++;  // counted for the message only
      continue;
    }
    a->operands[a->count++] = w;
  }
  if (a->count < c->minOperands || a->count > c->maxOperands) {
    std::string forms = c->synopsis[0];
    if (c->synopsis[1] != nullptr) {
      forms = forms + " or " + c->synopsis[1];
    }
    fprintf(stderr, "%s arguments: %s %s %s, got %d\n", a->count < c->minOperands ? "Missing" : "Too many", c->name,
            a->count < c->minOperands ? "needs" : "takes", forms.c_str(), a->count);
    return 1;
  }
  return 0;
}

}  // namespace

int DiskCli_Main(int argc, char **argv) {
  const char *prog = argc > 0 ? argv[0] : "zelvar-disk";
  if (argc < 2) {
    PrintUsage(stderr, prog);
    return 1;
  }
  const char *word = argv[1];
  if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0) {
    const CliCommand *c = argc > 2 ? FindCommand(argv[2]) : nullptr;
    if (c != nullptr) {
      PrintCommandHelp(stdout, prog, c);
    } else {
      PrintUsage(stdout, prog);
    }
    return 0;
  }
  if (strcmp(word, "--version") == 0) {
    printf("zelvar-disk %s\n", ZELVAR_VERSION_TEXT);
    return 0;
  }
  const CliCommand *c = FindCommand(word);
  if (c == nullptr) {
    fprintf(stderr, "Unknown command '%s'\n", word);
    PrintUsage(stderr, prog);
    return 1;
  }
  CliArgs args{prog, {nullptr, nullptr}, 0, nullptr, false, false, false};
  bool yes = false;
  switch (ParseArgs(c, argc, argv, &args, &yes)) {
    case 1:
      PrintCommandUsage(stderr, prog, c);
      return 1;
    case 2:
      PrintCommandHelp(stdout, prog, c);
      return 0;
    default:
      break;
  }
  if (yes) {
    // Only the overwrite questions; every other question keeps its own safe answer.
    Msg_PresetAnswer("msg.cowdisk.fileExists", "yes");
    Msg_PresetAnswer("msg.diskcli.fileExists", "yes");
  }
  if (args.json) {
    // Standard output carries the JSON object alone.
    MsgCallbacks cb{};
    Msg_GetCallbacks(&cb);
    cb.progress = [](const char *, int) {};
    Msg_SetCallbacks(&cb);
  }
  return c->run(&args);
}
