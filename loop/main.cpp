// zelvar-nbd: lists the partition table of a virtual disk, or exports one partition as
// a Linux network block device.
#include "loop/loop.h"
#include "loop/nbddev.h"

int main(int argc, char **argv) {
  Loop_Main(argc, argv, &nbdDevKernel);
}
