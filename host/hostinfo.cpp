// Host queries shared by the disk library, the lock files, the configuration writer
// and the utilities.
#include "host/hostinfo.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/expand.h"
#include "loop/stub.h"
#include "util/fileio.h"

namespace {

// Answers questions about the machine: its name, full paths, free space, network file systems,
// group rights, memory size, and where temporary and log files can go. The directory search runs
// from Hostinfo_GetLogFileName through Hostinfo_GetTmpDir to WritableCandidate, which expands a
// candidate and keeps it only if Hostinfo_IsWritableDir agrees. Results of type char * pass to the
// caller to free, while const char * results stay owned elsewhere. The host name and program name
// are remembered between calls.
constexpr size_t kPathSize = 1024;
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr size_t kMemInfoMax = 64 * 1024;

// The resolver's static entry is overwritten by the next lookup anywhere in the
// process, so the official name is copied out once.
bool hostNameLooked = false;
// Still false after a failed lookup; hostNameLooked then keeps the lookup from being repeated, so
// failure is remembered as well as success.
bool hostNameKnown = false;
std::string hostName;

const char *programName = nullptr;

// Parent directory of an absolute path, keeping "/" itself; false when there is none.
bool CutLastComponent(std::string *path) {
  size_t slash = path->rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  // "/a/b" gives "/a", while "/a" has its slash at 0 and keeps one character, "/".
  std::string parent = path->substr(0, slash == 0 ? 1 : slash);
  // The parent of "/" is "/" again; reporting false here is what ends the climb in
  // Hostinfo_GetFreeSpace.
  if (parent == *path) {
    return false;
  }
  *path = std::move(parent);
  return true;
}

// The decimal number behind the first label in text, or 0 (saturating).
uint64_t NumberAfter(std::string_view text, std::string_view label) {
  size_t at = text.find(label);
  if (at == std::string_view::npos) {
    return 0;
  }
  size_t i = at + label.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    i++;
  }
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, since the product itself could wrap. With value
    // 1844674407370955161, a digit 5 still fits exactly, while a digit 6 lowers the limit to
    // 1844674407370955160 and saturates.
    if (value > (UINT64_MAX - digit) / 10) {
      return UINT64_MAX;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Rounds down, so 2047 kB is 1 MB, and clamps to UINT32_MAX so that a saturated NumberAfter result
// does not wrap to a small size.
uint32_t KilobytesToMB(uint64_t kb) {
  uint64_t mb = kb / 1024;
  return mb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mb);
}

// The expanded candidate when it is a writable directory (a new string), else none.
char *WritableCandidate(const char *candidate) {
  if (candidate == nullptr) {
    return nullptr;
  }
  char *expanded = Config_ExpandFileName(candidate);
  if (expanded == nullptr) {
    return nullptr;
  }
  if (Hostinfo_IsWritableDir(expanded)) {
    return expanded;
  }
  free(expanded);
  return nullptr;
}

}  // namespace

const char *Hostinfo_HostName() {
  if (!hostNameLooked) {
    hostNameLooked = true;
    struct utsname un {};
    if (uname(&un) == 0 && un.nodename[0] != '\0') {
      const hostent *entry = gethostbyname(un.nodename);
      if (entry != nullptr && entry->h_name != nullptr) {
        hostName = entry->h_name;
        hostNameKnown = true;
      }
    }
  }
  // The pointer refers to hostName, which is assigned at most once, so it stays valid across later
  // calls.
  return hostNameKnown ? hostName.c_str() : nullptr;
}

char *Hostinfo_Cwd() {
  char buf[kPathSize];
  if (getcwd(buf, sizeof buf) == nullptr) {
    Warning("Hostinfo_Cwd: Couldn't getcwd");
    return nullptr;
  }
  char *copy = strdup(buf);
  if (copy == nullptr) {
    Warning("Hostinfo_Cwd: Couldn't strdup");
  }
  return copy;
}

// Works on text alone: dots and symbolic links are not resolved and the file need not exist. A
// null or empty name yields the working directory.
char *Hostinfo_Fullpath(const char *name) {
  char *result = nullptr;
  if (name != nullptr && name[0] == '/') {
    result = strdup(name);
  } else {
    char *cwd = Hostinfo_Cwd();
    if (cwd == nullptr) {
      return nullptr;
    }
    if (name == nullptr || name[0] == '\0') {
      result = strdup(cwd);
    } else {
      char buf[kPathSize];
      int n = snprintf(buf, sizeof buf, "%s/%s", cwd, name);
      // snprintf returns the length without the terminator, so 1023 is the longest that fits and
      // 1024 already means a cut path.
      if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        free(cwd);
        Warning("Hostinfo_Fullpath: Couldn't snprintf");
        return nullptr;
      }
      result = strdup(buf);
    }
    free(cwd);
  }
  if (result == nullptr) {
    Warning("Hostinfo_Fullpath: Couldn't strdup");
  }
  return result;
}

int64_t Hostinfo_GetFreeSpace(const char *path) {
  char *full = Hostinfo_Fullpath(path);
  if (full == nullptr) {
    return -1;
  }
  std::string at = full;
  free(full);
  struct statfs fs {};
  // A file about to be created has no file system of its own yet, so the nearest existing ancestor
  // answers. For "/data/new/disk" with only "/data" present, the third try succeeds. Errors other
  // than ENOENT give up at once.
  while (statfs(at.c_str(), &fs) != 0) {
    if (errno != ENOENT || !CutLastComponent(&at)) {
      Warning("Hostinfo_GetFreeSpace: Couldn't statfs");
      return -1;
    }
  }
  // Block counts are in fragment units where the file system reports one.
  int64_t unit = fs.f_frsize != 0 ? static_cast<int64_t>(fs.f_frsize) : static_cast<int64_t>(fs.f_bsize);
  return static_cast<int64_t>(fs.f_bavail) * unit;
}

bool Hostinfo_IsNetworkFileSystem(const char *path) {
  struct statfs fs {};
  // A path that cannot be queried, such as one not yet created, counts as local.
  if (statfs(path, &fs) != 0) {
    return false;
  }
  return fs.f_type == kNfsMagic || fs.f_type == kSmbMagic;
}

bool Hostinfo_IsRemoteFile(const char *path) {
  return Config_GetBool(false, "fake.diskremote") || Hostinfo_IsNetworkFileSystem(path);
}

bool IsGroupMember(gid_t gid) {
  // A size of 0 asks only for the number of groups.
  int count = getgroups(0, nullptr);
  if (count < 0) {
    Warning("IsGroupMember: Couldn't getgroups");
    return false;
  }
  std::vector<gid_t> groups;
  for (;;) {
    try {
      groups.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc &) {
      Warning("IsGroupMember: Couldn't realloc");
      return false;
    }
    int got = getgroups(count, groups.data());
    if (got < 0 && errno != EINVAL) {
      Warning("IsGroupMember: Couldn't getgroups");
      return false;
    }
    // Only an exact match is accepted: a smaller number would leave stale entries at the tail, and
    // a list that grew fails with EINVAL. When count is 0 the call is a size query again, so
    // groups gained meanwhile also cause another round.
    if (got == count) {
      break;
    }
    // The list changed size in between; ask again with the new number.
    count = got < 0 ? getgroups(0, nullptr) : got;
    if (count < 0) {
      Warning("IsGroupMember: Couldn't getgroups");
      return false;
    }
  }
  for (gid_t g : groups) {
    if (g == gid) {
      return true;
    }
  }
  return false;
}

bool Hostinfo_IsWritableDir(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) {
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Warning("Hostinfo_IsWritableDir: Not a directory name");
    return false;
  }
  // Root is not held to the permission bits.
  if (geteuid() == 0) {
    return true;
  }
  // Exactly one class of bits applies, as in the kernel: an owner with mode 0577 is refused
  // although group and others may write. Execute is needed too, because creating an entry requires
  // searching the directory.
  mode_t need;
  if (st.st_uid == geteuid()) {
    need = S_IWUSR | S_IXUSR;
  } else if (st.st_gid == getegid() || IsGroupMember(st.st_gid)) {
    // The kernel counts the effective group as well as the supplementary ones.
    need = S_IWGRP | S_IXGRP;
  } else {
    need = S_IWOTH | S_IXOTH;
  }
  return (st.st_mode & need) == need;
}

// Each step runs only while nothing has been found, so the order of the steps is the priority.
// Null comes back only when the last resort, "/", is refused too.
char *Hostinfo_GetTmpDir(bool useConfig) {
  char *found = nullptr;
  if (useConfig) {
    found = WritableCandidate(Config_GetString(nullptr, "tmpDirectory"));
  }
  if (found == nullptr) {
    found = WritableCandidate(getenv("TMPDIR"));
  }
  if (found == nullptr) {
    found = WritableCandidate("/tmp");
  }
  if (found == nullptr) {
    found = WritableCandidate("~");
  }
  if (found == nullptr) {
    char *cwd = Hostinfo_Cwd();
    // cwd may be null here; both WritableCandidate and free accept that.
    found = WritableCandidate(cwd);
    free(cwd);
  }
  if (found == nullptr) {
    found = WritableCandidate("/");
  }
  if (found == nullptr) {
    Warning("Hostinfo_GetTmpDir: Couldn't get a temporary directory");
  }
  return found;
}

char *Hostinfo_GetLogFileName(bool useConfig) {
  if (useConfig) {
    char *configured = Config_GetPathName(nullptr, "log.filename");
    if (configured != nullptr) {
      // A configured name is returned without testing that its directory is writable.
      return configured;
    }
  }
  char *dir = Hostinfo_GetTmpDir(useConfig);
  if (dir == nullptr) {
    return nullptr;
  }
  char buf[kPathSize];
  int n = snprintf(buf, sizeof buf, "%s/%s", dir, "zelvar-log");
  free(dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    Warning("Hostinfo_GetLogFileName: Couldn't snprintf");
    return nullptr;
  }
  return Config_ExpandFileName(buf);
}

// On failure both outputs keep their old values. A label missing from the text is no failure and
// gives 0.
bool Hostinfo_ReadMemoryInfo(const char *path, uint32_t *memoryMB, uint32_t *swapMB) {
  // O_NONBLOCK keeps the open from waiting should path name a FIFO without a writer.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    return false;
  }
  // The two labels stand near the start; the whole (small) file is read anyway so
  // that a kernel adding lines before them changes nothing.
  std::string text(kMemInfoMax, '\0');
  size_t got = FileIO_ReadFull(fd.Get(), text.data(), text.size());
  if (got == 0 && errno != 0) {
    return false;
  }
  // Drops the unused zero bytes so that the search covers only what was read.
  text.resize(got);
  *memoryMB = KilobytesToMB(NumberAfter(text, "MemTotal:"));
  *swapMB = KilobytesToMB(NumberAfter(text, "SwapTotal:"));
  return true;
}

bool Hostinfo_GetMemoryInfo(uint32_t *memoryMB, uint32_t *swapMB) {
  return Hostinfo_ReadMemoryInfo("/proc/meminfo", memoryMB, swapMB);
}

const char *Hostinfo_ProgramName(const char *name) {
  // The first non-null name wins and later ones are ignored; passing null just queries. The
  // pointer is stored, not the text, so the string must outlive its users, as argv[0] does.
  if (programName == nullptr && name != nullptr) {
    programName = name;
  }
  return programName;
}
