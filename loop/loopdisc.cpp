#include "loop/loopdisc.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "loop/stub.h"

namespace {

// The process's name as the kernel keeps it (the executable's base name); empty when
// the process is gone.
std::string LoopDiscComm(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    return "";
  }
  char name[64] = "";
  if (fgets(name, sizeof name, f) == nullptr) {
    name[0] = '\0';
  }
  fclose(f);
  name[strcspn(name, "\n")] = '\0';
  return name;
}

// The fields of /proc/PID/stat after the name: the name, in parentheses, may itself
// hold spaces and parentheses, so they start after the last ')'. False when the process
// is gone.
bool LoopDiscStat(pid_t pid, std::string *fields) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (f == nullptr) {
    return false;
  }
  char line[512];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *end = got ? strrchr(line, ')') : nullptr;
  if (end == nullptr) {
    return false;
  }
  *fields = end + 1;
  return true;
}

pid_t LoopDiscParent(pid_t pid) {
  std::string fields;
  int ppid = -1;
  if (!LoopDiscStat(pid, &fields) || sscanf(fields.c_str(), " %*c %d", &ppid) != 1) {
    return -1;
  }
  return ppid;
}

// Gone, or a zombie: it has ended, only its parent has not collected it yet.
bool LoopDiscGone(pid_t pid) {
  std::string fields;
  char state = '?';
  return !LoopDiscStat(pid, &fields) ||
         (sscanf(fields.c_str(), " %c", &state) == 1 && (state == 'Z' || state == 'X'));
}

// Waits until the server has ended: through a process descriptor, which cannot be
// fooled by a reused pid, or by looking every 20 ms where the kernel has none.
bool LoopDiscAwaitEnd(int pidfd, pid_t server, int waitSeconds) {
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&p, 1, waitSeconds * 1000);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }
  for (int waited = 0; waited < waitSeconds * 1000; waited += 20) {
    if (LoopDiscGone(server)) {
      return true;
    }
    usleep(20 * 1000);
  }
  return LoopDiscGone(server);
}

// The export's server: the parent of the serving task, both of this program. -1 after
// a warning when that is not so.
pid_t LoopDiscServerOf(const NbdDevOps *dev, const char *devicePath) {
  switch (dev->probe(devicePath)) {
    case NBD_DEV_MISSING:
      Warning("Unable to use the network block device %s: %s\n", devicePath, strerror(errno));
      return -1;
    case NBD_DEV_NOT_NBD:
      Warning("%s is not a network block device (/dev/nbdN)\n", devicePath);
      return -1;
    case NBD_DEV_FREE:
      Warning("No export serves %s\n", devicePath);
      return -1;
    case NBD_DEV_BUSY:
      break;
  }
  pid_t client = dev->servingPid(devicePath);
  if (client < 0) {
    Warning("Unable to tell what serves %s: %s\n", devicePath, strerror(errno));
    return -1;
  }
  // Busy without a serving task: mounted, or being set up; nothing of an export to end.
  if (client == 0) {
    Warning("No export serves %s\n", devicePath);
    return -1;
  }
  std::string self = LoopDiscComm(getpid());
  std::string name = LoopDiscComm(client);
  pid_t server = LoopDiscParent(client);
  if (name != self || server <= 1 || LoopDiscComm(server) != self) {
    Warning("%s is served by process %d (%s), which is no export of %s; it is left alone\n", devicePath,
            static_cast<int>(client), name.empty() ? "?" : name.c_str(), self.c_str());
    return -1;
  }
  return server;
}

}  // namespace

int LoopDisc_Run(const NbdDevOps *dev, const char *devicePath, int waitSeconds) {
  pid_t server = LoopDiscServerOf(dev, devicePath);
  if (server < 0) {
    return 1;
  }
  // Taken before the disconnect, so the server's end cannot be missed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  int fd = dev->open(devicePath);
  if (fd < 0) {
    Warning("Unable to open the network block device %s: %s\n", devicePath, strerror(errno));
    if (pidfd >= 0) {
      close(pidfd);
    }
    return 1;
  }
  int status = 0;
  // The driver sends the server its disconnect request; clearing the socket then ends
  // the connection even for a server that would keep reading. Once the request is out,
  // the server is waited for whatever the clearing did.
  if (dev->disconnect(fd) != 0) {
    Warning("Unable to issue the NBD_DISCONNECT ioctl: %s\n", strerror(errno));
    status = 1;
  } else if (dev->clearSock(fd) != 0) {
    Warning("Unable to issue the NBD_CLEAR_SOCK ioctl: %s\n", strerror(errno));
  }
  dev->close(fd);
  if (status == 0 && !LoopDiscAwaitEnd(pidfd, server, waitSeconds)) {
    Warning("The export's server (process %d) has not ended within %d seconds\n", static_cast<int>(server),
            waitSeconds);
    status = 1;
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  return status;
}
