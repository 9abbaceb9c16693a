// Interim locks that always succeed; the lock-file protocol replaces them.
#include "host/hostlock.h"

int Hostinfo_LockFile(const char *, bool, char *baseOut, size_t baseOutSize) {
  if (baseOut != nullptr && baseOutSize > 0) {
    baseOut[0] = '\0';
  }
  return 1;
}

int Hostinfo_UnlockFile(const char *, bool, char *baseOut, size_t baseOutSize) {
  if (baseOut != nullptr && baseOutSize > 0) {
    baseOut[0] = '\0';
  }
  return 1;
}
