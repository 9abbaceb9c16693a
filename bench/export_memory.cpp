// The peak resident memory of the export server on a disk of the caller's choice: the
// server (LoopSrv_ServeConnection, the export's own entry) runs in a forked child on a
// socket pair, as in the export; this process plays the kernel. It reads every grain of
// the disk once in 4 KiB requests, so every table of the chain is loaded, then runs
// random 4 KiB reads, 128 KiB reads and (unless -r) 128 KiB writes that put the bytes
// back, 16 requests in flight, and reads the server's VmHWM before it ends.
//
//   export_memory [-r] [-s STRIDE] DISK [REQUESTS]
//                          prints "peak-KiB <n> resident-KiB <n> baseline-KiB <n>"; the
//                          first pass reads 4 KiB every STRIDE bytes (16384 by default:
//                          every grain of granularity 32; larger for disks of terabytes)
//
// peak-KiB is the server's VmHWM (opening the disk included), resident-KiB its VmRSS
// after the runs (what serving holds), baseline-KiB its resident memory right after the
// fork, before it opens the disk: what the process image costs (the benchmark program's
// own code and libraries).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "loop/loopsrv.h"
#include "partition/partition.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

[[noreturn]] void MemFail(const char *what) {
  fprintf(stderr, "export_memory: %s\n", what);
  exit(1);
}

long StatusKiB(pid_t pid, const char *field) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    return -1;
  }
  char line[256];
  long kib = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      kib = strtol(line + n + 1, nullptr, 10);
    }
  }
  fclose(f);
  return kib;
}

void Recv(int fd, void *buf, size_t len) {
  if (FileIO_ReadFull(fd, buf, len) != len) {
    MemFail("the server closed the connection");
  }
}

void Request(int fd, uint32_t type, uint64_t handle, uint64_t from, uint32_t len, const uint8_t *data) {
  uint8_t h[LOOP_SRV_REQUEST_LEN];
  Bytes_PutBe32(h, LOOP_SRV_REQUEST_MAGIC);
  Bytes_PutBe32(h + 4, type);
  Bytes_PutBe64(h + 8, handle);
  Bytes_PutBe64(h + 16, from);
  Bytes_PutBe32(h + 24, len);
  if (!FileIO_WriteFull(fd, h, sizeof h) || (data != nullptr && !FileIO_WriteFull(fd, data, len))) {
    MemFail("cannot send a request");
  }
}

// depth requests in flight over the offsets; reads are kept for the writes after them.
void Run(int fd, uint32_t type, const std::vector<uint64_t> &offsets, uint32_t len, std::vector<uint8_t> *data) {
  constexpr size_t depth = 16;
  size_t sent = 0;
  size_t done = 0;
  std::vector<uint8_t> buf(len);
  while (done < offsets.size()) {
    while (sent < offsets.size() && sent - done < depth) {
      const uint8_t *payload = type == LOOP_SRV_CMD_WRITE ? data->data() + sent % depth * len : nullptr;
      Request(fd, type, sent, offsets[sent], len, payload);
      sent++;
    }
    uint8_t reply[LOOP_SRV_REPLY_LEN];
    Recv(fd, reply, sizeof reply);
    if (Bytes_Be32(reply + 4) != 0) {
      MemFail("the server refused a request");
    }
    uint64_t handle = Bytes_Be64(reply + 8);
    if (type == LOOP_SRV_CMD_READ) {
      Recv(fd, buf.data(), len);
      if (data != nullptr) {
        memcpy(data->data() + handle % depth * len, buf.data(), len);
      }
    }
    done++;
  }
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  bool readOnly = false;
  if (arg < argc && strcmp(argv[arg], "-r") == 0) {
    readOnly = true;
    arg++;
  }
  uint64_t stride = 16384;
  if (arg + 1 < argc && strcmp(argv[arg], "-s") == 0) {
    stride = std::max<uint64_t>(strtoull(argv[arg + 1], nullptr, 10) / 4096 * 4096, 4096);
    arg += 2;
  }
  if (arg >= argc) {
    MemFail("usage: export_memory [-r] [-s STRIDE] DISK [REQUESTS]");
  }
  const char *name = argv[arg];
  size_t requests = arg + 1 < argc ? strtoul(argv[arg + 1], nullptr, 10) : 20000;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    MemFail("socketpair");
  }
  int ready[2];
  if (pipe(ready) != 0) {
    MemFail("pipe");
  }
  pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    close(ready[0]);
    long base = StatusKiB(getpid(), "VmRSS");
    if (write(ready[1], &base, sizeof base) != sizeof base) {
      _exit(1);
    }
    Disk *disk = Disk_Open(name, !readOnly, !readOnly);
    if (disk == nullptr) {
      _exit(2);
    }
    PartitionEntry whole{1, 0, PART_KIND_BIOS, 0x83, 0, disk->capacity};
    LoopSrv_ServeConnection(disk, &whole, pair[1], readOnly, -1);
    disk->close(disk);
    _exit(0);
  }
  close(pair[1]);
  close(ready[1]);
  long base = -1;
  if (read(ready[0], &base, sizeof base) != sizeof base) {
    MemFail("the server did not start");
  }
  int fd = pair[0];
  char hello[LOOP_SRV_HELLO_LEN];
  Recv(fd, hello, sizeof hello);
  if (!FileIO_WriteFull(fd, LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN)) {
    MemFail("hello");
  }
  uint8_t size[4];
  Recv(fd, size, sizeof size);
  uint64_t bytes = uint64_t{Bytes_Be32(size)} * 512;

  std::vector<uint64_t> every;
  for (uint64_t off = 0; off + 4096 <= bytes; off += stride) {
    every.push_back(off);
  }
  Run(fd, LOOP_SRV_CMD_READ, every, 4096, nullptr);
  uint64_t seed = 0x2545F4914F6CDD1D;
  std::vector<uint64_t> random4k(requests);
  std::vector<uint64_t> random128k(requests / 8);
  for (uint64_t &o : random4k) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    o = seed % (bytes / 4096) * 4096;
  }
  for (uint64_t &o : random128k) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    o = seed % (bytes / 131072) * 131072;
  }
  Run(fd, LOOP_SRV_CMD_READ, random4k, 4096, nullptr);
  if (!readOnly) {
    // Each write puts back what the read before it found, 16 at a time.
    std::vector<uint8_t> kept(16 * 131072);
    for (size_t i = 0; i + 16 <= random128k.size(); i += 16) {
      std::vector<uint64_t> batch(random128k.begin() + static_cast<long>(i), random128k.begin() + static_cast<long>(i) + 16);
      Run(fd, LOOP_SRV_CMD_READ, batch, 131072, &kept);
      Run(fd, LOOP_SRV_CMD_WRITE, batch, 131072, &kept);
    }
  } else {
    Run(fd, LOOP_SRV_CMD_READ, random128k, 131072, nullptr);
  }
  long peak = StatusKiB(child, "VmHWM");
  long resident = StatusKiB(child, "VmRSS");
  Request(fd, LOOP_SRV_CMD_DISC, 0, 0, 0, nullptr);
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  printf("peak-KiB %ld resident-KiB %ld baseline-KiB %ld\n", peak, resident, base);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
