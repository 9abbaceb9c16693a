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
// The read list a reader's unlock rewrites may hold at most READERS_LIST_SIZE - 2
// characters.
constexpr size_t READERS_LIST_SIZE = 2000;

// 1 when the lock is now held, 0 when others hold a conflicting lock, -1 on an error
// (reason pending). Never waits for the lock itself, only (about 500 ms at most) for
// the guard. baseOut, when given, is emptied at once and receives the lock-file base
// path as soon as it is known (it stays empty in flock mode).
int Hostinfo_LockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);

// Releases what Hostinfo_LockFile took with the same file name and reader flag.
// 1 when released, -1 on an error (reason pending). baseOut as for the lock.
int Hostinfo_UnlockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);

// This process's lock line: "%10d %s\n" (pid, official host name), or "%10d\n" when
// the host has no name. Panics when it does not fit in size bytes.
void Hostinfo_LockLine(char *buf, size_t size);

// Parses the first line of text (up to a newline or NUL, at most LOCK_PATH_SIZE - 1
// bytes): a decimal pid, then optionally one word, the host name, copied into host
// (hostSize bytes, cut to fit). Returns the number of fields read: 0 (no number, or
// one out of range), 1 (pid only; host emptied) or 2.
int Hostinfo_ParseLockLine(const char *text, size_t len, int *pid, char *host, size_t hostSize);
