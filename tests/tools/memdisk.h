// A disk for the export's tests: its sectors and a record of every call live in memory
// shared with forked processes, so a server run in a child leaves its traces where the
// test can check them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "disk/disk.h"

namespace lt {

struct MemDiskCall {
  char op;  // 'r' read, 'w' write, 'f' flush, 's' a gated sync began, 'S' it ended, 'c' close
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
    shared_->began[0] = shared_->began[1] = shared_->release[0] = shared_->release[1] = -1;
    shared_->ending[0] = shared_->ending[1] = -1;
    shared_->watchFd = -1;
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
    for (int fd : {shared_->began[0], shared_->began[1], shared_->release[0], shared_->release[1],
                   shared_->ending[0], shared_->ending[1]}) {
      if (fd >= 0) {
        close(fd);
      }
    }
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

  // Gives the disk Disk.sync (before the server starts): each sync waits until the test
  // lets it end. SyncBegan waits for the next one to begin (false when none began within
  // 10 s, so a wrong server fails the test rather than hanging it); ReleaseSync lets it
  // end, as succeeded or failed, and returns once it has looked at the watched end (see
  // WatchReplies), just before it returns. A failed one is recorded, and flush (which
  // then only reports) fails from then on; a later sync ends as released all the same.
  void GateSyncs() {
    if (pipe(shared_->began) != 0 || pipe(shared_->release) != 0 || pipe(shared_->ending) != 0) {
      throw std::runtime_error("pipe failed");
    }
    disk_->sync = GatedSync;
  }
  bool SyncBegan() { return Await(shared_->began[0]); }
  void ReleaseSync(bool ok) {
    char byte = ok ? 'o' : 'x';
    if (write(shared_->release[1], &byte, 1) != 1 || !Await(shared_->ending[0])) {
      throw std::runtime_error("release failed");
    }
  }
  // A gated sync, as it ends, looks at fd (the kernel's end of the connection, open in
  // the server's process too) for bytes the test has not read: a reply sent before the
  // sync it waits for has ended is there, when the test read every earlier reply before
  // it released the sync. EarlyReplies counts the syncs that found some.
  void WatchReplies(int fd) { shared_->watchFd = fd; }
  uint32_t EarlyReplies() const { return __atomic_load_n(&shared_->earlyReplies, __ATOMIC_SEQ_CST); }

 private:
  struct Shared {
    uint32_t numCalls;
    MemDiskCall calls[256];
    uint32_t stopSector;
    int stopSignal;
    uint32_t failSector;
    bool failFlush;
    int began[2];  // a byte for each gated sync that began
    int release[2];  // a byte for each to end: 'o' succeeded, 'x' failed
    int ending[2];  // a byte for each that has looked at watchFd and returns
    int watchFd;
    uint32_t earlyReplies;
  };

  uint8_t *Data() { return reinterpret_cast<uint8_t *>(shared_ + 1); }
  static bool Await(int fd) {
    pollfd p = {fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, 10000) == 1 && read(fd, &byte, 1) == 1;
  }
  static Shared *State(Disk *d) { return static_cast<Shared *>(d->typeState); }
  static uint8_t *DataOf(Disk *d) { return reinterpret_cast<uint8_t *>(State(d) + 1); }

  // Gated syncs run beside the other calls, on a thread of the server.
  static void Record(Disk *d, char op, uint32_t first, uint32_t count) {
    Shared *s = State(d);
    uint32_t i = __atomic_load_n(&s->numCalls, __ATOMIC_SEQ_CST);
    while (i < sizeof s->calls / sizeof s->calls[0] &&
           !__atomic_compare_exchange_n(&s->numCalls, &i, i + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    if (i < sizeof s->calls / sizeof s->calls[0]) {
      s->calls[i] = {op, first, count};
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
    return __atomic_load_n(&State(d)->failFlush, __ATOMIC_SEQ_CST) ? -1 : 0;
  }
  static int GatedSync(Disk *d) {
    Shared *s = State(d);
    Record(d, 's', 0, 0);
    char byte = 1;
    if (write(s->began[1], &byte, 1) != 1 || read(s->release[0], &byte, 1) != 1) {
      return -1;
    }
    char unread;
    if (s->watchFd >= 0 && recv(s->watchFd, &unread, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      __atomic_fetch_add(&s->earlyReplies, 1, __ATOMIC_SEQ_CST);
    }
    Record(d, 'S', 0, 0);
    char done = 1;
    if (write(s->ending[1], &done, 1) != 1) {
      return -1;
    }
    if (byte != 'o') {
      __atomic_store_n(&s->failFlush, true, __ATOMIC_SEQ_CST);
      return -1;
    }
    return 0;
  }
  static void Close(Disk *d) { Record(d, 'c', 0, 0); }

  Shared *shared_ = nullptr;
  size_t bytes_ = 0;
  Disk *disk_ = nullptr;
};

}  // namespace lt
