#include "loop/loopcli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loop/loopsrv.h"
#include "loop/net.h"
#include "loop/stub.h"
#include "util/bytes.h"

namespace {

[[noreturn]] void LoopCliFail(const char *what) {
  Warning("Unable to issue the %s ioctl: %s\n", what, strerror(errno));
  exit(1);
}

// The handshake of the server: its hello, ours, then the partition size in sectors.
bool LoopCliHandshake(int sock, uint32_t *sectors) {
  char hello[LOOP_SRV_HELLO_LEN];
  uint8_t size[4];
  if (!Net_ReadAll(sock, hello, sizeof hello) || !Net_WriteAll(sock, LOOP_SRV_HELLO, LOOP_SRV_HELLO_LEN) ||
      !Net_ReadAll(sock, size, sizeof size)) {
    return false;
  }
  *sectors = Bytes_Be32(size);
  return true;
}

// The flags of the export: a writable device asks for flushes and forced unit access,
// so that what a file system was told is durable is; a read-only one is marked so.
void LoopCliSetFlags(const NbdDevOps *dev, int fd, bool readOnly) {
  uint32_t flags = NBD_DEV_FLAG_HAS_FLAGS |
                   (readOnly ? NBD_DEV_FLAG_READ_ONLY : NBD_DEV_FLAG_SEND_FLUSH | NBD_DEV_FLAG_SEND_FUA);
  if (dev->setFlags(fd, flags) != 0) {
    Warning("Unable to issue the NBD_SET_FLAGS ioctl: %s. The device is served without %s\n", strerror(errno),
            readOnly ? "being marked read-only" : "flushes: writes are not made durable");
  }
}

}  // namespace

bool LoopCli_CheckDevice(const NbdDevOps *dev, const char *devicePath) {
  switch (dev->probe(devicePath)) {
    case NBD_DEV_FREE:
      return true;
    case NBD_DEV_MISSING:
      Warning("Unable to use the network block device %s: %s\n", devicePath, strerror(errno));
      return false;
    case NBD_DEV_NOT_NBD:
      Warning("%s is not a network block device (/dev/nbdN)\n", devicePath);
      return false;
    case NBD_DEV_BUSY:
      Warning("The network block device %s is in use (connected or mounted); choose another one\n", devicePath);
      return false;
  }
  return false;
}

void LoopCli_Run(const NbdDevOps *dev, int sock, const char *port, const char *devicePath, bool readOnly,
                 bool quiet) {
  uint32_t sectors = 0;
  if ((port != nullptr && Net_ConnectBound(sock, "127.0.0.1", port) != 0) || !LoopCliHandshake(sock, &sectors)) {
    Warning("Communication failure\n");
    exit(1);
  }
  if (!quiet) {
    printf("Client: Got partition size: %d sectors (%d MB)\n", static_cast<int>(sectors),
           static_cast<int>(sectors / 2048));
  }
  // Another export may have taken the device since the driver looked.
  if (!LoopCli_CheckDevice(dev, devicePath)) {
    exit(1);
  }
  int fd = dev->open(devicePath);
  if (fd < 0) {
    Warning("Unable to open the network block device %s: %s\n", devicePath, strerror(errno));
    exit(1);
  }
  if (dev->setBlkSize(fd, 512) != 0) {
    LoopCliFail("NBD_SET_BLKSIZE");
  }
  if (dev->setSizeBlocks(fd, sectors) != 0) {
    LoopCliFail("NBD_SET_SIZE_BLOCKS");
  }
  LoopCliSetFlags(dev, fd, readOnly);
  // Detaches whatever socket an earlier use may have left on the device.
  (void)dev->clearSock(fd);
  if (dev->setSock(fd, sock) != 0) {
    LoopCliFail("NBD_SET_SOCK");
  }
  printf("\nClient: The partition is now mapped on the %s Network Block Device.\n", devicePath);
  // Only reported: the socket must still be detached below. A stop signal (a terminal's
  // Ctrl-C reaches this process too) interrupts it as the normal end.
  if (dev->doIt(fd) < 0 && errno != EINTR) {
    Warning("The NBD_DO_IT ioctl returned an error: %s\n", strerror(errno));
  }
  if (dev->clearSock(fd) != 0) {
    LoopCliFail("NBD_CLEAR_SOCK");
  }
  dev->close(fd);
  close(sock);
}
