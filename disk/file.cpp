#include "disk/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

bool File_Exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

int File_Unlink(const char *path) {
  struct stat st {};
  if (lstat(path, &st) != 0) {
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    // One byte more than any link target can hold: a full buffer means a cut target,
    // which could name another file.
    char target[PATH_MAX + 1];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) {
      return -1;
    }
    if (static_cast<size_t>(n) >= sizeof target - 1) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target[n] = '\0';
    // A relative target is relative to the link's folder, not to ours.
    std::string resolved = target;
    const char *base = nullptr;
    int dirLen = File_BaseName(path, &base);
    if (target[0] != '/' && dirLen > 0) {
      resolved = std::string(path, static_cast<size_t>(dirLen)) + target;
    }
    if (unlink(resolved.c_str()) != 0 && errno != ENOENT) {
      return -1;
    }
  }
  return unlink(path) == 0 ? 0 : -1;
}

int File_BaseName(const char *path, const char **base) {
  const char *slash = strrchr(path, '/');
  *base = slash != nullptr ? slash + 1 : path;
  return static_cast<int>(*base - path);
}
