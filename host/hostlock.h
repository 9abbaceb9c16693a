// Reader/writer locks on disk files, shared with other processes and hosts.
#pragma once

#include <cstddef>

// 1 when the lock is now held, 0 when others hold a conflicting lock, -1 on an error
// (reason pending). baseOut, when given, receives the lock-file base path.
int Hostinfo_LockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);

// 1 when released, -1 on an error (reason pending).
int Hostinfo_UnlockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize);
