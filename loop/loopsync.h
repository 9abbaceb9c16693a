// The syncs behind the export's durable replies (FUA writes and flushes), run beside the
// request loop: while one runs on a thread of its own, the loop goes on reading requests
// and storing writes, and the requests that come meanwhile share the next sync (a group
// commit). One LoopSync per connection, used by the loop's thread alone; the sync thread
// only calls Disk.sync and records what it returned.
//
// A reply is held with the number of the first sync that begins after it was held: held
// once its request's writes are stored, it is released only after a sync that began
// later has ended, failed when that sync failed. Failures are sticky (as the disk's are):
// every reply held for that sync or a later one is released failed. Held replies come
// out in the order they went in. The number held is bounded (LOOP_SYNC_MAX_HELD).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct Disk;

// The driver keeps up to 128 requests in flight on a connection.
inline constexpr uint32_t LOOP_SYNC_MAX_HELD = 128;

// A held reply: the caller's words for it (the request's handle bytes, and what it
// answers).
struct LoopSyncHeld {
  uint64_t handle;
  uint32_t kind;
  uint64_t need;  // the sync that releases it
};

struct LoopSync {
  Disk *disk;
  // Syncs run on the thread through Disk.sync; otherwise LoopSync_Begin runs each in
  // place through Disk.flush (a disk without Disk.sync, or no thread could be made).
  bool threaded;
  bool tried;  // the first sync decided between the thread and in place
  int wakeFd;  // eventfd the thread makes readable at the end of each sync; -1 in place
  pthread_t thread;

  // Shared with the thread, under mutex.
  std::mutex mutex;
  std::condition_variable work;  // a sync is wanted, or the thread is to end
  std::condition_variable ended;  // a sync ended
  uint64_t started;  // syncs begun so far; the next one is started + 1
  uint64_t wanted;  // the last sync asked for
  bool quit;
  // Written by the thread under mutex, read by the loop without it.
  std::atomic<uint64_t> done;  // syncs ended so far (they end in order)
  std::atomic<uint64_t> failedFrom;  // the first sync that failed, 0 while none did

  // The loop's own: the held replies, a ring in request order.
  LoopSyncHeld held[LOOP_SYNC_MAX_HELD];
  uint32_t first;
  uint32_t count;
  uint64_t asked;  // the last sync this side asked for
  bool reported;  // a failure of the thread's syncs was handed to Disk.flush to report
};

// Starts the syncs of disk on s (zeroed, as a value-initialised LoopSync is): on a
// thread when the disk has Disk.sync, made at the first LoopSync_Begin (with every
// signal blocked, so that the process's signals reach the loop), else in place. Never
// fails: without a thread or its eventfd the syncs run in place.
void LoopSync_Start(LoopSync *s, Disk *disk);

// Ends the thread once the sync in progress (if any) has ended; a sync asked for and not
// begun is not begun. Replies still held are dropped.
void LoopSync_End(LoopSync *s);

// True when LoopSync_Hold has no room: the caller waits for the first held reply
// (LoopSync_WaitFirst) and takes it out.
bool LoopSync_Full(const LoopSync *s);

// True while replies are held (inline: the loop asks before every reply).
inline bool LoopSync_Holding(const LoopSync *s) {
  return s->count > 0;
}

// Holds a reply whose request's writes are all stored: released by the first sync that
// begins after this call. Not when full.
void LoopSync_Hold(LoopSync *s, uint64_t handle, uint32_t kind);

// Asks for the sync that releases every reply held so far. On the thread it begins at
// once when none runs, else as soon as the running one ends; in place it runs now, and
// Disk.flush reports its failure. Nothing when asked already.
void LoopSync_Begin(LoopSync *s);

// Takes out the first held reply once its sync has ended: true with *out and *failed
// (its sync failed: the reply must say so). False when nothing is held or the first
// one's sync has not ended. Never waits. The first failure of the thread's syncs seen
// here is reported through Disk.flush, on the caller's thread.
bool LoopSync_Release(LoopSync *s, LoopSyncHeld *out, bool *failed);

// Asks for the sync of the first held reply and waits until it has ended (at once when
// nothing is held). Bounded by the sync in progress and that one.
void LoopSync_WaitFirst(LoopSync *s);

// Readable once a sync ended on the thread since the last LoopSync_ClearWake, for the
// loop's wait while replies are held; -1 when syncs run in place (nothing ends while
// the loop waits).
int LoopSync_WakeFd(const LoopSync *s);
void LoopSync_ClearWake(LoopSync *s);
