/* 4 KiB random reads at queue depth 1 from a block device, with O_DIRECT so that every
 * read reaches the device's server. The offsets come from a fixed pseudo-random sequence,
 * so two devices holding the same data see the same reads.
 *
 *   randread DEVICE COUNT     prints "randread <reads> <seconds> <reads per second>"
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: randread DEVICE COUNT\n");
    return 2;
  }
  long count = strtol(argv[2], NULL, 10);
  int fd = open(argv[1], O_RDONLY | O_DIRECT);
  uint64_t size = 0;
  if (fd < 0 || ioctl(fd, BLKGETSIZE64, &size) != 0 || size < 4096 || count <= 0) {
    perror("randread: open the device");
    return 1;
  }
  void *buf;
  if (posix_memalign(&buf, 4096, 4096) != 0) {
    return 1;
  }
  uint64_t blocks = size / 4096;
  uint64_t x = 0x2545F4914F6CDD1DULL;
  double start = now();
  for (long i = 0; i < count; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (pread(fd, buf, 4096, (off_t)(x % blocks * 4096)) != 4096) {
      perror("randread: read");
      return 1;
    }
  }
  double seconds = now() - start;
  printf("randread %ld %.3f %.1f\n", count, seconds, (double)count / seconds);
  free(buf);
  close(fd);
  return 0;
}
