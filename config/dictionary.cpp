/*
 * Keeps named settings in a linked list in the order they were added, with a hash index beside it
 * for lookup by name. An entry read from text starts untyped; the first Get or Set that names a
 * type makes DictConvert parse the text in place, and the entry carries that type from then on.
 * Get stores its default as a new entry when the name is missing, while Set marks its entry as
 * assigned. The list owns the entries and the index only points at them, so adding, removing and
 * clearing must change both together.
 */
#include "config/dictionary.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "loop/stub.h"
#include "msg/msg.h"
#include "util/util.h"

namespace {

constexpr size_t kErrorDetailSize = 200;
constexpr size_t kNumberBufferSize = 1000;

// Shared by calls of Dictionary_GetAsString: a number returned as text holds only until the next
// number is formatted here.
char numberText[kNumberBufferSize];

// Both kinds hold an owned char pointer in the value, which is what decides whether a value has to
// be freed.
bool IsText(DictType type) {
  return type == DICT_UNTYPED || type == DICT_STRING;
}

bool IsKnownType(DictType type) {
  return type >= DICT_UNTYPED && type <= DICT_TRISTATE;
}

// Keeps the low four bits of an origin, so 0x13 is stored as 3. Both functions that create entries
// pass their origin through here.
DictOrigin LowBits(DictOrigin origin) {
  return static_cast<DictOrigin>(static_cast<uint32_t>(origin) & 0xFu);
}

char *DupOrPanic(const char *s, const char *what) {
  if (s == nullptr) {
    return nullptr;
  }
  char *copy = strdup(s);
  if (copy == nullptr) {
    Panic("%s", what);
  }
  return copy;
}

// Names compare without regard to case: the index holds them folded. A file of many
// settings would otherwise take time in the square of their number to load.
using EntryIndex = std::unordered_map<std::string, DictEntry *>;

std::string Folded(const char *name) {
  std::string key(name);
  for (char &c : key) {
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// Creates the index on first use, since a dictionary starts out zeroed. The field has no type of
// its own, so the cast here and the one in Dictionary_Free must name the same map type.
EntryIndex &Index(Dictionary *dict) {
  if (dict->index == nullptr) {
    dict->index = new EntryIndex;
  }
  return *static_cast<EntryIndex *>(dict->index);
}

DictEntry *FindEntry(Dictionary *dict, const char *name) {
  EntryIndex &index = Index(dict);
  auto it = index.find(Folded(name));
  return it != index.end() ? it->second : nullptr;
}

void AppendEntry(Dictionary *dict, DictEntry *e) {
  // emplace leaves an existing key alone: if a name is added twice, both entries stand in the list
  // but lookups keep finding the first.
  Index(dict).emplace(Folded(e->name), e);
  if (dict->lastEntry == nullptr) {
    dict->firstEntry = e;
  } else {
    dict->lastEntry->next = e;
  }
  dict->lastEntry = e;
}

// A copy of a value of the given type; strings are duplicated.
DictValue CopyValue(const void *value, DictType type, const char *oomText) {
  DictValue v{};
  switch (type) {
    case DICT_UNTYPED:
    case DICT_STRING:
      // For text the argument points to a char pointer, not to the characters. A null string stays
      // null rather than becoming empty.
      v.str = DupOrPanic(*static_cast<const char *const *>(value), oomText);
      break;
    case DICT_BOOL:
      v.b = *static_cast<const bool *>(value);
      break;
    case DICT_LONG:
    case DICT_TRISTATE:
      v.l = *static_cast<const int32_t *>(value);
      break;
    case DICT_DOUBLE:
      v.d = *static_cast<const double *>(value);
      break;
  }
  return v;
}

void ReleaseValue(DictValue &v, DictType type) {
  if (IsText(type)) {
    free(v.str);
    v.str = nullptr;
  }
}

bool SameValue(const DictValue &a, const DictValue &b, DictType type) {
  switch (type) {
    case DICT_UNTYPED:
    case DICT_STRING:
      // Two null strings are the same, but null and the empty string differ.
      if (a.str == nullptr || b.str == nullptr) {
        return a.str == b.str;
      }
      return strcmp(a.str, b.str) == 0;
    case DICT_BOOL:
      return a.b == b.b;
    case DICT_LONG:
    case DICT_TRISTATE:
      return a.l == b.l;
    case DICT_DOUBLE:
      return a.d == b.d;
  }
  return false;
}

// Parses text as an integer with automatic base; saturates at the 32-bit limits.
int32_t ParseLong(const char *text, bool *error) {
  *error = false;
  if (*text == '\0') {
    return 0;
  }
  char *end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" gives 16 and "010" gives 8. Trailing characters
  // set the error but keep the number before them, so "12ab" gives 12 with an error. A value out
  // of range is no error: "3000000000" gives 2147483647.
  long v = strtol(text, &end, 0);
  *error = *end != '\0';
  if (v > INT32_MAX) {
    return INT32_MAX;
  }
  if (v < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

double ParseDouble(const char *text, bool *error) {
  char *end = nullptr;
  double v = strtod(text, &end);
  *error = *end != '\0';
  return v;
}

// The value as text, for retyping an entry that is asked for with another type.
std::string ValueText(const DictEntry *e) {
  char buf[64];
  switch (e->type) {
    case DICT_UNTYPED:
    case DICT_STRING:
      return e->value.str != nullptr ? e->value.str : "";
    case DICT_BOOL:
      return e->value.b ? "true" : "false";
    case DICT_LONG:
      snprintf(buf, sizeof buf, "%ld", static_cast<long>(e->value.l));
      return buf;
    case DICT_TRISTATE:
      return e->value.l == -1 ? "default" : e->value.l == 1 ? "true" : "false";
    case DICT_DOUBLE:
      // Seventeen significant digits are enough to read the same double back.
      snprintf(buf, sizeof buf, "%.17g", e->value.d);
      return buf;
  }
  return "";
}

// Brings a typed entry to another type through its text. Names are read and assigned
// with one type throughout, so this only guards memory safety when they are not.
void Retype(DictEntry *e, DictType type) {
  if (e->type == type || (IsText(e->type) && IsText(type))) {
    return;
  }
  // The text must be taken before the old value is released, as it may be read from it. The entry
  // then passes through the untyped state because DictConvert accepts nothing else. A double 1.5
  // asked for as an integer becomes "1.5", which parses as 1 and is reported as invalid.
  char *text = DupOrPanic(ValueText(e).c_str(), "Dictionary: out of memory\n");
  ReleaseValue(e->value, e->type);
  e->type = DICT_UNTYPED;
  e->value.str = text;
  if (type != DICT_UNTYPED) {
    DictConvert(e, type);
  }
}

void MarkAssigned(DictEntry *e) {
  e->modified = true;
  e->origin = DICT_SET;
}

void ReleaseEntry(DictEntry *e) {
  free(e->name);
  ReleaseValue(e->value, e->type);
  free(e);
}

void DropDeletedLines(Dictionary *dict) {
  // Walks by the address of the incoming link, so that removing the first line needs no special
  // case. The last line is rebuilt on the way as the latest one kept, and ends up null when none
  // is left.
  DictLine **link = &dict->firstLine;
  dict->lastLine = nullptr;
  while (*link != nullptr) {
    DictLine *line = *link;
    if (!line->deleted) {
      dict->lastLine = line;
      link = &line->next;
      continue;
    }
    *link = line->next;
    free(line->text);
    free(line);
  }
}

}  // namespace

DictName DictFormatName(const char *fmt, va_list ap) {
  DictName n;
  // A name too long for the buffer is cut to fit, and a formatting failure gives an empty name.
  if (vsnprintf(n.text, sizeof n.text, fmt, ap) < 0) {
    n.text[0] = '\0';
  }
  return n;
}

Dictionary *Dictionary_Create() {
  auto *dict = static_cast<Dictionary *>(calloc(1, sizeof(Dictionary)));
  if (dict == nullptr) {
    Panic("Dictionary_Create: unable to allocate memory");
  }
  return dict;
}

void Dictionary_Free(Dictionary *dict) {
  if (dict == nullptr) {
    return;
  }
  // Clearing comes first because it empties the index, which must still exist then.
  Dictionary_Clear(dict);
  delete static_cast<EntryIndex *>(dict->index);
  free(dict);
}

void Dictionary_Clear(Dictionary *dict) {
  DictEntry *e = dict->firstEntry;
  while (e != nullptr) {
    DictEntry *next = e->next;
    ReleaseEntry(e);
    e = next;
  }
  DictLine *line = dict->firstLine;
  while (line != nullptr) {
    DictLine *next = line->next;
    free(line->text);
    free(line);
    line = next;
  }
  dict->firstEntry = dict->lastEntry = nullptr;
  dict->firstLine = dict->lastLine = nullptr;
  // The map itself is kept for reuse; its pointers must go, since the entries they led to have
  // just been freed.
  if (dict->index != nullptr) {
    Index(dict).clear();
  }
}

bool Dictionary_IsDefined(Dictionary *dict, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return FindEntry(dict, name.text) != nullptr;
}

// Returns a pointer into the entry, so it lasts only while the entry does, and a later Get or Set
// with another type changes what it points to. The default is copied only if the name is missing;
// from then on the stored entry answers and later defaults are ignored. An unknown type yields
// null.
void *Dictionary_Get(Dictionary *dict, const void *def, DictType type, const char *fmt, ...) {
  if (!IsKnownType(type)) {
    return nullptr;
  }
  DICT_FORMAT_NAME(name, fmt);

  DictEntry *e = FindEntry(dict, name.text);
  if (e == nullptr) {
    // The finished name goes through "%s" so that a percent sign in it is not taken as a format
    // again.
    e = DictionaryAddEntry(dict, DICT_DEFAULT, def, type, "%s", name.text);
    return &e->value;
  }
  if (e->type == DICT_UNTYPED && type != DICT_UNTYPED) {
    DictConvert(e, type);
  } else {
    Retype(e, type);
  }
  return &e->value;
}

void Dictionary_Set(Dictionary *dict, const void *value, DictType type, const char *fmt, ...) {
  if (!IsKnownType(type)) {
    return;
  }
  DICT_FORMAT_NAME(name, fmt);

  DictEntry *e = FindEntry(dict, name.text);
  if (e == nullptr) {
    e = DictionaryAddEntry(dict, DICT_SET, value, type, "%s", name.text);
    MarkAssigned(e);
    return;
  }
  // The entry is brought to the caller's type before the comparison below, which needs both values
  // in the same form. An untyped assignment leaves the entry's type alone.
  if (e->type == DICT_UNTYPED && type != DICT_UNTYPED) {
    DictConvert(e, type);
  } else if (type != DICT_UNTYPED) {
    Retype(e, type);
  }

  // The copy takes the entry's type: untyped text assigned to a typed entry is parsed.
  DictEntry copy{};
  // The name is only borrowed, for the message DictConvert posts if the text does not parse; the
  // temporary entry never frees it.
  copy.name = e->name;
  copy.type = type;
  copy.value = CopyValue(value, type, "Dictionary_Set: can't allocate memory\n");
  if (type == DICT_UNTYPED && e->type != DICT_UNTYPED) {
    DictConvert(&copy, e->type);
  }
  // An equal value keeps the stored one, so a string pointer handed out earlier stays valid. The
  // entry still counts as assigned.
  if (SameValue(copy.value, e->value, e->type)) {
    ReleaseValue(copy.value, copy.type);
  } else {
    ReleaseValue(e->value, e->type);
    e->value = copy.value;
  }
  MarkAssigned(e);
}

DictEntry *Dictionary_SetFromString(Dictionary *dict, const char *text) {
  // Splits at the first equals sign, so "a=b=c" names "a" with the value "b=c". A bare "name" and
  // "name=" both get the value "true".
  const char *eq = strchr(text, '=');
  size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - text) : strlen(text);
  const char *value = eq != nullptr && eq[1] != '\0' ? eq + 1 : "true";
  char *name = strndup(text, nameLen);
  char *valueCopy = strdup(value);
  if (name == nullptr || valueCopy == nullptr) {
    Panic("Dictionary_SetFromString: couldn't allocate memory\n");
  }
  // Ownership of both strings passes to the new entry, which stays untyped until it is looked up
  // with a type.
  return DictAddEntry(dict, name, valueCopy, DICT_LOADED);
}

// Reads without converting, so an untyped entry stays untyped. Null means a missing name, a null
// string or a tri-state outside -1 to 1. Text belongs to the entry and must not be freed by the
// caller.
const char *Dictionary_GetAsString(Dictionary *dict, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);

  const DictEntry *e = FindEntry(dict, name.text);
  if (e == nullptr) {
    return nullptr;
  }
  switch (e->type) {
    case DICT_UNTYPED:
    case DICT_STRING:
      return e->value.str;
    case DICT_BOOL:
      return e->value.b ? "true" : "false";
    case DICT_LONG:
      Str_Sprintf(numberText, sizeof numberText, "%ld", static_cast<long>(e->value.l));
      return numberText;
    case DICT_DOUBLE:
      // This form is for display and keeps six significant digits: 0.1234567 comes out as
      // "0.123457".
      Str_Sprintf(numberText, sizeof numberText, "%g", e->value.d);
      return numberText;
    case DICT_TRISTATE:
      switch (e->value.l) {
        case 1:
          return "true";
        case 0:
          return "false";
        case -1:
          return "default";
        default:
          return nullptr;
      }
  }
  return nullptr;
}

// Marks an existing entry as assigned without touching its value, for callers that changed it
// through the pointer from Dictionary_Get. An unknown name is ignored.
void Dictionary_MarkSet(Dictionary *dict, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  DictEntry *e = FindEntry(dict, name.text);
  if (e != nullptr) {
    MarkAssigned(e);
  }
}

bool Dictionary_IsModified(const Dictionary *dict) {
  for (const DictEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->modified) {
      return true;
    }
  }
  return false;
}

// Removes the entries whose name starts with the prefix, in any case, and whose boolean equals the
// given value. Entries already of another type stay. An empty prefix matches any name.
void Dictionary_RemoveByPrefix(Dictionary *dict, const char *prefix, bool value) {
  size_t prefixLen = strlen(prefix);
  DictEntry **link = &dict->firstEntry;
  while (*link != nullptr) {
    DictEntry *e = *link;
    if (strncasecmp(e->name, prefix, prefixLen) != 0) {
      link = &e->next;
      continue;
    }
    // Untyped entries under the prefix become boolean here and remain so even if they are kept.
    if (e->type == DICT_UNTYPED) {
      DictConvert(e, DICT_BOOL);
    }
    if (e->type != DICT_BOOL || e->value.b != value) {
      link = &e->next;
      continue;
    }
    // The line must let go of the entry before it is freed. It is only flagged here, and unlinked
    // in one pass at the end.
    if (e->line != nullptr) {
      e->line->deleted = true;
      e->line->entry = nullptr;
    }
    *link = e->next;
    // The key is built from the entry's name, so this has to come before the entry is released.
    Index(dict).erase(Folded(e->name));
    ReleaseEntry(e);
  }
  // The removed entries may have included the last one, so the tail is found again; appending
  // relies on it.
  dict->lastEntry = nullptr;
  for (DictEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    dict->lastEntry = e;
  }
  DropDeletedLines(dict);
}

void Dictionary_Log(const Dictionary *dict) {
  for (const DictEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    // Defaults that Dictionary_Get stored are left out, so the log shows what was loaded or
    // assigned.
    if (e->origin == DICT_DEFAULT) {
      continue;
    }
    switch (e->type) {
      case DICT_UNTYPED:
      case DICT_STRING:
        Log("DICT %25s = %s\n", e->name, e->value.str != nullptr ? e->value.str : "");
        break;
      case DICT_BOOL:
        Log("DICT %25s = %s\n", e->name, e->value.b ? "TRUE" : "FALSE");
        break;
      case DICT_LONG:
      case DICT_TRISTATE:
        Log("DICT %25s = %li\n", e->name, static_cast<long>(e->value.l));
        break;
      case DICT_DOUBLE:
        Log("DICT %25s = %g\n", e->name, e->value.d);
        break;
      default:
        Log("DICT %25s = <unknown parameter type>\n", e->name);
        break;
    }
  }
}

// Copies both name and value, and panics when memory runs out. It does not look for an existing
// entry, so callers that want one entry per name must search first, as Get and Set do.
DictEntry *DictionaryAddEntry(Dictionary *dict, DictOrigin origin, const void *value, DictType type,
                              const char *fmt, ...) {
  constexpr const char *kOom = "DictionaryAddEntry: can't allocate memory\n";
  DICT_FORMAT_NAME(name, fmt);

  auto *e = static_cast<DictEntry *>(calloc(1, sizeof(DictEntry)));
  if (e == nullptr) {
    Panic("%s", kOom);
  }
  e->name = DupOrPanic(name.text, kOom);
  e->type = type;
  e->value = CopyValue(value, type, kOom);
  e->origin = LowBits(origin);
  AppendEntry(dict, e);
  return e;
}

// Takes over name and text, which must come from malloc: they are freed with the entry, or at once
// if the entry cannot be allocated. In that case the error is posted and null is returned instead
// of a panic.
DictEntry *DictAddEntry(Dictionary *dict, char *name, char *text, DictOrigin origin) {
  auto *e = static_cast<DictEntry *>(calloc(1, sizeof(DictEntry)));
  if (e == nullptr) {
    free(name);
    free(text);
    DictError(dict, "DictAddEntry: can't allocate memory.\n");
    return nullptr;
  }
  e->name = name;
  e->type = DICT_UNTYPED;
  e->value.str = text;
  e->origin = LowBits(origin);
  AppendEntry(dict, e);
  return e;
}

// The message carries file and line only when the dictionary has a file name set; pass null for an
// error not tied to a position. Detail text beyond 199 characters is cut.
void DictError(const Dictionary *dict, const char *fmt, ...) {
  char detail[kErrorDetailSize];
  va_list ap;
  va_start(ap, fmt);
  if (vsnprintf(detail, sizeof detail, fmt, ap) < 0) {
    detail[0] = '\0';
  }
  va_end(ap);
  if (dict != nullptr && dict->fileName != nullptr) {
    Msg_Post(MSG_ERROR, "msg.dictionary.errorfileline", "Dictionary Error\nFile: %s   Line: %i\n%s",
             dict->fileName, dict->lineNumber, detail);
    return;
  }
  Msg_Post(MSG_ERROR, "msg.dictionary.error", "Dictionary Error\n%s", detail);
}

void DictConvert(DictEntry *e, DictType type) {
  if (e->type != DICT_UNTYPED || !IsKnownType(type) || type == DICT_UNTYPED) {
    return;
  }
  // The text is already owned by the entry, so becoming a string only changes the type; a null
  // stays null.
  if (type == DICT_STRING) {
    e->type = DICT_STRING;
    return;
  }
  // Parse into locals and store before reporting: the report looks up message texts
  // in the configuration, which may reach this very dictionary.
  char *text = e->value.str;
  // Null text parses like empty text: true for a boolean, 1 for a tri-state and 0 for a number.
  const char *t = text != nullptr ? text : "";
  bool error = false;
  const char *complaint = nullptr;
  DictValue v{};
  switch (type) {
    case DICT_BOOL:
      v.b = DictParseBool(t, &error);
      complaint = "Value `%s' for variable `%s'\nis not a valid boolean value\n";
      break;
    case DICT_LONG:
      v.l = ParseLong(t, &error);
      complaint = "Value `%s' for variable `%s'\nis not a valid integer value\n";
      break;
    case DICT_DOUBLE:
      v.d = ParseDouble(t, &error);
      complaint = "Value `%s' for variable `%s'\nis not a valid floating-point value\n";
      break;
    case DICT_TRISTATE:
      v.l = DictParseTriState(t, &error);
      complaint = "Value `%s' for variable `%s'\nis not a valid tri-state value\n";
      break;
    default:
      break;
  }
  // The message needs the text after it has been freed, so a copy is made, but only on error.
  std::string shown = error ? std::string(t) : std::string();
  free(text);
  e->value = v;
  e->type = type;
  if (error) {
    DictError(nullptr, complaint, shown.c_str(), e->name);
  }
}

// Empty text counts as true, like a setting that is merely named. Unrecognized text such as "2"
// gives false and sets the error, which may be null if the caller does not care.
bool DictParseBool(const char *text, bool *error) {
  if (error != nullptr) {
    *error = false;
  }
  static constexpr const char *kTrue[] = {"", "true", "t", "yes", "y", "on"};
  static constexpr const char *kFalse[] = {"false", "f", "no", "n", "off"};
  for (const char *w : kTrue) {
    if (strcasecmp(text, w) == 0) {
      return true;
    }
  }
  if (strcmp(text, "1") == 0) {
    return true;
  }
  for (const char *w : kFalse) {
    if (strcasecmp(text, w) == 0) {
      return false;
    }
  }
  if (strcmp(text, "0") == 0) {
    return false;
  }
  if (error != nullptr) {
    *error = true;
  }
  return false;
}

int32_t DictParseTriState(const char *text, bool *error) {
  // The boolean words are tried first with a flag of their own, since failing there is no error
  // yet: "auto" fails as a boolean but gives -1. Only text that fits neither set, such as "maybe",
  // returns 0 with the error set.
  bool boolError = false;
  bool b = DictParseBool(text, &boolError);
  *error = false;
  if (!boolError) {
    return b ? 1 : 0;
  }
  if (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 ||
      strcasecmp(text, "auto") == 0) {
    return -1;
  }
  *error = true;
  return 0;
}
