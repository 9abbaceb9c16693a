#include "loop/loop.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buildinfo.h"
#include "config/config.h"
#include "disk/disk.h"
#include "disk/redolog.h"
#include "loop/loopbg.h"
#include "loop/loopcli.h"
#include "loop/loopdisc.h"
#include "loop/loopsrv.h"
#include "loop/loopstop.h"
#include "loop/net.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "partition/partition.h"

namespace {

// Read by the signal handler, hence plain process-wide variables.
Disk *volatile theDisk = nullptr;
volatile int listenSocket = -1;
volatile pid_t forkResult = 1;
// /dev/null, made standard input by a stop so that no question waits for its answer.
volatile int loopNullInput = -1;

struct LoopOptions {
  bool listing = false;
  const char *outputFile = nullptr;
  bool readOnly = false;
  bool quiet = false;
  const char *disconnectDevice = nullptr;  // -d: the device whose export to end
  bool background = false;                 // -b
  const char *pidFile = nullptr;
  const char *logFile = nullptr;
};

// How long -d waits for the export's server to close its disk and end.
constexpr int LOOP_DISCONNECT_WAIT_SECONDS = 60;

// Long options have no short letter; getopt_long returns these for them.
enum LoopLongOption : int {
  LOOP_OPT_HELP = 256,
  LOOP_OPT_VERSION,
  LOOP_OPT_PID_FILE,
  LOOP_OPT_LOG_FILE,
};

void LoopPrintUsage(FILE *out, const char *prog) {
  fprintf(out,
          "\nVirtual hard disk converter\n\nUsage: %s\n\t-P <File>          : Print the partition table in File\n"
          "\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t-p                 : Print the "
          "partition table on stdout\n\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t[-r]  "
          "             : Read-only export\n\t<Virtual hard disk>: Name of your virtual hard disk\n\t<Partition>   "
          "     : Number of the disk partition you want to export\n\t<Nbd>              : Network block device to "
          "use (/dev/nb...)\n",
          prog, prog, prog);
}

void LoopPrintVersion() {
  printf("Version: %s\n", ZELVAR_VERSION_TEXT);
}

// --help: the usage text, then what it leaves out, on standard output.
[[noreturn]] void LoopHelp(const char *prog) {
  LoopPrintUsage(stdout, prog);
  printf("\nAlso:\n"
         "\t-q                 : Quiet: no banner and no progress lines; SIGUSR1 alone stops the export "
         "(else SIGINT, SIGTERM or SIGHUP)\n"
         "\t-b                 : Background: return once the device serves requests, the export going on\n"
         "\t--pid-file <File>  : With -b, keep the export's process id in File while it runs\n"
         "\t--log-file <File>  : With -b, append the export's later messages to File instead of the system log\n"
         "\t-d <Nbd>           : Disconnect the export of this tool on the device; returns once it has ended\n"
         "\t--help             : Print this text\n"
         "\t--version          : Print the version\n");
  exit(0);
}

// Names the letter getopt refused, or for a long option the whole word.
[[noreturn]] void LoopInvalidOption(char **argv) {
  if (optopt > 0 && optopt < LOOP_OPT_HELP) {
    fprintf(stderr, "Invalid '%c' option or missing parameter\n", optopt);
  } else {
    fprintf(stderr, "Invalid '%s' option or missing parameter\n", argv[optind - 1]);
  }
  Loop_Usage(argv[0]);
}

LoopOptions LoopParseOptions(int argc, char **argv) {
  static const option longOptions[] = {
      {"help", no_argument, nullptr, LOOP_OPT_HELP},
      {"version", no_argument, nullptr, LOOP_OPT_VERSION},
      {"pid-file", required_argument, nullptr, LOOP_OPT_PID_FILE},
      {"log-file", required_argument, nullptr, LOOP_OPT_LOG_FILE},
      {nullptr, 0, nullptr, 0},
  };
  LoopOptions o;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "P:pqrbd:", longOptions, nullptr)) != -1) {
    switch (c) {
      case LOOP_OPT_HELP:
        LoopHelp(argv[0]);
      case LOOP_OPT_VERSION:
        LoopPrintVersion();
        exit(0);
      case 'P':
        o.outputFile = optarg;
        o.listing = true;
        o.readOnly = true;
        break;
      case 'p':
        o.listing = true;
        o.readOnly = true;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'r':
        o.readOnly = true;
        break;
      case 'd':
        o.disconnectDevice = optarg;
        break;
      case 'b':
        o.background = true;
        break;
      case LOOP_OPT_PID_FILE:
        o.pidFile = optarg;
        break;
      case LOOP_OPT_LOG_FILE:
        o.logFile = optarg;
        break;
      default:
        LoopInvalidOption(argv);
    }
  }
  if (o.background && (o.listing || o.disconnectDevice != nullptr)) {
    fprintf(stderr, "The -b option is for an export only\n");
    Loop_Usage(argv[0]);
  }
  if (!o.background && (o.pidFile != nullptr || o.logFile != nullptr)) {
    fprintf(stderr, "The --pid-file and --log-file options need -b\n");
    Loop_Usage(argv[0]);
  }
  int expected = o.disconnectDevice != nullptr ? 0 : o.listing ? 1 : 3;
  if (argc - optind != expected) {
    fprintf(stderr, "I need %d (not %d) mandatory arguments\n", expected, argc - optind);
    Loop_Usage(argv[0]);
  }
  return o;
}

void LoopPrintBanner() {
  printf("\n\n-------------------------------------------------------------------\n"
         "Zelvar for Linux - Virtual Hard Disk to Network Block Device mapper\n"
         "Version: %s\n"
         "-------------------------------------------------------------------\n\n",
         ZELVAR_VERSION_TEXT);
}

// The signals that stop the export: a terminal's Ctrl-C and hang-up and what kill and
// service managers send, or SIGUSR1 alone when quiet (the others are then ignored, so a
// quiet export only ever ends on purpose).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void LoopSetAction(int signo, const struct sigaction &sa) {
  if (sigaction(signo, &sa, nullptr) != 0) {
    Warning("Unable to set the signal handler: %s\n", strerror(errno));
    Loop_Exit(1);
  }
}

// SA_RESETHAND: a second signal has its default effect; no SA_RESTART, so blocking calls
// return EINTR.
void LoopInstallStopSignal(bool quiet) {
  // Opened now: the handler may only duplicate it.
  loopNullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Loop_SignalHandler;
  if (sigemptyset(&sa.sa_mask) != 0) {
    Warning("Unable to set the empty signal set: %s\n", strerror(errno));
    Loop_Exit(1);
  }
  sa.sa_flags = SA_RESETHAND;
  if (quiet) {
    LoopSetAction(SIGUSR1, sa);
    sa.sa_handler = SIG_IGN;
  }
  for (int signo : kStopSignals) {
    LoopSetAction(signo, sa);
  }
}

// -b: from here on this process is the export; the command waits for its device.
void LoopStartBackground(const LoopOptions &o, const char *device, const NbdDevOps *dev) {
  static LoopBgSettings settings;
  settings = {device, o.pidFile, o.logFile, o.quiet ? SIGUSR1 : SIGINT};
  LoopBg_Start(&settings, dev);
}

// Shows the message the library left pending, if any.
void LoopPostPending() {
  if (Msg_Present()) {
    Msg_Post(MSG_ERROR, nullptr, "%s", "");
  }
}

// A safe point outside the export server: carries out a stop requested meanwhile.
void LoopStopIfRequested() {
  if (LoopStop_Requested()) {
    Loop_Exit(0);
  }
}

// A listing that did not reach its file (a full disk, a closed pipe) is a failure.
[[noreturn]] void LoopList(const char *outputFile) {
  int fd = 1;
  if (outputFile != nullptr) {
    fd = open(outputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      Warning("Unable to open the output file: %s\n", strerror(errno));
      Loop_Exit(1);
    }
  }
  bool written = dprintf(fd, "\n") >= 0 && Part_Print(fd, true);
  int err = errno;
  if (fd != 1 && close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) {
    Warning("Unable to write the partition table: %s\n", strerror(err));
    Loop_Exit(1);
  }
  Loop_Exit(0);
}

[[noreturn]] void LoopNoSuchPartition() {
  Warning("Unable to find the specified partition. Use the -p command line option to list all partitions\n");
  Loop_Exit(1);
}

// The partition operand: a whole decimal number and nothing else ("1O" is no 1, " 5"
// and "+5" are no 5), at most INT_MAX so that it cannot wrap onto another number.
int LoopPartitionNumber(const char *operand) {
  long long number = 0;
  const char *p = operand;
  for (; *p >= '0' && *p <= '9'; p++) {
    number = number * 10 + (*p - '0');
    if (number > INT_MAX) {
      LoopNoSuchPartition();
    }
  }
  if (p == operand || *p != '\0') {
    LoopNoSuchPartition();
  }
  return static_cast<int>(number);
}

const PartitionEntry *LoopFindPartition(int number) {
  const PartitionEntry *entry = Part_FindByNumber(number);
  if (entry == nullptr) {
    LoopNoSuchPartition();
  }
  if (entry->isContainer != 0) {
    Warning("The specified partition actually is a container for other partitions. There is no data on it. "
            "Use the -p command line option to list all partitions\n");
    Loop_Exit(1);
  }
  return entry;
}

// The part of the partition that lies on the disk: a table may claim sectors past the
// disk's end, which could only fail. None at all is refused.
PartitionEntry LoopClipToDisk(const PartitionEntry &entry, uint32_t capacity) {
  PartitionEntry clipped = entry;
  uint64_t end = uint64_t{entry.start} + entry.size;
  if (end <= capacity) {
    return clipped;
  }
  if (entry.start >= capacity) {
    Warning("Partition %d starts at sector %u, beyond the end of the disk (%u sectors)\n", entry.number,
            entry.start, capacity);
    Loop_Exit(1);
  }
  clipped.size = capacity - entry.start;
  Warning("Partition %d reaches past the end of the disk: exporting its first %u of %u sectors\n", entry.number,
          clipped.size, entry.size);
  return clipped;
}

// The client needs only its socket and the standard streams. Copies of the disk's files
// and lock descriptors would keep them open as long as the device is mapped; closing a
// copy releases nothing the parent holds.
// Background exports add the files the client reports through (LoopBg_ClientFiles).
void LoopCloseInheritedFiles(int sock) {
  int keep[1 + LOOP_BG_CLIENT_FILES];
  int n = 1 + LoopBg_ClientFiles(keep + 1);
  keep[0] = sock;
  // Three at most, sorted by hand: gcc 12 takes std::sort's unrolled paths at -O2 for
  // out-of-bounds reads of so small an array and refuses the build under -Werror.
  for (int i = 1; i < n; i++) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; j--) {
      std::swap(keep[j - 1], keep[j]);
    }
  }
  unsigned from = 3;
  for (int i = 0; i < n; i++) {
    unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > from) {
      (void)close_range(from, fd - 1, 0);
    }
    from = std::max(from, fd + 1);
  }
  (void)close_range(from, ~0U, 0);
}

// Listens on the first free port from 1024 up; port receives its text.
void LoopListenOnFreePort(char *port, size_t size) {
  for (int candidate = 1024; listenSocket < 0; candidate++) {
    if (candidate == 65536) {
      Warning("Unable to find a free port\n");
      Loop_Exit(1);
    }
    snprintf(port, size, "%d", candidate);
    listenSocket = Net_Listen(port);
  }
}

// The export over a socket pair: the server keeps one end, the client hands the other
// to the driver.
[[noreturn]] void LoopExportPair(const LoopOptions &o, const PartitionEntry *entry, const char *device,
                                 const NbdDevOps *dev) {
  int pair[2];
  if (Net_SocketPair(pair) != 0) {
    Warning("Unable to create the socket pair: %s\n", strerror(errno));
    Loop_Exit(1);
  }
  LoopStopIfRequested();
  if (!o.quiet) {
    printf("Server: Ready to handle the connection on a socket pair\n");
  }
  forkResult = fork();
  if (forkResult < 0) {
    Warning("Unable to fork the client: %s\n", strerror(errno));
    close(pair[0]);
    close(pair[1]);
    Loop_Exit(1);
  }
  if (forkResult == 0) {
    // Only the server's end may stay open here: the client sees the server end as the
    // end of the stream.
    close(pair[0]);
    LoopCloseInheritedFiles(pair[1]);
    LoopCli_Run(LoopBg_ClientOps(dev), pair[1], nullptr, device, o.readOnly, o.quiet);
    exit(0);
  }
  close(pair[1]);
  LoopBg_ServerDetached();
  if (LoopSrv_ServeConnection(theDisk, entry, pair[0], o.readOnly, forkResult)) {
    printf("Server: The %s Network Block Device was disconnected.\n", device);
  }
  close(pair[0]);
  Loop_Exit(LoopStop_Requested() ? 0 : 1);
}

[[noreturn]] void LoopExport(const LoopOptions &o, int partition, const char *device, const NbdDevOps *dev) {
  const PartitionEntry entry = LoopClipToDisk(*LoopFindPartition(partition), theDisk->capacity);
  const char *channel = Config_GetString(nullptr, "export.channel");
  switch (Net_ChannelOf(channel)) {
    case NET_CHANNEL_UNIX:
      LoopExportPair(o, &entry, device, dev);
    case NET_CHANNEL_TCP:
      break;
    case NET_CHANNEL_UNKNOWN:
      Warning("Unknown channel \"%s\" in export.channel: use unix or tcp\n", channel);
      Loop_Exit(1);
  }
  char port[16];
  LoopListenOnFreePort(port, sizeof port);
  // The child's socket is bound before the fork, so the server can tell its connection
  // from any other local process's.
  int clientSock = Net_OpenBound();
  sockaddr_in clientAddr;
  if (clientSock < 0 || Net_LocalAddress(clientSock, &clientAddr) != 0) {
    Warning("Unable to create the client socket: %s\n", strerror(errno));
    Loop_Exit(1);
  }
  LoopStopIfRequested();
  if (!o.quiet) {
    printf("Server: Ready to handle the connection on port %s\n", port);
  }
  forkResult = fork();
  if (forkResult < 0) {
    Warning("Unable to fork the client: %s\n", strerror(errno));
    Loop_Exit(1);
  }
  if (forkResult == 0) {
    // The parent's copy alone must keep the port open: should the server end or fail
    // before it accepts, the client's connection is then refused or reset instead of
    // waiting in the backlog for a hello that never comes.
    close(listenSocket);
    listenSocket = -1;
    LoopCloseInheritedFiles(clientSock);
    LoopCli_Run(LoopBg_ClientOps(dev), clientSock, port, device, o.readOnly, o.quiet);
    exit(0);
  }
  close(clientSock);
  LoopBg_ServerDetached();
  if (LoopSrv_Serve(theDisk, &entry, listenSocket, o.readOnly, &clientAddr, forkResult)) {
    printf("Server: The %s Network Block Device was disconnected.\n", device);
  }
  Loop_Exit(LoopStop_Requested() ? 0 : 1);
}

}  // namespace

void Loop_Exit(int status) {
  if (listenSocket >= 0) {
    close(listenSocket);
    listenSocket = -1;
  }
  Disk *disk = theDisk;
  if (disk != nullptr) {
    theDisk = nullptr;
    disk->close(disk);
  }
  LoopBg_Cleanup();
  exit(status);
}

void Loop_SignalHandler(int) {
  if (forkResult == 0) {
    return;
  }
  // Even before the disk is open a redo log may be being committed: the stop always
  // waits for the next safe point. A console question waiting for its answer is
  // interrupted (no SA_RESTART); one whose prompt is out but whose read has not begun
  // yet would wait for an answer that may never come, so standard input becomes
  // /dev/null: either way the question ends as with no answer.
  int saved = errno;
  LoopStop_Request();
  if (loopNullInput >= 0) {
    dup2(loopNullInput, 0);
  }
  errno = saved;
}

void Loop_Usage(const char *prog) {
  LoopPrintUsage(stderr, prog);
  Loop_Exit(1);
}

int Loop_ReadSectors(Disk *disk, uint32_t firstSector, uint32_t count, void *buf) {
  if (disk->read(disk, firstSector, count, buf) != 0) {
    Warning("Unable to read sector %u of the virtual disk\n", firstSector);
    return 0;
  }
  return 1;
}

void Loop_Main(int argc, char **argv, const NbdDevOps *dev) {
  LoopOptions o = LoopParseOptions(argc, argv);
  if (o.disconnectDevice != nullptr) {
    // Opens no disk: the export that serves the device closes its own.
    Loop_Exit(LoopDisc_Run(dev, o.disconnectDevice, LOOP_DISCONNECT_WAIT_SECONDS));
  }
  if (!o.quiet) {
    LoopPrintBanner();
  }
  // Unbuffered from here on, so that nothing is printed twice after the fork.
  setbuf(stdout, nullptr);
  setbuf(stderr, nullptr);
  LoopInstallStopSignal(o.quiet);
  // Before any question is asked or the disk is opened: a device that is busy or no
  // network block device at all makes the rest pointless, and so does a partition
  // operand that is no number.
  if (!o.listing && !LoopCli_CheckDevice(dev, argv[optind + 2])) {
    Loop_Exit(1);
  }
  int partition = o.listing ? 0 : LoopPartitionNumber(argv[optind + 1]);
  if (o.background) {
    LoopStartBackground(o, argv[optind + 2], dev);
  }

  const char *diskName = argv[optind];
  char *nameCopy = strdup(diskName);
  if (nameCopy == nullptr) {
    Warning("Unable to allocate memory\n");
    Loop_Exit(1);
  }
  char redoName[512];
  DiskMode mode = DISK_MODE_PERSISTENT;
  bool usable = Disk_CheckRedoLog(&nameCopy, redoName, sizeof redoName, &mode, false, true);
  free(nameCopy);
  LoopStopIfRequested();
  if (!usable) {
    // The check prints its own reasons; one it left pending would otherwise be lost.
    LoopPostPending();
    Loop_Exit(1);
  }

  theDisk = Disk_Open(diskName, !o.readOnly, !o.readOnly);
  if (theDisk == nullptr) {
    // The library leaves why (a missing file, a lock held elsewhere, a damaged header)
    // pending; it is shown before the driver's own line.
    LoopPostPending();
    Warning("Unable to open the virtual hard disk %s\n", diskName);
    Loop_Exit(1);
  }
  LoopStopIfRequested();
  if (Part_ReadAll(Loop_ReadSectors, theDisk) == 0) {
    Loop_Exit(1);
  }
  LoopStopIfRequested();
  if (o.listing) {
    LoopList(o.outputFile);
  }
  LoopExport(o, partition, argv[optind + 2], dev);
}
