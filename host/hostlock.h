// Reader/writer locks on disk files, shared with other processes and hosts: any number
// of readers or one writer. By default the lock lives in small files next to the disk
// file (base + ".READLOCK", ".WRITELOCK", ".MULTILOCK"), each holding lock lines
// "%10d\n" (pid) on a local file system or "%10d %s\n" (pid, host name) on a network
// one; with the setting "host.useFlock" it is a flock on the disk file itself.
#pragma once

#include <cstddef>

// Buffer of every lock-file path and lock line; a path of 999 characters or more is
// refused, never cut.
constexpr size_t LOCK_PATH_SIZE = 1000;
// Attempts at the guard file, and the pause after each one that found it held.
constexpr int LOCK_ATTEMPTS = 10;
constexpr int LOCK_RETRY_DELAY_MS = 50;
// Bounds the read list (below).
constexpr size_t READERS_LIST_SIZE = 2000;

// Which lock is held, and by whom, is told by lock lines; a holder is judged gone (its
// lock stale, and removed with a posted message) only when all of these hold:
// - the line names this host: on a local file system only a line without a host field
//   does, on a network one only a line with this host's name. A line of another host
//   is never judged by a pid here: its lock stays held.
// - kill(pid, 0) fails with ESRCH. EPERM (another user's process) counts as alive; any
//   other failure of the probe is an error (-1) for a lock file and alive for a
//   read-list line. A pid of 0 or below names no process: gone in a read list; in
//   .WRITELOCK or .MULTILOCK 0 is gone and a negative pid is an error.
// One attempt at a lock file links, judges and removes a stale one at most 10 times
// before it counts as held (someone keeps recreating it). A stale file is removed only
// while it is the very file that was judged: it is kept open from the judgement to the
// unlink, and removers serialise on an flock of the folder where it can be taken, so
// a live lock file that replaced the stale one meanwhile is never removed.
//
// The read list may hold at most READERS_LIST_SIZE - 2 characters as an unlock rewrites
// it (each line that parses, in its own format): a reader whose line would not fit is
// refused (-1, "Too many lockers"), so every listed reader can unlock.

// 1 when the lock is now held, 0 when others hold a conflicting lock, -1 on an error
// (reason pending). Never waits for the lock itself, only (about 500 ms at most) for
// the guard; a guard held for all that time, also by a live process, is -1 ("Cannot
// obtain lock"). -1 also comes back after lock files were made, in two cases: a reader
// whose temporary .WRITELOCK (taken to test for a writer) could not be removed leaves
// it, and a lock whose guard could not be removed afterwards leaves the lock taken (its
// .WRITELOCK or read-list line) and the guard; both name this process and are found
// stale once it has ended. A 1 may come with a message pending (a link source that
// could not be removed). baseOut, when given, is emptied at once and receives the
// lock-file base path as soon as it is known (it stays empty in flock mode).
int Hostinfo_LockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);

// Releases what Hostinfo_LockFile took with the same file name and reader flag.
// 1 when released, -1 on an error (reason pending). A writer's unlock removes
// base.WRITELOCK by name, without the guard and without reading it; a reader's unlock
// takes the guard and rewrites the read list without its own first line and without
// the lines of readers gone from this host (deleting the list when nothing is left).
// baseOut as for the lock.
int Hostinfo_UnlockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);

// This process's lock line: "%10d %s\n" (pid, official host name), or "%10d\n" when
// the host has no name. Panics when it does not fit in size bytes.
void Hostinfo_LockLine(char *buf, size_t size);

// Parses the first line of text (up to a newline or NUL, at most LOCK_PATH_SIZE - 1
// bytes): a decimal pid, then optionally one word, the host name, copied into host
// (hostSize bytes, cut to fit). Returns the number of fields read: 0 (no number, or
// one out of range), 1 (pid only; host emptied) or 2.
int Hostinfo_ParseLockLine(const char *text, size_t len, int *pid, char *host, size_t hostSize);
