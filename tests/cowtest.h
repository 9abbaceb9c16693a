// Small COW disk fixtures for the redo-log, creation and disk-operation tests: disks made
// and written through the library, sectors read back, header words read from the file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cowdisk/cowcreate.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/disk.h"
#include "msg/msg.h"
#include "support/testsupport.h"
#include "util/bytes.h"

namespace cowtest {

// count sectors, each filled with its own tag byte seed + i (never zero).
inline std::vector<uint8_t> Pattern(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> data(size_t{count} * SECTOR_SIZE);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t tag = static_cast<uint8_t>(seed + i) == 0 ? 1 : static_cast<uint8_t>(seed + i);
    std::fill_n(data.begin() + static_cast<long>(size_t{i} * SECTOR_SIZE), SECTOR_SIZE, tag);
  }
  return data;
}

// Shows the pending message on standard error (framed as a posted error).
inline void PostPending() {
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, nullptr);
  }
}

// Runs fn in a child answering from input. fn's result comes back as "OK=0/1" and errno
// as "ERRNO=n" at the end of standard output, the pending text on standard error.
inline zt::ChildResult RunOp(const std::function<bool()> &fn, const char *input = "") {
  return zt::RunInChild(
      [&] {
        bool ok = fn();
        int err = errno;
        PostPending();
        printf("\nOK=%d\nERRNO=%d\n", ok ? 1 : 0, err);
      },
      input);
}

inline bool Succeeded(const zt::ChildResult &r) {
  return r.out.find("\nOK=1\n") != std::string::npos;
}

// A root disk of the geometry, created and closed.
inline void MakeRoot(const std::string &path, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  DiskOpenResult r = COWDisk_Create(path.c_str(), cylinders, heads, sectors, nullptr, 0);
  ASSERT_EQ(r.outcome, DISK_OPENED) << path;
  r.disk->close(r.disk);
}

// An empty child over the parent, created and closed.
inline void MakeChild(const std::string &child, const std::string &parent) {
  Disk *p = Disk_Open(parent.c_str(), false, false);
  ASSERT_NE(p, nullptr) << parent;
  DiskOpenResult r = COWDisk_Create(child.c_str(), 0, 0, 0, p, 0);
  ASSERT_EQ(r.outcome, DISK_OPENED) << child;
  r.disk->close(r.disk);
}

inline void WriteSectors(const std::string &path, uint32_t first, const std::vector<uint8_t> &data) {
  Disk *d = Disk_Open(path.c_str(), true, true);
  ASSERT_NE(d, nullptr) << path;
  ASSERT_EQ(d->write(d, first, static_cast<uint32_t>(data.size() / SECTOR_SIZE), data.data()), 0);
  d->close(d);
}

// The sectors as the disk (and its parents) present them; empty when it cannot be opened.
inline std::vector<uint8_t> ReadSectors(const std::string &path, uint32_t first, uint32_t count) {
  Disk *d = Disk_Open(path.c_str(), false, false);
  if (d == nullptr) {
    Msg_Reset();
    return {};
  }
  std::vector<uint8_t> data(size_t{count} * SECTOR_SIZE);
  EXPECT_EQ(d->read(d, first, count, data.data()), 0);
  d->close(d);
  return data;
}

inline uint32_t FileWord(const std::string &path, size_t offset) {
  std::vector<unsigned char> bytes = zt::ReadBytes(path);
  if (bytes.size() < offset + 4) {
    ADD_FAILURE() << path << " is too short for offset " << offset;
    return 0;
  }
  return Bytes_Le32(bytes.data() + offset);
}

inline off_t FileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

inline bool Exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline bool Contains(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

// A disk type for the failure paths, taking plain files whose names end in ".fake":
// 2016 sectors (2 x 16 x 63) of zeros with generation 77. Its reads fail from sector
// fakeFailReadFrom on, its writes always fail, and it cannot delete its files. Install it
// ahead of the COW disk with Disk_SetTypes(fakeTypes).
inline uint32_t fakeFailReadFrom = UINT32_MAX;

inline int FakeRead(Disk *, uint32_t first, uint32_t count, void *buffer) {
  memset(buffer, 0, size_t{count} * SECTOR_SIZE);
  return uint64_t{first} + count > fakeFailReadFrom ? -1 : 0;
}
inline int FakeWrite(Disk *, uint32_t, uint32_t, const void *) {
  return -1;
}
inline bool FakeCommit(Disk *) {
  return true;
}
inline void FakeClose(Disk *disk) {
  Disk_Unlock(disk);
  Disk_Free(disk);
}
inline void FakeInfo(Disk *disk, DiskInfo *info) {
  *info = DiskInfo{};
  info->name = strdup(disk->name);
  info->capacity = disk->capacity;
  info->type = 99;
}
inline DiskOpenResult FakeOpen(const char *name, bool writable) {
  size_t len = strlen(name);
  if (len < 5 || strcmp(name + len - 5, ".fake") != 0) {
    return Disk_NotThisType();
  }
  Disk *disk = Disk_Alloc(name);
  disk->capacity = 2016;
  disk->cylinders = 2;
  disk->heads = 16;
  disk->sectors = 63;
  disk->generation = 77;
  disk->read = FakeRead;
  disk->write = writable ? FakeWrite : nullptr;
  disk->commit = FakeCommit;
  disk->close = FakeClose;
  disk->getInfo = FakeInfo;
  return Disk_Opened(disk);
}
inline const DiskTypeOpenFn fakeTypes[] = {FakeOpen, COWDisk_Open, nullptr};

}  // namespace cowtest
