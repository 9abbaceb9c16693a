// The narrow file layer under the COW disk: every open, positioned transfer, sync, size query
// and close of a COW file goes through it, so tests can replace the system calls to make
// a chosen call fail or to stop the process after a chosen write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The system calls the layer uses. Replacements see the same arguments and must keep
// the calls' contracts (result and errno).
struct COWFileOps {
  int (*open)(const char *path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void *buf, size_t len, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buf, size_t len, off_t offset);
  int (*fstat)(int fd, struct stat *st);
  int (*close)(int fd);
  int (*fdatasync)(int fd);
};

// The system's own calls.
extern const COWFileOps cowFileSystemOps;

// Installs ops (null: the system's) and returns the previous table.
const COWFileOps *COWFile_SetOps(const COWFileOps *ops);

// True while the system's calls are installed: only then may a caller move a file's
// bytes by other calls (splice) than the layer's.
bool COWFile_UsesSystemCalls();

// Opens path for reading, and writing when writable; never blocks on a FIFO and never
// makes the descriptor the controlling terminal. The descriptor, or -1 with errno.
int COWFile_Open(const char *path, bool writable);

// A new file without a name (O_TMPFILE) in folder, open for reading and writing, made
// with mode less the umask. The descriptor, or -1 with errno (EOPNOTSUPP where the file
// system makes no such files).
int COWFile_OpenUnnamed(const char *folder, mode_t mode);

// Reads len bytes at offset, retrying interrupted and partial transfers; true when all
// arrived. A short read at end of file sets errno to EIO.
bool COWFile_Read(int fd, void *buf, size_t len, uint64_t offset);

// Writes len bytes at offset, the same way; true when all went out.
bool COWFile_Write(int fd, const void *buf, size_t len, uint64_t offset);

// Makes the file's data written so far, and the size it needs to be read back, durable
// (fdatasync); true on success, false with errno. A failure is not retried: the kernel
// may have dropped the unwritten pages, so a second call could report success for data
// that was lost.
bool COWFile_Sync(int fd);

// Starts writing len bytes at offset to the storage and returns without waiting for
// them (sync_file_range): a later COWFile_Sync then has less left to wait for. Only a
// hint; a failure shows at that sync, if anywhere.
void COWFile_StartWriteback(int fd, uint64_t offset, size_t len);

// Tells the kernel the file will be read front to back, so that it reads further ahead
// (posix_fadvise). Only a hint.
void COWFile_AdviseSequential(int fd);

// The file's status (length, device and inode); false with errno.
bool COWFile_Stat(int fd, struct stat *st);

// Closes fd (negative: nothing).
void COWFile_Close(int fd);
