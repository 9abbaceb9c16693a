#include "loop/loopsync.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "disk/disk.h"

namespace {

// Records the end of sync n (under the mutex).
void LoopSyncEnded(LoopSync *s, uint64_t n, int rc) {
  if (rc != 0 && s->failedFrom.load(std::memory_order_relaxed) == 0) {
    s->failedFrom.store(n, std::memory_order_relaxed);
  }
  s->done.store(n, std::memory_order_release);
}

void *LoopSyncMain(void *arg) {
  auto *s = static_cast<LoopSync *>(arg);
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->work.wait(lock, [s] { return s->quit || s->wanted > s->started; });
    if (s->quit) {
      return nullptr;
    }
    uint64_t n = ++s->started;
    lock.unlock();
    int rc = s->disk->sync(s->disk);
    lock.lock();
    LoopSyncEnded(s, n, rc);
    s->ended.notify_all();
    uint64_t one = 1;
    // A full counter is readable already; the loop sees the end either way.
    ssize_t ignored = write(s->wakeFd, &one, sizeof one);
    (void)ignored;
  }
}

bool LoopSyncStartThread(LoopSync *s) {
  s->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wakeFd < 0) {
    return false;
  }
  // The thread inherits the mask: a stop signal must reach the loop, whose wait it wakes.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool made = pthread_create(&s->thread, nullptr, LoopSyncMain, s) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!made) {
    close(s->wakeFd);
    s->wakeFd = -1;
  }
  return made;
}

}  // namespace

void LoopSync_Start(LoopSync *s, Disk *disk) {
  s->disk = disk;
  s->wakeFd = -1;
  s->threaded = false;
  s->tried = false;
}

void LoopSync_End(LoopSync *s) {
  if (s->threaded) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->quit = true;
    }
    s->work.notify_one();
    pthread_join(s->thread, nullptr);
    close(s->wakeFd);
    s->wakeFd = -1;
    s->threaded = false;
  }
  s->count = 0;
}

bool LoopSync_Full(const LoopSync *s) {
  return s->count == LOOP_SYNC_MAX_HELD;
}

void LoopSync_Hold(LoopSync *s, uint64_t handle, uint32_t kind) {
  uint64_t need;
  {
    // A sync numbered above the one begun last begins after this point, so after the
    // request's writes were stored.
    std::lock_guard<std::mutex> lock(s->mutex);
    need = s->started + 1;
  }
  s->held[(s->first + s->count) % LOOP_SYNC_MAX_HELD] = {handle, kind, need};
  s->count++;
}

void LoopSync_Begin(LoopSync *s) {
  if (s->count == 0) {
    return;
  }
  uint64_t need = s->held[(s->first + s->count - 1) % LOOP_SYNC_MAX_HELD].need;
  if (need <= s->asked) {
    return;
  }
  s->asked = need;
  if (!s->tried) {
    // Made at the first sync, not before: once a second thread exists, the C library
    // takes its locks and cancellation points the costly way for every request.
    s->tried = true;
    s->threaded = s->disk->flush != nullptr && s->disk->sync != nullptr && LoopSyncStartThread(s);
  }
  if (!s->threaded) {
    // Nothing written through a disk without a flush operation is pending: it has none.
    uint64_t n = ++s->started;
    LoopSyncEnded(s, n, s->disk->flush == nullptr ? 0 : s->disk->flush(s->disk));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->wanted = need;
  }
  s->work.notify_one();
}

bool LoopSync_Release(LoopSync *s, LoopSyncHeld *out, bool *failed) {
  if (s->count == 0) {
    return false;
  }
  const LoopSyncHeld &h = s->held[s->first];
  if (h.need > s->done.load(std::memory_order_acquire)) {
    return false;
  }
  uint64_t failedFrom = s->failedFrom.load(std::memory_order_relaxed);
  *failed = failedFrom != 0 && h.need >= failedFrom;
  *out = h;
  s->first = (s->first + 1) % LOOP_SYNC_MAX_HELD;
  s->count--;
  if (*failed && s->threaded && !s->reported) {
    // The thread posts nothing; the disk reports its recorded failure here.
    s->reported = true;
    (void)s->disk->flush(s->disk);
  }
  return true;
}

void LoopSync_WaitFirst(LoopSync *s) {
  if (s->count == 0) {
    return;
  }
  LoopSync_Begin(s);
  uint64_t need = s->held[s->first].need;
  std::unique_lock<std::mutex> lock(s->mutex);
  s->ended.wait(lock, [s, need] { return s->done.load(std::memory_order_relaxed) >= need; });
}

int LoopSync_WakeFd(const LoopSync *s) {
  return s->wakeFd;
}

void LoopSync_ClearWake(LoopSync *s) {
  uint64_t n;
  ssize_t ignored = read(s->wakeFd, &n, sizeof n);
  (void)ignored;
}
