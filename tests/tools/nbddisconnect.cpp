// Test helper for the virtual-machine test: asks the kernel's NBD driver to disconnect a
// device (NBD_DISCONNECT), which makes it send the disconnect request to the server.
//
//   nbddisconnect /dev/nbdX
#include <fcntl.h>
#include <linux/nbd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nbddisconnect /dev/nbdX\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0 || ioctl(fd, NBD_DISCONNECT) < 0) {
    fprintf(stderr, "nbddisconnect: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  close(fd);
  return 0;
}
