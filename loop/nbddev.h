// The Linux network block device driver as the export's client sees it: the device node,
// the check that it is free, and the ioctls it needs. Production uses the kernel
// (nbdDevKernel); tests hand the client an in-process fake (loop/nbdfake.h), so every
// path runs without the kernel.
#pragma once

#include <sys/types.h>

#include <cstdint>

// What a device path is, as NbdDevOps.probe finds it.
enum NbdDevState : int {
  NBD_DEV_FREE = 0,  // a whole network block device that nothing uses
  NBD_DEV_MISSING = 1,  // the path cannot be looked at (errno says why)
  NBD_DEV_NOT_NBD = 2,  // not a block device of the nbd driver, or one's partition
  NBD_DEV_BUSY = 3,  // connected, being set up, or held open exclusively (mounted)
};

// The transmission flags of NBD_SET_FLAGS the client uses.
inline constexpr uint32_t NBD_DEV_FLAG_HAS_FLAGS = 1u << 0;  // the others count
inline constexpr uint32_t NBD_DEV_FLAG_READ_ONLY = 1u << 1;
inline constexpr uint32_t NBD_DEV_FLAG_SEND_FLUSH = 1u << 2;  // the queue becomes write-back
inline constexpr uint32_t NBD_DEV_FLAG_SEND_FUA = 1u << 3;

// Each ioctl call returns 0 (open: the device descriptor) on success, -1 with errno set
// on failure, as the system calls they stand for.
struct NbdDevOps {
  // Looks at path without changing the device; errno is set with NBD_DEV_MISSING.
  NbdDevState (*probe)(const char *path);
  int (*open)(const char *path);                   // open the node read-write
  int (*setBlkSize)(int dev, uint32_t bytes);      // NBD_SET_BLKSIZE
  int (*setSizeBlocks)(int dev, uint32_t blocks);  // NBD_SET_SIZE_BLOCKS
  int (*setFlags)(int dev, uint32_t flags);        // NBD_SET_FLAGS (NBD_DEV_FLAG_*)
  int (*clearSock)(int dev);                       // NBD_CLEAR_SOCK
  int (*setSock)(int dev, int sock);               // NBD_SET_SOCK
  int (*doIt)(int dev);                            // NBD_DO_IT: serves until released
  void (*close)(int dev);
  int (*disconnect)(int dev);                      // NBD_DISCONNECT
  // The task that serves the device at path (the one inside NBD_DO_IT): its pid, 0 when
  // none does, -1 with errno when path is no block device or the driver cannot tell.
  pid_t (*servingPid)(const char *path);
  // One read of the device's first sector from a fresh open, bypassing the page cache:
  // 0 when the device has its size and the read was served.
  int (*probeRead)(const char *path);
};

// The kernel's driver through stat(2), sysfs, open(2) and ioctl(2).
extern const NbdDevOps nbdDevKernel;
