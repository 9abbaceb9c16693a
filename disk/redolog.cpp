#include "disk/redolog.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "cowdisk/cowdisk.h"
#include "cowdisk/cowformat.h"
#include "disk/commit.h"
#include "disk/disk.h"
#include "disk/file.h"
#include "host/hostinfo.h"
#include "loop/stub.h"
#include "util/fileio.h"

const MsgButton redoActionsAtOpen[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Cancel", "Cancel"}, {nullptr, nullptr}};
const MsgButton redoActionsAtOpenUndoable[] = {{"msg.Commit", "Commit"},
                                               {"msg.Discard", "Discard"},
                                               {"msg.Append", "Append"},
                                               {"msg.Cancel", "Cancel"},
                                               {nullptr, nullptr}};
const MsgButton redoActionsAtClose[] = {{"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {nullptr, nullptr}};
const MsgButton redoActionsAtCloseUndoable[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Keep", "Keep"}, {nullptr, nullptr}};

namespace {

// Setting names are formatted into this many bytes.
constexpr size_t kSettingNameSize = 1024;
constexpr char kUniqueAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kUniqueChars = 6;
constexpr int kUniqueAttempts = 100;

// Suffixes of the lock files and their temporaries that live next to a locked redo log
// and share its name as a prefix.
constexpr const char *kLockSuffixes[] = {".READLOCK", ".WRITELOCK", ".MULTILOCK", ".TMP"};

enum class RedoAction { COMMIT, DISCARD, APPEND, KEEP, CANCEL };

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
struct InfoFreer {
  void operator()(DiskInfo *info) const { Disk_FreeInfo(info); }
};

bool IsUndoable(DiskMode mode) {
  return mode == DISK_MODE_UNDOABLE || mode == DISK_MODE_UNDOABLE_APPEND;
}

const MsgButton *ChooseButtons(bool atOpen, DiskMode mode) {
  if (atOpen) {
    return IsUndoable(mode) ? redoActionsAtOpenUndoable : redoActionsAtOpen;
  }
  return IsUndoable(mode) ? redoActionsAtCloseUndoable : redoActionsAtClose;
}

int CountButtons(const MsgButton *buttons) {
  int n = 0;
  while (buttons[n].id != nullptr) {
    n++;
  }
  return n;
}

// Formats a file name into buf. A name that does not fit is refused with a message
// instead of stopping the program: names come from the user and the configuration.
__attribute__((format(printf, 3, 4))) bool FormatName(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) < size) {
    va_end(again);
    return true;
  }
  std::string full(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) {
    vsnprintf(full.data(), full.size() + 1, fmt, again);
  }
  va_end(again);
  if (size > 0) {
    buf[0] = '\0';
  }
  Msg_Append("msg.disk.nameTooLong", "The file name \"%s\" is too long.\n", full.c_str());
  return false;
}

// The redo-log directory of the disk, or "" for none. False when the disk's name is too
// long for a setting name.
bool RedoLogDirectory(const char *diskName, std::string *directory) {
  directory->clear();
  if (strlen(diskName) + sizeof ".redoLogDir" > kSettingNameSize) {
    Msg_Append("msg.disk.nameTooLong", "The file name \"%s\" is too long.\n", diskName);
    return false;
  }
  const char *dir = Config_GetString(nullptr, "%s.redoLogDir", diskName);
  if (dir == nullptr) {
    dir = Config_GetString(nullptr, "redoLogDir");
  }
  if (dir != nullptr) {
    *directory = dir;  // a copy: configuration strings change with later assignments
  }
  return true;
}

bool IsLockFileSuffix(const char *rest) {
  size_t len = strlen(rest);
  for (const char *suffix : kLockSuffixes) {
    size_t n = strlen(suffix);
    if (len >= n && strcmp(rest + len - n, suffix) == 0) {
      return true;
    }
  }
  // The link source of a lock: ".t" and the holder's PID, at least five digits.
  const char *t = strrchr(rest, '.');
  if (t == nullptr || t[1] != 't' || strlen(t + 2) < 5) {
    return false;
  }
  return strspn(t + 2, "0123456789") == strlen(t + 2);
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsSameFile(const char *a, const char *b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && SameFile(sa, sb);
}

// Replaces the six X at the end of name with characters from the system's secure random
// source until the name is free. False with errno set when none is found.
bool FillUnique(char *name) {
  char *x = name + strlen(name) - kUniqueChars;
  for (int attempt = 0; attempt < kUniqueAttempts; attempt++) {
    unsigned char bytes[kUniqueChars];
    ssize_t got;
    do {
      got = getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
      if (got >= 0) {
        errno = EIO;
      }
      return false;
    }
    for (int i = 0; i < kUniqueChars; i++) {
      x[i] = kUniqueAlphabet[bytes[i] % (sizeof kUniqueAlphabet - 1)];
    }
    struct stat st {};
    if (lstat(name, &st) != 0) {
      if (errno == ENOENT) {
        return true;
      }
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

bool MakeUniqueRedoName(const std::string &directory, const char *diskName, char *redoName, size_t size) {
  const char *base = nullptr;
  File_BaseName(diskName, &base);
  if (!FormatName(redoName, size, "%s/%s.REDO_XXXXXX", directory.c_str(), base)) {
    return false;
  }
  if (!FillUnique(redoName)) {
    Msg_Append("msg.disk.mktempFailed", "Failed to make unique file name\"%s\": %s.\n", redoName, Msg_ErrString());
    return false;
  }
  return true;
}

RedoAction ActionOfLabel(const char *label) {
  if (strcasecmp(label, "discard") == 0) {
    return RedoAction::DISCARD;
  }
  if (strcasecmp(label, "commit") == 0) {
    return RedoAction::COMMIT;
  }
  if (strcasecmp(label, "append") == 0) {
    return RedoAction::APPEND;
  }
  if (strcasecmp(label, "keep") == 0) {
    return RedoAction::KEEP;
  }
  return RedoAction::CANCEL;
}

RedoAction ChooseAction(const MsgButton *buttons, const char *diskName, DiskMode mode, bool noQuestion, bool atOpen) {
  int count = CountButtons(buttons);
  int answer;
  if (noQuestion) {
    answer = 2;
  } else if (atOpen) {
    answer = Msg_Question(buttons, "msg.disk.redoLogExists", "A redo log for %s disk %s was found.\n",
                          Disk_ModeName(mode), diskName);
  } else {
    answer = Msg_Question(buttons, "msg.disk.redoLogAction", "Select an action for the redo log of %s disk %s.\n",
                          Disk_ModeName(mode), diskName);
  }
  // No such answer (a list without a third one): nothing is touched.
  if (answer < 0 || answer >= count) {
    return RedoAction::CANCEL;
  }
  return ActionOfLabel(buttons[answer].label);
}

// Deletes a redo log under its write lock: another process that holds it (a machine
// keeping its changes there) would lose what it writes. False with the reason pending
// when it is held or cannot be deleted.
bool DeleteUnusedRedoLog(const char *redoName) {
  Disk *redo = Disk_Open(redoName, false, true);
  if (redo == nullptr) {
    return false;
  }
  if (!redo->remove(redo)) {
    Msg_Reset();
    Msg_Append("msg.disk.cantRemove", "Cannot remove \"%s\": %s.\n", redoName, Msg_ErrString());
    return false;
  }
  return true;
}

// The name under which to open the disk for the commit: the child is checked against
// its parent's name byte for byte, so when the redo log records the disk under another
// path (relative, through a link) that name is used, as long as it is the same file.
std::string CommitBaseName(const char *diskName, const char *redoName) {
  COWDiskHeader header;
  if (COWDisk_ReadHeader(redoName, &header) && (header.flags & COWDISK_FLAG_ROOT) == 0 &&
      IsSameFile(diskName, header.parentFileName)) {
    return header.parentFileName;
  }
  return diskName;
}

// Folds the redo log into the disk and deletes it (Disk_CommitChild).
bool CommitRedoLog(const char *diskName, const char *redoName) {
  return Disk_CommitChild(redoName, CommitBaseName(diskName, redoName).c_str(), false);
}

bool HandleRedoLog(const char *diskName, const char *redoName, DiskMode *mode, bool noQuestion, bool atOpen) {
  std::unique_ptr<DiskInfo, InfoFreer> info(Disk_GetInfo(redoName));
  if (info == nullptr) {
    return false;
  }
  // A redo log is a child over the disk: a root disk or the disk's own file under its
  // name would otherwise be discarded, or deleted unasked when it stores nothing.
  if (info->type != DISK_TYPE_COW || info->isRoot || IsSameFile(diskName, redoName)) {
    Msg_Append("msg.disk.badRedo", "Bad redo log \"%s\"\n", redoName);
    return false;
  }
  if (info->commitInterrupted) {
    // The disk holds part of the redo log already: anything but the rest of the commit
    // would leave it half-written.
    Msg_Post(MSG_INFO, "msg.disk.commitResumed",
             "A commit of the redo log \"%s\" into %s was interrupted; it is completed now.\n", redoName, diskName);
    return CommitRedoLog(diskName, redoName);
  }
  if (info->usedSectors == 0) {
    return DeleteUnusedRedoLog(redoName);
  }
  switch (ChooseAction(ChooseButtons(atOpen, *mode), diskName, *mode, noQuestion, atOpen)) {
    case RedoAction::DISCARD:
      return DeleteUnusedRedoLog(redoName);
    case RedoAction::COMMIT:
      return CommitRedoLog(diskName, redoName);
    case RedoAction::APPEND:
      *mode = DISK_MODE_UNDOABLE_APPEND;
      return true;
    case RedoAction::KEEP:
      return true;
    case RedoAction::CANCEL:
      break;
  }
  Msg_Append("msg.disk.cancelRedo", "Canceled redo operation.\n");
  return false;
}

}  // namespace

const char *Disk_ModeName(DiskMode mode) {
  switch (mode) {
    case DISK_MODE_PERSISTENT:
      return Config_GetString("persistent", "disklib.diskmode.persistent");
    case DISK_MODE_NONPERSISTENT:
      return Config_GetString("non-persistent", "disklib.diskmode.nonpersistent");
    case DISK_MODE_UNDOABLE:
    case DISK_MODE_UNDOABLE_APPEND:
      return Config_GetString("undoable", "disklib.diskmode.undoable");
  }
  return "";
}

bool COWDisk_ReadHeader(const char *name, COWDiskHeader *header) {
  UniqueFd fd(open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    return false;
  }
  uint8_t bytes[COWDISK_HEADER_SIZE];
  errno = 0;
  size_t got = FileIO_ReadFull(fd.Get(), bytes, sizeof bytes);
  int err = errno;
  if (got != sizeof bytes || !COWDisk_IsCOWHeader(bytes, got)) {
    fd.Reset();
    errno = (got != sizeof bytes && err != 0) ? err : EINVAL;
    return false;
  }
  COWDisk_DecodeHeader(bytes, header, nullptr);
  return true;
}

bool Disk_FindRedoLog(const char *diskPath, const char *directory, char *redoName, size_t size, bool *found) {
  *found = false;
  struct stat disk {};
  if (stat(diskPath, &disk) != 0) {
    Msg_Append("msg.disk.filestat", "Can't stat disk %s: %s.\n", diskPath, Msg_ErrString());
    return false;
  }
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory));
  if (dir == nullptr) {
    Msg_Append("msg.disk.badredodir", "Can't open redo log directory %s: %s.\n", directory, Msg_ErrString());
    return false;
  }
  const char *base = nullptr;
  File_BaseName(diskPath, &base);
  const std::string prefix = std::string(base) + ".REDO";

  COWDiskHeader header;
  while (const dirent *entry = readdir(dir.get())) {
    if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0 || IsLockFileSuffix(entry->d_name + prefix.size())) {
      continue;
    }
    if (!FormatName(redoName, size, "%s/%s", directory, entry->d_name)) {
      return false;
    }
    if (!COWDisk_ReadHeader(redoName, &header)) {
      Msg_Append("msg.disk.readredohdr", "Error opening redo log %s: %s.\n", redoName, Msg_ErrString());
      return false;
    }
    // A root disk names no parent: it is nobody's redo log.
    if ((header.flags & COWDISK_FLAG_ROOT) != 0) {
      continue;
    }
    struct stat parent {};
    if (stat(header.parentFileName, &parent) != 0) {
      Msg_Append("msg.disk.redoparentstat", "Can't stat parent disk %s for redo log %s: %s.\n", header.parentFileName,
                 redoName, Msg_ErrString());
      return false;
    }
    if (SameFile(parent, disk)) {
      *found = true;
      return true;
    }
  }
  return true;
}

bool Disk_CheckRedoLog(char **diskName, char *redoName, size_t size, DiskMode *mode, bool noQuestion, bool atOpen) {
  std::string directory;
  if (!RedoLogDirectory(*diskName, &directory)) {
    return false;
  }
  bool found = false;
  if (!directory.empty()) {
    char *full = Hostinfo_Fullpath(*diskName);
    if (full == nullptr) {
      return false;
    }
    free(*diskName);
    *diskName = full;
    if (!Disk_FindRedoLog(*diskName, directory.c_str(), redoName, size, &found)) {
      return false;
    }
  } else {
    if (!FormatName(redoName, size, "%s.REDO", *diskName)) {
      return false;
    }
    found = File_Exists(redoName);
  }
  if (!found) {
    return directory.empty() || MakeUniqueRedoName(directory, *diskName, redoName, size);
  }
  return HandleRedoLog(*diskName, redoName, mode, noQuestion, atOpen);
}
