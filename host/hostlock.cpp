// The reader/writer lock protocol on disk files. Its atomic steps are the hard link
// that creates a lock file (it fails when the name exists, also on NFS) and the rename
// that replaces the read list; the guard file serialises every change of the read list
// and every test-and-create of the write lock.
#include "host/hostlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "msg/msg.h"
#include "util/fileio.h"
#include "util/util.h"

namespace {

constexpr const char kWriteSuffix[] = ".WRITELOCK";
constexpr const char kReadSuffix[] = ".READLOCK";
constexpr const char kGuardSuffix[] = ".MULTILOCK";
constexpr const char kNewListSuffix[] = ".TMP";
constexpr size_t kPidField = 10;
// Rounds of "link failed, holder gone, remove, link again" before the file counts as
// held: someone keeps recreating it.
constexpr int kStaleRounds = 10;
// Tries, 1 ms apart, at the flock that serialises stale-lock removal in a folder; it is
// only ever held for a stat and an unlink.
constexpr int kRemoverAttempts = 100;
// The longest read list a reader's unlock rewrites.
constexpr size_t kReadListLimit = READERS_LIST_SIZE - 2;

// File-system types on which hard links and rename are atomic.
constexpr uint32_t kLockingFileSystems[] = {
    0xADFF,      // AFFS
    0x137D,      // ext
    0xEF51,      // old ext2
    0xEF53,      // ext2, ext3, ext4
    0x6969,      // NFS
    0x012FF7B4,  // Xenix
    0x012FF7B5,  // System V 4
    0x012FF7B6,  // System V 2
    0x012FF7B7,  // Coherent
    0x00011954,  // UFS
    0x58465342,  // XFS
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0xF2F52010,  // f2fs
    0x794C7630,  // overlayfs
};

// This process as lock files name it: its pid, the host field it is judged by (empty
// on a local file system) and the line it writes.
struct Identity {
  int pid = 0;
  std::string host;
  std::string line;
};

struct LockEntry {
  int pid = 0;
  std::string host;
  dev_t dev = 0;
  ino_t ino = 0;
};

enum class ReadResult { kOk, kMissing, kFailed, kBadFormat };
enum class Liveness { kAlive, kGone, kUnknown };

bool IsLocal(const char *fileName) {
  return !Hostinfo_IsRemoteFile(fileName);
}

Identity OwnIdentity(bool local) {
  char line[LOCK_PATH_SIZE];
  Hostinfo_LockLine(line, sizeof line);
  Identity me;
  me.pid = static_cast<int>(getpid());
  if (local) {
    me.line.assign(line, kPidField);
    me.line += '\n';
    return me;
  }
  const char *host = Hostinfo_HostName();
  me.host = host != nullptr ? host : "";
  me.line = line;
  return me;
}

// base + suffix, refused when it would not fit LOCK_PATH_SIZE.
bool LockPath(const std::string &base, const std::string &suffix, std::string *out) {
  *out = base + suffix;
  if (out->size() >= LOCK_PATH_SIZE - 1) {
    Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", out->c_str());
    return false;
  }
  return true;
}

std::string SourceSuffix() {
  char buf[32];
  snprintf(buf, sizeof buf, ".t%05d", static_cast<int>(getpid()));
  return buf;
}

// A disk file is deleted while its lock is held, so the lock of a name that no longer
// exists is found through its folder. False with errno when the folder cannot be
// resolved either, or the name was a link (its target decided the lock's name).
bool ResolveDeletedFile(const char *fileName, std::string *base) {
  struct stat st {};
  if (errno != ENOENT || lstat(fileName, &st) == 0) {
    return false;
  }
  const char *slash = strrchr(fileName, '/');
  std::string dir = slash == nullptr ? "." : std::string(fileName, slash == fileName ? 1 : slash - fileName);
  const char *name = slash == nullptr ? fileName : slash + 1;
  char resolved[PATH_MAX + 1] = {};
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
      realpath(dir.c_str(), resolved) == nullptr) {
    errno = ENOENT;
    return false;
  }
  *base = std::string(resolved) + (strcmp(resolved, "/") == 0 ? "" : "/") + name;
  return true;
}

bool GetLockBaseName(const char *fileName, std::string *base) {
  if (strncmp(fileName, "/dev/", 5) == 0) {
    char *tmp = Hostinfo_GetTmpDir(true);
    if (tmp == nullptr) {
      return false;
    }
    *base = std::string(tmp) + "/" + (fileName + 5);
    free(tmp);
  } else {
    char resolved[PATH_MAX + 1] = {};
    if (realpath(fileName, resolved) != nullptr) {
      *base = resolved;
    } else if (!ResolveDeletedFile(fileName, base)) {
      Msg_Append("msg.hostPosix.badrealpath", "Cannot resolve path %s: %s.\n",
                 resolved[0] != '\0' ? resolved : fileName, Msg_ErrString());
      return false;
    }
  }
  if (base->size() >= LOCK_PATH_SIZE - 1) {
    Msg_Append("msg.hostPosix.toolong", "Lock file name too long: %s.\n", base->c_str());
    return false;
  }
  return true;
}

// The folder holding path.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool FileSystemSupportsLocking(const std::string &path) {
  std::string dir = FolderOf(path);
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) {
    Msg_Append("msg.hostPosix.badstatfs", "statfs: %s: %s\n", dir.c_str(), Msg_ErrString());
    return false;
  }
  uint32_t type = static_cast<uint32_t>(fs.f_type);
  for (uint32_t known : kLockingFileSystems) {
    if (type == known) {
      return true;
    }
  }
  for (int i = 1; i <= 3; i++) {
    uint32_t extra = static_cast<uint32_t>(Config_GetLong(0, "host.FSSupportLocking%d", i));
    if (extra != 0 && type == extra) {
      return true;
    }
  }
  Msg_Append("msg.hostPosix.unsupportedfs",
             "Zelvar does not support locking on\ndirectory %s\n(filesystem type = 0x%x)\n", dir.c_str(),
             type);
  return false;
}

// Opens a lock file for reading without following a link or blocking on a planted
// FIFO; anything but a plain file is refused with EINVAL.
int OpenLockFileForRead(const std::string &path, struct stat *st) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || fstat(fd.Get(), st) != 0) {
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

int OpenLockFileForRead(const std::string &path) {
  struct stat st {};
  return OpenLockFileForRead(path, &st);
}

// The first line of a lock file, without reporting; errno is kept for kFailed. With
// keep, the file stays open there after a kOk.
ReadResult ReadLockEntry(const std::string &path, LockEntry *entry, UniqueFd *keep = nullptr) {
  struct stat st {};
  UniqueFd fd(OpenLockFileForRead(path, &st));
  if (!fd.Valid()) {
    if (errno == ENOENT) {
      return ReadResult::kMissing;
    }
    return errno == EINVAL ? ReadResult::kBadFormat : ReadResult::kFailed;
  }
  char line[LOCK_PATH_SIZE];
  size_t got = FileIO_ReadFull(fd.Get(), line, sizeof line - 1);
  if (got == 0 && errno != 0) {
    return ReadResult::kFailed;
  }
  char host[LOCK_PATH_SIZE];
  if (Hostinfo_ParseLockLine(line, got, &entry->pid, host, sizeof host) == 0) {
    return ReadResult::kBadFormat;
  }
  entry->host = host;
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  if (keep != nullptr) {
    *keep = std::move(fd);
  }
  return ReadResult::kOk;
}

int ReportReadFailure(const std::string &path, ReadResult result) {
  if (result == ReadResult::kBadFormat) {
    Msg_Append("msg.hostPosix.lockReadFailed", "Badly formatted lock file %s.\n", path.c_str());
  } else {
    if (result == ReadResult::kMissing) {
      errno = ENOENT;
    }
    Msg_Append("msg.hostPosix.lockReadFailed", "Failed to read existing lock file %s: %s\n", path.c_str(),
               Msg_ErrString());
  }
  return -1;
}

// 0 when the process exists, -1 with errno otherwise. The probe runs as root where the
// process may regain root, so that other users' processes answer too. Pids below 1
// name process groups, never a holder.
int ProcessExists(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  bool wasRoot = geteuid() == 0;
  if (seteuid(0) != 0) {
    // Harmless: only a process that may regain root can raise itself.
  }
  int rc = kill(pid, 0);
  int saved = errno;
  if (seteuid(wasRoot ? 0 : getuid()) != 0) {
    // Nothing better to do: the ids are what they were before the raise.
  }
  errno = saved;
  return rc;
}

// The liveness rule of the header.
Liveness Probe(int pid) {
  if (ProcessExists(pid) == 0 || errno == EPERM) {
    return Liveness::kAlive;
  }
  return errno == ESRCH ? Liveness::kGone : Liveness::kUnknown;
}

// A file left behind by a process of the protocol that died: a plain file with no
// permission beyond 0444 (a umask may have taken some before the fchmod), and for a link
// source one written on this host (or empty, cut short before the write).
bool IsProtocolLeftover(const std::string &path, const std::string *ownHost) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777 & ~0444u) != 0) {
    return false;
  }
  if (ownHost == nullptr || st.st_size == 0) {
    return true;
  }
  LockEntry entry;
  return ReadLockEntry(path, &entry) == ReadResult::kOk && entry.host == *ownHost;
}

// Creates a temporary file of the protocol exclusively, never through a symbolic link,
// with permission bits 0444. A leftover of the protocol is removed and the creation
// tried once more; anything else there fails with EEXIST.
int CreateExclusive(const std::string &path, const std::string *ownHost) {
  for (int attempt = 0;; attempt++) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (fd.Valid()) {
      // The bits are part of the format; a umask must not change them.
      if (fchmod(fd.Get(), 0444) != 0) {
        int saved = errno;
        fd.Reset();
        unlink(path.c_str());
        errno = saved;
        return -1;
      }
      return fd.Release();
    }
    if (errno != EEXIST || attempt > 0) {
      return -1;
    }
    if (!IsProtocolLeftover(path, ownHost)) {
      errno = EEXIST;
      return -1;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return -1;
    }
  }
}

// Closes fd, reporting what the close says (a network file system may report a failed
// write only there).
bool CloseChecked(UniqueFd *fd) {
  return close(fd->Release()) == 0;
}

bool SameFile(const std::string &path, const LockEntry &entry) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && st.st_dev == entry.dev && st.st_ino == entry.ino;
}

void SleepMs(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The flock that serialises stale-lock removal in the folder of path: true with *held
// open and locked, or true with *held empty where the folder cannot be flocked (some
// network file systems). False while another process holds it, after a short wait.
bool LockRemovers(const std::string &path, UniqueFd *held) {
  UniqueFd fd(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    return true;
  }
  for (int attempt = 0; attempt < kRemoverAttempts; attempt++) {
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
      *held = std::move(fd);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return true;
    }
    SleepMs(1);
  }
  return false;
}

enum class Removal { kDone, kBusy, kFailed };

// Removes the stale lock file judged through holder (open as judged), and never a file
// that replaced it. The open descriptor keeps the judged inode alive, so no new file
// can get its number and pass the identity test; every remover holds the folder's
// flock, so no other remover can take the file away and link a live one between the
// test and the unlink (the dead holder itself removes nothing). kDone also when the
// file was gone or replaced already. kFailed after a message.
Removal RemoveStale(const std::string &path, const LockEntry &holder, UniqueFd *judged) {
  UniqueFd removers;
  if (!LockRemovers(path, &removers)) {
    return Removal::kBusy;
  }
  if (SameFile(path, holder) && unlink(path.c_str()) != 0 && errno != ENOENT) {
    Msg_Append("msg.hostPosix.staleRemoveFailed", "Failed to remove stale lock file %s: %s\n", path.c_str(),
               Msg_ErrString());
    return Removal::kFailed;
  }
  // The unlink is done before the judged file is let go and the removers' lock opens.
  judged->Reset();
  return Removal::kDone;
}

// Steps of CreateLockFile after the source exists: fill it, then link it to path
// until that succeeds or a live holder is found.
int LinkLockFile(const std::string &path, const std::string &source, UniqueFd *fd, bool local,
                 const Identity &me) {
  if (!local && Hostinfo_HostName() == nullptr) {
    Msg_Append("msg.hostPosix.badremote",
               "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to "
               "create\nremote lock file %s.\n",
               path.c_str());
    return -1;
  }
  if (!FileIO_WriteFull(fd->Get(), me.line.data(), me.line.size()) || !CloseChecked(fd)) {
    Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to write to lock file %s: %s\n", path.c_str(),
               Msg_ErrString());
    return -1;
  }
  for (int round = 0; round < kStaleRounds; round++) {
    if (link(source.c_str(), path.c_str()) == 0) {
      return 1;
    }
    if (errno != EEXIST) {
      Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n", path.c_str(),
                 Msg_ErrString());
      return -1;
    }
    LockEntry holder;
    UniqueFd judged;
    ReadResult read = ReadLockEntry(path, &holder, &judged);
    if (read == ReadResult::kMissing) {
      continue;  // released between the link and the read
    }
    if (read != ReadResult::kOk) {
      return ReportReadFailure(path, read);
    }
    if (holder.pid < 0) {
      Msg_Append("msg.hostPosix.lockReadFailed", "Bad pid in lock file %s.\n", path.c_str());
      return -1;
    }
    if (holder.host != me.host) {
      return 0;
    }
    Liveness state = Probe(holder.pid);
    if (state == Liveness::kAlive) {
      return 0;
    }
    if (state == Liveness::kUnknown) {
      Msg_Append("msg.hostPosix.badPID", "Failed to kill(0) pid %d: %s\n", holder.pid, Msg_ErrString());
      return -1;
    }
    Msg_Post(MSG_WARNING, "msg.hostPosix.staleLock",
             "It appears that a previous instance of Zelvar\nhas exited abnormally without removing lock "
             "file\n%s.  It will be\nremoved automatically.\n",
             path.c_str());
    // Another process may have removed the stale file and linked its own meanwhile
    // (while the warning was shown, say): only the file that was judged goes.
    Removal removal = RemoveStale(path, holder, &judged);
    if (removal == Removal::kFailed) {
      return -1;
    }
    if (removal == Removal::kBusy) {
      return 0;
    }
  }
  return 0;
}

// 1 created, 0 held by a live process (or one on another host), -1 error.
int CreateLockFile(const std::string &base, const char *suffix, bool local) {
  if (!FileSystemSupportsLocking(base)) {
    return -1;
  }
  std::string path;
  std::string source;
  if (!LockPath(base, suffix, &path) || !LockPath(base, SourceSuffix(), &source)) {
    return -1;
  }
  Identity me = OwnIdentity(local);
  UniqueFd fd(CreateExclusive(source, &me.host));
  if (!fd.Valid()) {
    Msg_Append("msg.hostPosix.lockCreateFailed", "Failed to create lock file %s: %s\n", source.c_str(),
               Msg_ErrString());
    return -1;
  }
  int result = LinkLockFile(path, source, &fd, local, me);
  fd.Reset();
  if (unlink(source.c_str()) != 0) {
    Msg_Append("msg.hostPosix.removeTempFailed", "Failed to unlink temporary file %s: %s\n", source.c_str(),
               Msg_ErrString());
  }
  return result;
}

int RemoveLockFile(const std::string &base, const char *suffix) {
  std::string path;
  if (!LockPath(base, suffix, &path)) {
    return -1;
  }
  if (unlink(path.c_str()) != 0) {
    Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", path.c_str(), Msg_ErrString());
    return -1;
  }
  return 1;
}

int AcquireLockFile(const std::string &base, const char *suffix, bool local) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
    int r = CreateLockFile(base, suffix, local);
    if (r != 0) {
      return r;
    }
    SleepMs(LOCK_RETRY_DELAY_MS);
  }
  Msg_Append("msg.hostPosix.unlockmultilock", "Cannot obtain lock %s.%s\n", base.c_str(), suffix);
  return -1;
}

// Hands fd's content to fn(chunk, size) until its end or until fn returns false.
// False on a read error.
template <typename Fn>
bool ForEachChunk(int fd, Fn &&fn) {
  char chunk[4096];
  for (;;) {
    size_t n = FileIO_ReadFull(fd, chunk, sizeof chunk);
    if (n < sizeof chunk && errno != 0) {
      return false;
    }
    if (n > 0 && !fn(chunk, n)) {
      return true;
    }
    if (n < sizeof chunk) {
      return true;
    }
  }
}

// Calls fn(line) for every line read from fd (the first LOCK_PATH_SIZE - 1 bytes of
// each) until fn returns false. False on a read error.
template <typename Fn>
bool ForEachLine(int fd, Fn &&fn) {
  std::string line;
  bool more = true;
  bool readOk = ForEachChunk(fd, [&](const char *chunk, size_t n) {
    for (size_t i = 0; i < n && more; i++) {
      if (chunk[i] != '\n') {
        if (line.size() < LOCK_PATH_SIZE - 1) {
          line.push_back(chunk[i]);
        }
        continue;
      }
      more = fn(line);
      line.clear();
    }
    return more;
  });
  if (readOk && more && !line.empty()) {
    fn(line);
  }
  return readOk;
}

bool ParseEntry(const std::string &line, LockEntry *entry) {
  char host[LOCK_PATH_SIZE];
  if (Hostinfo_ParseLockLine(line.data(), line.size(), &entry->pid, host, sizeof host) == 0) {
    return false;
  }
  entry->host = host;
  return true;
}

// Closes the new read list and renames it over the old one; the new file is removed
// on failure.
bool ReplaceReadList(UniqueFd *out, const std::string &newPath, const std::string &listPath) {
  if (!CloseChecked(out)) {
    Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", newPath.c_str(), Msg_ErrString());
    unlink(newPath.c_str());
    return false;
  }
  if (rename(newPath.c_str(), listPath.c_str()) != 0) {
    Msg_Append("msg.hostPosix.tempfilerename", "Cannot rename %s to %s (%s).\n", newPath.c_str(),
               listPath.c_str(), Msg_ErrString());
    unlink(newPath.c_str());
    return false;
  }
  return true;
}

int FailNewList(const std::string &newPath) {
  Msg_Append("msg.hostPosix.badwrite", "Error writing to %s: %s.\n", newPath.c_str(), Msg_ErrString());
  unlink(newPath.c_str());
  return -1;
}

void AppendLine(std::string *list, const LockEntry &entry) {
  char line[LOCK_PATH_SIZE + 16];
  if (entry.host.empty()) {
    snprintf(line, sizeof line, "%10d\n", entry.pid);
  } else {
    snprintf(line, sizeof line, "%10d %s\n", entry.pid, entry.host.c_str());
  }
  *list += line;
}

// The length of the read list as a reader's unlock rewrites it (every line that parses,
// in its own format), at most limit + 1; -1 on a read error. Reads from fd's offset.
long RewrittenLength(int fd, size_t limit) {
  std::string list;
  bool readOk = ForEachLine(fd, [&](const std::string &line) {
    LockEntry entry;
    if (ParseEntry(line, &entry)) {
      AppendLine(&list, entry);
    }
    return list.size() <= limit;
  });
  if (!readOk) {
    return -1;
  }
  return static_cast<long>(list.size() <= limit ? list.size() : limit + 1);
}

// Copies the read list into a new file, appends this reader's line and renames it
// over the list. Refused when the list with this line would be longer than the unlock
// of any of its readers can rewrite.
int AddReader(const std::string &base, const Identity &me) {
  std::string newPath;
  std::string listPath;
  if (!LockPath(base, kNewListSuffix, &newPath) || !LockPath(base, kReadSuffix, &listPath)) {
    return -1;
  }
  UniqueFd out(CreateExclusive(newPath, nullptr));
  if (!out.Valid()) {
    Msg_Append("msg.hostPosix.templockfileopen", "Cannot open lock file %s for writing (%s).\n",
               newPath.c_str(), Msg_ErrString());
    return -1;
  }
  UniqueFd in(OpenLockFileForRead(listPath));
  if (!in.Valid() && errno != ENOENT) {
    Msg_Append("msg.hostPosix.readersfileopen", "Cannot open lock file %s (%s).\n", listPath.c_str(),
               Msg_ErrString());
    unlink(newPath.c_str());
    return -1;
  }
  if (in.Valid()) {
    long length = RewrittenLength(in.Get(), kReadListLimit);
    if (length < 0 || lseek(in.Get(), 0, SEEK_SET) != 0) {
      Msg_Append("msg.hostPosix.readersfileopen", "Cannot open lock file %s (%s).\n", listPath.c_str(),
                 Msg_ErrString());
      unlink(newPath.c_str());
      return -1;
    }
    if (static_cast<size_t>(length) + me.line.size() > kReadListLimit) {
      Msg_Append("msg.hostPosix.tooManyLockers", "Too many lockers of file %s.\n", listPath.c_str());
      unlink(newPath.c_str());
      return -1;
    }
  }
  bool written = true;
  if (in.Valid() && !ForEachChunk(in.Get(), [&](const char *chunk, size_t n) {
        written = FileIO_WriteFull(out.Get(), chunk, n);
        return written;
      })) {
    Msg_Append("msg.hostPosix.readersfileopen", "Cannot open lock file %s (%s).\n", listPath.c_str(),
               Msg_ErrString());
    unlink(newPath.c_str());
    return -1;
  }
  if (!written || !FileIO_WriteFull(out.Get(), me.line.data(), me.line.size())) {
    return FailNewList(newPath);
  }
  in.Reset();
  return ReplaceReadList(&out, newPath, listPath) ? 1 : -1;
}

int LockReader(const std::string &base, bool local, const Identity &me) {
  int r = CreateLockFile(base, kWriteSuffix, local);
  if (r == 1) {
    if (RemoveLockFile(base, kWriteSuffix) < 0) {
      return -1;
    }
    return AddReader(base, me);
  }
  std::string writePath;
  if (!LockPath(base, kWriteSuffix, &writePath)) {
    return -1;
  }
  LockEntry writer;
  ReadResult read = ReadLockEntry(writePath, &writer);
  if (read == ReadResult::kMissing) {
    return r;  // the writer left after the test; its lock was held when looked at
  }
  if (read != ReadResult::kOk) {
    // A failed test already said what is wrong with the file.
    return r < 0 ? r : ReportReadFailure(writePath, read);
  }
  if (writer.host == me.host && writer.pid == me.pid) {
    return 1;
  }
  return r;
}

int LockWriter(const std::string &base, bool local, const Identity &me) {
  std::string listPath;
  if (!LockPath(base, kReadSuffix, &listPath)) {
    return -1;
  }
  UniqueFd in(OpenLockFileForRead(listPath));
  if (!in.Valid() && errno != ENOENT) {
    Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s (%s).\n", listPath.c_str(), Msg_ErrString());
    return -1;
  }
  if (in.Valid()) {
    bool live = false;
    bool readOk = ForEachLine(in.Get(), [&](const std::string &line) {
      LockEntry entry;
      if (!ParseEntry(line, &entry)) {
        return true;
      }
      live = entry.host != me.host || Probe(entry.pid) != Liveness::kGone;
      return !live;
    });
    if (!readOk) {
      Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s (%s).\n", listPath.c_str(), Msg_ErrString());
      return -1;
    }
    if (live) {
      return 0;
    }
    in.Reset();
    Msg_Post(MSG_INFO, "msg.hostPosix.removemultilock",
             "Stale lock file %s has been detected.\nIt will be removed automatically.\n", listPath.c_str());
    if (unlink(listPath.c_str()) != 0 && errno != ENOENT) {
      Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", listPath.c_str(), Msg_ErrString());
      return -1;
    }
  }
  return CreateLockFile(base, kWriteSuffix, local);
}

// Rewrites the read list without this reader's line and without the lines of readers
// gone from this host; deletes it when nothing is left.
int RemoveReader(const std::string &base, const Identity &me) {
  std::string listPath;
  std::string newPath;
  if (!LockPath(base, kReadSuffix, &listPath) || !LockPath(base, kNewListSuffix, &newPath)) {
    return -1;
  }
  UniqueFd in(OpenLockFileForRead(listPath));
  if (!in.Valid()) {
    Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s for reading (%s).\n", listPath.c_str(),
               Msg_ErrString());
    return -1;
  }
  std::string kept;
  bool found = false;
  bool tooMany = false;
  bool readOk = ForEachLine(in.Get(), [&](const std::string &line) {
    LockEntry entry;
    if (!ParseEntry(line, &entry)) {
      return true;
    }
    // One line per lock taken: a process that read-locked twice keeps its second line.
    if (!found && entry.pid == me.pid && entry.host == me.host) {
      found = true;
      return true;
    }
    if (entry.host == me.host && Probe(entry.pid) == Liveness::kGone) {
      Msg_Post(MSG_INFO, "msg.hostPosix.staleReader",
               "Lock file %s lists process %d as a reader.\nSince this process no longer exists, it will be "
               "removed from the list.\n",
               listPath.c_str(), entry.pid);
      return true;
    }
    AppendLine(&kept, entry);
    tooMany = kept.size() > kReadListLimit;
    return !tooMany;
  });
  in.Reset();
  if (!readOk) {
    Msg_Append("msg.hostPosix.fopen", "Cannot open lock file %s for reading (%s).\n", listPath.c_str(),
               Msg_ErrString());
    return -1;
  }
  if (tooMany) {
    Msg_Append("msg.hostPosix.tooManyLockers", "Too many lockers of file %s.\n", listPath.c_str());
    return -1;
  }
  if (!found) {
    Msg_Append("msg.hostPosix.notlocker", "PID %d is not a registered reader in lock %s.\n", me.pid,
               listPath.c_str());
    return -1;
  }
  if (kept.empty()) {
    if (unlink(listPath.c_str()) != 0) {
      Msg_Append("msg.hostPosix.unlink", "Cannot unlink %s: %s.\n", listPath.c_str(), Msg_ErrString());
      return -1;
    }
    return 1;
  }
  UniqueFd out(CreateExclusive(newPath, nullptr));
  if (!out.Valid()) {
    Msg_Append("msg.hostPosix.fopenw", "Cannot open lock file %s for writing (%s).\n", newPath.c_str(),
               Msg_ErrString());
    return -1;
  }
  if (!FileIO_WriteFull(out.Get(), kept.data(), kept.size())) {
    return FailNewList(newPath);
  }
  return ReplaceReadList(&out, newPath, listPath) ? 1 : -1;
}

// flock locks end when their open file is closed, so each one keeps its descriptor
// here until the matching unlock. The owner pid tells a forked child's inherited copy
// (which must not release the parent's lock) from the lock itself.
struct FlockHold {
  std::string name;
  bool reader;
  int fd;
  pid_t owner;
};

std::vector<FlockHold> &FlockHolds() {
  static std::vector<FlockHold> holds;
  return holds;
}

// False when the file cannot be opened (reason pending; the lock falls back to lock
// files); otherwise *result is the lock's result.
bool FlockLock(const char *fileName, bool reader, int *result) {
  UniqueFd fd(open(fileName, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", fileName, Msg_ErrString());
    return false;
  }
  if (flock(fd.Get(), (reader ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *result = 0;
    } else {
      Msg_Append("msg.host.badlock", "Cannot lock %s (%s).\n", fileName, Msg_ErrString());
      *result = -1;
    }
    return true;
  }
  FlockHolds().push_back({fileName, reader, fd.Release(), getpid()});
  *result = 1;
  return true;
}

// False when no flock lock of this name and flag is held (the lock then used lock
// files); otherwise *result is the unlock's result.
bool FlockUnlock(const char *fileName, bool reader, int *result) {
  std::vector<FlockHold> &holds = FlockHolds();
  for (size_t i = holds.size(); i-- > 0;) {
    if (holds[i].name != fileName || holds[i].reader != reader) {
      continue;
    }
    FlockHold hold = holds[i];
    holds.erase(holds.begin() + static_cast<std::ptrdiff_t>(i));
    *result = 1;
    if (hold.owner == getpid() && flock(hold.fd, LOCK_UN) != 0) {
      Msg_Append("msg.host.badunlock", "Cannot unlock %s (%s).\n", fileName, Msg_ErrString());
      *result = -1;
    }
    close(hold.fd);
    return true;
  }
  UniqueFd fd(open(fileName, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    Msg_Append("msg.host.badfile", "Cannot open %s (%s).\n", fileName, Msg_ErrString());
  }
  return false;
}

void ClearBase(char *baseOut, size_t baseOutSize) {
  if (baseOut != nullptr && baseOutSize > 0) {
    baseOut[0] = '\0';
  }
}

void CopyBase(const std::string &base, char *baseOut, size_t baseOutSize) {
  if (baseOut != nullptr) {
    Str_Strcpy(baseOut, base.c_str(), baseOutSize);
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void Hostinfo_LockLine(char *buf, size_t size) {
  int pid = static_cast<int>(getpid());
  const char *host = Hostinfo_HostName();
  if (host != nullptr) {
    Str_Sprintf(buf, size, "%10d %s\n", pid, host);
  } else {
    Str_Sprintf(buf, size, "%10d\n", pid);
  }
}

int Hostinfo_ParseLockLine(const char *text, size_t len, int *pid, char *host, size_t hostSize) {
  if (hostSize > 0) {
    host[0] = '\0';
  }
  size_t end = 0;
  while (end < len && end < LOCK_PATH_SIZE - 1 && text[end] != '\n' && text[end] != '\0') {
    end++;
  }
  size_t i = 0;
  while (i < end && IsSpace(text[i])) {
    i++;
  }
  bool negative = i < end && text[i] == '-';
  if (i < end && (text[i] == '-' || text[i] == '+')) {
    i++;
  }
  size_t digits = i;
  int64_t value = 0;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) {
      return 0;
    }
  }
  if (i == digits) {
    return 0;
  }
  value = negative ? -value : value;
  if (value > INT_MAX || value < INT_MIN) {
    return 0;
  }
  *pid = static_cast<int>(value);
  while (i < end && IsSpace(text[i])) {
    i++;
  }
  size_t start = i;
  while (i < end && !IsSpace(text[i])) {
    i++;
  }
  if (i == start) {
    return 1;
  }
  if (hostSize > 0) {
    size_t n = i - start < hostSize - 1 ? i - start : hostSize - 1;
    memcpy(host, text + start, n);
    host[n] = '\0';
  }
  return 2;
}

int Hostinfo_LockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize) {
  ClearBase(baseOut, baseOutSize);
  int result = 0;
  if (Config_GetBool(false, "host.useFlock") && FlockLock(fileName, reader, &result)) {
    return result;
  }
  bool local = IsLocal(fileName);
  if (!local && Hostinfo_HostName() == nullptr) {
    Msg_Append("msg.hostPosix.badremote",
               "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to "
               "lock\nremote file %s.\n",
               fileName);
    return -1;
  }
  Identity me = OwnIdentity(local);
  std::string base;
  if (!GetLockBaseName(fileName, &base)) {
    return -1;
  }
  CopyBase(base, baseOut, baseOutSize);
  if (!FileSystemSupportsLocking(base) || AcquireLockFile(base, kGuardSuffix, local) < 0) {
    return -1;
  }
  result = reader ? LockReader(base, local, me) : LockWriter(base, local, me);
  if (RemoveLockFile(base, kGuardSuffix) < 0) {
    return -1;
  }
  return result;
}

int Hostinfo_UnlockFile(const char *fileName, bool reader, char *baseOut, size_t baseOutSize) {
  ClearBase(baseOut, baseOutSize);
  int result = 0;
  if (Config_GetBool(false, "host.useFlock") && FlockUnlock(fileName, reader, &result)) {
    return result;
  }
  bool local = IsLocal(fileName);
  std::string base;
  if (!GetLockBaseName(fileName, &base)) {
    return -1;
  }
  CopyBase(base, baseOut, baseOutSize);
  if (!reader) {
    if (RemoveLockFile(base, kWriteSuffix) == 1) {
      return 1;
    }
    Msg_Append("msg.hostPosix.writeunlocked", "Error removing write lock %s.\n", base.c_str());
    return -1;
  }
  if (AcquireLockFile(base, kGuardSuffix, local) < 0) {
    return -1;
  }
  result = RemoveReader(base, OwnIdentity(local));
  if (RemoveLockFile(base, kGuardSuffix) < 0) {
    return -1;
  }
  return result;
}
