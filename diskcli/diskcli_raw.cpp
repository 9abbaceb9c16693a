#include "diskcli/diskcli_raw.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowfile.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

// Bytes of an unnamed image written before their write-back is started, as the import's
// writer does: the sync before the image takes its name then finds little left.
constexpr uint64_t kWritebackBytes = uint64_t{16} << 20;

uint64_t RoundUpToSector(uint64_t bytes) {
  return (bytes + DISKCLI_RAW_SECTOR - 1) / DISKCLI_RAW_SECTOR * DISKCLI_RAW_SECTOR;
}

void RawInit(DiskCliRaw *raw, int fd, const char *name) {
  *raw = {};
  raw->fd = fd;
  raw->name = strdup(name);
  if (raw->name == nullptr) {
    Panic("Out of memory -- fatal \n");
  }
}

// Length of a block device, or false.
bool BlockDeviceSize(int fd, uint64_t *size) {
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    return false;
  }
  *size = bytes;
  return true;
}

// Takes the result of an open into raw; verb names the open in the warning when it
// failed.
bool Adopt(int fd, const char *name, const char *verb, DiskCliRaw *raw, struct stat *st) {
  if (fd < 0) {
    Warning("Unable to %s %s: %s\n", verb, name, Msg_ErrString());
    return false;
  }
  UniqueFd owner(fd);
  if (fstat(fd, st) != 0) {
    Warning("Unable to stat %s: %s\n", name, Msg_ErrString());
    return false;
  }
  RawInit(raw, owner.Release(), name);
  raw->regular = S_ISREG(st->st_mode);
  raw->storage = raw->regular || S_ISBLK(st->st_mode);
  return true;
}

// The image is read once, front to back: the kernel reads further ahead (cold, a
// quarter of the time went to waiting for the next piece). Only a hint.
void AdviseSequential(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool AskOverwrite(const char *name) {
  int answer = Msg_Question(msgYesNoButtons, "msg.diskcli.fileExists", "%s exists, overwrite it?\n", name);
  return answer == 0;
}

}  // namespace

bool DiskCliRaw_OpenRead(const char *name, DiskCliRaw *raw) {
  // O_NONBLOCK only keeps the open from waiting on a FIFO; files and devices ignore it.
  struct stat st {};
  if (!Adopt(open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), name, "open", raw, &st)) {
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!raw->regular && (!S_ISBLK(st.st_mode) || !BlockDeviceSize(raw->fd, &size))) {
    Warning("%s is neither a regular file nor a block device\n", name);
    DiskCliRaw_Close(raw, false);
    return false;
  }
  raw->size = size;
  AdviseSequential(raw->fd);
  return true;
}

bool DiskCliRaw_OpenStdin(DiskCliRaw *raw) {
  const char *name = "standard input";
  struct stat st {};
  if (!Adopt(fcntl(0, F_DUPFD_CLOEXEC, 3), name, "read", raw, &st)) {
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && !BlockDeviceSize(raw->fd, &size)) {
    Warning("Unable to read the length of %s: %s\n", name, Msg_ErrString());
    DiskCliRaw_Close(raw, false);
    return false;
  }
  raw->stream = !raw->regular && !S_ISBLK(st.st_mode);
  raw->size = raw->stream ? 0 : size;
  if (!raw->stream) {
    AdviseSequential(raw->fd);
  }
  return true;
}

bool DiskCliRaw_AtEnd(DiskCliRaw *raw) {
  if (!raw->stream) {
    return true;
  }
  uint8_t byte;
  size_t got = FileIO_ReadFull(raw->fd, &byte, 1);
  if (got == 0 && errno != 0) {
    Warning("Unable to read %s: %s\n", raw->name, Msg_ErrString());
    return false;
  }
  return got == 0;
}

bool DiskCliRaw_CreateStdout(DiskCliRaw *raw) {
  const char *name = "standard output";
  struct stat st {};
  fflush(stdout);
  if (!Adopt(fcntl(1, F_DUPFD_CLOEXEC, 3), name, "write", raw, &st)) {
    return false;
  }
  if (dup2(2, 1) < 0) {
    Warning("Unable to write %s: %s\n", name, Msg_ErrString());
    DiskCliRaw_Close(raw, false);
    return false;
  }
  // Offsets of a file on standard output belong to whoever opened it: written in order.
  raw->regular = false;
  raw->room = UINT64_MAX;
  return true;
}

bool DiskCliRaw_NextData(DiskCliRaw *raw, uint64_t offset, uint64_t *start, uint64_t *end) {
  uint64_t limit = RoundUpToSector(raw->size);
  if (offset >= raw->size) {
    return false;
  }
  uint64_t dataStart = offset;
  uint64_t dataEnd = limit;
  if (raw->regular) {
    off_t d = lseek(raw->fd, static_cast<off_t>(offset), SEEK_DATA);
    if (d < 0 && errno == ENXIO) {
      return false;  // only a hole follows
    }
    if (d >= 0) {
      dataStart = static_cast<uint64_t>(d);
      off_t h = lseek(raw->fd, d, SEEK_HOLE);
      if (h > d) {
        dataEnd = RoundUpToSector(static_cast<uint64_t>(h));
      }
    }
    // Any other failure: the file system keeps no holes information; read it all.
  }
  *start = dataStart / DISKCLI_RAW_SECTOR * DISKCLI_RAW_SECTOR;
  *end = dataEnd < limit ? dataEnd : limit;
  return *start < *end;
}

bool DiskCliRaw_Read(DiskCliRaw *raw, uint64_t offset, void *buf, size_t len) {
  if (raw->stream && offset != raw->position) {
    Panic("BUG %s:%d bugNr=%d\n", "diskcli_raw", __LINE__, 2);
  }
  size_t got = raw->stream ? FileIO_ReadFull(raw->fd, buf, len)
                           : FileIO_PreadFull(raw->fd, buf, len, static_cast<off_t>(offset));
  // Past a stream's end the image goes on as zeros.
  raw->position = offset + len;
  if (got < len) {
    if (errno != 0) {
      Warning("Unable to read %s: %s\n", raw->name, Msg_ErrString());
      return false;
    }
    memset(static_cast<uint8_t *>(buf) + got, 0, len - got);
  }
  return true;
}

bool DiskCliRaw_Create(const char *name, DiskCliRaw *raw) {
  struct stat existing {};
  const bool found = stat(name, &existing) == 0;
  if (!found && errno != ENOENT) {
    Warning("Unable to stat %s: %s\n", name, Msg_ErrString());
    return false;
  }
  int fd = -1;
  bool created = false;
  char *target = nullptr;
  if (!found || S_ISREG(existing.st_mode)) {
    if (found && !AskOverwrite(name)) {
      Warning("%s exists; not overwritten\n", name);
      return false;
    }
    fd = COWDisk_OpenUnnamedBeside(name, -1, &target);
    if (fd < 0) {
      fd = found ? open(name, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY)
                 : open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      created = true;
    }
  } else {
    // On a block device O_EXCL claims it: the kernel refuses the open while a file
    // system is mounted on it (or another program holds it so), and refuses a mount
    // until this descriptor closes. Other kinds of file ignore the flag.
    fd = open(name, O_WRONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == EBUSY) {
      Warning("%s is in use (mounted, or held by another program); not overwritten\n", name);
      return false;
    }
  }
  struct stat st {};
  if (!Adopt(fd, name, "create", raw, &st)) {
    free(target);
    return false;
  }
  // A device holds data as a file does; asked only once it is ours alone.
  if (S_ISBLK(st.st_mode) && !AskOverwrite(name)) {
    Warning("%s exists; not overwritten\n", name);
    DiskCliRaw_Close(raw, false);
    return false;
  }
  raw->created = created;
  raw->unnamed = raw->regular && !created;
  raw->replaces = target;
  raw->room = UINT64_MAX;
  if (S_ISBLK(st.st_mode)) {
    if (!BlockDeviceSize(raw->fd, &raw->room)) {
      Warning("Unable to read the length of %s: %s\n", name, Msg_ErrString());
      DiskCliRaw_Close(raw, false);
      return false;
    }
  }
  return true;
}

bool DiskCliRaw_Write(DiskCliRaw *raw, uint64_t offset, const void *buf, size_t len) {
  if (offset != raw->size || len % DISKCLI_RAW_SECTOR != 0) {
    Panic("BUG %s:%d bugNr=%d\n", "diskcli_raw", __LINE__, 1);
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(buf);
  bool ok = true;
  if (!raw->regular) {
    ok = FileIO_WriteFull(raw->fd, bytes, len);
  } else {
    size_t count = len / DISKCLI_RAW_SECTOR;
    for (size_t s = 0; s < count && ok;) {
      bool zero = false;
      size_t n = DiskCliRaw_Run(bytes, count, s, &zero);
      if (!zero) {
        ok = FileIO_PwriteFull(raw->fd, bytes + s * DISKCLI_RAW_SECTOR, n * DISKCLI_RAW_SECTOR,
                               static_cast<off_t>(offset + s * DISKCLI_RAW_SECTOR));
      }
      s += n;
    }
  }
  if (!ok) {
    Warning("Unable to write %s: %s\n", raw->name, Msg_ErrString());
    return false;
  }
  raw->size += len;
  // The image is synced before it takes its name; the storage writes it meanwhile.
  if (raw->unnamed && raw->size - raw->writebackFrom >= kWritebackBytes) {
    COWFile_StartWriteback(raw->fd, raw->writebackFrom, static_cast<size_t>(raw->size - raw->writebackFrom));
    raw->writebackFrom = raw->size;
  }
  return true;
}

bool DiskCliRaw_WriteZeros(DiskCliRaw *raw, uint64_t offset, uint64_t len) {
  if (offset != raw->size || len % DISKCLI_RAW_SECTOR != 0) {
    Panic("BUG %s:%d bugNr=%d\n", "diskcli_raw", __LINE__, 3);
  }
  if (raw->regular) {
    raw->size += len;
    return true;
  }
  // Never written: every page of it is the kernel's one zero page, which stays cached.
  static uint8_t zeros[size_t{1} << 20];
  for (uint64_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, len - done));
    if (!FileIO_WriteFull(raw->fd, zeros, n)) {
      Warning("Unable to write %s: %s\n", raw->name, Msg_ErrString());
      return false;
    }
    done += n;
    raw->size += n;
  }
  return true;
}

bool DiskCliRaw_Finish(DiskCliRaw *raw, uint64_t size) {
  if (raw->regular && ftruncate(raw->fd, static_cast<off_t>(size)) != 0) {
    Warning("Unable to set the length of %s: %s\n", raw->name, Msg_ErrString());
    return false;
  }
  return true;
}

bool DiskCliRaw_Publish(DiskCliRaw *raw) {
  if (raw->unnamed) {
    if (!COWDisk_PublishFile(raw->fd, raw->name, raw->replaces)) {
      return false;
    }
    raw->unnamed = false;
    return true;
  }
  if (!raw->storage) {
    return true;
  }
  // A device's pages reach it at the last close, but its write cache is flushed only by
  // a sync; a file written under its name needs one as well.
  if (!COWFile_Sync(raw->fd)) {
    Msg_Append("msg.diskcli.syncFailed", "Failed to write %s to its storage: %s\n", raw->name,
               Msg_ErrString());
    return false;
  }
  if (raw->created) {
    COWDisk_SyncFolderOf(raw->name);
  }
  return true;
}

bool DiskCliRaw_Close(DiskCliRaw *raw, bool removePartial) {
  bool closed = true;
  if (raw->fd >= 0) {
    closed = close(raw->fd) == 0;
    raw->fd = -1;
    if (!closed && !removePartial) {
      Warning("Unable to close %s: %s\n", raw->name, Msg_ErrString());
    }
  }
  if ((removePartial || !closed) && raw->created && raw->name != nullptr) {
    unlink(raw->name);
  }
  free(raw->name);
  raw->name = nullptr;
  free(raw->replaces);
  raw->replaces = nullptr;
  return closed;
}

size_t DiskCliRaw_Run(const uint8_t *buf, size_t count, size_t from, bool *zero) {
  if (from >= count) {
    *zero = true;
    return 0;
  }
  bool kind = Bytes_AllZero(buf + from * DISKCLI_RAW_SECTOR, DISKCLI_RAW_SECTOR);
  size_t s = from + 1;
  while (s < count && Bytes_AllZero(buf + s * DISKCLI_RAW_SECTOR, DISKCLI_RAW_SECTOR) == kind) {
    s++;
  }
  *zero = kind;
  return s - from;
}
