// Opens arbitrary bytes as a COW disk file, as a root disk or as the child of a small
// fixed parent, and reads and writes through its map. The first input byte picks the
// mode; the rest is the file. Any question about a failed file operation answers
// Abort, so a file that makes the disk touch bytes it does not have ends the run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cowdisk/cowcommit.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"
#include "msg/msg.h"

namespace {

constexpr uint32_t kParentCapacity = 4096;
constexpr uint32_t kParentGeneration = 0x0BADF00D;
constexpr char kParentName[] = "fuzz-parent.cow";

// Mode bits of the first input byte.
constexpr uint8_t kWritable = 1;
constexpr uint8_t kChild = 2;  // hand in the fixed parent
constexpr uint8_t kMatchParent = 4;  // make the header name and fit that parent
constexpr uint8_t kClipParent = 8;  // the parent clips what it lets the child touch

void Quiet(MsgSeverity, const char *, const char *) {}
// Retry/Abort: Abort. The commit's out-of-range question: Ignore All.
int Answer(const MsgButton *buttons, const char *) {
  return buttons == cowWildWriteButtons ? 2 : 1;
}
void NoProgress(const char *, int) {}
int HintOk(const char *, const char *, MsgHintType) {
  return 0;
}
char *NoName(const char *) {
  return nullptr;
}

int ParentRead(Disk *, uint32_t first, uint32_t count, void *buffer) {
  auto *p = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < count; i++) {
    memset(p + size_t{i} * 512, static_cast<int>((first + i) & 0xFF) | 1, 512);
  }
  return 0;
}
int ParentWrite(Disk *, uint32_t, uint32_t, const void *) {
  return 0;
}
void ParentClip(Disk *, uint32_t start, uint32_t count, bool, uint32_t *allowedStart, uint32_t *allowedCount) {
  // Only the first half of the parent may be touched.
  uint32_t limit = kParentCapacity / 2;
  *allowedStart = start;
  *allowedCount = start >= limit ? 0 : (count > limit - start ? limit - start : count);
}
bool ParentCommit(Disk *) {
  return true;
}
void ParentClose(Disk *disk) {
  Disk_Free(disk);
}
void ParentInfo(Disk *disk, DiskInfo *info) {
  *info = DiskInfo{};
  info->name = strdup(disk->name);
}

Disk *MakeParent(bool clip) {
  Disk *parent = Disk_Alloc(kParentName);
  parent->capacity = kParentCapacity;
  parent->cylinders = 4;
  parent->heads = 16;
  parent->sectors = 64;
  parent->generation = kParentGeneration;
  parent->read = ParentRead;
  parent->write = ParentWrite;
  parent->clipRange = clip ? ParentClip : nullptr;
  parent->commit = ParentCommit;
  parent->close = ParentClose;
  parent->getInfo = ParentInfo;
  return parent;
}

void Put32(std::vector<uint8_t> &file, size_t offset, uint32_t value) {
  if (file.size() >= offset + 4) {
    Bytes_PutLe32(file.data() + offset, value);
  }
}

uint32_t Get32(const std::vector<uint8_t> &file, size_t offset) {
  return file.size() >= offset + 4 ? Bytes_Le32(file.data() + offset) : 0;
}

// Makes a header that a child of the fixed parent can pass, keeping the map as given.
void MatchParent(std::vector<uint8_t> &file) {
  if (file.size() < COWDISK_HEADER_SIZE) {
    return;
  }
  Put32(file, COWDISK_OFF_MAGIC, COWDISK_MAGIC);
  Put32(file, COWDISK_OFF_VERSION, COWDISK_VERSION);
  Put32(file, COWDISK_OFF_FLAGS, Get32(file, COWDISK_OFF_FLAGS) & ~COWDISK_FLAG_ROOT);
  Put32(file, COWDISK_OFF_CAPACITY, kParentCapacity);
  uint32_t g = Get32(file, COWDISK_OFF_GRANULARITY);
  if (g != 0 && (g & (g - 1)) == 0) {
    Put32(file, COWDISK_OFF_NUMROOTENTRIES, COWDisk_RootEntriesFor(kParentCapacity, g));
  }
  memset(file.data() + COWDISK_OFF_PARENTFILENAME, 0, COWDISK_PARENTNAME_SIZE);
  memcpy(file.data() + COWDISK_OFF_PARENTFILENAME, kParentName, sizeof kParentName);
  Put32(file, COWDISK_OFF_PARENTGENERATION, kParentGeneration);
}

std::string folder;

void RemoveFolder() {
  unlink((folder + "/disk.cow").c_str());
  rmdir(folder.c_str());
}

const std::string &FilePath() {
  static std::string path;
  if (path.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zvfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      abort();
    }
    folder = tmpl;
    atexit(RemoveFolder);
    path = tmpl + "/disk.cow";
  }
  return path;
}

bool WriteInput(const std::vector<uint8_t> &file) {
  int fd = open(FilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  bool ok = file.empty() || write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  close(fd);
  return ok;
}

void Exercise(Disk *disk, const std::vector<uint8_t> &file) {
  // Requests at the edges of the disk and its map, and two picked by the input.
  const uint32_t capacity = disk->capacity;
  const uint32_t picked = Get32(file, file.size() >= 8 ? file.size() - 8 : 0);
  const struct {
    uint32_t first;
    uint32_t count;
  } requests[] = {
      {0, 8}, {30, 40}, {capacity > 0 ? capacity - 1 : 0, 1}, {capacity, 33}, {0xFFFFFFE0u, 64},
      {picked % (capacity + 1u), 16}, {picked, 3},
  };
  static std::vector<uint8_t> buffer(64 * 512);
  static std::vector<uint8_t> data(64 * 512);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  for (const auto &r : requests) {
    disk->read(disk, r.first, r.count, buffer.data());
  }
  if (disk->write == nullptr) {
    return;
  }
  // A few writes only: each new grain grows the file sector by sector.
  disk->write(disk, 30, 40, data.data());
  disk->write(disk, picked % (capacity + 1u), 8, data.data());
  disk->read(disk, 0, 64, buffer.data());
  if (disk->parent != nullptr && capacity <= (1u << 16)) {
    disk->commit(disk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  static bool initialised = false;
  if (!initialised) {
    MsgCallbacks cb = {Quiet, NoName, Answer, NoProgress, HintOk};
    Msg_SetCallbacks(&cb);
    initialised = true;
  }
  const uint8_t mode = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  if ((mode & kChild) != 0 && (mode & kMatchParent) != 0) {
    MatchParent(file);
  }
  if ((mode & kChild) == 0 && file.size() > COWDISK_OFF_FLAGS + 4) {
    // Standing alone, a child would open whatever file its header names.
    Put32(file, COWDISK_OFF_FLAGS, Get32(file, COWDISK_OFF_FLAGS) | COWDISK_FLAG_ROOT);
  }
  if (!WriteInput(file)) {
    return 0;
  }
  Disk *parent = (mode & kChild) != 0 ? MakeParent((mode & kClipParent) != 0) : nullptr;
  DiskOpenResult r = COWDisk_OpenWithParent(FilePath().c_str(), (mode & kWritable) != 0, parent);
  Msg_Clear();
  if (r.outcome != DISK_OPENED) {
    if (parent != nullptr) {
      parent->close(parent);
    }
    return 0;
  }
  Exercise(r.disk, file);
  r.disk->close(r.disk);
  Msg_Clear();
  return 0;
}
