// A Dictionary: an ordered list of named, typed settings.
//
// Entries read from text hold untyped text until first looked up (or assigned) with a
// type; only then is the text parsed, and errors are reported at that moment. A lookup
// that finds nothing stores its default, so later lookups return that stored value.
// Each entry remembers where its value came from, so that a dictionary can be written
// back to its file with only the changed and new settings rewritten (dictfile.h).
// Names are compared without regard to ASCII letter case.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr size_t DICT_NAME_SIZE = 1024;  // a formatted name is cut to 1023 characters

// A printf-style name formatted into DICT_NAME_SIZE bytes; a longer one is cut.
struct DictName {
  char text[DICT_NAME_SIZE];
};
DictName DictFormatName(const char *fmt, va_list ap);

// Declares `var`, the DictName formatted from the enclosing variadic function's fmt
// and arguments.
#define DICT_FORMAT_NAME(var, fmt)           \
  DictName var;                              \
  do {                                       \
    va_list dictNameArgs;                    \
    va_start(dictNameArgs, fmt);             \
    var = DictFormatName(fmt, dictNameArgs); \
    va_end(dictNameArgs);                    \
  } while (0)

enum DictType : int32_t {
  DICT_UNTYPED = 0,   // owned text as read (may be none)
  DICT_STRING = 1,    // owned string (may be none)
  DICT_BOOL = 2,      // bool
  DICT_LONG = 3,      // int32_t
  DICT_DOUBLE = 4,    // double
  DICT_TRISTATE = 5,  // int32_t: 0 false, 1 true, -1 default
};

enum DictOrigin : int32_t {
  DICT_SET = 0,      // assigned by the program; written when the dictionary is saved
  DICT_DEFAULT = 1,  // stored by a lookup that found nothing; never written or logged
  DICT_LOADED = 2,   // read from a file or a name=value text
};

union DictValue {
  char *str;  // DICT_UNTYPED, DICT_STRING
  bool b;
  int32_t l;  // DICT_LONG, DICT_TRISTATE
  double d;
};

struct DictEntry;

// One line of the file a dictionary was read from, kept to write the file back.
struct DictLine {
  char *text;        // the line exactly as read, line end included (may hold NUL bytes)
  size_t length;     // bytes in text
  DictEntry *entry;  // the entry defined on this line, or none
  DictLine *next;
  bool deleted;  // its entry was removed; the line goes too
};

struct DictEntry {
  char *name;  // as passed in or read, in its own letter case
  DictType type;
  DictValue value;
  bool modified;      // assigned by the program at least once; never cleared
  DictOrigin origin;  // only the low four bits of a passed origin are kept
  DictLine *line;     // the top-level file line it was read from, or none
  DictEntry *next;
};

struct Dictionary {
  DictEntry *firstEntry;
  DictEntry *lastEntry;
  DictLine *firstLine;
  DictLine *lastLine;
  const char *fileName;  // the file being read, for error messages; else none
  int32_t lineNumber;    // line being read, from 1; 0 when none
  void *index;           // the entries by case-folded name, for lookups; owned
};

// A new empty dictionary; out of memory stops the program.
Dictionary *Dictionary_Create();
// Clears and releases the dictionary (none is ignored).
void Dictionary_Free(Dictionary *dict);
// Releases every entry and line; fileName and lineNumber stay.
void Dictionary_Clear(Dictionary *dict);

// True when an entry has the name, a stored default included.
bool Dictionary_IsDefined(Dictionary *dict, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Typed lookup. def points to a value of the type (a char * for the two text types,
// a bool, an int32_t, a double); a missing name stores a copy of it with origin
// DICT_DEFAULT. An untyped entry takes the requested type by parsing its text (errors
// are posted). Returns the address of the entry's value field, valid until the entry
// changes, or none for an unknown type.
void *Dictionary_Get(Dictionary *dict, const void *def, DictType type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Typed assignment of a copy of *value; the entry ends with origin DICT_SET and
// modified set, even when the value did not change. Untyped text assigned to a typed
// entry is parsed as that type.
void Dictionary_Set(Dictionary *dict, const void *value, DictType type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Appends an untyped DICT_LOADED entry from "name=value" ("name" or "name=" give
// "true"); no existing entry is looked for, so an earlier one keeps answering.
DictEntry *Dictionary_SetFromString(Dictionary *dict, const char *text);

// The value as text ("true"/"false", "%ld", "%g", "default" for a tri-state -1);
// numbers live in a buffer shared by all dictionaries until the next call. None when
// the name is missing.
const char *Dictionary_GetAsString(Dictionary *dict, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Marks an existing entry as assigned (origin DICT_SET, modified); else nothing.
void Dictionary_MarkSet(Dictionary *dict, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// True when any entry was assigned by the program.
bool Dictionary_IsModified(const Dictionary *dict);

// Removes the boolean entries whose name begins with prefix (any letter case) and whose
// value equals value, with their file lines. Untyped matches are read as booleans
// first; matches of other types stay. Sets no modified flag.
void Dictionary_RemoveByPrefix(Dictionary *dict, const char *prefix, bool value);

// Writes every entry but the stored defaults to the log.
void Dictionary_Log(const Dictionary *dict);

// For the file reader and the tests.

// Appends a typed entry holding a copy of *value.
DictEntry *DictionaryAddEntry(Dictionary *dict, DictOrigin origin, const void *value, DictType type,
                              const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// Appends an untyped entry that takes over name and text (both heap strings).
DictEntry *DictAddEntry(Dictionary *dict, char *name, char *text, DictOrigin origin);
// Posts a "Dictionary Error", with the file and line when dict is reading a file; the
// detail is cut to 199 characters.
void DictError(const Dictionary *dict, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Gives an untyped entry a type by parsing its text; errors are posted.
void DictConvert(DictEntry *entry, DictType type);
// Boolean words: "", true/t/yes/y/on, "1" / false/f/no/n/off, "0" (any letter case).
// Other text gives false and sets *error (when given).
bool DictParseBool(const char *text, bool *error);
// A boolean word (1 or 0), or default/dontcare/auto (-1); other text gives 0 with
// *error set.
int32_t DictParseTriState(const char *text, bool *error);
