/*
 * Turns a disk name into an open, locked Disk and keeps track of the locks the process holds. An
 * open checks that the name can be read, offers it to the registered types in turn, then takes the
 * file lock on the disk that results. Disks locked here sit on a process-wide list, which
 * unlocking and freeing take them off and which lets a process about to end release what is left.
 * Information queries use the same probing but skip the lock, and copy their records out before
 * closing the disk.
 */
#include "disk/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "cowdisk/cowdisk.h"
#include "host/hostlock.h"
#include "loop/stub.h"
#include "msg/msg.h"

const DiskTypeOpenFn diskTypes[] = {COWDisk_Open, nullptr};

namespace {

constexpr const char kFileId[] = "F(508)";
constexpr size_t kLockBaseSize = 1000;

// Points at the caller's array and does not copy it, so a registry given to Disk_SetTypes must
// outlive its use.
const DiskTypeOpenFn *activeTypes = diskTypes;

// The disks holding a lock, newest first: disks are opened and closed on one thread.
Disk *lockedDisks = nullptr;

// Walks the links rather than the disks, so removing the head needs no special case. A disk that
// is not on the list changes nothing.
void ForgetLocked(Disk *disk) {
  for (Disk **at = &lockedDisks; *at != nullptr; at = &(*at)->nextLocked) {
    if (*at == disk) {
      *at = disk->nextLocked;
      disk->nextLocked = nullptr;
      return;
    }
  }
}

// The name must be readable before any type is asked. Non-blocking, so that a FIFO
// named as a disk cannot stall the probe.
bool ProbeReadable(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s\n", name, Msg_ErrString());
    return false;
  }
  close(fd);
  return true;
}

Disk *DiskProbeOpen(const char *name, bool writable, bool lockForWrite, bool takeLock) {
  if (!ProbeReadable(name)) {
    return nullptr;
  }
  for (const DiskTypeOpenFn *type = activeTypes; *type != nullptr; type++) {
    DiskOpenResult r = (*type)(name, writable);
    if (r.outcome == DISK_OPEN_FAILED) {
      // The type recognised its own file, so no later type is asked and its reason stays pending.
      return nullptr;
    }
    if (r.outcome == DISK_NOT_THIS_TYPE) {
      Msg_Reset();
      continue;
    }
    if (!takeLock || Disk_Lock(name, r.disk, lockForWrite)) {
      return r.disk;
    }
    // Disk_Lock left locked false and its reason pending, so the close has no lock to release.
    r.disk->close(r.disk);
    return nullptr;
  }
  Msg_Append("msg.disklib.notRecognized", "\"%s\" is not a recognized disk type.\n", name);
  return nullptr;
}

// The result points into info or into the disk: use it before Disk_ClearInfo frees the record's
// strings.
const char *LockName(Disk *disk, DiskInfo *info) {
  *info = DiskInfo{};
  disk->getInfo(disk, info);
  return info->name != nullptr ? info->name : disk->name;
}

}  // namespace

const DiskTypeOpenFn *Disk_SetTypes(const DiskTypeOpenFn *types) {
  const DiskTypeOpenFn *previous = activeTypes;
  activeTypes = types != nullptr ? types : diskTypes;
  return previous;
}

Disk *Disk_Open(const char *name, bool writable, bool lockForWrite) {
  return DiskProbeOpen(name, writable, lockForWrite, true);
}

Disk *Disk_Alloc(const char *name) {
  // Zeroed memory matters: a null operation means not offered, a null parent means a root disk,
  // and locked starts false.
  Disk *disk = static_cast<Disk *>(calloc(1, sizeof(Disk)));
  if (disk == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", kFileId, __LINE__);
  }
  disk->name = strdup(name);
  if (disk->name == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", kFileId, __LINE__);
  }
  return disk;
}

void Disk_Free(Disk *disk) {
  if (disk == nullptr) {
    return;
  }
  // A freed disk left on the list would have Disk_ReleaseLocks follow a dangling pointer.
  if (disk->locked) {
    ForgetLocked(disk);  // a caller that frees a disk without unlocking it
  }
  free(disk->name);
  memset(disk, 0, sizeof *disk);
  free(disk);
}

bool Disk_Lock(const char *name, Disk *disk, bool forWrite) {
  // Stays false on the paths that return true without a lock (locking off, or OK to the error
  // hint), so Disk_Unlock then does nothing.
  disk->locked = false;
  if (!Config_GetBool(true, "disk.locking")) {
    return true;
  }
  DiskInfo info;
  const char *lockName = LockName(disk, &info);
  char lockBase[kLockBaseSize];
  lockBase[0] = '\0';
  // The result is 1 when the lock was taken and 0 when others hold it; anything else is an error,
  // and the user decides.
  int r = Hostinfo_LockFile(lockName, !forWrite, lockBase, sizeof lockBase);
  Disk_ClearInfo(&info);

  if (r == 1) {
    disk->locked = true;
    // Kept because the release must name the same kind of lock that was taken.
    disk->lockedForWrite = forWrite;
    disk->nextLocked = lockedDisks;
    lockedDisks = disk;
    return true;
  }
  if (r == 0) {
    Msg_Hint(true, "hint.disklib.islocked", MSG_HINT_OK,
             "Opening disk %s failed because it is locked by other VMs.\n\n"
             "A single VM may hold a write lock (persistent or undoable disk), or multiple VMs may hold "
             "a read lock (nonpersistent disk).\n\n"
             "It is also possible that the existing locks are stale.  Check the files\n\n"
             "%s.READLOCK\n%s.WRITELOCK\n\n"
             "They contain lines in the form PID [HOSTNAME], indicating that process PID on host "
             "HOSTNAME is holding the lock (a missing HOSTNAME refers to the local host).  If none of "
             "these processes exist, the files may be safely removed.\n\n"
             "Removing valid locks may lead to corruption of your disk file.\n",
             name, lockBase, lockBase);
    Msg_Append("msg.disklib.islocked", "Disk file %s is locked by other VMs.\n", name);
    return false;
  }
  int answer = Msg_Hint(true, "hint.disklib.lockerror", MSG_HINT_OKCANCEL,
                        "An error occurred while attempting to lock disk %s.  Zelvar cannot detect if "
                        "other processes are using this disk at this time.\n\n"
                        "If your disk is on a FAT filesystem, this message is harmless. You can press OK "
                        "safely if you are certain that no other application is currently accessing the "
                        "disk.\n\n"
                        "Press OK to continue, Cancel to abort.  If you choose not to show this hint in "
                        "the future, Cancel is implied.\n",
                        name);
  // 0 is OK: the pending reasons are dropped and the disk is used unlocked. 1 is Cancel, and any
  // other answer means the hint was hidden.
  if (answer == 0) {
    Msg_Reset();
    return true;
  }
  // Only an OK the user gave opens a disk others may be using; a hidden hint is no
  // answer.
  Msg_Append("msg.disklib.lockerror", "Failed to lock disk file %s for %s.\n", name,
             forWrite ? "writing" : "reading");
  if (answer != 1) {
    Msg_Append("msg.disklib.lockerrorHidden",
               "It is not opened without its lock while the hint that offers that is hidden.\n");
  }
  return false;
}

bool Disk_Unlock(Disk *disk) {
  if (!disk->locked) {
    return true;
  }
  // Comes off the list before the release is tried, so a failed release is not tried again and the
  // loop in Disk_ReleaseLocks still ends.
  ForgetLocked(disk);
  disk->locked = false;
  DiskInfo info;
  const char *lockName = LockName(disk, &info);
  int r = Hostinfo_UnlockFile(lockName, !disk->lockedForWrite, nullptr, 0);
  Disk_ClearInfo(&info);
  if (r >= 0) {
    return true;
  }
  Msg_Post(MSG_ERROR, "msg.disklib.unlock", "Error unlocking disk file %s.\n", disk->name);
  return false;
}

void Disk_ReleaseLocks() {
  while (lockedDisks != nullptr) {
    Disk_Unlock(lockedDisks);
  }
}

DiskInfo *Disk_GetInfo(const char *name) {
  DiskInfo *info = static_cast<DiskInfo *>(calloc(1, sizeof(DiskInfo)));
  if (info == nullptr) {
    Panic("malloc fail in Disk_GetInfo()\n");
  }
  Disk *disk = DiskProbeOpen(name, false, false, false);
  if (disk == nullptr) {
    free(info);
    return nullptr;
  }
  disk->getInfo(disk, info);
  disk->close(disk);
  return info;
}

DiskInfo *Disk_GetChainInfo(const char *name, size_t *count) {
  *count = 0;
  Disk *disk = DiskProbeOpen(name, false, false, false);
  if (disk == nullptr) {
    return nullptr;
  }
  size_t depth = 0;
  // Counts first so that one allocation fits the chain: a child over a parent over a root gives
  // depth 3, with the child in infos[0] and the root in infos[2].
  for (Disk *d = disk; d != nullptr; d = d->parent) {
    depth++;
  }
  auto *infos = static_cast<DiskInfo *>(calloc(depth, sizeof(DiskInfo)));
  if (infos == nullptr) {
    Panic("malloc fail in Disk_GetChainInfo()\n");
  }
  for (Disk *d = disk; d != nullptr; d = d->parent) {
    d->getInfo(d, &infos[(*count)++]);
  }
  // Closes the parents too, since a child owns its parent.
  disk->close(disk);
  return infos;
}

void Disk_FreeChainInfo(DiskInfo *infos, size_t count) {
  for (size_t i = 0; infos != nullptr && i < count; i++) {
    Disk_ClearInfo(&infos[i]);
  }
  free(infos);
}

void Disk_ClearInfo(DiskInfo *info) {
  free(info->name);
  info->name = nullptr;
  // The type decides which fields are owned strings, so it must still be set here. Freed pointers
  // become null, which makes a second call harmless.
  if (info->type == DISK_TYPE_COW) {
    free(info->parentName);
    free(info->shortText);
    free(info->longText);
    info->parentName = info->shortText = info->longText = nullptr;
  }
}

void Disk_FreeInfo(DiskInfo *info) {
  if (info == nullptr) {
    return;
  }
  Disk_ClearInfo(info);
  free(info);
}
