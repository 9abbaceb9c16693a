#include "loop/loopstop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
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

}  // namespace
