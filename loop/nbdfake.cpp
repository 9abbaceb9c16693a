/*
 * Plays the network block device driver inside the test process, steered by the NbdFake that
 * NbdFake_Use installs. Calls standing for driver operations are logged and can be made to fail on
 * request. A connection runs from setSock, which duplicates the socket into heldSock, through
 * doIt, which lets the test's kernel routine talk over it, to clearSock, which closes it. That
 * routine can use NbdFake_SendRequest and NbdFake_ReadReply to speak the driver's side of the
 * protocol. The installed fake and heldSock are process-wide and unlocked, so there is one fake
 * device at a time.
 */
#include "loop/nbdfake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loop/net.h"
#include "util/bytes.h"

namespace {

const NbdFake *fake = nullptr;
// The kernel's own reference to the socket, taken at NBD_SET_SOCK.
int heldSock = -1;

// Opens and closes the log on each call, so a line is in the file as soon as the call returns. A
// format without a conversion simply ignores arg.
void NbdFakeLog(const char *fmt, unsigned long arg) {
  if (fake == nullptr || fake->logPath == nullptr) {
    return;
  }
  char line[128];
  int len = snprintf(line, sizeof line, fmt, arg);
  int fd = open(fake->logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  ssize_t ignored = write(fd, line, static_cast<size_t>(len));
  (void)ignored;
  close(fd);
}

// Logs the call; true when the test asked it to fail (errno is then set).
bool NbdFakeFails(NbdFakeCall call, const char *fmt, unsigned long arg) {
  // Logged before the failure is decided, so a call made to fail still shows in the log.
  NbdFakeLog(fmt, arg);
  if (fake == nullptr || fake->failCall != call) {
    return false;
  }
  errno = fake->failErrno;
  return true;
}

NbdDevState NbdFakeProbe(const char *path) {
  if (fake == nullptr || fake->devicePath == nullptr || strcmp(path, fake->devicePath) != 0) {
    errno = ENOENT;
    return NBD_DEV_MISSING;
  }
  return fake->state;
}

int NbdFakeOpen(const char *path) {
  if (NbdFakeFails(NBD_FAKE_OPEN, "open\n", 0)) {
    return -1;
  }
  if (fake == nullptr || fake->devicePath == nullptr || strcmp(path, fake->devicePath) != 0) {
    errno = ENOENT;
    return -1;
  }
  // A real descriptor, so that the client's close is a real one.
  return open("/dev/null", O_RDWR | O_CLOEXEC);
}

int NbdFakeSetBlkSize(int, uint32_t bytes) {
  if (NbdFakeFails(NBD_FAKE_SET_BLKSIZE, "NBD_SET_BLKSIZE %lu\n", bytes)) {
    return -1;
  }
  // The driver takes powers of two from 512 to the page size.
  if (bytes < 512 || bytes > 4096 || (bytes & (bytes - 1)) != 0) {
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0 and passes, while
    // 1536 & 1535 is 1024 and is refused.
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int NbdFakeSetSizeBlocks(int, uint32_t blocks) {
  return NbdFakeFails(NBD_FAKE_SET_SIZE_BLOCKS, "NBD_SET_SIZE_BLOCKS %lu\n", blocks) ? -1 : 0;
}

int NbdFakeSetFlags(int, uint32_t flags) {
  return NbdFakeFails(NBD_FAKE_SET_FLAGS, "NBD_SET_FLAGS %lu\n", flags) ? -1 : 0;
}

int NbdFakeClearSock(int) {
  if (NbdFakeFails(NBD_FAKE_CLEAR_SOCK, "NBD_CLEAR_SOCK\n", 0)) {
    return -1;
  }
  // Clearing with no socket held succeeds as well, so it may be called at any time.
  if (heldSock >= 0) {
    close(heldSock);
    heldSock = -1;
  }
  return 0;
}

int NbdFakeSetSock(int, int sock) {
  if (NbdFakeFails(NBD_FAKE_SET_SOCK, "NBD_SET_SOCK\n", 0)) {
    return -1;
  }
  // A second socket is refused until NbdFakeClearSock has dropped the first.
  if (heldSock >= 0) {
    errno = EBUSY;
    return -1;
  }
  // The duplicate refers to the same connection but lives on when the caller closes its own
  // descriptor.
  heldSock = fcntl(sock, F_DUPFD_CLOEXEC, 0);
  return heldSock < 0 ? -1 : 0;
}

// Without a kernel routine, the device idles until the server closes the connection.
int NbdFakeIdle(int sock) {
  char byte;
  // Bytes are thrown away; end of stream and a read error both end the loop and count as a normal
  // end.
  while (read(sock, &byte, 1) > 0) {
  }
  return 0;
}

int NbdFakeDoIt(int) {
  if (NbdFakeFails(NBD_FAKE_DO_IT, "NBD_DO_IT\n", 0)) {
    return -1;
  }
  if (heldSock < 0) {
    errno = EINVAL;
    return -1;
  }
  // The mark file exists only while the device is served; NbdFakeProbeRead takes its presence as
  // proof that a read would succeed.
  if (fake->servingMark != nullptr) {
    int mark = open(fake->servingMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (mark >= 0) {
      close(mark);
    }
  }
  int rc = fake->kernel != nullptr ? fake->kernel(heldSock, fake->kernelArg) : NbdFakeIdle(heldSock);
  // Removed before the shutdown, so a peer that sees the connection end no longer finds the mark.
  if (fake->servingMark != nullptr) {
    unlink(fake->servingMark);
  }
  // Like the driver, the connection is shut down once the device is no longer served.
  shutdown(heldSock, SHUT_RDWR);
  // The routine returns a negated errno: -5 becomes errno 5 and a result of -1. It is set last
  // because unlink and shutdown may overwrite errno. heldSock stays open until NbdFakeClearSock.
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return 0;
}

void NbdFakeClose(int dev) {
  NbdFakeLog("close\n", 0);
  close(dev);
}

int NbdFakeDisconnect(int) {
  if (NbdFakeFails(NBD_FAKE_DISCONNECT, "NBD_DISCONNECT\n", 0)) {
    return -1;
  }
  // The hook gets the same argument as the kernel routine, which lets the test tell that routine
  // to finish; nothing else here ends NbdFakeDoIt.
  if (fake->onDisconnect != nullptr) {
    fake->onDisconnect(fake->kernelArg);
  }
  return 0;
}

pid_t NbdFakeServingPid(const char *path) {
  if (fake == nullptr || fake->devicePath == nullptr || strcmp(path, fake->devicePath) != 0) {
    errno = ENOENT;
    return -1;
  }
  return fake->servingPid;
}

int NbdFakeProbeRead(const char *path) {
  if (fake == nullptr || fake->devicePath == nullptr || strcmp(path, fake->devicePath) != 0 ||
      fake->servingMark == nullptr || access(fake->servingMark, F_OK) != 0) {
    // A wrong path and a device not being served look alike to the caller: both give EIO.
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

// Keeps the pointer, not a copy, so *f must outlive its use. A socket still held from before stays
// held.
void NbdFake_Use(const NbdFake *f) {
  fake = f;
}

const NbdDevOps nbdDevFake = {
    .probe = NbdFakeProbe,
    .open = NbdFakeOpen,
    .setBlkSize = NbdFakeSetBlkSize,
    .setSizeBlocks = NbdFakeSetSizeBlocks,
    .setFlags = NbdFakeSetFlags,
    .clearSock = NbdFakeClearSock,
    .setSock = NbdFakeSetSock,
    .doIt = NbdFakeDoIt,
    .close = NbdFakeClose,
    .disconnect = NbdFakeDisconnect,
    .servingPid = NbdFakeServingPid,
    .probeRead = NbdFakeProbeRead,
};

int NbdFake_SendRequest(int sock, uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                        const void *data) {
  // The request header is 28 bytes, big-endian: magic at 0, type at 4, handle at 8, offset at 16
  // and length at 24.
  uint8_t header[28];
  Bytes_PutBe32(header, 0x25609513);
  Bytes_PutBe32(header + 4, type);
  Bytes_PutBe64(header + 8, handle);
  Bytes_PutBe64(header + 16, from);
  Bytes_PutBe32(header + 24, len);
  if (!Net_WriteAll(sock, header, sizeof header)) {
    return 0;
  }
  // With null data only the header goes out, as for a read, where len is the amount wanted back.
  return data == nullptr ? 1 : Net_WriteAll(sock, data, static_cast<int>(len));
}

int NbdFake_ReadReply(int sock, uint32_t *magic, uint32_t *error, uint64_t *handle) {
  uint8_t reply[16];
  // On failure the outputs are left untouched. The magic is handed back unchecked, and any data
  // that follows a read's reply stays in the socket for the caller.
  if (!Net_ReadAll(sock, reply, sizeof reply)) {
    return 0;
  }
  *magic = Bytes_Be32(reply);
  *error = Bytes_Be32(reply + 4);
  *handle = Bytes_Be64(reply + 8);
  return 1;
}
