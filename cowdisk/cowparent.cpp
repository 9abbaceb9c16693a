#include "cowdisk/cowparent.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// childName's folder with its slash ("sub/"), or "" for a name in the working directory.
std::string FolderOf(const char *childName) {
  const char *slash = strrchr(childName, '/');
  return slash == nullptr ? std::string() : std::string(childName, static_cast<size_t>(slash - childName) + 1);
}

bool IsRelative(const char *name) {
  return name[0] != '\0' && name[0] != '/';
}

}  // namespace

std::string COWParent_Path(const char *childName, const char *parentName) {
  struct stat st {};
  if (!IsRelative(parentName) || stat(parentName, &st) == 0) {
    return parentName;
  }
  std::string folder = FolderOf(childName);
  if (folder.empty()) {
    return parentName;
  }
  std::string beside = folder + parentName;
  return stat(beside.c_str(), &st) == 0 ? beside : std::string(parentName);
}

bool COWParent_OnlyFromWorkingDir(const char *childName, const char *parentName) {
  if (!IsRelative(parentName)) {
    return false;
  }
  std::string beside = FolderOf(childName) + parentName;
  struct stat here {}, there {};
  if (stat(parentName, &here) != 0) {
    return false;  // not found from here either: the open says so
  }
  return stat(beside.c_str(), &there) != 0 || here.st_dev != there.st_dev || here.st_ino != there.st_ino;
}
