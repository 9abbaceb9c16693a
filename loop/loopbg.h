// zelvar-nbd -b: the export in the background. The command's own process forks the
// export and waits until the device serves requests (its size is set and a first read
// of it succeeds), then exits 0; a failure before that point exits 1 after the export's
// own message on the command's terminal. From the fork of the client on, the server's
// messages go to a log file or, without one, to the system log; the client's from just
// before it enters the driver. Neither keeps the command's terminal or pipes open.
#pragma once

#include "loop/nbddev.h"

struct LoopBgSettings {
  const char *device;   // the device whose readiness the command waits for
  const char *pidFile;  // null, or the file that holds the export's pid while it runs
  const char *logFile;  // null (the system log), or the file later messages go to
  int stopSignal;       // the export's stop signal, passed on when the command is stopped
};

// Forks the export. In the export's process it returns, after detaching it from the
// terminal (setsid), writing the pid file and opening the log (a failure there warns and
// ends through Loop_Exit with 1). The command's process never returns: it exits 0 once dev serves a
// read of s.device, 1 when the export ended before or the device served nothing within
// a minute of its configuration (the export is then stopped). SIGINT, SIGTERM and SIGHUP
// to the waiting command stop the export with s.stopSignal. Keeps s by pointer.
void LoopBg_Start(const LoopBgSettings *s, const NbdDevOps *dev);

// The client's device interface in the background: dev whose doIt first moves the
// client's output to the log and tells the waiting command that the device is being
// served. dev itself when no background export was started.
const NbdDevOps *LoopBg_ClientOps(const NbdDevOps *dev);

// The descriptors the client of a background export must keep open across its clean-up
// of inherited files (at most LOOP_BG_CLIENT_FILES, written to fds); their count, 0 in
// the foreground.
inline constexpr int LOOP_BG_CLIENT_FILES = 2;
int LoopBg_ClientFiles(int *fds);

// For the server right after the client's fork: moves its output to the log. Nothing
// without a background export.
void LoopBg_ServerDetached();

// Removes the pid file if this process wrote it. For the export's single exit path.
void LoopBg_Cleanup();
