// zelvar-disk: makes, converts, inspects and maintains COW virtual disks.
#include <cstdio>

#include "diskcli/diskcli.h"

int main(int argc, char **argv) {
  // Unbuffered, as zelvar-nbd: prompts, progress lines and messages appear in order.
  setbuf(stdout, nullptr);
  setbuf(stderr, nullptr);
  return DiskCli_Main(argc, argv);
}
