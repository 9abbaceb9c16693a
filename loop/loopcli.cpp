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

}  // namespace

void LoopCli_Run(const NbdDevOps *dev, int sock, const char *port, const char *devicePath, bool quiet) {
  uint32_t sectors = 0;
  if ((port != nullptr && Net_ConnectBound(sock, "127.0.0.1", port) != 0) || !LoopCliHandshake(sock, &sectors)) {
    Warning("Communication failure\n");
    exit(1);
  }
  if (!quiet) {
    printf("Client: Got partition size: %d sectors (%d MB)\n", static_cast<int>(sectors),
           static_cast<int>(sectors / 2048));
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
  // Detaches whatever socket an earlier use may have left on the device.
  (void)dev->clearSock(fd);
  if (dev->setSock(fd, sock) != 0) {
    LoopCliFail("NBD_SET_SOCK");
  }
  printf("\nClient: The partition is now mapped on the %s Network Block Device.\n", devicePath);
  if (dev->doIt(fd) < 0) {
    // Only reported: the socket must still be detached below.
    Warning("The NBD_DO_IT ioctl returned an error: %s\n", strerror(errno));
  }
  if (dev->clearSock(fd) != 0) {
    LoopCliFail("NBD_CLEAR_SOCK");
  }
  dev->close(fd);
  close(sock);
}
