#include "loop/loopstop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/testsupport.h"
#include "tools/loopfixture.h"

namespace {

void OnStopSignal(int) {
  LoopStop_Request();
}

// Each case runs in its own process: the stop request is process-wide and final.
TEST(LoopStop, WaitReportsDataOrStop) {
  zt::ChildResult r = zt::RunInChild([] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      _exit(10);
    }
    if (write(sv[1], "x", 1) != 1 || LoopStop_WaitReadable(sv[0], -1) != 1 || LoopStop_Requested()) {
      _exit(11);
    }
    // A request made before the wait is not lost, even with data waiting.
    LoopStop_Request();
    if (LoopStop_WaitReadable(sv[0], -1) != 0 || !LoopStop_Requested()) {
      _exit(12);
    }
    _exit(0);
  });
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(LoopStop, SignalDuringTheWaitEndsIt) {
  zt::ChildResult r = zt::RunInChild([] {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGUSR1, &sa, nullptr);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      _exit(10);
    }
    pid_t self = getpid();
    // Signals the waiting process once it is blocked with nothing to read.
    lt::Process sender([self] {
      usleep(100 * 1000);
      return kill(self, SIGUSR1) == 0 ? 0 : 1;
    });
    int rc = LoopStop_WaitReadable(sv[0], -1);
    _exit(sender.Wait() == 0 && rc == 0 && LoopStop_Requested() ? 0 : 11);
  });
  EXPECT_EQ(r.exitStatus, 0);
}

// An armed socket's read with nothing to come returns after its timeout; what
// LoopStop_Interrupted then says follows what happened meanwhile, in this order.
TEST(LoopStop, ArmedReadsReturnToLookForAStopOrTheChildsEnd) {
  zt::ChildResult r = zt::RunInChild([] {
    int sv[2], pipeFds[2], loose[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(pipeFds) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, loose) != 0) {
      _exit(10);
    }
    // Only a blocking socket is armed: a read that cannot wait would spin.
    if (LoopStop_ArmReads(pipeFds[0]) || LoopStop_ArmReads(loose[0]) || !LoopStop_ArmReads(sv[0])) {
      _exit(11);
    }
    char byte;
    // Nothing happened: the read is to be made again.
    if (read(sv[0], &byte, 1) != -1 || LoopStop_Interrupted(-1) != 1) {
      _exit(12);
    }
    pid_t child = fork();
    if (child == 0) {
      _exit(0);
    }
    siginfo_t info{};
    if (child < 0 || waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
      _exit(13);
    }
    if (read(sv[0], &byte, 1) != -1 || LoopStop_Interrupted(child) != -2) {
      _exit(14);
    }
    // A stop requested before the read began is seen once its timeout passes.
    LoopStop_Request();
    if (read(sv[0], &byte, 1) != -1 || LoopStop_Interrupted(child) != 0) {
      _exit(15);
    }
    // Any other failure is the call's own.
    errno = EBADF;
    if (LoopStop_Interrupted(-1) != -1 || errno != EBADF) {
      _exit(16);
    }
    LoopStop_DisarmReads(sv[0]);
    timeval tv{1, 1};
    socklen_t len = sizeof tv;
    if (getsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || tv.tv_sec != 0 || tv.tv_usec != 0) {
      _exit(17);
    }
    _exit(0);
  });
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
