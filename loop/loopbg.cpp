#include "loop/loopbg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "loop/loop.h"
#include "loop/stub.h"

namespace {

// How long the command waits, once the client has configured the device, for the
// device to serve a read.
constexpr int LOOP_BG_READY_SECONDS = 60;
constexpr int LOOP_BG_PROBE_MS = 20;
constexpr char LOOP_BG_SERVING = 's';

const LoopBgSettings *settings = nullptr;
const NbdDevOps *realDev = nullptr;
// The export's end of the channel on which the client announces the device; -1 once
// given up.
int statusFd = -1;
// The log file opened at the start, so that a bad name fails while the user watches.
int logFd = -1;
pid_t pidFileWriter = -1;
volatile pid_t exportPid = -1;

// ---- the waiting command ------------------------------------------------------------

void LoopBgForwardStop(int) {
  pid_t pid = exportPid;
  if (pid > 0) {
    kill(pid, settings->stopSignal);
  }
}

void LoopBgForwardStops() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = LoopBgForwardStop;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signo, &sa, nullptr);
  }
}

double LoopBgNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool LoopBgEnded(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Reads the client's announcement; false once the channel has ended (every holder of
// the other end is gone).
bool LoopBgReadStatus(int fd, bool *announced) {
  char byte;
  ssize_t n = read(fd, &byte, 1);
  if (n == 1 && byte == LOOP_BG_SERVING) {
    *announced = true;
  }
  return n > 0 || (n < 0 && errno == EINTR);
}

[[noreturn]] void LoopBgWait(int fd, pid_t pid) {
  bool announced = false;
  bool open = true;
  double deadline = 0;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // Without the channel, only the export's end or the device can tell anything.
    int n = poll(&p, open ? 1 : 0, announced || !open ? LOOP_BG_PROBE_MS : 200);
    if (n > 0) {
      bool wasAnnounced = announced;
      open = LoopBgReadStatus(fd, &announced);
      if (announced && !wasAnnounced) {
        deadline = LoopBgNow() + LOOP_BG_READY_SECONDS;
      }
    }
    if (announced && realDev->probeRead(settings->device) == 0) {
      exit(0);
    }
    if (LoopBgEnded(pid)) {
      if (announced) {
        // Its last words went where its later messages go.
        Warning("The export ended before %s served requests; its messages are in %s\n", settings->device,
                settings->logFile != nullptr ? settings->logFile : "the system log");
      }
      exit(1);
    }
    if (announced && LoopBgNow() > deadline) {
      Warning("%s did not serve a read within %d seconds; the export is stopped\n", settings->device,
              LOOP_BG_READY_SECONDS);
      kill(pid, settings->stopSignal);
      waitpid(pid, nullptr, 0);
      exit(1);
    }
  }
}

// ---- the export ---------------------------------------------------------------------

// Written whole under a temporary name, then renamed: a reader never sees half a pid.
bool LoopBgWritePidFile(const char *path) {
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[32];
  int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(len)) == len;
  ok = close(fd) == 0 && ok && rename(tmp.c_str(), path) == 0;
  if (!ok) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  pidFileWriter = getpid();
  return true;
}

// A stream whose lines become system log entries of one priority.
struct LoopBgSyslogLine {
  int priority;
  char line[1024];
  size_t used;
};

ssize_t LoopBgSyslogWrite(void *cookie, const char *data, size_t size) {
  auto *s = static_cast<LoopBgSyslogLine *>(cookie);
  for (size_t i = 0; i < size; i++) {
    bool end = data[i] == '\n';
    if (!end) {
      s->line[s->used++] = data[i];
    }
    // A line longer than the buffer is logged in pieces.
    if (end || s->used == sizeof s->line - 1) {
      s->line[s->used] = '\0';
      if (s->used > 0) {
        syslog(s->priority, "%s", s->line);
      }
      s->used = 0;
    }
  }
  return static_cast<ssize_t>(size);
}

FILE *LoopBgSyslogStream(int priority) {
  static LoopBgSyslogLine lines[2];
  LoopBgSyslogLine *s = &lines[priority == LOG_INFO ? 0 : 1];
  s->priority = priority;
  s->used = 0;
  cookie_io_functions_t io = {nullptr, LoopBgSyslogWrite, nullptr, nullptr};
  FILE *f = fopencookie(s, "w", io);
  if (f != nullptr) {
    setvbuf(f, nullptr, _IOLBF, 0);
  }
  return f;
}

// Standard input, output and error leave the command's terminal or pipes: output goes
// into the log file, or line by line into the system log through the standard streams.
void LoopBgDetachOutput() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
  }
  if (logFd >= 0) {
    dup2(logFd, 1);
    dup2(logFd, 2);
  } else {
    openlog("zelvar-nbd", LOG_PID, LOG_DAEMON);
    FILE *out = LoopBgSyslogStream(LOG_INFO);
    FILE *err = LoopBgSyslogStream(LOG_WARNING);
    if (out != nullptr) {
      stdout = out;
    }
    if (err != nullptr) {
      stderr = err;
    }
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
  }
  if (null > 2) {
    close(null);
  }
}

int LoopBgDoIt(int dev) {
  LoopBgDetachOutput();
  if (statusFd >= 0) {
    char byte = LOOP_BG_SERVING;
    ssize_t ignored = send(statusFd, &byte, 1, MSG_NOSIGNAL);
    (void)ignored;
    close(statusFd);
    statusFd = -1;
  }
  return realDev->doIt(dev);
}

NbdDevOps clientOps;

}  // namespace

void LoopBg_Start(const LoopBgSettings *s, const NbdDevOps *dev) {
  settings = s;
  realDev = dev;
  // A socket rather than a pipe: the client's announcement must not raise SIGPIPE when
  // the command is gone already.
  int p[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) {
    Warning("Unable to create a socket pair: %s\n", strerror(errno));
    exit(1);
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    Warning("Unable to fork the export: %s\n", strerror(errno));
    exit(1);
  }
  if (pid > 0) {
    close(p[1]);
    exportPid = pid;
    LoopBgForwardStops();
    LoopBgWait(p[0], pid);
  }
  close(p[0]);
  statusFd = p[1];
  // Detached from the terminal (setsid): its signals and hang-up no longer reach the export.
  setsid();
  if (s->pidFile != nullptr && !LoopBgWritePidFile(s->pidFile)) {
    Warning("Unable to write the pid file %s: %s\n", s->pidFile, strerror(errno));
    Loop_Exit(1);
  }
  if (s->logFile != nullptr) {
    logFd = open(s->logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (logFd < 0) {
      Warning("Unable to open the log file %s: %s\n", s->logFile, strerror(errno));
      Loop_Exit(1);
    }
  }
  clientOps = *dev;
  clientOps.doIt = LoopBgDoIt;
}

const NbdDevOps *LoopBg_ClientOps(const NbdDevOps *dev) {
  return settings != nullptr ? &clientOps : dev;
}

int LoopBg_ClientFiles(int *fds) {
  int n = 0;
  for (int fd : {statusFd, logFd}) {
    if (fd >= 0) {
      fds[n++] = fd;
    }
  }
  return n;
}

void LoopBg_ServerDetached() {
  if (settings == nullptr) {
    return;
  }
  // Only the client announces the device; the command must see the channel end when the
  // client ends without doing so.
  if (statusFd >= 0) {
    close(statusFd);
    statusFd = -1;
  }
  LoopBgDetachOutput();
}

void LoopBg_Cleanup() {
  if (pidFileWriter == getpid() && settings != nullptr && settings->pidFile != nullptr) {
    unlink(settings->pidFile);
    pidFileWriter = -1;
  }
}
