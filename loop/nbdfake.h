// An in-process stand-in for the kernel's network block device driver, for tests of the
// client and the driver. It accepts one device path (free unless the test says
// otherwise; any other path is missing), keeps the socket handed over at
// NBD_SET_SOCK as the kernel does, and inside NBD_DO_IT runs a routine of the test's
// that plays the kernel on that socket: it sends requests and checks the replies.
#pragma once

#include <cstdint>

#include "loop/nbddev.h"

// The calls of nbdDevFake, for failure injection.
enum NbdFakeCall : int {
  NBD_FAKE_OPEN,
  NBD_FAKE_SET_BLKSIZE,
  NBD_FAKE_SET_SIZE_BLOCKS,
  NBD_FAKE_CLEAR_SOCK,
  NBD_FAKE_SET_SOCK,
  NBD_FAKE_DO_IT,
  NBD_FAKE_SET_FLAGS,
  NBD_FAKE_DISCONNECT,
};

struct NbdFake {
  const char *devicePath;  // the one node that opens; any other fails with ENOENT
  const char *logPath;     // when set, each call appends a line ("NBD_SET_BLKSIZE 512\n")
  int failCall;            // an NbdFakeCall that fails with failErrno, or -1
  int failErrno;
  // Runs inside NBD_DO_IT on the socket given at NBD_SET_SOCK; a negative result makes
  // NBD_DO_IT fail with errno = -result. Null: NBD_DO_IT waits for the server to close.
  int (*kernel)(int sock, void *arg);
  void *kernelArg;
  NbdDevState state;  // what probe finds at devicePath
  // What servingPid answers for devicePath (any other path: -1, ENOENT).
  pid_t servingPid;
  // Runs in NBD_DISCONNECT after it is logged, standing in for the server's reaction to
  // the driver's disconnect request; null: nothing happens.
  void (*onDisconnect)(void *arg);
  // When set, the file exists while NBD_DO_IT serves, and probeRead succeeds exactly
  // then (from any process).
  const char *servingMark;
};

// Makes nbdDevFake act as the given fake (kept by pointer; one fake per process).
void NbdFake_Use(const NbdFake *fake);

// The driver interface served by the fake installed with NbdFake_Use.
extern const NbdDevOps nbdDevFake;

// The kernel's side of the wire protocol, for kernel routines.
// Sends one request header, followed by len bytes of data when data is not null.
// 1 on success, 0 when the connection failed.
int NbdFake_SendRequest(int sock, uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                        const void *data);

// Reads one 16-byte reply header into its fields. 1, or 0 when the connection ended.
int NbdFake_ReadReply(int sock, uint32_t *magic, uint32_t *error, uint64_t *handle);
