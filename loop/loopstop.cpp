#include "loop/loopstop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

volatile sig_atomic_t stopRequested = 0;
// Self-pipe: the handler writes a byte so that a poll in progress wakes up at once.
int stopPipeRead = -1;
volatile sig_atomic_t stopPipeWrite = -1;

// Made on the first wait, before the flag is tested, so a request that comes later
// always finds the pipe and one that came earlier is seen in the flag.
bool LoopStopArm() {
  if (stopPipeRead >= 0) {
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  stopPipeRead = fds[0];
  stopPipeWrite = fds[1];
  return true;
}

// How often a wait looks whether the child has ended (its end does not wake poll), and
// for a stop that came just before an armed socket's read began.
constexpr int LOOP_STOP_CHILD_CHECK_MS = 100;

bool LoopStopChildEnded(pid_t child) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Already gone without a trace (SIGCHLD ignored): it has ended all the same.
    return errno == ECHILD;
  }
  return info.si_pid == child;
}

}  // namespace

void LoopStop_Request() {
  int savedErrno = errno;
  stopRequested = 1;
  int fd = stopPipeWrite;
  if (fd >= 0) {
    char byte = 1;
    // A full pipe already holds a wake-up; nothing to do about a failure here.
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

bool LoopStop_Requested() {
  return stopRequested != 0;
}

int LoopStop_WaitReadable(int fd, pid_t child, int wakeFd) {
  if (!LoopStopArm()) {
    return -1;
  }
  for (;;) {
    if (stopRequested != 0) {
      return 0;
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {stopPipeRead, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 3 : 2, child > 0 ? LOOP_STOP_CHILD_CHECK_MS : -1);
    if (n < 0 && errno != EINTR) {
      return -1;
    }
    if (n > 0 && wakeFd >= 0 && fds[2].revents != 0) {
      return stopRequested != 0 ? 0 : 2;
    }
    if (n > 0 && fds[0].revents != 0) {
      return stopRequested != 0 ? 0 : 1;
    }
    if (child > 0 && stopRequested == 0 && LoopStopChildEnded(child)) {
      return -2;
    }
  }
}

bool LoopStop_ArmReads(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) {
    return false;
  }
  timeval timeout{0, LOOP_STOP_CHILD_CHECK_MS * 1000};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

void LoopStop_DisarmReads(int fd) {
  timeval none{0, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

int LoopStop_Interrupted(pid_t child) {
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return -1;
  }
  if (stopRequested != 0) {
    return 0;
  }
  if (child > 0 && LoopStopChildEnded(child)) {
    return -2;
  }
  return 1;
}
