// The command-line driver of zelvar-nbd: options, usage, banner, the stop signal, the
// listing and export flows, and the single exit path. It owns the one open disk, the
// listening socket of the export and the result of the fork.
#pragma once

#include <cstdint>

#include "loop/nbddev.h"

struct Disk;

// The whole program: parses argv, opens the disk, lists its partitions or exports one
// through dev (the kernel's driver in production); --help and --version print and exit
// 0; -d disconnects the export on a device (LoopDisc_Run) without opening a disk. Never
// returns: every end goes through Loop_Exit (0 after a listing or a stop, 1 for usage
// errors and failures and when the export server returns), or the child's exit(0) after
// the client. With -b the command's own process waits for the device and exits as
// LoopBg_Start says, while the forked export goes on as above.
[[noreturn]] void Loop_Main(int argc, char **argv, const NbdDevOps *dev);

// Closes the listening socket and the disk (releasing its locks) if open, removes the
// pid file of a background export, then exits.
[[noreturn]] void Loop_Exit(int status);

// The stop signal's handler. In the child it does nothing. Otherwise it asks for a stop,
// which the driver and the export server carry out at their next safe point (never
// during a disk read, write or commit) by Loop_Exit with 0.
void Loop_SignalHandler(int signo);

// Prints the usage text with the program name on standard error, then Loop_Exit(1).
[[noreturn]] void Loop_Usage(const char *prog);

// The partition reader's sector source: Disk.read on disk. 1, or 0 with a warning when
// the disk could not serve the read (the table would be parsed from stale bytes).
int Loop_ReadSectors(Disk *disk, uint32_t firstSector, uint32_t count, void *buf);
