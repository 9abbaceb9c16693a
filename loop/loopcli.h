// The block-device client: in the child process it connects to the export server,
// answers the handshake, and hands the connection to the network block device driver,
// then waits inside the driver until the device is released.
#pragma once

#include "loop/nbddev.h"

// Connects sock (bound by the driver before the fork, so the server knows its address)
// to the server at 127.0.0.1:port, or with port null takes sock as connected already (its
// end of a socket pair), runs the handshake, configures the device at
// devicePath through dev (block size 512, the partition's size, the socket) and serves it
// until NBD_DO_IT returns; then detaches the socket and closes the device and sock.
// Unless quiet it prints the partition size. Every failure before NBD_DO_IT, and a failed
// detach, prints a warning and ends the process with exit status 1.
void LoopCli_Run(const NbdDevOps *dev, int sock, const char *port, const char *devicePath, bool quiet);
