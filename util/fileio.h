// Descriptor ownership and exact-length I/O shared by every module that touches files
// or sockets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>

// Owns one descriptor and closes it on scope exit unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Zeroed bytes that start on a page, for large transfers; freed on scope exit. Data() is
// null when there was no memory (and for none asked). The kernel copies file data to and from
// such a buffer at full speed; malloc's large blocks start 16 bytes into a page, which
// made the import's reads of 128 KiB take a fifth longer.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(size_t bytes);
  PageBuffer(const PageBuffer &) = delete;
  PageBuffer &operator=(const PageBuffer &) = delete;
  PageBuffer(PageBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer &operator=(PageBuffer &&other) noexcept;
  ~PageBuffer();

  unsigned char *Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

// Reads exactly len bytes, retrying on EINTR and short reads. Returns the bytes read:
// len on success, less at end of file (errno 0) or on error (errno set).
size_t FileIO_ReadFull(int fd, void *buf, size_t len);

// Writes exactly len bytes, retrying on EINTR and short writes. True on success.
bool FileIO_WriteFull(int fd, const void *buf, size_t len);

// Positioned forms of the two above.
size_t FileIO_PreadFull(int fd, void *buf, size_t len, off_t offset);
bool FileIO_PwriteFull(int fd, const void *buf, size_t len, off_t offset);
