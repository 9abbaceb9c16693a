#include "disk/commit.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cowdisk/cowdisk.h"
#include "disk/disk.h"
#include "msg/msg.h"

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

volatile sig_atomic_t heldSignals = 0;  // bit i: kStopSignals[i] arrived
volatile sig_atomic_t stopAnnounced = 0;

void HoldSignal(int sig) {
  int savedErrno = errno;
  for (int i = 0; i < kStopSignalCount; i++) {
    if (kStopSignals[i] == sig) {
      heldSignals = heldSignals | (1 << i);
    }
  }
  if (stopAnnounced == 0) {
    stopAnnounced = 1;
    static const char kText[] = "The commit goes on; the stop comes once it is done.\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
  }
  errno = savedErrno;
}

// Holds the stop signals while it lives: a commit stopped halfway is what the commit
// record makes safe, but a finished one is what the user asked for. On release each
// signal that came is raised once more with the action it had before.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    heldSignals = 0;
    stopAnnounced = 0;
    struct sigaction hold {};
    hold.sa_handler = HoldSignal;
    sigemptyset(&hold.sa_mask);
    for (int sig : kStopSignals) {
      sigaddset(&hold.sa_mask, sig);
    }
    // Interrupted calls go on: nothing of the commit should see a stop.
    hold.sa_flags = SA_RESTART;
    for (int i = 0; i < kStopSignalCount; i++) {
      installed_[i] = sigaction(kStopSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN &&
                      sigaction(kStopSignals[i], &hold, nullptr) == 0;
    }
  }

  ~StopSignalsHeld() {
    sigset_t all;
    sigset_t before;
    sigemptyset(&all);
    for (int sig : kStopSignals) {
      sigaddset(&all, sig);
    }
    // Raised while blocked, delivered when the mask is put back: with the old actions.
    sigprocmask(SIG_BLOCK, &all, &before);
    for (int i = 0; i < kStopSignalCount; i++) {
      if (installed_[i]) {
        sigaction(kStopSignals[i], &old_[i], nullptr);
      }
    }
    for (int i = 0; i < kStopSignalCount; i++) {
      if ((heldSignals & (1 << i)) != 0) {
        raise(kStopSignals[i]);
      }
    }
    heldSignals = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }

  StopSignalsHeld(const StopSignalsHeld &) = delete;
  StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

 private:
  struct sigaction old_[kStopSignalCount] {};
  bool installed_[kStopSignalCount] = {};
};

Disk *OpenParent(const char *parentName) {
  Disk *parent = Disk_Open(parentName, true, true);
  if (parent != nullptr) {
    return parent;
  }
  Disk *readOnly = Disk_Open(parentName, false, false);
  if (readOnly == nullptr) {
    return nullptr;
  }
  Msg_Reset();
  Msg_Append("msg.cowdisk.cantCommit",
             "Disk \"%s\" isn't writable.\nTo commit the changes, make it writable\nand power on again.\n",
             parentName);
  readOnly->close(readOnly);
  return nullptr;
}

}  // namespace

bool Disk_CommitChild(const char *childName, const char *parentName, bool keepChild) {
  StopSignalsHeld held;
  Disk *parent = OpenParent(parentName);
  if (parent == nullptr) {
    return false;
  }
  DiskOpenResult opened = COWDisk_OpenWithParent(childName, true, parent);
  if (opened.outcome != DISK_OPENED) {
    parent->close(parent);
    return false;
  }
  Disk *child = opened.disk;
  if (!Disk_Lock(childName, child, true)) {
    child->close(child);
    return false;
  }
  if (!child->commit(child)) {
    Msg_Append("msg.disk.commitFailed",
               "The changes in \"%s\" could not all be committed to %s; it is kept.\n", childName,
               parentName);
    child->close(child);
    return false;
  }
  if (keepChild) {
    child->close(child);
    return true;
  }
  if (!child->remove(child)) {
    Msg_Reset();
    Msg_Append("msg.disk.commitRemoveFailed", "Committed into %s, but cannot remove \"%s\": %s.\n",
               parentName, childName, Msg_ErrString());
    return false;
  }
  return true;
}
