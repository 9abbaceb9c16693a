/*
 * Builds disk images byte by byte and puts test doubles in place of file access, message dialogs
 * and a parent disk, so that tests can provoke failures and see what the code under test did.
 * FileSpy and MsgRecorder install callback tables on construction and restore the previous ones on
 * destruction; the callbacks carry no context, so they reach their object through a file-level
 * pointer, which limits each class to one live object at a time. CowBuilder keeps the whole image
 * in memory until Write puts it on disk. ScriptedParent is reached through the disk's typeState
 * and answers reads with the same generated pattern that fills CowBuilder's grains.
 */
#include "support/cowfixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>


namespace zt {

namespace {

constexpr size_t kSector = 512;

// Set before the spy's table is installed and cleared after the old table is back, so the hooks
// below can use it without a null check.
FileSpy *activeSpy = nullptr;
MsgRecorder *activeRecorder = nullptr;

}  // namespace

struct FileSpyAccess {
  static int Open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

  // Counting comes before the failure test, so call numbers start at 1 and a failed read is still
  // recorded. The failing range includes both ends.
  static ssize_t Pread(int fd, void *buf, size_t len, off_t offset) {
    FileSpy *s = activeSpy;
    s->reads_++;
    s->calls_.push_back({false, static_cast<uint64_t>(offset), len});
    if (s->reads_ >= s->failReadFrom_ && s->reads_ <= s->failReadTo_) {
      errno = s->failReadErr_;
      return -1;
    }
    return pread(fd, buf, len, offset);
  }

  // An injected failure returns before pwrite, so nothing reaches the file. It also comes ahead of
  // the crash and the hook, so neither happens on a write that is set to fail.
  static ssize_t Pwrite(int fd, const void *buf, size_t len, off_t offset) {
    FileSpy *s = activeSpy;
    s->writes_++;
    s->calls_.push_back({true, static_cast<uint64_t>(offset), len});
    if (s->writes_ >= s->failWriteFrom_ && s->writes_ <= s->failWriteTo_) {
      errno = s->failWriteErr_;
      return -1;
    }
    ssize_t n = pwrite(fd, buf, len, offset);
    // The crash comes after the real pwrite, so the file holds write number crashAfter_ and
    // nothing later. _exit skips destructors and stdio flushing, as a sudden end of the process
    // would.
    if (s->crashAfter_ != 0 && s->writes_ == s->crashAfter_) {
      _exit(s->crashCode_);
    }
    if (s->afterWrite_ != 0 && s->writes_ == s->afterWrite_) {
      s->afterWriteFn_();
    }
    return n;
  }

  static int Fstat(int fd, struct stat *st) { return fstat(fd, st); }
  static int Close(int fd) { return close(fd); }

  static int Fdatasync(int fd) {
    FileSpy *s = activeSpy;
    s->syncs_++;
    // Zero means no failure is set. Unlike reads and writes there is no upper end: once the count
    // reaches failSyncFrom_, later syncs fail too.
    if (s->failSyncFrom_ != 0 && s->syncs_ >= s->failSyncFrom_) {
      errno = s->failSyncErr_;
      return -1;
    }
    return fdatasync(fd);
  }
};

namespace {

const COWFileOps kSpyOps = {
    .open = FileSpyAccess::Open,
    .pread = FileSpyAccess::Pread,
    .pwrite = FileSpyAccess::Pwrite,
    .fstat = FileSpyAccess::Fstat,
    .close = FileSpyAccess::Close,
    .fdatasync = FileSpyAccess::Fdatasync,
};

// A null pointer is recorded as an empty string, because building a std::string from null is
// undefined.
void RecordPost(MsgSeverity severity, const char *id, const char *text) {
  activeRecorder->posts.push_back({severity, id != nullptr ? id : "", text != nullptr ? text : ""});
}

int RecordQuestion(const MsgButton *, const char *text) {
  MsgRecorder *r = activeRecorder;
  r->questions.emplace_back(text);
  if (r->questions.size() > 1000) {
    // A step retried without end: stop here rather than run out of memory.
    fprintf(stderr, "MsgRecorder: more than 1000 questions, the last: %s\n", text);
    abort();
  }
  // The hook runs before the answer is chosen, so an answer it queues can still serve this
  // question.
  if (r->onQuestion) {
    r->onQuestion();
  }
  if (r->questionAnswers.empty()) {
    return r->defaultQuestionAnswer;
  }
  int answer = r->questionAnswers.front();
  r->questionAnswers.erase(r->questionAnswers.begin());
  return answer;
}

void RecordProgress(const char *text, int percent) {
  activeRecorder->progress.push_back({percent, text});
}

int RecordHint(const char *id, const char *text, MsgHintType) {
  MsgRecorder *r = activeRecorder;
  r->hints.push_back(std::string(id) + ": " + text);
  if (r->hintAnswers.empty()) {
    return r->defaultHintAnswer;
  }
  int answer = r->hintAnswers.front();
  r->hintAnswers.erase(r->hintAnswers.begin());
  return answer;
}

char *NoFileName(const char *) {
  return nullptr;
}

}  // namespace

// Starts each sector with its own number and the tag, then fills the rest with a pseudo-random
// sequence seeded from both, so data from a wrong sector or source shows in a comparison. The
// arithmetic wraps at 32 bits by design of unsigned types. For tag 1 and sector 0 the seed is 0 ^
// 40504 = 40504.
std::vector<uint8_t> SectorPattern(uint32_t tag, uint64_t sector) {
  std::vector<uint8_t> s(kSector);
  PutLe32(s, 0, static_cast<uint32_t>(sector));
  PutLe32(s, 4, tag);
  uint32_t x = static_cast<uint32_t>(sector) * 2654435761u ^ (tag * 40503u + 1);
  for (size_t i = 8; i < kSector; i++) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of this kind of generator repeat after short
    // periods.
    s[i] = static_cast<uint8_t>(x >> 16);
  }
  return s;
}

std::vector<uint8_t> Pattern(uint32_t tag, uint64_t first, uint32_t count) {
  std::vector<uint8_t> out;
  out.reserve(size_t{count} * kSector);
  for (uint32_t i = 0; i < count; i++) {
    std::vector<uint8_t> s = SectorPattern(tag, first + i);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Stores the lowest byte first: 0x44574F43 becomes 43 4F 57 44. The vector is not grown; at()
// throws when the offset lies past its end.
void PutLe32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    bytes.at(offset + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t GetLe32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | bytes.at(offset + static_cast<size_t>(i));
  }
  return v;
}

// A root entry covers 512 grains, and the entry count is rounded up. With capacity 2016 and
// granularity 1, span is 512, which gives 2527 / 512 = 4 entries, one root directory sector and an
// image of 5 sectors.
CowBuilder::CowBuilder(uint32_t flags, uint32_t capacity, uint32_t granularity)
    : capacity_(capacity), granularity_(granularity) {
  uint32_t span = granularity * 512;
  // A span of zero would divide by zero; it gives no root entries instead, and the image is then
  // just the first four sectors.
  numRootEntries_ = span == 0 ? 0 : (span + capacity - 1) / span;
  uint32_t rootSectors = (numRootEntries_ * 4 + 511) / 512;
  bytes_.assign(size_t{4 + rootSectors} * kSector, 0);
  PutLe32(bytes_, 0, 0x44574F43);
  PutLe32(bytes_, 4, 1);
  PutLe32(bytes_, 8, flags);
  PutLe32(bytes_, 12, capacity);
  PutLe32(bytes_, 16, granularity);
  PutLe32(bytes_, 20, rootDirOffset_);
  PutLe32(bytes_, 24, numRootEntries_);
  PutLe32(bytes_, 28, 4 + rootSectors);
  PutLe32(bytes_, 1060, 0x1234567);
}

CowBuilder CowBuilder::Root(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t granularity) {
  CowBuilder b(1, cylinders * heads * sectors, granularity);
  PutLe32(b.bytes_, 32, cylinders);
  PutLe32(b.bytes_, 36, heads);
  PutLe32(b.bytes_, 40, sectors);
  return b;
}

// The name starts at offset 32, where Root puts the geometry, so an image holds one or the other.
CowBuilder CowBuilder::Child(const std::string &parentName, uint32_t parentGeneration, uint32_t capacity,
                             uint32_t granularity) {
  CowBuilder b(0, capacity, granularity);
  // At most 1023 bytes fit: the field runs from 32 to 1055, and its last byte must stay zero to
  // end the name before the generation at 1056.
  if (parentName.size() >= 1024) {
    throw std::invalid_argument("parent name too long");
  }
  memcpy(b.bytes_.data() + 32, parentName.data(), parentName.size());
  PutLe32(b.bytes_, 1056, parentGeneration);
  return b;
}

CowBuilder &CowBuilder::Generation(uint32_t generation) {
  PutLe32(bytes_, 1060, generation);
  return *this;
}

CowBuilder &CowBuilder::Field(size_t offset, uint32_t value) {
  PutLe32(bytes_, offset, value);
  return *this;
}

void CowBuilder::AppendSectors(uint32_t n) {
  bytes_.resize(bytes_.size() + size_t{n} * kSector, 0);
}

// Rounds down to the start of the grain: with granularity 16, sector 100 gives first = 96, and the
// pattern covers sectors 96 to 111.
CowBuilder &CowBuilder::StoreGrain(uint64_t s, uint32_t tag) {
  uint64_t first = s - s % granularity_;
  return StoreGrainBytes(s, Pattern(tag, first, granularity_));
}

// Splits the sector into a root index and a table index. With granularity 16, sector 10000 gives r
// = 10000 / 8192 = 1 and t = 625 % 512 = 113. A missing table or grain is added at the end of the
// image; a grain already present is overwritten in place.
CowBuilder &CowBuilder::StoreGrainBytes(uint64_t s, const std::vector<uint8_t> &contents) {
  if (contents.size() != size_t{granularity_} * kSector) {
    throw std::invalid_argument("grain contents of the wrong size");
  }
  auto r = static_cast<uint32_t>(s / (uint64_t{512} * granularity_));
  auto t = static_cast<uint32_t>((s / granularity_) % 512);
  if (RootEntry(r) == 0) {
    // The end is taken before the image grows, so the entry names the first added sector.
    SetRootEntry(r, EndSector());
    // A table of 512 entries of 4 bytes fills 4 sectors. They are added as zeros, which the check
    // below reads as no grain stored.
    AppendSectors(4);
  }
  uint32_t grain = TableEntry(r, t);
  if (grain == 0) {
    grain = EndSector();
    SetTableEntry(r, t, grain);
    AppendSectors(granularity_);
  }
  memcpy(bytes_.data() + size_t{grain} * kSector, contents.data(), contents.size());
  return *this;
}

CowBuilder &CowBuilder::SetRootEntry(uint32_t r, uint32_t fileSector) {
  PutLe32(bytes_, size_t{rootDirOffset_} * kSector + size_t{r} * 4, fileSector);
  return *this;
}

// The root entry must be set first: the table is located through it, and a zero entry would direct
// this write into the header.
CowBuilder &CowBuilder::SetTableEntry(uint32_t r, uint32_t t, uint32_t fileSector) {
  PutLe32(bytes_, size_t{RootEntry(r)} * kSector + size_t{t} * 4, fileSector);
  return *this;
}

uint32_t CowBuilder::RootEntry(uint32_t r) const {
  return GetLe32(bytes_, size_t{rootDirOffset_} * kSector + size_t{r} * 4);
}

uint32_t CowBuilder::TableEntry(uint32_t r, uint32_t t) const {
  return GetLe32(bytes_, size_t{RootEntry(r)} * kSector + size_t{t} * 4);
}

std::string CowBuilder::Write(const std::string &path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  if (!f) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

// Throwing before anything is changed leaves the spy already active in place, since the destructor
// does not run for an object whose constructor threw.
FileSpy::FileSpy() {
  if (activeSpy != nullptr) {
    throw std::logic_error("one FileSpy at a time");
  }
  activeSpy = this;
  previous_ = COWFile_SetOps(&kSpyOps);
}

FileSpy::~FileSpy() {
  COWFile_SetOps(previous_);
  activeSpy = nullptr;
}

// Arms a run of consecutive writes, counted from 1: nth 3 with times 2 fails writes 3 and 4, and
// write 5 goes through.
void FileSpy::FailWrite(int nth, int err, int times) {
  failWriteFrom_ = nth;
  failWriteTo_ = nth + times - 1;
  failWriteErr_ = err;
}

void FileSpy::FailRead(int nth, int err, int times) {
  failReadFrom_ = nth;
  failReadTo_ = nth + times - 1;
  failReadErr_ = err;
}

void FileSpy::CrashAfterWrite(int nth, int code) {
  crashAfter_ = nth;
  crashCode_ = code;
}

void FileSpy::FailSync(int nth, int err) {
  failSyncFrom_ = nth;
  failSyncErr_ = err;
}

void FileSpy::AfterWrite(int nth, std::function<void()> fn) {
  afterWrite_ = nth;
  afterWriteFn_ = std::move(fn);
}

// Restarts the counts but leaves the faults armed, so a failure set for write 1 strikes the first
// write after this call.
void FileSpy::Clear() {
  calls_.clear();
  reads_ = writes_ = syncs_ = 0;
}

int FileSpy::Reads() const {
  int n = 0;
  for (const FileCall &c : calls_) {
    n += c.write ? 0 : 1;
  }
  return n;
}

int FileSpy::Writes() const {
  return static_cast<int>(calls_.size()) - Reads();
}

// The old callbacks must be saved before the new ones are set, or the destructor would restore the
// recorder's own. Clearing the buffer keeps earlier messages out of this recorder.
MsgRecorder::MsgRecorder() {
  if (activeRecorder != nullptr) {
    throw std::logic_error("one MsgRecorder at a time");
  }
  activeRecorder = this;
  Msg_GetCallbacks(&saved_);
  MsgCallbacks cb = {RecordPost, NoFileName, RecordQuestion, RecordProgress, RecordHint};
  Msg_SetCallbacks(&cb);
  Msg_Clear();
}

MsgRecorder::~MsgRecorder() {
  Msg_SetCallbacks(&saved_);
  Msg_Clear();
  activeRecorder = nullptr;
}

// Posting an empty text makes the message code hand its pending text to RecordPost. The entry is
// then removed again, so posts keeps just what the code under test posted.
std::string MsgRecorder::TakePending() {
  if (!Msg_Present()) {
    return "";
  }
  Msg_Post(MSG_INFO, nullptr, "%s", "");
  std::string text = posts.back().text;
  posts.pop_back();
  // Posted texts stay in the message buffer; long paths would soon fill it.
  Msg_Clear();
  return text;
}

namespace {

ScriptedParent *Scripted(Disk *disk) {
  return static_cast<ScriptedParent *>(disk->typeState);
}

// The request is recorded even when it is set to fail; in that case the buffer stays untouched.
int ScriptedRead(Disk *disk, uint32_t first, uint32_t count, void *buffer) {
  ScriptedParent *p = Scripted(disk);
  p->reads.push_back({first, count});
  if (p->readResult != 0) {
    return p->readResult;
  }
  std::vector<uint8_t> data = Pattern(p->tag, first, count);
  memcpy(buffer, data.data(), data.size());
  return 0;
}

// Copies the data, as the caller may reuse its buffer. Later reads do not return it: they still
// get the pattern for the tag.
int ScriptedWrite(Disk *disk, uint32_t first, uint32_t count, const void *buffer) {
  ScriptedParent *p = Scripted(disk);
  p->writes.push_back({first, count});
  const auto *b = static_cast<const uint8_t *>(buffer);
  p->written.emplace_back(b, b + size_t{count} * kSector);
  return p->writeResult;
}

void ScriptedClip(Disk *disk, uint32_t start, uint32_t count, bool forWrite, uint32_t *allowedStart,
                  uint32_t *allowedCount) {
  ScriptedParent::Range r = Scripted(disk)->clip(start, count, forWrite);
  *allowedStart = r.first;
  *allowedCount = r.count;
}

bool ScriptedCommit(Disk *) {
  return false;
}

// Clears the owner's pointer before freeing, so that the ScriptedParent destructor does not free
// the disk a second time.
void ScriptedClose(Disk *disk) {
  ScriptedParent *p = Scripted(disk);
  p->closed = true;
  p->disk = nullptr;
  Disk_Free(disk);
}

void ScriptedInfo(Disk *disk, DiskInfo *info) {
  *info = DiskInfo{};
  info->name = strdup(disk->name);
  info->capacity = disk->capacity;
  info->generation = disk->generation;
  info->isRoot = true;
}

}  // namespace

// The disk keeps a pointer to this object, so the object must stay at its address and outlive the
// use of the disk. Without writable the write function is null.
ScriptedParent::ScriptedParent(const std::string &name, uint32_t capacity, uint32_t generation, uint32_t tagValue,
                               bool writable)
    : tag(tagValue) {
  disk = Disk_Alloc(name.c_str());
  disk->capacity = capacity;
  disk->generation = generation;
  disk->read = ScriptedRead;
  disk->write = writable ? ScriptedWrite : nullptr;
  disk->commit = ScriptedCommit;
  disk->close = ScriptedClose;
  disk->getInfo = ScriptedInfo;
  disk->typeState = this;
}

ScriptedParent::~ScriptedParent() {
  if (disk != nullptr) {
    Disk_Free(disk);
  }
}

void ScriptedParent::EnableClip() {
  disk->clipRange = ScriptedClip;
}

// Counts the entries of /proc/self/fd apart from the dot names. With descriptors 0, 1 and 2 open
// the listing has a fourth for the directory itself, so the result is 3. Returns -1 when the
// directory cannot be opened.
int OpenDescriptorCount() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int n = 0;
  while (dirent *e = readdir(dir)) {
    n += e->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace zt
