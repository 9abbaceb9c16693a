#include "loop/nbddev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// The request numbers the client depends on, as the driver defines them.
static_assert(NBD_SET_SOCK == 0xAB00 && NBD_SET_BLKSIZE == 0xAB01 && NBD_DO_IT == 0xAB03 &&
              NBD_CLEAR_SOCK == 0xAB04 && NBD_SET_SIZE_BLOCKS == 0xAB07 && NBD_DISCONNECT == 0xAB08);

int NbdKernelOpen(const char *path) {
  return open(path, O_RDWR | O_CLOEXEC);
}

int NbdKernelIoctl(int dev, unsigned long request, unsigned long arg) {
  return ioctl(dev, request, arg) < 0 ? -1 : 0;
}

int NbdKernelSetBlkSize(int dev, uint32_t bytes) {
  return NbdKernelIoctl(dev, NBD_SET_BLKSIZE, bytes);
}

int NbdKernelSetSizeBlocks(int dev, uint32_t blocks) {
  return NbdKernelIoctl(dev, NBD_SET_SIZE_BLOCKS, blocks);
}

int NbdKernelClearSock(int dev) {
  return NbdKernelIoctl(dev, NBD_CLEAR_SOCK, 0);
}

int NbdKernelSetSock(int dev, int sock) {
  return NbdKernelIoctl(dev, NBD_SET_SOCK, static_cast<unsigned long>(sock));
}

int NbdKernelDoIt(int dev) {
  return NbdKernelIoctl(dev, NBD_DO_IT, 0);
}

void NbdKernelClose(int dev) {
  close(dev);
}

int NbdKernelDisconnect(int dev) {
  return NbdKernelIoctl(dev, NBD_DISCONNECT, 0);
}

// The driver publishes the serving task in sysfs, under the device's own numbers (a
// udev alias of the node names the same device).
pid_t NbdKernelServingPid(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return -1;
  }
  char sys[64];
  snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/pid", major(st.st_rdev), minor(st.st_rdev));
  FILE *f = fopen(sys, "re");
  if (f == nullptr) {
    return errno == ENOENT ? 0 : -1;
  }
  long pid = 0;
  int n = fscanf(f, "%ld", &pid);
  fclose(f);
  if (n != 1 || pid <= 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<pid_t>(pid);
}

int NbdKernelProbeRead(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  uint64_t bytes = 0;
  int rc = -1;
  // O_DIRECT wants a buffer aligned to the logical block size; a page is always enough.
  void *buf = nullptr;
  if (ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes >= 512 && posix_memalign(&buf, 4096, 4096) == 0) {
    rc = pread(fd, buf, 512, 0) == 512 ? 0 : -1;
    free(buf);
  }
  close(fd);
  return rc;
}

}  // namespace

const NbdDevOps nbdDevKernel = {
    .open = NbdKernelOpen,
    .setBlkSize = NbdKernelSetBlkSize,
    .setSizeBlocks = NbdKernelSetSizeBlocks,
    .clearSock = NbdKernelClearSock,
    .setSock = NbdKernelSetSock,
    .doIt = NbdKernelDoIt,
    .close = NbdKernelClose,
    .disconnect = NbdKernelDisconnect,
    .servingPid = NbdKernelServingPid,
    .probeRead = NbdKernelProbeRead,
};
