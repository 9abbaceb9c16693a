// The Linux network block device driver as the export's client sees it: the device node
// and the five ioctls it needs. Production uses the kernel (nbdDevKernel); tests hand the
// client an in-process fake (loop/nbdfake.h), so every path runs without the kernel.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Each call returns 0 (open: the device descriptor) on success, -1 with errno set on
// failure, as the system calls they stand for.
struct NbdDevOps {
  int (*open)(const char *path);                   // open the node read-write
  int (*setBlkSize)(int dev, uint32_t bytes);      // NBD_SET_BLKSIZE
  int (*setSizeBlocks)(int dev, uint32_t blocks);  // NBD_SET_SIZE_BLOCKS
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

// The kernel's driver through open(2) and ioctl(2).
extern const NbdDevOps nbdDevKernel;
