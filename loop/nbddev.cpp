/*
 * Carries out the NbdDevOps calls on the real kernel driver and gathers them in the nbdDevKernel
 * table. Calls that take a path look at the device through stat, sysfs and short-lived opens,
 * while calls that take a descriptor are thin ioctl wrappers on what the open entry returned. No
 * state is kept between calls, so the caller alone owns the device descriptor and the order of the
 * set-up steps.
 */
#include "loop/nbddev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The request numbers and flags the client depends on, as the driver defines them.
static_assert(NBD_SET_SOCK == 0xAB00 && NBD_SET_BLKSIZE == 0xAB01 && NBD_DO_IT == 0xAB03 &&
              NBD_CLEAR_SOCK == 0xAB04 && NBD_SET_SIZE_BLOCKS == 0xAB07 && NBD_SET_FLAGS == 0xAB0A &&
              NBD_DISCONNECT == 0xAB08);
// The header spells these flags out itself without including linux/nbd.h; a value that drifted
// from the kernel's would stop the build here.
static_assert(NBD_DEV_FLAG_HAS_FLAGS == NBD_FLAG_HAS_FLAGS && NBD_DEV_FLAG_READ_ONLY == NBD_FLAG_READ_ONLY &&
              NBD_DEV_FLAG_SEND_FLUSH == NBD_FLAG_SEND_FLUSH && NBD_DEV_FLAG_SEND_FUA == NBD_FLAG_SEND_FUA);

// The first bytes of a sysfs attribute of the device, or "" when it has none.
void NbdKernelAttribute(const struct stat &st, const char *name, char *text, size_t size) {
  char path[96];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(st.st_rdev), minor(st.st_rdev), name);
  text[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  // One byte is left for the terminator. A failed read gives -1 and ends as an empty text, just
  // like a missing attribute.
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  text[n > 0 ? n : 0] = '\0';
}

bool NbdKernelHasAttribute(const struct stat &st, const char *name) {
  char path[96];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(st.st_rdev), minor(st.st_rdev), name);
  return access(path, F_OK) == 0;
}

NbdDevState NbdKernelProbe(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return NBD_DEV_MISSING;
  }
  // The file type is tested first because st_rdev names a device only for a device node.
  if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != NBD_MAJOR || NbdKernelHasAttribute(st, "partition")) {
    return NBD_DEV_NOT_NBD;
  }
  // A task serving the device shows its pid; a size is set from the first configuring
  // ioctl on, until the device is released.
  char size[32];
  NbdKernelAttribute(st, "size", size, sizeof size);
  // sysfs ends the number with a newline, hence "0\n": a size of "2048\n" means busy, while "0\n"
  // or no size attribute does not.
  if (NbdKernelHasAttribute(st, "pid") || (size[0] != '\0' && strcmp(size, "0\n") != 0)) {
    return NBD_DEV_BUSY;
  }
  // A mounted or otherwise claimed device refuses an exclusive open.
  int fd = open(path, O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Any refusal other than EBUSY, such as EACCES, counts as missing, with errno still telling
    // why.
    return errno == EBUSY ? NBD_DEV_BUSY : NBD_DEV_MISSING;
  }
  close(fd);
  return NBD_DEV_FREE;
}

int NbdKernelOpen(const char *path) {
  return open(path, O_RDWR | O_CLOEXEC);
}

// Folds every non-negative ioctl result into 0 and leaves errno as the driver set it. The argument
// travels by value, not as a pointer.
int NbdKernelIoctl(int dev, unsigned long request, unsigned long arg) {
  return ioctl(dev, request, arg) < 0 ? -1 : 0;
}

int NbdKernelSetBlkSize(int dev, uint32_t bytes) {
  return NbdKernelIoctl(dev, NBD_SET_BLKSIZE, bytes);
}

int NbdKernelSetSizeBlocks(int dev, uint32_t blocks) {
  return NbdKernelIoctl(dev, NBD_SET_SIZE_BLOCKS, blocks);
}

int NbdKernelSetFlags(int dev, uint32_t flags) {
  return NbdKernelIoctl(dev, NBD_SET_FLAGS, flags);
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

pid_t NbdKernelServingPid(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return -1;
  }
  if (!S_ISBLK(st.st_mode)) {
    // stat succeeded, so errno has to be set by hand here.
    errno = ENOTBLK;
    return -1;
  }
  char text[32];
  NbdKernelAttribute(st, "pid", text, sizeof text);
  // atol stops at the newline, so "1234\n" gives 1234; without a pid attribute the text is empty
  // and gives 0, meaning nobody serves the device.
  return static_cast<pid_t>(atol(text));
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
  // The size test comes before the read because a device with no size yet would only return end of
  // file. The allocation is last in the chain, so the buffer exists exactly when the body runs.
  if (ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes >= 512 && posix_memalign(&buf, 4096, 4096) == 0) {
    // A short read counts as a failure too.
    rc = pread(fd, buf, 512, 0) == 512 ? 0 : -1;
    free(buf);
  }
  close(fd);
  return rc;
}

}  // namespace

const NbdDevOps nbdDevKernel = {
    .probe = NbdKernelProbe,
    .open = NbdKernelOpen,
    .setBlkSize = NbdKernelSetBlkSize,
    .setSizeBlocks = NbdKernelSetSizeBlocks,
    .setFlags = NbdKernelSetFlags,
    .clearSock = NbdKernelClearSock,
    .setSock = NbdKernelSetSock,
    .doIt = NbdKernelDoIt,
    .close = NbdKernelClose,
    .disconnect = NbdKernelDisconnect,
    .servingPid = NbdKernelServingPid,
    .probeRead = NbdKernelProbeRead,
};
