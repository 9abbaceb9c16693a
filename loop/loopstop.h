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

// Arms fd, a blocking socket, for waits without a poll: its reads and splices from then
// on return after at most 100 ms without data (SO_RCVTIMEO), so that a wait in them can
// look for a stop and for the child's end after each timeout (LoopStop_Interrupted).
// A stop requested just before such a read begins is therefore seen at most 100 ms
// later, not at once as in LoopStop_WaitReadable. False, changing nothing, when fd is no
// socket, does not block, or takes no timeout. LoopStop_DisarmReads takes the timeout
// off again.
bool LoopStop_ArmReads(int fd);
void LoopStop_DisarmReads(int fd);

// After a read or splice of a socket armed by LoopStop_ArmReads returned -1: 1 when the
// call should be made again (its timeout passed, or a signal came that asked for no stop,
// and the child, when child > 0, has not ended), 0 when a stop was requested, -2 when the
// child has ended, -1 when the call failed for another reason (errno kept).
int LoopStop_Interrupted(pid_t child);
