// Host queries: names, paths, free space, file-system type, group membership, the
// temporary directory, the log file name and the memory size. Failures are reported
// with Warning (texts without a newline) except where a function says it is silent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The official (canonical) name of this host, or none when its node name does not
// resolve. The resolver is asked once per process; the answer, also a missing one,
// is kept for the whole run. The string is owned by the module. Silent.
const char *Hostinfo_HostName();

// A new string (caller frees): the current directory, or none.
char *Hostinfo_Cwd();

// A new string (caller frees): name made absolute against the current directory
// ("." and ".." kept, links not resolved); none or "" gives the current directory.
// An absolute name comes back as a copy without a look at the current directory.
char *Hostinfo_Fullpath(const char *name);

// Bytes available to unprivileged users on the file system holding path, measured at
// the nearest existing ancestor when path does not exist yet; -1 on failure.
int64_t Hostinfo_GetFreeSpace(const char *path);

// True when path lies on NFS or SMB; false also when it cannot be examined. Silent.
bool Hostinfo_IsNetworkFileSystem(const char *path);

// True when a disk file counts as lying on a network file system: where
// Hostinfo_IsNetworkFileSystem says so, and always with the setting "fake.diskremote"
// (which lets a local folder stand for a network one). Decides the lock lines' format
// and the remote-disk hint at creation. Silent.
bool Hostinfo_IsRemoteFile(const char *path);

// True when gid is one of the process's supplementary groups.
bool IsGroupMember(gid_t gid);

// True when path is a directory this process may create files in (write and search
// permission for its class of user; always for the superuser). A missing path gives
// false silently.
bool Hostinfo_IsWritableDir(const char *path);

// A new string (caller frees): the first writable directory among the setting
// "tmpDirectory" (only when useConfig), $TMPDIR, "/tmp", "~", the current directory
// and "/", each expanded as a file name; none when no candidate qualifies.
char *Hostinfo_GetTmpDir(bool useConfig);

// A new string (caller frees): the setting "log.filename" (only when useConfig), else
// "<temporary directory>/zelvar-log", expanded as a file name; none on failure.
char *Hostinfo_GetLogFileName(bool useConfig);

// Total memory and swap in MiB from "/proc/meminfo". False when it cannot be read;
// a missing figure counts as 0. Silent.
bool Hostinfo_GetMemoryInfo(uint32_t *memoryMB, uint32_t *swapMB);

// The same from a file in the "/proc/meminfo" format (at most its first 64 KiB).
bool Hostinfo_ReadMemoryInfo(const char *path, uint32_t *memoryMB, uint32_t *swapMB);

// The program path slot: stores name when the slot is empty and name is given (the
// caller keeps that string alive); returns the slot's content, or none.
const char *Hostinfo_ProgramName(const char *name);
