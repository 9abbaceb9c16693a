#include "loop/nbddev.h"

#include <fcntl.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The request numbers the client depends on, as the driver defines them.
static_assert(NBD_SET_SOCK == 0xAB00 && NBD_SET_BLKSIZE == 0xAB01 && NBD_DO_IT == 0xAB03 &&
              NBD_CLEAR_SOCK == 0xAB04 && NBD_SET_SIZE_BLOCKS == 0xAB07);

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

}  // namespace

const NbdDevOps nbdDevKernel = {
    .open = NbdKernelOpen,
    .setBlkSize = NbdKernelSetBlkSize,
    .setSizeBlocks = NbdKernelSetSizeBlocks,
    .clearSock = NbdKernelClearSock,
    .setSock = NbdKernelSetSock,
    .doIt = NbdKernelDoIt,
    .close = NbdKernelClose,
};
