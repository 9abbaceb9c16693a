// Small COW disk fixtures for the redo-log, creation and disk-operation tests: disks made
// and written through the library, sectors read back, header words read from the file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cowdisk/cowcreate.h"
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

}  // namespace cowtest
