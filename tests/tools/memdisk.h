// A disk for the export's tests: its sectors and a record of every call live in memory
// shared with forked processes, so a server run in a child leaves its traces where the
// test can check them.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "disk/disk.h"

namespace lt {

struct MemDiskCall {
  char op;  // 'r' read, 'w' write, 'f' flush, 'c' close
  uint32_t first;
  uint32_t count;
  bool operator==(const MemDiskCall &o) const { return op == o.op && first == o.first && count == o.count; }
};

class MemDisk {
 public:
  // A disk of capacity sectors, sector s filled with Pattern(s, i); read-only without a
  // write operation.
  MemDisk(uint32_t capacity, bool writable) {
    bytes_ = size_t{capacity} * SECTOR_SIZE;
    void *p = mmap(nullptr, sizeof(Shared) + bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    shared_ = static_cast<Shared *>(p);
    shared_->stopSector = UINT32_MAX;
    shared_->failSector = UINT32_MAX;
    for (uint32_t s = 0; s < capacity; s++) {
      for (uint32_t i = 0; i < SECTOR_SIZE; i++) {
        Sector(s)[i] = Pattern(s, i);
      }
    }
    disk_ = Disk_Alloc("memdisk");
    disk_->capacity = capacity;
    disk_->typeState = shared_;
    disk_->read = Read;
    disk_->write = writable ? Write : nullptr;
    disk_->flush = writable ? Flush : nullptr;
    disk_->close = Close;
  }
  ~MemDisk() {
    Disk_Free(disk_);
    munmap(shared_, sizeof(Shared) + bytes_);
  }
  MemDisk(const MemDisk &) = delete;
  MemDisk &operator=(const MemDisk &) = delete;

  static uint8_t Pattern(uint32_t sector, uint32_t i) { return static_cast<uint8_t>(sector * 7 + i * 3 + 1); }

  Disk *Get() { return disk_; }
  uint8_t *Sector(uint32_t s) { return Data() + size_t{s} * SECTOR_SIZE; }
  std::vector<MemDiskCall> Calls() const {
    return std::vector<MemDiskCall>(shared_->calls, shared_->calls + shared_->numCalls);
  }
  // A read that covers the sector raises signo in the reading process, in the middle of
  // the read: half the sectors are copied before, half after.
  void SignalDuringReadOf(uint32_t sector, int signo) {
    shared_->stopSector = sector;
    shared_->stopSignal = signo;
  }
  // A read or write that covers the sector fails (-1) and moves nothing, as a disk that
  // cannot map or reach a sector does.
  void FailAt(uint32_t sector) { shared_->failSector = sector; }
  // Every flush fails (-1).
  void FailFlush() { shared_->failFlush = true; }

 private:
  struct Shared {
    uint32_t numCalls;
    MemDiskCall calls[256];
    uint32_t stopSector;
    int stopSignal;
    uint32_t failSector;
    bool failFlush;
  };

  uint8_t *Data() { return reinterpret_cast<uint8_t *>(shared_ + 1); }
  static Shared *State(Disk *d) { return static_cast<Shared *>(d->typeState); }
  static uint8_t *DataOf(Disk *d) { return reinterpret_cast<uint8_t *>(State(d) + 1); }

  static void Record(Disk *d, char op, uint32_t first, uint32_t count) {
    Shared *s = State(d);
    if (s->numCalls < sizeof s->calls / sizeof s->calls[0]) {
      s->calls[s->numCalls++] = {op, first, count};
    }
  }
  static bool Covers(uint32_t first, uint32_t count, uint32_t sector) {
    return sector >= first && sector - first < count;
  }
  static int Read(Disk *d, uint32_t first, uint32_t count, void *buf) {
    Record(d, 'r', first, count);
    Shared *s = State(d);
    if (Covers(first, count, s->failSector)) {
      return -1;
    }
    uint32_t half = count / 2;
    memcpy(buf, DataOf(d) + size_t{first} * SECTOR_SIZE, size_t{half} * SECTOR_SIZE);
    if (Covers(first, count, s->stopSector)) {
      kill(getpid(), s->stopSignal);
    }
    memcpy(static_cast<uint8_t *>(buf) + size_t{half} * SECTOR_SIZE,
           DataOf(d) + (size_t{first} + half) * SECTOR_SIZE, size_t{count - half} * SECTOR_SIZE);
    return 0;
  }
  static int Write(Disk *d, uint32_t first, uint32_t count, const void *buf) {
    Record(d, 'w', first, count);
    if (Covers(first, count, State(d)->failSector)) {
      return -1;
    }
    memcpy(DataOf(d) + size_t{first} * SECTOR_SIZE, buf, size_t{count} * SECTOR_SIZE);
    return 0;
  }
  static int Flush(Disk *d) {
    Record(d, 'f', 0, 0);
    return State(d)->failFlush ? -1 : 0;
  }
  static void Close(Disk *d) { Record(d, 'c', 0, 0); }

  Shared *shared_ = nullptr;
  size_t bytes_ = 0;
  Disk *disk_ = nullptr;
};

}  // namespace lt
