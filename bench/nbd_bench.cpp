// Native protocol benchmark of the export server against the NBD servers people use.
//
// One client of our own drives the transmission phase (28-byte requests, 16-byte
// replies) against servers holding the same data:
//   zelvar      the export server's own entry (LoopSrv_ServeConnection: hello, size,
//               then the request loop) serving a fully allocated COW root disk, in a
//               forked child, on a socket pair: the export's default channel;
//   zelvar-tcp  the same over loopback TCP (LoopSrv_Serve, with its peer check);
//   qemu-nbd    qemu-nbd on the same bytes as a raw image, handed its listening socket;
//   nbdkit      `nbdkit file` on the raw image, on the accepted connection (-s);
//   nbdkit-unix the same on a socket pair;
//   nbd-server  nbd-server on the raw image, on the accepted connection (inetd mode);
//   yardstick   nbd_rawserver, the least a server can do (one read of the request, one
//               pread or pwrite, one send of the reply).
// The peers come from Debian's packages (bench/install-peers installs them); the ones not
// named zelvar or socket pair use loopback TCP. Each workload runs on every server in
// turn, each run starting one server further on (A B C, B C A, ...), with every file
// synced before each run; the table shows the median requests/s of each, the ratio of
// zelvar to the fastest peer (above 1: zelvar faster) and to the yardstick.
//
//   nbd_bench [--size MiB] [--runs N] [--seconds S] [--only NAME[,NAME...]]
//             [--workload NAME] [--requests N] [--dir DIR]
//             [--reads chosen|spliced|copied] [--pin CLIENT_CPU,SERVER_CPU]
//             [--cache written|reread]
//
// --pin puts the client on one processor and every server (all its threads) on another:
// on two processors shared by both, where the scheduler places the two sides moves a
// server's figure by two to five times from run to run (bench/RESULTS.md).
//
// --cache reread (the default) syncs the files, drops them from the page cache and lets
// the check before the runs read them back in through each server, as a server's disk
// file comes in from storage; written keeps the pages the fixture's writes left, which
// differ by file: the raw image is written in one call, the COW disk 128 KiB at a time
// through the disk library and its copy for zelvar-tcp by a file copy. That alone moved
// zelvar's sequential reads by 5-8% against peers that stayed level, and its FUA writes
// by up to 1.5 times between the COW disk and its copy (bench/RESULTS.md).
//
// --reads makes zelvar move its large read replies one way (LoopSrv_SetReadReplies),
// so that the paths can be compared on one kernel; chosen (the default) is the export's.
//
// --requests N runs each chosen workload once for exactly N requests, which is what the
// callgrind script (nbd_callgrind.sh) needs to count instructions per request.
// Every run also checks the data: all reads are compared with the source bytes, writes
// put the source bytes back, and the whole export is read and compared at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cowdisk/cowcreate.h"
#include "disk/disk.h"
#include "loop/loopsrv.h"
#include "partition/partition.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kNbdCmdRead = 0;
constexpr uint32_t kNbdCmdWrite = 1;
constexpr uint32_t kNbdCmdDisc = 2;
constexpr uint32_t kNbdCmdFlush = 3;
constexpr uint32_t kNbdCmdFlagFua = 1u << 16;
constexpr uint64_t kNbdMagic = 0x4e42444d41474943;  // "NBDMAGIC"
constexpr uint64_t kNbdOptMagic = 0x49484156454F5054;  // "IHAVEOPT"
constexpr uint16_t kNbdFlagFixedNewstyle = 1;
constexpr uint16_t kNbdFlagNoZeroes = 2;
constexpr uint32_t kNbdOptExportName = 1;
constexpr int kMaxDepth = 64;

[[noreturn]] void BenchDie(const char *what) {
  fprintf(stderr, "nbd_bench: %s: %s\n", what, errno != 0 ? strerror(errno) : "failed");
  exit(1);
}

[[noreturn]] void BenchFail(const char *fmt, const char *arg) {
  fprintf(stderr, "nbd_bench: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\n");
  exit(1);
}

double BenchNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t BenchXorshift(uint64_t *state) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

// ---- the data every server holds ------------------------------------------------------

struct Fixture {
  std::string dir;
  std::string rawPath;
  std::string cowPath;
  std::string cowTcpPath;  // a copy for the second zelvar server: each locks its disk
  uint32_t capacity = 0;  // sectors
  std::vector<uint8_t> data;  // the disk's bytes, capacity * 512
};

void BenchWriteFile(const std::string &path, const void *buf, size_t len) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid() || !FileIO_WriteFull(fd.Get(), buf, len)) {
    BenchFail("cannot write %s", path.c_str());
  }
}

// A new COW root disk gets every sector written through the disk library, so it comes
// out fully allocated with its grains in ascending order, as a disk filled by a guest.
void BenchMakeCow(const Fixture &f, uint32_t cylinders, uint32_t heads, uint32_t sectors) {
  DiskOpenResult r = COWDisk_Create(f.cowPath.c_str(), cylinders, heads, sectors, nullptr, 0);
  if (r.outcome != DISK_OPENED) {
    BenchFail("cannot create %s", f.cowPath.c_str());
  }
  Disk *disk = r.disk;
  constexpr uint32_t chunk = 256;
  for (uint32_t s = 0; s < f.capacity; s += chunk) {
    uint32_t n = std::min(chunk, f.capacity - s);
    if (disk->write(disk, s, n, f.data.data() + size_t{s} * kSector) != 0) {
      BenchFail("write into %s failed", f.cowPath.c_str());
    }
  }
  disk->close(disk);
}

Fixture BenchMakeFixture(const std::string &parent, uint32_t mib) {
  Fixture f;
  std::string templ = parent + "/nbd_bench.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    BenchDie("mkdtemp");
  }
  f.dir = buf.data();
  // The lock files and any configuration lookup stay inside the fixture.
  setenv("HOME", f.dir.c_str(), 1);
  f.rawPath = f.dir + "/disk.raw";
  f.cowPath = f.dir + "/disk.cow";
  // Geometry of 16 heads and 63 sectors per track: the product must equal the capacity.
  uint32_t cylinders = (mib * 2048 + 1007) / 1008;
  f.capacity = cylinders * 16 * 63;
  f.data.resize(size_t{f.capacity} * kSector);
  uint64_t seed = 0x9E3779B97F4A7C15;
  for (size_t i = 0; i < f.data.size(); i += 8) {
    uint64_t v = BenchXorshift(&seed) | 1;  // never a zero sector: the root disk stores them all
    memcpy(f.data.data() + i, &v, 8);
  }
  BenchWriteFile(f.rawPath, f.data.data(), f.data.size());
  BenchMakeCow(f, cylinders, 16, 63);
  f.cowTcpPath = f.dir + "/disk-tcp.cow";
  std::error_code ec;
  if (!std::filesystem::copy_file(f.cowPath, f.cowTcpPath, ec)) {
    BenchFail("cannot copy %s", f.cowPath.c_str());
  }
  return f;
}

// Before every timed run: with the page cache's long writeback delay, the pages an
// earlier write run left dirty would otherwise be written by the first sync of the next
// server on that file, in its time (the first zelvar and the first raw-image server of
// the FUA and flush workloads paid for the run before).
void BenchSyncFiles(const Fixture &f) {
  for (const std::string &path : {f.rawPath, f.cowPath, f.cowTcpPath}) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid() || fsync(fd.Get()) != 0) {
      BenchFail("cannot sync %s", path.c_str());
    }
  }
}

// Synced first: only clean pages leave the page cache.
void BenchDropFromCache(const Fixture &f) {
  BenchSyncFiles(f);
  for (const std::string &path : {f.rawPath, f.cowPath, f.cowTcpPath}) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid() || posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
      BenchFail("cannot drop %s from the page cache", path.c_str());
    }
  }
}

void BenchRemoveFixture(const Fixture &f) {
  std::error_code ignored;
  std::filesystem::remove_all(f.dir, ignored);
}

// ---- connections ----------------------------------------------------------------------

struct Server {
  const char *name;
  pid_t pid = -1;
  int fd = -1;
  uint64_t size = 0;  // bytes the export holds
};

int BenchListenLoopback(sockaddr_in *addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    BenchDie("socket");
  }
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof *addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
    BenchDie("listen on loopback");
  }
  return fd;
}

// A client socket bound before it connects, so the server can be told who will come.
int BenchBoundClient(sockaddr_in *local) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(local), &len) != 0) {
    BenchDie("client socket");
  }
  return fd;
}

void BenchConnect(int fd, const sockaddr_in &to) {
  for (int tries = 0; tries < 500; tries++) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
      // The client's own small writes must not wait for acknowledgements; what the
      // server does with its end is the server's business.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return;
    }
    if (errno != ECONNREFUSED) {
      break;
    }
    usleep(10000);
  }
  BenchDie("connect");
}

void BenchRecv(int fd, void *buf, size_t len) {
  if (FileIO_ReadFull(fd, buf, len) != len) {
    BenchDie("connection closed by the server");
  }
}

void BenchSend(int fd, const void *buf, size_t len) {
  if (!FileIO_WriteFull(fd, buf, len)) {
    BenchDie("send to the server");
  }
}

// The processor of every server under --pin; -1: wherever the caller's affinity allows.
int benchServerCpu = -1;

// Keeps the calling process (and the threads it makes later) on one processor.
bool BenchRunOn(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// In a server's child right after the fork.
void BenchPinServer() {
  if (benchServerCpu >= 0 && !BenchRunOn(benchServerCpu)) {
    _exit(121);
  }
}

// The export server in a forked child, reached through its production entries: on one
// end of a socket pair (the default channel) or on loopback TCP with the peer check.
Server BenchStartZelvar(const Fixture &f, bool tcp) {
  Server s;
  s.name = tcp ? "zelvar-tcp" : "zelvar";
  sockaddr_in listenAddr;
  int listenFd = -1;
  sockaddr_in clientAddr;
  int fd = -1;
  int serverEnd = -1;
  if (tcp) {
    listenFd = BenchListenLoopback(&listenAddr);
    fd = BenchBoundClient(&clientAddr);
  } else {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      BenchDie("socketpair");
    }
    fd = pair[0];
    serverEnd = pair[1];
  }
  s.pid = fork();
  if (s.pid < 0) {
    BenchDie("fork");
  }
  if (s.pid == 0) {
    BenchPinServer();
    close(fd);
    const std::string &path = tcp ? f.cowTcpPath : f.cowPath;
    Disk *disk = Disk_Open(path.c_str(), true, true);
    if (disk == nullptr) {
      BenchFail("server cannot open %s", path.c_str());
    }
    PartitionEntry whole{1, 0, PART_KIND_BIOS, 0x83, 0, f.capacity};
    // The client is this process's parent, not a child the server could wait for.
    if (tcp) {
      LoopSrv_Serve(disk, &whole, listenFd, false, &clientAddr, -1);
    } else {
      LoopSrv_ServeConnection(disk, &whole, serverEnd, false, -1);
    }
    disk->close(disk);
    _exit(0);
  }
  if (tcp) {
    close(listenFd);
    BenchConnect(fd, listenAddr);
  } else {
    close(serverEnd);
  }
  char hello[LOOP_SRV_HELLO_LEN];
  BenchRecv(fd, hello, sizeof hello);
  if (memcmp(hello, LOOP_SRV_HELLO, sizeof hello) != 0) {
    BenchFail("%s sent a wrong hello", s.name);
  }
  BenchSend(fd, LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN);
  uint8_t size[4];
  BenchRecv(fd, size, sizeof size);
  s.size = uint64_t{Bytes_Be32(size)} * kSector;
  s.fd = fd;
  return s;
}

// The fixed newstyle handshake with NBD_OPT_EXPORT_NAME for the default export (the
// empty name), which every peer speaks; nbd-server names the export of its command
// line no other way.
void BenchNewstyle(Server *s, int fd) {
  uint8_t greet[18];
  BenchRecv(fd, greet, sizeof greet);
  if (Bytes_Be64(greet) != kNbdMagic || Bytes_Be64(greet + 8) != kNbdOptMagic) {
    BenchFail("%s did not offer the newstyle handshake", s->name);
  }
  uint16_t serverFlags = static_cast<uint16_t>(greet[16] << 8 | greet[17]);
  if ((serverFlags & kNbdFlagFixedNewstyle) == 0) {
    BenchFail("%s did not offer the fixed newstyle handshake", s->name);
  }
  bool noZeroes = (serverFlags & kNbdFlagNoZeroes) != 0;
  uint8_t opt[4 + 8 + 4 + 4];
  Bytes_PutBe32(opt, kNbdFlagFixedNewstyle | (noZeroes ? kNbdFlagNoZeroes : 0));
  Bytes_PutBe64(opt + 4, kNbdOptMagic);
  Bytes_PutBe32(opt + 12, kNbdOptExportName);
  Bytes_PutBe32(opt + 16, 0);
  BenchSend(fd, opt, sizeof opt);
  uint8_t info[8 + 2 + 124];
  BenchRecv(fd, info, noZeroes ? 10 : sizeof info);
  s->size = Bytes_Be64(info);
  s->fd = fd;
}

// qemu-nbd on the raw image, handed its listening socket by socket activation so no
// port has to be guessed.
Server BenchStartQemu(const Fixture &f) {
  Server s;
  s.name = "qemu-nbd";
  sockaddr_in listenAddr;
  int listenFd = BenchListenLoopback(&listenAddr);
  s.pid = fork();
  if (s.pid < 0) {
    BenchDie("fork");
  }
  if (s.pid == 0) {
    BenchPinServer();
    // dup2 onto itself would keep close-on-exec.
    if (listenFd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(listenFd, 3) < 0) {
      _exit(127);
    }
    char pid[32];
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    setenv("LISTEN_PID", pid, 1);
    setenv("LISTEN_FDS", "1", 1);
    execlp("qemu-nbd", "qemu-nbd", "-f", "raw", "--cache=writeback", f.rawPath.c_str(),
           static_cast<char *>(nullptr));
    perror("nbd_bench: exec qemu-nbd");
    _exit(127);
  }
  close(listenFd);
  sockaddr_in local;
  int fd = BenchBoundClient(&local);
  BenchConnect(fd, listenAddr);
  BenchNewstyle(&s, fd);
  return s;
}

// A server that takes one connection on its standard input (nbdkit -s, nbd-server in
// inetd mode, the yardstick): the benchmark accepts the loopback connection itself, or
// makes a socket pair, and hands the server its end.
Server BenchStartOnConnection(const char *name, bool socketPair, const std::vector<std::string> &argv) {
  Server s;
  s.name = name;
  int fd = -1;
  int conn = -1;
  if (socketPair) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      BenchDie("socketpair");
    }
    fd = pair[0];
    conn = pair[1];
  } else {
    sockaddr_in listenAddr;
    int listenFd = BenchListenLoopback(&listenAddr);
    sockaddr_in local;
    fd = BenchBoundClient(&local);
    BenchConnect(fd, listenAddr);
    conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      BenchDie("accept");
    }
    close(listenFd);
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  s.pid = fork();
  if (s.pid < 0) {
    BenchDie("fork");
  }
  if (s.pid == 0) {
    BenchPinServer();
    close(fd);
    if (dup2(conn, 0) < 0 || dup2(conn, 1) < 0) {
      _exit(127);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "nbd_bench: exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(conn);
  BenchNewstyle(&s, fd);
  return s;
}

// The folder of this program, where the yardstick server is built beside it.
std::string BenchOwnDir() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

Server BenchStart(const std::string &name, const Fixture &f) {
  if (name == "zelvar" || name == "zelvar-tcp") {
    return BenchStartZelvar(f, name == "zelvar-tcp");
  }
  if (name == "qemu-nbd") {
    return BenchStartQemu(f);
  }
  if (name == "nbdkit" || name == "nbdkit-unix") {
    return BenchStartOnConnection(name == "nbdkit" ? "nbdkit" : "nbdkit-unix", name == "nbdkit-unix",
                                  {"nbdkit", "-s", "--exit-with-parent", "file", "file=" + f.rawPath});
  }
  if (name == "nbd-server") {
    // -d: no daemon, which would put /dev/null in place of the connection. A configuration
    // of its own: the system's may drop privileges to a user who cannot read the fixture,
    // or name exports of its own.
    std::string config = f.dir + "/nbd-server.conf";
    BenchWriteFile(config, "[generic]\n", 10);
    return BenchStartOnConnection("nbd-server", false, {"nbd-server", "-d", "-C", config, "0", f.rawPath});
  }
  // On a socket pair, as zelvar: the limit of the export's own channel.
  return BenchStartOnConnection("yardstick", true, {BenchOwnDir() + "/nbd_rawserver", f.rawPath});
}

void BenchStopServer(Server *s) {
  // A disconnect request, then our end closes: both servers end on that.
  uint8_t req[LOOP_SRV_REQUEST_LEN] = {};
  Bytes_PutBe32(req, LOOP_SRV_REQUEST_MAGIC);
  Bytes_PutBe32(req + 4, kNbdCmdDisc);
  (void)FileIO_WriteFull(s->fd, req, sizeof req);
  close(s->fd);
  s->fd = -1;
  int status = 0;
  if (waitpid(s->pid, &status, 0) == s->pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    fprintf(stderr, "nbd_bench: %s ended with status 0x%x\n", s->name, status);
  }
}

// ---- workloads ------------------------------------------------------------------------

struct Workload {
  const char *name;
  uint32_t cmd;
  uint32_t len;
  bool random;
  int depth;
  uint32_t flags = 0;  // of every request's type word (kNbdCmdFlagFua)
  bool flushAfter = false;  // each answered write is followed by a flush, as by an fsync
};

// The durable variants show what forced unit access and flushes cost: a write a file
// system marks for FUA (journal commits), and a write followed by a flush (fsync after
// every block, as a database does).
constexpr Workload kWorkloads[] = {
    {"randread-4k-qd1", kNbdCmdRead, 4096, true, 1},
    {"randread-4k-qd16", kNbdCmdRead, 4096, true, 16},
    {"seqread-128k-qd1", kNbdCmdRead, 128 << 10, false, 1},
    {"seqread-128k-qd16", kNbdCmdRead, 128 << 10, false, 16},
    {"seqwrite-32k-qd1", kNbdCmdWrite, 32 << 10, false, 1},
    {"seqwrite-64k-qd1", kNbdCmdWrite, 64 << 10, false, 1},
    {"seqwrite-128k-qd1", kNbdCmdWrite, 128 << 10, false, 1},
    {"seqwrite-128k-qd16", kNbdCmdWrite, 128 << 10, false, 16},
    {"seqwrite-128k-fua-qd16", kNbdCmdWrite, 128 << 10, false, 16, kNbdCmdFlagFua},
    {"randwrite-4k-qd1", kNbdCmdWrite, 4096, true, 1},
    {"randwrite-4k-flush-qd1", kNbdCmdWrite, 4096, true, 1, 0, true},
};

// Where the next request goes: a fixed pseudo-random sequence of aligned offsets, or a
// sequential walk that wraps at the end. Both servers see the same sequence.
struct OffsetSource {
  bool random;
  uint64_t size;
  uint32_t len;
  uint64_t next = 0;
  uint64_t seed = 0x2545F4914F6CDD1D;

  uint64_t Take() {
    if (random) {
      return BenchXorshift(&seed) % (size / len) * len;
    }
    uint64_t off = next;
    next += len;
    if (next + len > size) {
      next = 0;
    }
    return off;
  }
};

struct Slot {
  bool busy = false;
  uint64_t offset = 0;
};

struct RunResult {
  uint64_t requests = 0;
  double seconds = 0;
};

class Client {
 public:
  Client(const Fixture &f, Server *s) : f_(f), s_(s), buf_(128u << 10) {}

  void Send(const Workload &w, int slot, uint64_t offset) {
    uint8_t req[LOOP_SRV_REQUEST_LEN];
    Bytes_PutBe32(req, LOOP_SRV_REQUEST_MAGIC);
    Bytes_PutBe32(req + 4, w.cmd | w.flags);
    Bytes_PutBe64(req + 8, static_cast<uint64_t>(slot));
    Bytes_PutBe64(req + 16, offset);
    Bytes_PutBe32(req + 24, w.len);
    // A write carries the source bytes of its range, so the disk's content never changes.
    iovec iov[2] = {{req, sizeof req}, {const_cast<uint8_t *>(f_.data.data() + offset), w.len}};
    int n = w.cmd == kNbdCmdWrite ? 2 : 1;
    int i = 0;
    while (i < n) {
      ssize_t done = writev(s_->fd, iov + i, n - i);
      if (done < 0) {
        BenchDie("send a request");
      }
      auto left = static_cast<size_t>(done);
      while (i < n && left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        i++;
      }
      if (i < n) {
        iov[i].iov_base = static_cast<uint8_t *>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
      }
    }
  }

  // Reads one reply and its data (compared with the source when check is set); returns
  // the slot it answers. Replies may come in any order: the handle is the slot.
  int Receive(const Workload &w, Slot *slots, bool check) {
    uint8_t reply[LOOP_SRV_REPLY_LEN];
    BenchRecv(s_->fd, reply, sizeof reply);
    uint64_t handle = Bytes_Be64(reply + 8);
    if (Bytes_Be32(reply) != LOOP_SRV_REPLY_MAGIC || handle >= kMaxDepth || !slots[handle].busy) {
      BenchFail("%s sent a reply that answers no request", s_->name);
    }
    if (Bytes_Be32(reply + 4) != 0) {
      BenchFail("%s refused a request", s_->name);
    }
    Slot &slot = slots[handle];
    if (w.cmd == kNbdCmdRead) {
      BenchRecv(s_->fd, buf_.data(), w.len);
      if (check && memcmp(buf_.data(), f_.data.data() + slot.offset, w.len) != 0) {
        BenchFail("%s returned wrong data", s_->name);
      }
    }
    slot.busy = false;
    return static_cast<int>(handle);
  }

  // A flush in the slot of the write it follows; its reply carries no data.
  void Flush(Slot *slots, int slot) {
    uint8_t req[LOOP_SRV_REQUEST_LEN] = {};
    Bytes_PutBe32(req, LOOP_SRV_REQUEST_MAGIC);
    Bytes_PutBe32(req + 4, kNbdCmdFlush);
    Bytes_PutBe64(req + 8, static_cast<uint64_t>(slot));
    BenchSend(s_->fd, req, sizeof req);
    slots[slot].busy = true;
    Workload flush{"flush", kNbdCmdFlush, 0, false, 1};
    Receive(flush, slots, false);
  }

  // Keeps depth requests in flight until the time is up (maxRequests 0) or maxRequests
  // have been answered.
  RunResult Run(const Workload &w, OffsetSource *src, double seconds, uint64_t maxRequests, bool check) {
    Slot slots[kMaxDepth];
    RunResult r;
    uint64_t issued = 0;
    int inFlight = 0;
    double start = BenchNow();
    double deadline = start + seconds;
    auto more = [&] { return maxRequests != 0 ? issued < maxRequests : BenchNow() < deadline; };
    auto issue = [&](int slot) {
      uint64_t off = src->Take();
      slots[slot] = {true, off};
      Send(w, slot, off);
      inFlight++;
      issued++;
    };
    for (int i = 0; i < w.depth && more(); i++) {
      issue(i);
    }
    while (inFlight > 0) {
      int slot = Receive(w, slots, check);
      if (w.flushAfter) {
        Flush(slots, slot);
      }
      inFlight--;
      r.requests++;
      if (more()) {
        issue(slot);
      }
    }
    r.seconds = BenchNow() - start;
    return r;
  }

  // Reads the whole export in 128 KiB requests and compares it with the source bytes.
  // Also brings the files into the page cache before the timed runs.
  void Verify() {
    constexpr uint32_t len = 128 << 10;
    Workload whole{"verify", kNbdCmdRead, len, false, 4};
    OffsetSource src{false, s_->size, len};
    Run(whole, &src, 0, s_->size / len, true);
    uint64_t tail = s_->size % len;
    if (tail != 0) {
      whole.len = static_cast<uint32_t>(tail);
      Slot slots[kMaxDepth];
      slots[0] = {true, s_->size - tail};
      Send(whole, 0, s_->size - tail);
      Receive(whole, slots, true);
    }
  }

 private:
  const Fixture &f_;
  Server *s_;
  std::vector<uint8_t> buf_;
};

// ---- the table ------------------------------------------------------------------------

// zelvar and nbdkit-unix on a socket pair, the others on loopback TCP.
constexpr const char *kServerNames[] = {"zelvar",     "zelvar-tcp", "qemu-nbd", "nbdkit",
                                        "nbdkit-unix", "nbd-server", "yardstick"};

struct Options {
  uint32_t mib = 128;
  int runs = 5;
  double seconds = 1.0;
  std::vector<std::string> only;
  std::string workload;
  uint64_t requests = 0;
  std::string dir = "/tmp";
  bool reread = true;
};

double BenchMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BenchUsage() {
  fprintf(stderr,
          "usage: nbd_bench [--size MiB] [--runs N] [--seconds S] [--only NAME[,NAME...]]\n"
          "                 [--workload NAME] [--requests N] [--dir DIR]\n"
          "                 [--reads chosen|spliced|copied] [--pin CLIENT_CPU,SERVER_CPU]\n"
          "                 [--cache written|reread]\n"
          "servers: zelvar zelvar-tcp qemu-nbd nbdkit nbdkit-unix nbd-server yardstick\n");
  exit(2);
}

bool BenchKnownServer(const std::string &name) {
  return std::find(std::begin(kServerNames), std::end(kServerNames), name) != std::end(kServerNames);
}

Options BenchParse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      BenchUsage();
    }
    const char *v = argv[++i];
    if (a == "--size") {
      o.mib = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    } else if (a == "--runs") {
      o.runs = atoi(v);
    } else if (a == "--seconds") {
      o.seconds = atof(v);
    } else if (a == "--only") {
      std::string list = v;
      for (size_t from = 0; from <= list.size();) {
        size_t comma = std::min(list.find(',', from), list.size());
        o.only.push_back(list.substr(from, comma - from));
        if (!BenchKnownServer(o.only.back())) {
          BenchUsage();
        }
        from = comma + 1;
      }
    } else if (a == "--workload") {
      o.workload = v;
    } else if (a == "--requests") {
      o.requests = strtoull(v, nullptr, 10);
    } else if (a == "--dir") {
      o.dir = v;
    } else if (a == "--pin") {
      int client = -1;
      if (sscanf(v, "%d,%d", &client, &benchServerCpu) != 2 || client < 0 || benchServerCpu < 0) {
        BenchUsage();
      }
      if (!BenchRunOn(client)) {
        BenchDie("sched_setaffinity");
      }
    } else if (a == "--cache") {
      if (strcmp(v, "written") != 0 && strcmp(v, "reread") != 0) {
        BenchUsage();
      }
      o.reread = strcmp(v, "reread") == 0;
    } else if (a == "--reads") {
      const char *ways[] = {"chosen", "spliced", "copied"};
      auto way = std::find_if(std::begin(ways), std::end(ways), [v](const char *w) { return strcmp(w, v) == 0; });
      if (way == std::end(ways)) {
        BenchUsage();
      }
      LoopSrv_SetReadReplies(static_cast<LoopSrvReadReplies>(way - std::begin(ways)));
    } else {
      BenchUsage();
    }
  }
  if (o.mib < 1 || o.mib > 2000 || o.runs < 1) {
    BenchUsage();
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = BenchParse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  Fixture f = BenchMakeFixture(o.dir, o.mib);
  if (o.reread) {
    BenchDropFromCache(f);
  }
  std::vector<Server> servers;
  for (const char *name : kServerNames) {
    if (o.only.empty() || std::find(o.only.begin(), o.only.end(), name) != o.only.end()) {
      servers.push_back(BenchStart(name, f));
    }
  }
  for (Server &s : servers) {
    if (s.size != uint64_t{f.capacity} * kSector) {
      BenchFail("%s exports a size other than the disk's", s.name);
    }
    Client(f, &s).Verify();  // also brings the files into the page cache
  }

  printf("# nbd_bench: %u MiB disk, %d alternating runs of %.1f s; requests/s\n", o.mib, o.runs,
         o.seconds);
  printf("| workload |");
  for (const Server &s : servers) {
    printf(" %s |", s.name);
  }
  printf(" zelvar/fastest peer | zelvar/yardstick |\n|---|");
  for (size_t i = 0; i < servers.size() + 2; i++) {
    printf("---:|");
  }
  printf("\n");
  for (const Workload &w : kWorkloads) {
    if (!o.workload.empty() && o.workload != w.name) {
      continue;
    }
    std::vector<std::vector<double>> rates(servers.size());
    std::vector<OffsetSource> sources;
    for (Server &s : servers) {
      sources.push_back(OffsetSource{w.random, s.size, w.len});
    }
    int runs = o.requests != 0 ? 1 : o.runs;
    for (int run = 0; run < runs; run++) {
      // Each run starts one server further on, so that no server always follows the
      // same one (or comes first after the last workload): with as many runs as servers
      // each takes every place once.
      for (size_t k = 0; k < servers.size(); k++) {
        size_t i = (k + static_cast<size_t>(run)) % servers.size();
        BenchSyncFiles(f);
        Client c(f, &servers[i]);
        RunResult r = c.Run(w, &sources[i], o.seconds, o.requests, false);
        rates[i].push_back(static_cast<double>(r.requests) / r.seconds);
      }
    }
    double zelvar = 0;
    double fastestPeer = 0;
    double yardstick = 0;
    printf("| %s |", w.name);
    for (size_t i = 0; i < servers.size(); i++) {
      double m = BenchMedian(rates[i]);
      printf(" %.0f |", m);
      std::string name = servers[i].name;
      if (name == "zelvar") {
        zelvar = m;
      } else if (name == "zelvar-tcp") {
        continue;
      } else if (name == "yardstick") {
        yardstick = m;
      } else {
        fastestPeer = std::max(fastestPeer, m);
      }
    }
    auto ratio = [&](double of) {
      if (zelvar > 0 && of > 0) {
        printf(" %.2f |", zelvar / of);
      } else {
        printf(" |");
      }
    };
    ratio(fastestPeer);
    ratio(yardstick);
    printf("\n");
    fflush(stdout);
  }
  for (Server &s : servers) {
    Client(f, &s).Verify();
    BenchStopServer(&s);
  }
  BenchRemoveFixture(f);
  return 0;
}
