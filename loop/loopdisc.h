// zelvar-nbd -d: ends the export of this tool that serves a device, from any shell.
// It asks the driver to disconnect (NBD_DISCONNECT, then NBD_CLEAR_SOCK), which the
// export's server sees as the end of its connection, and waits until that server has
// ended, so that its disk is closed and its locks are released when the command returns.
#pragma once

#include "loop/nbddev.h"

// Disconnects the device at devicePath through dev, once the task serving it is an
// export of this program (a client process whose name is this process's, under a server
// of the same name). Waits up to waitSeconds for the server to end. Returns the exit
// status: 0 when the server ended; 1 after a warning when nothing serves the device,
// another program does, an ioctl failed, or the server outlived the wait.
int LoopDisc_Run(const NbdDevOps *dev, const char *devicePath, int waitSeconds);
