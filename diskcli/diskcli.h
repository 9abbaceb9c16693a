// zelvar-disk: the command-line layer over the disk library that makes, converts,
// inspects and maintains COW disks (create, import, export, child, info, commit, shrink,
// check, delete). It keeps no disk logic of its own beyond the raw-image side; the
// configuration, locks, messages and console dialogs are those of zelvar-nbd.
#pragma once

// Runs one command line (argv[0] is the program name, argv[1] the command). Prints
// results on standard output, failures as "Warning: " lines and posted messages on
// standard error; returns the exit status, 0 on success and 1 on any failure. Questions
// of the library are asked on the console.
int DiskCli_Main(int argc, char **argv);
