// The export server's request loop fed with arbitrary bytes as the request stream of
// the block-device driver. The first byte chooses a read-only or writable export; the
// replies are drained. Requests can address only a small partition of a small disk, so
// no reply grows large. One sector of the disk fails, so that the error replies run
// too, and every disk operation must stay inside both the partition and the disk.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "loop/loopsrv.h"
#include "loop/net.h"
#include "partition/partition.h"
#include "tests/tools/memdisk.h"

namespace {

constexpr uint32_t kCapacity = 80;
// The partition reaches 8 sectors past the disk's end.
const PartitionEntry entry = {5, 0, PART_KIND_BIOS, 0x83, 24, 64};
constexpr uint32_t kFailingSector = 40;

decltype(Disk::read) diskRead;
decltype(Disk::write) diskWrite;

void CheckRange(uint32_t first, uint32_t count) {
  uint64_t end = uint64_t{first} + count;
  if (first < entry.start || end > uint64_t{entry.start} + entry.size || end > kCapacity) {
    abort();  // the loop let a request past its checks
  }
}

int CheckedRead(Disk *disk, uint32_t first, uint32_t count, void *buf) {
  CheckRange(first, count);
  return diskRead(disk, first, count, buf);
}

int CheckedWrite(Disk *disk, uint32_t first, uint32_t count, const void *buf) {
  CheckRange(first, count);
  return diskWrite(disk, first, count, buf);
}

Disk *MakeDisk() {
  static lt::MemDisk memDisk(kCapacity, true);
  memDisk.FailAt(kFailingSector);
  Disk *disk = memDisk.Get();
  diskRead = disk->read;
  diskWrite = disk->write;
  disk->read = CheckedRead;
  disk->write = CheckedWrite;
  return disk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Disk *disk = MakeDisk();
  if (size == 0) {
    return 0;
  }
  bool readOnly = (data[0] & 1) != 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return 0;
  }
  // The kernel's side: one thread sends the requests, one reads the replies.
  std::thread writer([&] {
    // No SIGPIPE when the loop has stopped reading.
    Net_WriteAll(sv[0], data + 1, static_cast<int>(size - 1));
    shutdown(sv[0], SHUT_WR);
  });
  std::thread reader([&] {
    char buf[65536];
    while (read(sv[0], buf, sizeof buf) > 0) {
    }
  });
  LoopSrv_RequestLoop(disk, sv[1], &entry, readOnly, -1);
  // Unblocks a writer whose data the loop left unread.
  close(sv[1]);
  writer.join();
  reader.join();
  close(sv[0]);
  return 0;
}
