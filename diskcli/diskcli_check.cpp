/*
 * Judges a COW disk file and each of its parents against the rules of the format, and turns every
 * breach into a counted, printed line. The chain walk opens and locks one file at a time, wraps
 * its descriptor in a source of bytes, and hands that to the image check. The image check goes
 * from header to file length to root directory padding to the map walk; the order matters, because
 * each stage computes with fields that the one before it has accepted. One Checker carries the
 * counts through these stages, and the facts they leave behind let the chain walk compare a child
 * with its parent and find the next file.
 */
#include "diskcli/diskcli_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "cowdisk/cowmap.h"
#include "cowdisk/cowparent.h"
#include "host/hostlock.h"
#include "msg/msg.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

// Problems are counted by kind; only the first few of each kind are printed, so a file
// full of garbage gives a readable report.
enum ProblemKind : int {
  KIND_HEADER,
  KIND_ROOT_ENTRY,
  KIND_TABLE_ENTRY,
  KIND_OVERLAP,
  // Must stay last: it sizes the per-kind counters.
  KIND_COUNT,
};
constexpr uint32_t SHOWN_PER_KIND = 8;

constexpr uint32_t SECTOR = COWDISK_SECTOR_SIZE;

// State of one image check. The pointers are borrowed from the caller of DiskCliCheck_Image, and
// perKind counts the problems that were not printed as well.
struct Checker {
  const DiskCliCheckSource *source;
  const char *label;
  FILE *out;
  DiskCliCheckFacts *facts;
  uint32_t perKind[KIND_COUNT];
  std::vector<std::string> *lines;  // null: the text alone
};

// Prints "label: text" and keeps the text for a report.
void Say(FILE *out, const char *label, std::vector<std::string> *lines, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A text longer than 1023 bytes is cut, both on out and in the kept copy.
void Say(FILE *out, const char *label, std::vector<std::string> *lines, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(out, "%s: %s\n", label, text);
  if (lines != nullptr) {
    lines->push_back(text);
  }
}

void Problem(Checker *c, ProblemKind kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void Problem(Checker *c, ProblemKind kind, const char *fmt, ...) {
  // Counted before the limit is applied, so the total includes problems that are not printed.
  c->facts->problems++;
  // The old count is compared: calls one to eight see 0 to 7 and print, the ninth sees 8 and is
  // counted silently.
  if (c->perKind[kind]++ >= SHOWN_PER_KIND) {
    return;
  }
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The text is already formatted, so it goes through "%s"; a percent sign in it would otherwise
  // be taken as a conversion.
  Say(c->out, c->label, c->lines, "%s", text);
}

// Uses Say instead of Problem so that these lines do not count as problems themselves. With 11
// problems of one kind, eight were printed and the line says 3 more.
void PrintHiddenCounts(Checker *c) {
  for (uint32_t count : c->perKind) {
    if (count > SHOWN_PER_KIND) {
      Say(c->out, c->label, c->lines, "... and %u more problems of the same kind", count - SHOWN_PER_KIND);
    }
  }
}

bool ReadAt(Checker *c, uint64_t offset, void *buf, size_t len) {
  if (len == 0) {
    return true;  // nothing to ask the source for
  }
  // Subtracting avoids the wrap that offset + len could suffer. With a length of 4608, a read of
  // 1024 bytes at 4096 fails because 1024 exceeds the remaining 512.
  if (offset > c->source->length || len > c->source->length - offset) {
    return false;
  }
  return c->source->read(c->source->ctx, offset, buf, len);
}

// The range is half-open, from inclusive and to exclusive; an empty or reversed range counts as
// zero.
bool AllZero(const uint8_t *p, size_t from, size_t to) {
  return from >= to || Bytes_AllZero(p + from, to - from);
}

// Header rules: the fields that tell where things are, and the fields of a root disk or
// of a child. False when the map cannot be interpreted at all.
bool CheckHeader(Checker *c, const uint8_t *hdr, size_t hdrLen, COWDiskHeader *h) {
  DiskCliCheckFacts *f = c->facts;
  bool nameTerminated = false;
  COWDisk_DecodeHeader(hdr, h, &nameTerminated);
  if (h->magic != COWDISK_MAGIC) {
    Problem(c, KIND_HEADER, "not a COW disk file (bad magic number)");
    return false;
  }
  if (h->version != COWDISK_VERSION) {
    Problem(c, KIND_HEADER, "unsupported version %u", h->version);
    return false;
  }
  // Set before the remaining rules run, so the facts stay usable when a later rule fails: the
  // chain walk can still compare generations and follow the parent name of a child whose map is
  // damaged.
  f->recognized = true;
  f->isRoot = (h->flags & COWDISK_FLAG_ROOT) != 0;
  f->capacity = h->capacity;
  if (f->isRoot) {
    f->cylinders = h->cylinders;
    f->heads = h->heads;
    f->sectors = h->sectors;
  }
  f->generation = h->generation;
  f->parentGeneration = h->parentGeneration;

  if ((h->flags & ~COWDISK_FLAG_ROOT) != 0) {
    Problem(c, KIND_HEADER, "unknown flag bits 0x%x", h->flags & ~COWDISK_FLAG_ROOT);
  }
  // Start of the bytes that must be zero up to the end of the header sectors; a commit record
  // moves it to just behind the commit generation.
  size_t zeroFrom = COWDISK_HEADER_SIZE;
  // The mark is looked for only when all header sectors were read. A shorter file that passes the
  // other header rules is reported by CheckLength, since its root directory cannot fit.
  if (hdrLen >= COWDISK_HEADER_SECTORS * SECTOR && Bytes_Le32(hdr + COWDISK_OFF_COMMITMARK) == COWDISK_COMMIT_MARK) {
    if (f->isRoot) {
      Problem(c, KIND_HEADER, "a root disk with a commit record");
    }
    f->commitRecorded = true;
    f->commitGeneration = Bytes_Le32(hdr + COWDISK_OFF_COMMITGENERATION);
    zeroFrom = COWDISK_OFF_COMMITGENERATION + 4;
  }
  if (hdrLen >= COWDISK_HEADER_SECTORS * SECTOR && !AllZero(hdr, zeroFrom, hdrLen)) {
    Problem(c, KIND_HEADER, "bytes %zu-%zu after the header are not zero", zeroFrom, hdrLen - 1);
  }
  if (f->isRoot) {
    if (h->cylinders * h->heads * h->sectors != h->capacity) {
      Problem(c, KIND_HEADER, "geometry %u/%u/%u does not give the capacity of %u sectors", h->cylinders, h->heads,
              h->sectors, h->capacity);
    }
    if (!AllZero(hdr, COWDISK_OFF_SECTORS + 4, COWDISK_OFF_PARENTGENERATION)) {
      Problem(c, KIND_HEADER, "bytes %zu-%zu of a root disk's header are not zero", COWDISK_OFF_SECTORS + 4,
              COWDISK_OFF_PARENTGENERATION - 1);
    }
    if (f->parentGeneration != 0) {
      Problem(c, KIND_HEADER, "a root disk with parent generation %u (must be 0)", f->parentGeneration);
    }
  } else {
    memcpy(f->parentFileName, h->parentFileName, sizeof f->parentFileName);
    size_t len = strlen(f->parentFileName);
    if (!nameTerminated) {
      Problem(c, KIND_HEADER, "the parent file name is not terminated");
    } else if (len == 0) {
      Problem(c, KIND_HEADER, "a child disk without a parent file name");
    } else if (!AllZero(hdr + COWDISK_OFF_PARENTFILENAME, len, COWDISK_PARENTNAME_SIZE)) {
      Problem(c, KIND_HEADER, "bytes after the parent file name are not zero");
    }
  }
  if (h->capacity == 0) {
    Problem(c, KIND_HEADER, "capacity of 0 sectors");
  }
  uint32_t g = h->granularity;
  // Fatal because the number of root entries, and with it the whole map layout, is computed from
  // the granularity.
  if (!COWMap_GranularityValid(g)) {
    Problem(c, KIND_HEADER, "granularity %u is not a power of two up to %u", g, COWDISK_MAX_GRANULARITY);
    return false;
  }
  // Ties the entry count to the capacity before CheckImage derives the directory's size and a
  // buffer from it.
  uint32_t expected = COWDisk_RootEntriesFor(h->capacity, g);
  if (h->numRootEntries != expected) {
    Problem(c, KIND_HEADER, "%u root entries where the capacity needs %u", h->numRootEntries, expected);
    return false;
  }
  if (h->rootDirOffset < COWDISK_HEADER_SECTORS) {
    Problem(c, KIND_HEADER, "the root directory at sector %u overlaps the header (sectors 0-3)", h->rootDirOffset);
    return false;
  }
  return true;
}

// File length rules; E, the number of whole sectors, is where the data area ends.
bool CheckLength(Checker *c, const COWDiskHeader &h, uint64_t rootEnd, uint64_t *fileSectors) {
  // Most breaches here are reported without ending the check; usable turns false only for a file
  // beyond the addressable size or a root directory that does not fit in the file.
  uint64_t length = c->source->length;
  bool usable = true;
  if (h.endSector != rootEnd) {
    Problem(c, KIND_HEADER, "end sector %u is not the end of the root directory (%llu)", h.endSector,
            static_cast<unsigned long long>(rootEnd));
  }
  // Widened to 64 bits first, as the byte count of a large end sector does not fit in 32.
  if (length < uint64_t{h.endSector} * SECTOR) {
    Problem(c, KIND_HEADER, "the file (%llu bytes) is shorter than its header says (%llu bytes)",
            static_cast<unsigned long long>(length), static_cast<unsigned long long>(uint64_t{h.endSector} * SECTOR));
  }
  // One odd byte after the last whole sector is accepted; a remainder of 2 or more is reported.
  // The division below drops the remainder either way.
  if (length % SECTOR > 1) {
    Problem(c, KIND_HEADER, "the file length %llu is not a whole number of sectors",
            static_cast<unsigned long long>(length));
  }
  if (length >= COWDISK_MAX_FILE_BYTES) {
    Problem(c, KIND_HEADER, "the file (%llu bytes) is larger than a COW file can address",
            static_cast<unsigned long long>(length));
    usable = false;
  }
  *fileSectors = length / SECTOR;
  // The comparison keeps the unsigned subtraction from wrapping when the directory runs past the
  // end of the file. With 100 whole sectors and a directory ending at 6, 94 are stored.
  c->facts->storedSectors = *fileSectors > rootEnd ? *fileSectors - rootEnd : 0;
  if (rootEnd > *fileSectors) {
    Problem(c, KIND_HEADER, "the root directory (sectors %u-%llu) runs past the end of the file", h.rootDirOffset,
            static_cast<unsigned long long>(rootEnd - 1));
    usable = false;
  }
  return usable;
}

// Posts a message only when the whole percentage changes, so frequent calls stay cheap. One of 3
// steps gives 33, and a total of 0 counts as finished. The product is 64-bit because done * 100
// would overflow 32 bits from about 43 million steps.
void ShowProgress(Checker *c, bool show, uint32_t done, uint32_t total, int *last) {
  int percent = total == 0 ? 100 : static_cast<int>(uint64_t{done} * 100 / total);
  if (!show || percent == *last) {
    return;
  }
  *last = percent;
  if (percent >= 100) {
    Msg_Progress(100, "msg.diskcli.checkDone", "Checked %s", c->label);
  } else {
    Msg_Progress(percent, "msg.diskcli.checkStatus", "Checking %s", c->label);
  }
}

// The map rules' findings, as problems of the report.
struct MapReport {
  // Context of both map callbacks; it points at the Checker and layout of the running CheckImage
  // and must not outlive them.
  Checker *c;
  const COWMapLayout *layout;
  bool showProgress;
  int lastPercent;
};

void ReportMapProblem(void *ctx, const COWMapProblem *p) {
  auto *m = static_cast<MapReport *>(ctx);
  // Indexed by the map's own problem kind, so the order must follow that enumeration. Two of the
  // map kinds share KIND_TABLE_ENTRY and therefore also share its limit of printed lines.
  static constexpr ProblemKind kinds[COWMAP_KIND_COUNT] = {KIND_ROOT_ENTRY, KIND_TABLE_ENTRY, KIND_OVERLAP,
                                                          KIND_TABLE_ENTRY};
  char text[512];
  COWMap_Describe(p, m->layout, text, sizeof text);
  Problem(m->c, kinds[p->kind], "%s", text);
}

void ShowMapProgress(void *ctx, uint32_t done, uint32_t total) {
  auto *m = static_cast<MapReport *>(ctx);
  ShowProgress(m->c, m->showProgress, done, total, &m->lastPercent);
}

// Each early return leaves the later facts at zero and gives the problems counted so far.
uint32_t CheckImage(Checker *c, bool showProgress) {
  // Zeroed because a file shorter than the header sectors fills only the first hdrLen bytes.
  uint8_t hdr[COWDISK_HEADER_SECTORS * SECTOR] = {};
  size_t hdrLen = static_cast<size_t>(std::min<uint64_t>(c->source->length, sizeof hdr));
  if (hdrLen < COWDISK_HEADER_SIZE) {
    Problem(c, KIND_HEADER, "too short (%zu bytes) to hold a COW header", hdrLen);
    return c->facts->problems;
  }
  if (!ReadAt(c, 0, hdr, hdrLen)) {
    Problem(c, KIND_HEADER, "the header cannot be read");
    return c->facts->problems;
  }
  COWDiskHeader h{};
  if (!CheckHeader(c, hdr, hdrLen, &h)) {
    return c->facts->problems;
  }
  uint32_t rootSectors = COWDisk_RootDirSectors(h.numRootEntries);
  uint64_t rootEnd = uint64_t{h.rootDirOffset} + rootSectors;
  uint64_t fileSectors = 0;
  if (!CheckLength(c, h, rootEnd, &fileSectors)) {
    return c->facts->problems;
  }
  // Only the padding is read here; the map rules read the entries themselves.
  uint64_t entryBytes = uint64_t{h.numRootEntries} * 4;
  // What the directory's whole sectors hold beyond the entries. With 512-byte sectors, 130 entries
  // take 520 bytes, so two sectors leave 504. When the entries fill the sectors exactly, the size
  // is 0 and both ReadAt and AllZero accept that.
  std::vector<uint8_t> padding(size_t{rootSectors} * SECTOR - entryBytes);
  if (!ReadAt(c, uint64_t{h.rootDirOffset} * SECTOR + entryBytes, padding.data(), padding.size())) {
    Problem(c, KIND_HEADER, "the root directory cannot be read");
    return c->facts->problems;
  }
  if (!AllZero(padding.data(), 0, padding.size())) {
    Problem(c, KIND_HEADER, "the padding after the root directory's %u entries is not zero", h.numRootEntries);
  }
  const COWMapLayout layout = COWMap_Layout(h, c->source->length);
  // The -1 equals no percentage, so the first progress call is shown even at 0.
  MapReport report{c, &layout, showProgress, -1};
  COWMapSource source{c->source->ctx, c->source->length, c->source->read, c->source->dataFrom};
  COWMapSink sink{&report, nullptr, ReportMapProblem, ShowMapProgress, nullptr, SHOWN_PER_KIND, 0};
  COWMapCounts counts{};
  bool walked = COWMap_Walk(&source, &layout, &sink, &counts);
  // The overlaps past those shown are counted, as Problem counts what it does not show.
  const uint32_t hidden = counts.overlaps - std::min(counts.overlaps, SHOWN_PER_KIND);
  c->facts->problems += hidden;
  c->perKind[KIND_OVERLAP] += hidden;
  if (!walked) {
    Problem(c, KIND_HEADER, "the root directory cannot be read");
    return c->facts->problems;
  }
  c->facts->tables = counts.tables;
  c->facts->grains = counts.grains;
  c->facts->unreferencedSectors = counts.unreferencedSectors;
  return c->facts->problems;
}

// A file opened for the chain check.
struct FileSource {
  // Borrowed; the UniqueFd in CheckFileByName closes it.
  int fd;
};

bool FileSourceRead(void *ctx, uint64_t offset, void *buf, size_t len) {
  const FileSource *fs = static_cast<const FileSource *>(ctx);
  // A short read counts as a failure too.
  return FileIO_PreadFull(fs->fd, buf, len, static_cast<off_t>(offset)) == len;
}

uint64_t FileSourceDataFrom(void *ctx, uint64_t offset) {
  const FileSource *fs = static_cast<const FileSource *>(ctx);
  off_t data = lseek(fs->fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data >= 0) {
    return static_cast<uint64_t>(data);
  }
  // ENXIO means that no data follows the offset, so the rest is a hole. Any other error, such as a
  // file system without SEEK_DATA, returns the offset itself, and the bytes are then read as
  // ordinary data.
  return errno == ENXIO ? UINT64_MAX : offset;
}

// Holds the read lock an open for reading would take, while the file is read.
class ReadLock {
 public:
  // A copy would release the same lock a second time.
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;
  explicit ReadLock(const char *name) : name_(name) {}
  ~ReadLock() {
    if (held_) {
      Hostinfo_UnlockFile(name_, true, nullptr, 0);
    }
  }
  // False when other processes hold the write lock.
  bool Take() {
    // With locking switched off, held_ stays false and the destructor releases nothing.
    if (!Config_GetBool(true, "disk.locking")) {
      return true;
    }
    int r = Hostinfo_LockFile(name_, true, nullptr, 0);
    if (r < 0) {
      Msg_Reset();  // locks unsupported here (a read-only folder): check without one
      return true;
    }
    // A result of 1 means the lock was obtained; 0 makes Take fail, and the caller skips the file.
    held_ = r == 1;
    return held_;
  }

 private:
  const char *name_;
  bool held_ = false;
};

// Checks one file of the chain; false when it could not be read at all.
// name opens the file, label shows it.
bool CheckFileByName(const char *name, const char *label, FILE *out, DiskCliCheckFacts *facts,
                     std::vector<std::pair<dev_t, ino_t>> *seen, std::vector<std::string> *lines) {
  *facts = {};
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; both kinds are then turned away by the
  // regular-file test.
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    Say(out, label, lines, "cannot be opened: %s", Msg_ErrString());
    return false;
  }
  UniqueFd owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Say(out, label, lines, "not a regular file");
    return false;
  }
  // Device and inode identify the file itself, so a loop is found even when it returns through
  // another path, a symbolic link or a hard link.
  auto id = std::make_pair(st.st_dev, st.st_ino);
  if (std::find(seen->begin(), seen->end(), id) != seen->end()) {
    Say(out, label, lines, "the parent chain loops back to this file");
    return false;
  }
  seen->push_back(id);
  ReadLock lock(name);
  if (!lock.Take()) {
    Say(out, label, lines, "is locked for writing by another process; not checked");
    return false;
  }
  FileSource fs{fd};
  DiskCliCheckSource source{&fs, static_cast<uint64_t>(st.st_size), FileSourceRead, FileSourceDataFrom};
  DiskCliCheck_Image(&source, label, true, out, facts, lines);
  // Set after the image check, which clears all facts when it starts.
  facts->fileBytes = static_cast<uint64_t>(st.st_size);
  return true;
}

void PrintSummary(const char *name, const DiskCliCheckFacts &f, FILE *out) {
  if (f.problems != 0) {
    fprintf(out, "%s: %u problem%s\n", name, f.problems, f.problems == 1 ? "" : "s");
    return;
  }
  fprintf(out, "%s: sound (%s, %u table%s, %u grain%s", name, f.isRoot ? "root disk" : "child", f.tables,
          f.tables == 1 ? "" : "s", f.grains, f.grains == 1 ? "" : "s");
  // Unreferenced sectors are mentioned but are not a problem: the file still counts as sound.
  if (f.unreferencedSectors != 0) {
    fprintf(out, ", %llu sector%s behind the map reached by no entry", static_cast<unsigned long long>(f.unreferencedSectors),
            f.unreferencedSectors == 1 ? "" : "s");
  }
  fprintf(out, ")\n");
}

}  // namespace

uint32_t DiskCliCheck_Image(const DiskCliCheckSource *source, const char *label, bool showProgress, FILE *out,
                            DiskCliCheckFacts *facts, std::vector<std::string> *lines) {
  *facts = {};
  Checker c{source, label, out, facts, {}, lines};
  CheckImage(&c, showProgress);
  PrintHiddenCounts(&c);
  return facts->problems;
}

bool DiskCliCheck_Chain(const char *name, FILE *out, DiskCliCheckReport *report) {
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<DiskCliCheckFile> files;
  std::string current = name;
  std::string childName;  // as shown
  uint32_t total = 0;
  for (;;) {
    files.push_back({current, false, {}, {}});
    // These references hold only until the next push_back, so they are taken anew in each round.
    DiskCliCheckFile &file = files.back();
    DiskCliCheckFacts &f = file.facts;
    std::string shown = DiskCliCheck_Printable(current.c_str());
    if (!CheckFileByName(current.c_str(), shown.c_str(), out, &f, &seen, &file.problems)) {
      // A file that cannot be read adds one problem and ends the walk, since its parent's name is
      // unknown.
      total++;
      break;
    }
    file.read = true;
    PrintSummary(shown.c_str(), f, out);
    total += f.problems;
    // The child needs no such test: the walk goes on only from a recognized file.
    if (files.size() > 1 && f.recognized) {
      DiskCliCheckFile &child = files[files.size() - 2];
      const uint32_t mismatch =
          COWMap_ParentMismatch(child.facts.parentGeneration, child.facts.capacity, f.generation, f.capacity);
      // Example: the child records parent generation 5 and commit generation 6. A parent at 6
      // means the commit began and did not finish; a parent at 7 fits neither number and falls to
      // the plain mismatch below.
      if ((mismatch & COWMAP_PARENT_GENERATION) != 0 && child.facts.commitRecorded &&
          child.facts.commitGeneration == f.generation) {
        Say(out, childName.c_str(), &child.problems,
            "its commit into %s was interrupted; %s holds part of it until the commit is completed "
            "(zelvar-disk commit, or the redo-log question of zelvar-nbd)",
            shown.c_str(), shown.c_str());
        total++;
      } else if ((mismatch & COWMAP_PARENT_GENERATION) != 0) {
        Say(out, childName.c_str(), &child.problems, "records parent generation %u, but %s has generation %u",
            child.facts.parentGeneration, shown.c_str(), f.generation);
        total++;
      }
      // Tested apart from the generation, so one pair of files can add two problems. Both go into
      // total and the child's lines but not into its facts, whose summary is already printed.
      if ((mismatch & COWMAP_PARENT_CAPACITY) != 0) {
        Say(out, childName.c_str(), &child.problems, "capacity %u differs from its parent's (%u)",
            child.facts.capacity, f.capacity);
        total++;
      }
    }
    if (!f.recognized || f.isRoot || f.parentFileName[0] == '\0') {
      break;
    }
    childName = shown;
    // Resolved with the child's own path as well as the name stored in its header.
    current = COWParent_Path(current.c_str(), f.parentFileName);
  }
  if (total == 0) {
    fprintf(out, "%s: the disk and its parents are sound\n", DiskCliCheck_Printable(name).c_str());
  } else {
    fprintf(out, "%s: %u problem%s found\n", DiskCliCheck_Printable(name).c_str(), total, total == 1 ? "" : "s");
  }
  if (report != nullptr) {
    // Done last, because the move leaves files without its contents.
    report->files = std::move(files);
    report->problems = total;
  }
  return total == 0;
}

std::string DiskCliCheck_Printable(const char *text) {
  std::string out;
  // Read as unsigned char because isprint is undefined for negative values other than EOF. An
  // escape byte, 0x1b, comes out as the four characters \x1b.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
    if (isprint(*p) != 0) {
      out += static_cast<char>(*p);
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02x", *p);
      out += esc;
    }
  }
  return out;
}
