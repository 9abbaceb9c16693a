// The Linux network block device driver as the export's client sees it: the device node
// and the five ioctls it needs. Production uses the kernel (nbdDevKernel); tests hand the
// client an in-process fake (loop/nbdfake.h), so every path runs without the kernel.
#pragma once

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
};

// The kernel's driver through open(2) and ioctl(2).
extern const NbdDevOps nbdDevKernel;
