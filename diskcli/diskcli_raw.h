// The raw-image side of import and export: a raw image read in sector-aligned pieces
// that skips the holes of a sparse file, and a raw image written sparsely (all-zero
// sectors become holes) when it is a regular file, sequentially otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DISKCLI_RAW_SECTOR = 512;

struct DiskCliRaw {
  int fd;
  uint64_t size;      // bytes: the image's length when reading, written so far otherwise
  bool regular;       // a regular file: holes can be skipped and made
  bool storage;       // a regular file or block device, which holds the image once synced
  bool stream;        // read front to back only (a pipe): its length is not known
  uint64_t position;  // bytes of a stream read so far
  bool created;       // the writer created or truncated this file (removed on abort)
  bool unnamed;       // the writer's regular file has no name until DiskCliRaw_Publish
  char *replaces;     // owned: the file an unnamed one takes the place of; null for a new name
  uint64_t writebackFrom;  // byte from which an unnamed file's storage was not asked to write
  uint64_t room;      // bytes the writer may write: a block device's length, else no bound
  char *name;         // owned copy of the file name
};

// Opens a raw image (a file or a block device) for reading. False after a Warning.
bool DiskCliRaw_OpenRead(const char *name, DiskCliRaw *raw);

// The standard input as a raw image to read, for the name "-": a file or block device on
// it is read as by name; anything else (a pipe) is a stream of unknown length (size 0)
// read front to back. False after a Warning.
bool DiskCliRaw_OpenStdin(DiskCliRaw *raw);

// True when nothing follows what a stream gave so far (it reads one byte to tell);
// always true for files and devices. False also after a read error (with a Warning).
bool DiskCliRaw_AtEnd(DiskCliRaw *raw);

// The standard output as a raw image to write, for the name "-": written front to back,
// zeros included (a pipe has no holes). Whatever the program prints on standard output
// goes to standard error from here on, so that only the image reaches the output.
// False after a Warning.
bool DiskCliRaw_CreateStdout(DiskCliRaw *raw);

// The first range holding data at or after offset, as whole sectors: [*start, *end).
// Without holes information the whole rest of the image is one range. False when no
// data follows offset.
bool DiskCliRaw_NextData(DiskCliRaw *raw, uint64_t offset, uint64_t *start, uint64_t *end);

// Reads len bytes at offset; bytes past the end of the image read as zeros. A stream is
// read only forwards: offset must be where the last read ended. False after a Warning.
bool DiskCliRaw_Read(DiskCliRaw *raw, uint64_t offset, void *buf, size_t len);

// Opens name for writing a raw image. An existing file or block device is overwritten
// only when the user answers yes to the question. A regular file (new, or in the place
// of an existing one) is written without a name (COWDisk_OpenUnnamedBeside) and gets it
// from DiskCliRaw_Publish: until then a stop or a crash leaves no part of an image under
// the name, and an existing file as it was. Where the file system makes no files without
// a name it is created, or truncated, under its name instead. A block device is opened
// exclusively (refused when mounted or held by another program, and kept from being
// mounted while open) and written in place (room is its length); other files that are
// not regular (pipes, character devices) are written without a question. False after a
// Warning (also when the user refused or the device is in use).
bool DiskCliRaw_Create(const char *name, DiskCliRaw *raw);

// Writes len bytes (whole sectors) at offset. Offsets must follow each other. In a
// regular file all-zero sectors are skipped and left as holes.
bool DiskCliRaw_Write(DiskCliRaw *raw, uint64_t offset, const void *buf, size_t len);

// Writes len bytes of zeros (whole sectors) at offset, which follows the last write: in
// a regular file they are left as a hole without a look at them, elsewhere written out.
bool DiskCliRaw_WriteZeros(DiskCliRaw *raw, uint64_t offset, uint64_t len);

// Gives a regular file its final length (the holes at its end).
// False after a Warning.
bool DiskCliRaw_Finish(DiskCliRaw *raw, uint64_t size);

// Syncs a complete image that has no name yet and gives it its name, or renames it over
// the file it replaces (COWDisk_PublishFile). Any other file or block device is synced
// (for a device the sync also flushes its write cache), and the folder of a file made
// under its name as well. True at once for what keeps nothing (a pipe). False with the
// reason pending; an image without a name then stays so.
bool DiskCliRaw_Publish(DiskCliRaw *raw);

// Closes the image; with removePartial, a file the writer created is deleted again (one
// without a name goes with the close).
// False after a Warning when the close failed, which on a network file system can be a
// write that failed late; a file the writer created is then deleted as well.
bool DiskCliRaw_Close(DiskCliRaw *raw, bool removePartial);

// The length in sectors of the run of sectors starting at sector `from` of buf (`count`
// sectors) that are all zero (*zero true) or all hold data (*zero false).
size_t DiskCliRaw_Run(const uint8_t *buf, size_t count, size_t from, bool *zero);
