// The text form of a Dictionary: reading a file with its includes, and writing the
// dictionary back so that unchanged files come out byte for byte.
//
// Format: one setting a line, "name = value"; "#" starts a comment outside quotes; a
// value in single or double quotes is the text between them; "include file" reads
// another file (its name used as written) into the same dictionary, at most 30 levels
// deep. Only regular files are read. Values are kept as untyped text until the program
// looks them up.
#pragma once

#include "config/dictionary.h"

constexpr size_t DICT_LINE_SIZE = 2048;  // a longer line is read in pieces of 2047 bytes
constexpr int DICT_MAX_INCLUDE_DEPTH = 30;
// Bounds of one load, so that any set of files loads in bounded time and memory: files
// included in all (a file that includes itself is left out and reported once), and the
// size of a file and of all the files read.
constexpr int DICT_MAX_INCLUDED_FILES = 64;
constexpr size_t DICT_MAX_FILE_BYTES = size_t{1} << 20;

// Replaces the dictionary's entries and lines by those of the file ("-" is standard
// input); every entry read gets the origin. No file name clears the dictionary. A file
// that cannot be read is reported and leaves the dictionary as it was. Syntax errors are
// posted with the file and line; an error ends the parsing of the file it occurs in,
// while its remaining lines are still kept for writing the file back.
void Dictionary_Load(Dictionary *dict, const char *fileName, DictOrigin origin);

// Writes the dictionary to the file: each line read, as it was, except those whose
// setting the program assigned, which are rewritten as "name = value"; then the
// settings assigned since the file was read, after one blank line. With the header flag
// a "#!" line naming the program goes first (unless the file has one) and the file
// becomes executable wherever it is readable. False with the reason pending.
bool Dictionary_Write(const Dictionary *dict, const char *fileName, bool withHeader);
