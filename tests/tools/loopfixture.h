// Fixtures shared by the export's tests: listening sockets on ports the kernel picks,
// and peers run in forked processes while the test process plays the other side.
#pragma once

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "util/fileio.h"

namespace lt {

// A socket listening on 127.0.0.1 at a port the kernel picked, and that port as text.
struct Listener {
  UniqueFd fd;
  std::string port;
  sockaddr_in addr{};
};

inline Listener ListenEphemeral() {
  Listener l;
  l.fd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  l.addr.sin_family = AF_INET;
  l.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof l.addr;
  if (bind(l.fd.Get(), reinterpret_cast<sockaddr *>(&l.addr), sizeof l.addr) != 0 ||
      listen(l.fd.Get(), 8) != 0 ||
      getsockname(l.fd.Get(), reinterpret_cast<sockaddr *>(&l.addr), &len) != 0) {
    l.fd.Reset();
  }
  l.port = std::to_string(ntohs(l.addr.sin_port));
  return l;
}

// fn runs in a forked process whose exit status is fn's result; Wait() collects it
// (128 + the signal when a signal ended it). A process still running at destruction is
// killed, so a failed test never leaves one behind.
class Process {
 public:
  explicit Process(const std::function<int()> &fn) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      _exit(fn());
    }
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t Pid() const { return pid_; }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// From now on every call of the system call nr in this process and in the processes it
// forks fails with err, whatever its arguments. For a process that runs the code under
// test; false when the kernel refuses the filter.
inline bool FailSyscall(int nr, int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Makes this process the leader of a new process group and forks a watchdog that kills
// the whole group if this process, or any it forks later, still runs after seconds; the
// watchdog leaves as soon as they have all ended. For a test whose processes would
// otherwise wait for ever. False when either step fails.
inline bool KillGroupAfter(int seconds) {
  int alive[2];
  if (setpgid(0, 0) != 0 || pipe(alive) != 0) {
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Holds no end of the test's output pipes, so their readers are not kept waiting.
    for (int fd : {0, 1, 2, alive[1]}) {
      close(fd);
    }
    // The write end lives on in the group's processes: end of file once they have all ended.
    pollfd p = {alive[0], POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) == 0) {
      kill(0, SIGKILL);
    }
    _exit(0);
  }
  close(alive[0]);
  return pid > 0;
}

}  // namespace lt
