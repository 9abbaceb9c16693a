// A read-only structural check of COW disk files and their parent chains. It reads the
// file format itself, with its own bounds checks, so that a damaged file is described
// rather than trusted; it never writes a disk file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cowdisk/cowformat.h"

// The bytes of one COW file as the check sees them.
struct DiskCliCheckSource {
  void *ctx;
  uint64_t length;  // bytes
  // Reads len bytes at offset; offset + len never exceeds length. False on an error.
  bool (*read)(void *ctx, uint64_t offset, void *buf, size_t len);
  // Where bytes other than zero may start again at or after offset (a sparse file's
  // holes are skipped); null reads everything.
  uint64_t (*dataFrom)(void *ctx, uint64_t offset);
};

// What the check learnt of one file, for the checks across the parent chain.
struct DiskCliCheckFacts {
  bool recognized;  // a COW header of version 1: the fields below are the header's
  bool isRoot;
  uint32_t capacity;
  uint32_t cylinders;  // a root disk's geometry; 0 in a child
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint32_t parentGeneration;
  bool commitRecorded;  // a child's commit record: commitGeneration is the parent's coming one
  uint32_t commitGeneration;
  char parentFileName[COWDISK_PARENTNAME_SIZE];  // a child's, always NUL-terminated
  uint32_t tables;  // map entries that passed, tables and grains
  uint32_t grains;
  uint64_t unreferencedSectors;  // behind the root directory, reached by no entry
  uint64_t storedSectors;  // the whole sectors behind the root directory: tables and grains
  uint64_t fileBytes;
  uint32_t problems;
};

// Checks the header rules, the root directory and every grain table of one file: each
// table and grain inside the file and behind the root directory, no two entries sharing
// file sectors, no grain beyond the capacity. Prints one line per problem (at most a few
// per kind) as "label: text" on out, and a progress line when showProgress. Returns the
// number of problems, also in facts. lines, when given, receives each printed text
// without its label.
uint32_t DiskCliCheck_Image(const DiskCliCheckSource *source, const char *label, bool showProgress, FILE *out,
                            DiskCliCheckFacts *facts, std::vector<std::string> *lines = nullptr);

// One file of a checked chain, for a report in another form than the text.
struct DiskCliCheckFile {
  std::string name;  // as opened
  bool read;  // opened and checked: facts hold what the check found
  DiskCliCheckFacts facts;
  std::vector<std::string> problems;  // the report's lines about this file, without the name
};

struct DiskCliCheckReport {
  std::vector<DiskCliCheckFile> files;  // the disk first, then each parent reached
  uint32_t problems;  // in all, as the text's last line counts them
};

// Checks the file by name and then each parent down to the root disk: every file as
// above, each child's parent generation and capacity against its parent, a chain that
// loops or a parent that is missing. A child that matches its parent only through its
// commit record is reported as an interrupted commit that committing it again completes
// (the parent alone is then not whole). Takes a read lock on each file while it reads it,
// as an open for reading does. Prints the report on out; true when every file is sound.
// report, when given, receives the same findings file by file.
bool DiskCliCheck_Chain(const char *name, FILE *out, DiskCliCheckReport *report = nullptr);

// text with every byte that is not printable shown as \xNN: names and texts read from a
// disk header must not put control sequences on the user's terminal.
std::string DiskCliCheck_Printable(const char *text);
