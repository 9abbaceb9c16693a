// The block-device client: in the child process it connects to the export server,
// answers the handshake, and hands the connection to the network block device driver,
// then waits inside the driver until the device is released.
#pragma once

#include "loop/nbddev.h"

// Connects sock (bound by the driver before the fork, so the server knows its address)
// to the server at 127.0.0.1:port, or with port null takes sock as connected already (its
// end of a socket pair), runs the handshake, checks once more that the device
// at devicePath is a free network block device (LoopCli_CheckDevice), configures it
// through dev (block size 512, the partition's size, the transmission flags, the
// socket) and serves it until NBD_DO_IT returns; then detaches the socket and closes the
// device and sock. The flags ask for flushes and forced unit access, or mark the device
// read-only when readOnly; a driver that refuses them gets a warning and the device is
// served without. Unless quiet it prints the partition size. Every failure before
// NBD_DO_IT, and a failed detach, prints a warning and ends the process with exit status
// 1. An NBD_DO_IT interrupted by a signal is the normal end of a stop: nothing is said.
void LoopCli_Run(const NbdDevOps *dev, int sock, const char *port, const char *devicePath, bool readOnly,
                 bool quiet);

// Refuses, with a warning, a path that is no network block device, or one that is in
// use (connected, being set up by another task, or mounted): changing such a device
// would cut off the export already on it. True when the device is free.
bool LoopCli_CheckDevice(const NbdDevOps *dev, const char *devicePath);
