// The deferred stop of the export. The stop-signal handler only records the request;
// the driver and the export server act on it at safe points (between requests and in
// their waits), so a stop never closes the disk in the middle of a read or a write.
#pragma once

#include <sys/types.h>

// Records a stop request and wakes a LoopStop_WaitReadable in progress.
// Async-signal-safe: this is what the stop-signal handler calls.
void LoopStop_Request();

// True once a stop was requested in this process.
bool LoopStop_Requested();

// Waits until fd has something to read (data, end of stream or an error: the next read
// tells which) or a stop is requested, or, when child > 0, until that child process has
// ended, or, when wakeFd >= 0, until wakeFd is readable. 1 readable, 0 stop requested,
// -1 the wait itself failed, -2 the child ended, 2 wakeFd readable (before fd: the
// caller reads it and waits again). A request that arrives just before the wait is
// never missed. The child is not reaped: its exit status stays for whoever waits for it.
int LoopStop_WaitReadable(int fd, pid_t child, int wakeFd = -1);
