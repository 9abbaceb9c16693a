/*
 * Passes a COW file's I/O through one process-wide table of function pointers, which starts at the
 * system's own calls. The table is looked up at each call, so a swap also affects descriptors that
 * are already open. The two kernel hints bypass it and drop their results.
 */
#include "cowdisk/cowfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// open is variadic, so its address does not fit the table's three-argument pointer; this wrapper
// has the exact type.
int SysOpen(const char *path, int flags, mode_t mode) {
  return open(path, flags, mode);
}

const COWFileOps *ops = &cowFileSystemOps;

}  // namespace

const COWFileOps cowFileSystemOps = {
    .open = SysOpen,
    .pread = pread,
    .pwrite = pwrite,
    .fstat = fstat,
    .close = close,
    .fdatasync = fdatasync,
};

const COWFileOps *COWFile_SetOps(const COWFileOps *newOps) {
  const COWFileOps *previous = ops;
  ops = newOps != nullptr ? newOps : &cowFileSystemOps;
  return previous;
}

bool COWFile_UsesSystemCalls() {
  return ops == &cowFileSystemOps;
}

int COWFile_Open(const char *path, bool writable) {
  int flags = (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The mode is 0 because without O_CREAT or O_TMPFILE it is ignored.
  return ops->open(path, flags, 0);
}

int COWFile_OpenUnnamed(const char *folder, mode_t mode) {
  return ops->open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

bool COWFile_Read(int fd, void *buf, size_t len, uint64_t offset) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  while (done < len) {
    // If 4096 bytes are wanted and 1000 arrive, the next call asks for 3096 at offset + 1000.
    ssize_t n = ops->pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    // End of file sets no errno, and without this exit the loop would repeat forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool COWFile_Write(int fd, const void *buf, size_t len, uint64_t offset) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ops->pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    // Zero bytes written is no error to the system, so errno is set here for the caller.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool COWFile_Sync(int fd) {
  int rc;
  do {
    rc = ops->fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void COWFile_StartWriteback(int fd, uint64_t offset, size_t len) {
  // Without a wait flag the call neither waits for the storage nor takes the file's
  // write errors from the sync that reports them.
  sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

void COWFile_AdviseSequential(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool COWFile_Stat(int fd, struct stat *st) {
  return ops->fstat(fd, st) == 0;
}

void COWFile_Close(int fd) {
  // Lets callers pass on the -1 of a failed open.
  if (fd >= 0) {
    ops->close(fd);
  }
}
