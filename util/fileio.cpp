/*
 * Closes and frees what the two owner types hold, and repeats read, write, pread and pwrite until
 * the whole length has moved. The loops count finished bytes in done, which sets the next buffer
 * position and, in the positioned forms, the file offset. The readers return that count and use
 * errno to tell end of file from an error; the writers report only success or failure.
 */
#include "util/fileio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void UniqueFd::Reset(int fd) {
  // Descriptor 0 is valid, so only negative values count as holding nothing.
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

PageBuffer::PageBuffer(size_t bytes) {
  void *p = nullptr;
  // On failure both fields keep their defaults, so Size() gives 0, not the amount asked for.
  if (bytes != 0 && posix_memalign(&p, 4096, bytes) == 0) {
    memset(p, 0, bytes);
    data_ = static_cast<unsigned char *>(p);
    size_ = bytes;
  }
}

PageBuffer &PageBuffer::operator=(PageBuffer &&other) noexcept {
  if (this != &other) {
    free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  free(data_);
}

size_t FileIO_ReadFull(int fd, void *buf, size_t len) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  errno = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        // An earlier EINTR retry may have left errno set; end of file must show 0.
        errno = 0;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool FileIO_WriteFull(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

size_t FileIO_PreadFull(int fd, void *buf, size_t len, off_t offset) {
  char *p = static_cast<char *>(buf);
  size_t done = 0;
  errno = 0;
  while (done < len) {
    // pread leaves the descriptor's position alone, so the offset advances here: from 4096 with
    // 1000 bytes done, the next call starts at 5096.
    ssize_t n = pread(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = 0;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool FileIO_PwriteFull(int fd, const void *buf, size_t len, off_t offset) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
