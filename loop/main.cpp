// zelvar-nbd: lists the partition table of a virtual disk, or exports one partition as
// a Linux network block device.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "buildinfo.h"

namespace {

[[noreturn]] void Loop_Exit(int status) {
  exit(status);
}

[[noreturn]] void Loop_Usage(const char *prog) {
  fprintf(stderr,
          "\nVirtual hard disk converter\n\nUsage: %s\n\t-P <File>          : Print the partition table in File\n"
          "\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t-p                 : Print the "
          "partition table on stdout\n\t<Virtual hard disk>: Name of your virtual hard disk\n\nUsage: %s\n\t[-r]  "
          "             : Read-only export\n\t<Virtual hard disk>: Name of your virtual hard disk\n\t<Partition>   "
          "     : Number of the disk partition you want to export\n\t<Nbd>              : Network block device to "
          "use (/dev/nb...)\n",
          prog, prog, prog);
  Loop_Exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  bool listing = false;
  bool quiet = false;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "P:pqr")) != -1) {
    switch (c) {
      case 'P':
      case 'p':
        listing = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'r':
        break;
      default:
        fprintf(stderr, "Invalid '%c' option or missing parameter\n", optopt);
        Loop_Usage(argv[0]);
    }
  }
  int expected = listing ? 1 : 3;
  if (argc - optind != expected) {
    fprintf(stderr, "I need %d (not %d) mandatory arguments\n", expected, argc - optind);
    Loop_Usage(argv[0]);
  }
  if (!quiet) {
    printf("\n\n-------------------------------------------------------------------\n"
           "Zelvar for Linux - Virtual Hard Disk to Network Block Device mapper\n"
           "Version: %s\n"
           "-------------------------------------------------------------------\n\n",
           ZELVAR_VERSION_TEXT);
  }
  Loop_Exit(0);
}
