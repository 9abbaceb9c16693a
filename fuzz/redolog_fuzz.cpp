// The input is a leftover redo log: the same bytes lie next to a disk and in a redo-log
// directory. The scan and the check must end with an answer or a message, and a check
// that fails must leave the redo log where it was.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "cowdisk/cowcreate.h"
#include "disk/redolog.h"
#include "msg/msg.h"

namespace {

std::string top;

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

void RemoveTop() {
  nftw(top.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void SetUp() {
  char tmpl[] = "/tmp/zvredofuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    abort();
  }
  top = tmpl;
  atexit(RemoveTop);
  // Lock files would otherwise be made next to whatever disk a redo log names.
  Config_SetBool(false, "disk.locking");
  mkdir((top + "/redo").c_str(), 0755);
  DiskOpenResult r = COWDisk_Create((top + "/disk.dsk").c_str(), 2, 16, 63, nullptr, 0);
  if (r.outcome != DISK_OPENED) {
    abort();
  }
  r.disk->close(r.disk);
  // A fixed generation, so that seeds can match it.
  uint8_t generation[4] = {0x78, 0x56, 0x34, 0x12};
  int fd = open((top + "/disk.dsk").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, generation, sizeof generation, 1060) != 4) {
    abort();
  }
  close(fd);
}

bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void Put(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
    abort();
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (top.empty()) {
    SetUp();
  }
  // Seeds name their parent "disk.dsk", relative to the folder of the disk; the caller's
  // own folder is back when the input is done (it may read and write files there).
  static int callerDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (callerDir < 0 || chdir(top.c_str()) != 0) {
    abort();
  }
  const std::string disk = top + "/disk.dsk";
  const std::string inDirectory = top + "/redo/disk.dsk.REDO_fuzzed";
  const std::string nextToDisk = disk + ".REDO";
  Put(inDirectory, data, size);
  Put(nextToDisk, data, size);

  char redoName[512];
  bool found = false;
  if (Disk_FindRedoLog(disk.c_str(), (top + "/redo").c_str(), redoName, sizeof redoName, &found) && found &&
      inDirectory != redoName) {
    abort();
  }
  Msg_Reset();

  // Persistent, no question: a redo log that holds data is kept (the third answer is
  // Cancel); only one that stores nothing may go.
  char *name = strdup(disk.c_str());
  DiskMode mode = DISK_MODE_PERSISTENT;
  bool ok = Disk_CheckRedoLog(&name, redoName, sizeof redoName, &mode, true, true);
  if (ok == Exists(nextToDisk)) {
    abort();
  }
  if (mode != DISK_MODE_PERSISTENT || strcmp(name, disk.c_str()) != 0) {
    abort();
  }
  free(name);
  Msg_Reset();
  if (fchdir(callerDir) != 0) {
    abort();
  }
  return 0;
}
