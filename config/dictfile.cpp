#include "config/dictfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "loop/stub.h"
#include "msg/msg.h"
#include "util/fileio.h"

namespace {

constexpr const char kStdinName[] = "<stdin>";

// One physical line (or piece of an overlong one) as read, NUL-terminated after
// length for the parser, which stops at the first NUL.
struct LineBuffer {
  char text[DICT_LINE_SIZE];
  size_t length;
};

enum class LineKind { kNone, kAssignment, kInclude };

// What one line defines; the strings are heap copies handed on to the dictionary.
struct LineRecord {
  LineKind kind = LineKind::kNone;
  char *name = nullptr;
  char *value = nullptr;
  char *includeFile = nullptr;

  LineRecord() = default;
  LineRecord(const LineRecord &) = delete;
  LineRecord &operator=(const LineRecord &) = delete;
  ~LineRecord() {
    free(name);
    free(value);
    free(includeFile);
  }
};

enum class ReadResult { kLine, kEnd, kStop };

// What one load has read so far: the files open now (for cycles), how many were
// included, how many bytes were read, and which of the limits were reported already.
struct LoadState {
  struct Id {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Id> open;
  int includedFiles = 0;
  uint64_t bytes = 0;  // of every file
  uint64_t topBytes = 0;  // of the file loaded, whose lines are kept
  bool cycleReported = false;
  bool tooManyReported = false;
  bool tooLargeReported = false;
};

struct Token {
  const char *start = nullptr;
  size_t length = 0;
  bool Present() const { return start != nullptr; }
  bool Is(std::string_view word) const { return Present() && std::string_view(start, length) == word; }
  bool Quoted() const { return Present() && (*start == '"' || *start == '\''); }
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}

bool IsQuote(char c) {
  return c == '"' || c == '\'';
}

bool IsWordChar(char c) {
  return c != '\0' && !IsBlank(c) && !IsLineEnd(c) && !IsQuote(c) && c != '#' && c != '=';
}

char *CopyOrPanic(const char *start, size_t length, const char *what) {
  char *copy = strndup(start, length);
  if (copy == nullptr) {
    Panic("%s", what);
  }
  return copy;
}

// Reads up to a line feed or DICT_LINE_SIZE - 1 bytes; false at end of file.
bool ReadPhysicalLine(FILE *f, LineBuffer *buf) {
  buf->length = 0;
  while (buf->length < DICT_LINE_SIZE - 1) {
    int c = getc(f);
    if (c == EOF) {
      break;
    }
    buf->text[buf->length++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  buf->text[buf->length] = '\0';
  return buf->length > 0;
}

// The next token at or after p, moving p behind it; none at a comment or the line end.
Token DictNextToken(const Dictionary *dict, const char *&p) {
  while (IsBlank(*p)) {
    p++;
  }
  Token t;
  if (*p == '\0' || *p == '#' || IsLineEnd(*p)) {
    return t;
  }
  t.start = p;
  if (IsQuote(*p)) {
    const char *close = strchr(p + 1, *p);
    if (close == nullptr) {
      DictError(dict, "Missing closing quote\n");
      p += strlen(p);
    } else {
      p = close + 1;
    }
  } else if (*p == '=') {
    p++;
  } else {
    while (IsWordChar(*p)) {
      p++;
    }
  }
  t.length = static_cast<size_t>(p - t.start);
  return t;
}

// The value of an assignment, from p (just behind the "="); none when empty. Leaves
// p at the end of what was scanned.
Token DictScanValue(const char *&p) {
  while (IsBlank(*p)) {
    p++;
  }
  const char *start = p;
  bool inQuotes = IsQuote(*p);
  if (inQuotes) {
    p++;
  }
  for (; *p != '\0' && !IsLineEnd(*p); p++) {
    if (inQuotes && IsQuote(*p)) {
      inQuotes = false;
    } else if (!inQuotes && *p == '#') {
      break;
    }
  }
  const char *end = p;
  while (end > start && IsBlank(end[-1])) {
    end--;
  }
  Token t;
  if (end > start) {
    t.start = start;
    t.length = static_cast<size_t>(end - start);
  }
  return t;
}

bool ParseInclude(const Dictionary *dict, const char *p, LineRecord *rec) {
  Token file = DictNextToken(dict, p);
  if (!file.Present()) {
    DictError(dict, "No file specified for include\n");
    return false;
  }
  if (file.Is("=")) {
    DictError(dict, "Syntax error in include\n");
    return false;
  }
  if (DictNextToken(dict, p).Present()) {
    DictError(dict, "Syntax error in include\n");
    return false;
  }
  if (file.Quoted()) {
    // Text between the quotes; an unclosed one runs to the end of the line text.
    size_t inner = file.length - 1;
    if (inner > 0 && file.start[file.length - 1] == file.start[0]) {
      inner--;
    }
    rec->includeFile = CopyOrPanic(file.start + 1, inner, "DictReadLine: can't allocate memory");
  } else {
    rec->includeFile = CopyOrPanic(file.start, file.length, "DictReadLine: can't allocate memory\n");
  }
  rec->kind = LineKind::kInclude;
  return true;
}

bool ParseAssignment(const Dictionary *dict, Token name, const char *p, LineRecord *rec) {
  if (!DictNextToken(dict, p).Is("=")) {
    DictError(dict, "Malformed assignment\n");
    return false;
  }
  Token value = DictScanValue(p);
  if (!value.Present()) {
    DictError(dict, "Missing right-hand side of assignment\n");
    return false;
  }
  if (*value.start == '=') {
    DictError(dict, "Values may not begin with '='\n");
    return false;
  }
  const char *text = value.start;
  size_t length = value.length;
  if (value.Quoted()) {
    if (length < 2 || text[length - 1] != text[0]) {
      DictError(dict, "Invalid string\n");
    }
    length = length >= 3 ? length - 2 : 0;
    text = length > 0 ? text + 1 : text;
  }
  if (DictNextToken(dict, p).Present()) {
    DictError(dict, "Syntax error in parameter\n");
    return false;
  }
  rec->name = CopyOrPanic(name.start, name.length, "DictReadLine: can't allocate memory\n");
  rec->value = CopyOrPanic(text, length, "DictReadLine: can't allocate memory\n");
  rec->kind = LineKind::kAssignment;
  return true;
}

// Reads and parses one line. kStop after a syntax error (reported), kEnd at end of file.
ReadResult DictReadLine(Dictionary *dict, FILE *f, LineBuffer *buf, LineRecord *rec) {
  if (!ReadPhysicalLine(f, buf)) {
    return ReadResult::kEnd;
  }
  if (dict->lineNumber < INT32_MAX) {
    dict->lineNumber++;
  }
  const char *p = buf->text;
  Token first = DictNextToken(dict, p);
  if (!first.Present()) {
    return ReadResult::kLine;
  }
  bool ok = first.Is("include") ? ParseInclude(dict, p, rec) : ParseAssignment(dict, first, p, rec);
  return ok ? ReadResult::kLine : ReadResult::kStop;
}

void DictAddLine(Dictionary *dict, const LineBuffer &buf, DictEntry *entry) {
  auto *line = static_cast<DictLine *>(calloc(1, sizeof(DictLine)));
  char *text = static_cast<char *>(malloc(buf.length + 1));
  if (line == nullptr || text == nullptr) {
    Panic("Dict: Out of memory\n");
  }
  memcpy(text, buf.text, buf.length + 1);
  line->text = text;
  line->length = buf.length;
  line->entry = entry;
  if (entry != nullptr) {
    entry->line = line;
  }
  if (dict->lastLine == nullptr) {
    dict->firstLine = line;
  } else {
    dict->lastLine->next = line;
  }
  dict->lastLine = line;
}

// Why a dictionary file is not read.
enum class OpenResult { kOpened, kCannotOpen, kNotRegular, kTooLarge };

// Opens a dictionary file for reading. Only regular files of at most DICT_MAX_FILE_BYTES,
// opened without blocking: a pipe, a device or an endless file named by the user or by
// a configuration file could block or never end. id receives the file's identity.
OpenResult OpenDictFile(const char *name, FILE **file, LoadState::Id *id) {
  *file = nullptr;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return OpenResult::kCannotOpen;
  }
  UniqueFd owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return OpenResult::kNotRegular;
  }
  if (static_cast<uint64_t>(st.st_size) > DICT_MAX_FILE_BYTES) {
    return OpenResult::kTooLarge;
  }
  *id = {st.st_dev, st.st_ino};
  *file = fdopen(fd, "r");
  if (*file == nullptr) {
    return OpenResult::kCannotOpen;
  }
  owner.Release();
  return OpenResult::kOpened;
}

void DictReadFile(Dictionary *dict, FILE *f, int depth, DictOrigin origin, LoadState *load);

// Reads the included file into the dictionary; false when it cannot be opened. A file
// that includes itself (directly or through others), and includes past the limit of a
// load, are left out and reported once each. Its errors show its own name and line
// numbers.
bool FollowInclude(Dictionary *dict, const char *name, int depth, DictOrigin origin, LoadState *load) {
  if (load->includedFiles >= DICT_MAX_INCLUDED_FILES) {
    if (!load->tooManyReported) {
      load->tooManyReported = true;
      DictError(dict, "More than %d included files; the others are left out\n", DICT_MAX_INCLUDED_FILES);
    }
    return true;
  }
  FILE *inc = nullptr;
  LoadState::Id id{};
  OpenResult opened = OpenDictFile(name, &inc, &id);
  if (opened == OpenResult::kTooLarge) {
    DictError(dict, "Dict include file %s is larger than %zu bytes\n", name, DICT_MAX_FILE_BYTES);
    return false;
  }
  if (opened != OpenResult::kOpened) {
    DictError(dict, "Cannot open dict include file %s\n", name);
    return false;
  }
  for (const LoadState::Id &o : load->open) {
    if (o.dev == id.dev && o.ino == id.ino) {
      fclose(inc);
      if (!load->cycleReported) {
        load->cycleReported = true;
        DictError(dict, "Dict include file %s includes itself; the include is left out\n", name);
      }
      return true;
    }
  }
  load->includedFiles++;
  load->open.push_back(id);
  const char *savedName = dict->fileName;
  int32_t savedLine = dict->lineNumber;
  dict->fileName = name;
  dict->lineNumber = 0;
  DictReadFile(dict, inc, depth + 1, origin, load);
  fclose(inc);
  dict->fileName = savedName;
  dict->lineNumber = savedLine;
  load->open.pop_back();
  return true;
}

void DictReadFile(Dictionary *dict, FILE *f, int depth, DictOrigin origin, LoadState *load) {
  if (depth > DICT_MAX_INCLUDE_DEPTH) {
    DictError(dict, "Too many include levels\n");
    return;
  }
  LineBuffer buf;
  for (;;) {
    LineRecord rec;
    ReadResult r = DictReadLine(dict, f, &buf, &rec);
    if (r == ReadResult::kEnd) {
      return;
    }
    load->bytes += buf.length;
    load->topBytes += depth == 0 ? buf.length : 0;
    if (load->bytes > DICT_MAX_FILE_BYTES) {
      // Files that grew since they were opened, or standard input: nothing more is read
      // into the dictionary.
      if (!load->tooLargeReported) {
        load->tooLargeReported = true;
        DictError(dict, "More than %zu bytes of dictionary files; the rest is left out\n", DICT_MAX_FILE_BYTES);
      }
      break;
    }
    if (r == ReadResult::kStop) {
      break;
    }
    DictEntry *entry = nullptr;
    if (rec.kind == LineKind::kAssignment) {
      if (Dictionary_IsDefined(dict, "%s", rec.name)) {
        DictError(dict, "Variable `%s' is already defined\n", rec.name);
      } else {
        entry = DictAddEntry(dict, rec.name, rec.value, origin);
        rec.name = rec.value = nullptr;
      }
    } else if (rec.kind == LineKind::kInclude && !FollowInclude(dict, rec.includeFile, depth, origin, load)) {
      break;
    }
    if (depth == 0) {
      DictAddLine(dict, buf, entry);
    }
  }
  // Parsing of this file ended early. The top-level file's remaining lines, the one in
  // error included, are still kept as they are, so writing it back loses none of them.
  if (depth != 0) {
    return;
  }
  // The file's own bytes stay bounded even when it grew since it was opened.
  for (;;) {
    DictAddLine(dict, buf, nullptr);
    if (load->topBytes > DICT_MAX_FILE_BYTES || !ReadPhysicalLine(f, &buf)) {
      return;
    }
    load->topBytes += buf.length;
  }
}

void AppendEntryText(std::string &out, const DictEntry *e) {
  char buf[64];
  out += e->name;
  out += " = ";
  switch (e->type) {
    case DICT_UNTYPED:
    case DICT_STRING:
      out += '"';
      out += e->value.str != nullptr ? e->value.str : "";
      out += "\"\n";
      return;
    case DICT_BOOL:
      out += e->value.b ? "TRUE\n" : "FALSE\n";
      return;
    case DICT_LONG:
      snprintf(buf, sizeof buf, "%li\n", static_cast<long>(e->value.l));
      out += buf;
      return;
    case DICT_DOUBLE:
      snprintf(buf, sizeof buf, "%g\n", e->value.d);
      out += buf;
      return;
    case DICT_TRISTATE:
      out += e->value.l == -1 ? "DEFAULT\n" : e->value.l == 1 ? "TRUE\n" : "FALSE\n";
      return;
  }
  Panic("Dictionary internal error - unknown parameter type\n");
}

// The program's path for the "#!" header: the registered program name when absolute,
// else joined to the current directory when it holds a "/", else the setting.
std::string ProgramPath() {
  const char *program = Hostinfo_ProgramName(nullptr);
  if (program != nullptr && program[0] == '/') {
    return program;
  }
  if (program != nullptr && strchr(program, '/') != nullptr) {
    char *cwd = Hostinfo_Cwd();
    if (cwd != nullptr) {
      std::string path = std::string(cwd) + "/" + program;
      free(cwd);
      return path;
    }
  }
  char *configured = Config_GetPathName("", "zelvar.fullpath");
  std::string path = configured != nullptr ? configured : "";
  free(configured);
  return path;
}

bool IsBlankLine(const DictLine *line) {
  std::string_view t(line->text, line->length);
  return t == "\n" || t == "\r\n";
}

// A name the reader takes back as one token: a word, "=", or text between two equal
// quotes with no such quote inside; "include" would be read as an include.
bool NameReadsBack(const char *name) {
  size_t len = strlen(name);
  if (len == 0 || strcmp(name, "include") == 0) {
    return false;
  }
  if (strcmp(name, "=") == 0) {
    return true;  // "=" is a token of its own
  }
  if (IsQuote(name[0])) {
    return len >= 2 && name[len - 1] == name[0] && memchr(name + 1, name[0], len - 2) == nullptr &&
           strchr(name, '\n') == nullptr;
  }
  for (const char *n = name; *n != '\0'; n++) {
    if (!IsWordChar(*n)) {
      return false;
    }
  }
  return true;
}

// The setting's line, when the reader would give back exactly its name and value: a
// string value is written between double quotes as it is, so a line end, a '#' behind
// a quote in the value, or a line too long for one read would change it.
bool AppendWritable(std::string &out, const DictEntry *e, const char *fileName) {
  std::string line;
  AppendEntryText(line, e);
  bool ok = line.size() <= DICT_LINE_SIZE - 1 && NameReadsBack(e->name);
  if (ok && (e->type == DICT_UNTYPED || e->type == DICT_STRING) && e->value.str != nullptr) {
    // The reader's quotes end at the first quote of either kind; a '#' after it starts a
    // comment.
    bool closed = false;
    for (const char *v = e->value.str; ok && *v != '\0'; v++) {
      ok = !IsLineEnd(*v) && !(closed && *v == '#');
      closed = closed || IsQuote(*v);
    }
  }
  if (!ok) {
    Msg_Append("msg.dict.unwritable",
               "Cannot write %s to dictionary file %s: its value would not read back as it is\n", e->name, fileName);
    return false;
  }
  out += line;
  return true;
}

// The folder of path with its final '/', or "" for a name without one.
std::string FolderOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Replaces the file by text through a complete, synced copy in the same folder renamed
// over it, so that a failure at any point leaves the old file whole. The copy gets the
// old file's mode and owner (a new file: 0666 less the umask); with executable, execute
// permission wherever it is readable. Through a symbolic link its target is replaced.
bool ReplaceFile(const char *fileName, const std::string &text, bool executable) {
  std::string target = fileName;
  char *resolved = realpath(fileName, nullptr);
  if (resolved != nullptr) {
    target = resolved;
    free(resolved);
  }
  struct stat old {};
  bool exists = stat(target.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    Msg_Append("msg.dict.writeError", "Cannot write dictionary file %s (%s)\n", fileName, "not a regular file");
    return false;
  }
  const std::string folder = FolderOf(target);
  std::string temp = folder + "." + target.substr(folder.size()) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Msg_Append("msg.dict.write", "Cannot open dictionary file %s\n", fileName);
    return false;
  }
  UniqueFd file(fd);
  auto fail = [&](const char *id, const char *fmt) {
    Msg_Append(id, fmt, fileName, Msg_ErrString());
    unlink(temp.c_str());
    return false;
  };
  mode_t mode = 0;
  if (exists) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (executable) {
    mode |= (mode >> 2) & 0111;
  }
  if (!FileIO_WriteFull(file.Get(), text.data(), text.size())) {
    return fail("msg.dict.writeError", "Cannot write dictionary file %s (%s)\n");
  }
  // Another owner is kept, or the file is not replaced; a group that cannot be kept is
  // not worth failing for.
  if (exists && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(file.Get(), old.st_uid, old.st_gid) != 0 && old.st_uid != geteuid()) {
    return fail("msg.dict.chown", "Cannot keep the owner of file %s (%s)\n");
  }
  if (fchmod(file.Get(), mode) != 0) {
    return fail("msg.dict.chmod", "Cannot change mode of file %s (%s)\n");
  }
  if (fsync(file.Get()) != 0 || close(file.Release()) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    return fail("msg.dict.writeError", "Cannot write dictionary file %s (%s)\n");
  }
  // The rename is durable once the folder is.
  UniqueFd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Valid()) {
    fsync(dir.Get());
  }
  return true;
}

}  // namespace

void Dictionary_Load(Dictionary *dict, const char *fileName, DictOrigin origin) {
  if (fileName == nullptr) {
    Dictionary_Clear(dict);
    return;
  }
  bool isStdin = strcmp(fileName, "-") == 0;
  FILE *f = stdin;
  LoadState load;
  if (!isStdin) {
    struct stat st {};
    if (stat(fileName, &st) != 0) {
      DictError(dict, "Cannot stat dictionary file %s (%s)\n", fileName, Msg_ErrString());
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      DictError(dict, "File %s is a directory\n", fileName);
      return;
    }
    LoadState::Id id{};
    switch (OpenDictFile(fileName, &f, &id)) {
      case OpenResult::kOpened:
        break;
      case OpenResult::kCannotOpen:
        DictError(dict, "Cannot open dictionary file %s (%s)\n", fileName, Msg_ErrString());
        return;
      case OpenResult::kNotRegular:
        DictError(dict, "File %s is not a regular file\n", fileName);
        return;
      case OpenResult::kTooLarge:
        DictError(dict, "File %s is larger than %zu bytes\n", fileName, DICT_MAX_FILE_BYTES);
        return;
    }
    load.open.push_back(id);
  }
  Dictionary_Clear(dict);
  dict->fileName = isStdin ? kStdinName : fileName;
  dict->lineNumber = 0;
  DictReadFile(dict, f, 0, origin, &load);
  dict->fileName = nullptr;
  dict->lineNumber = 0;
  if (!isStdin) {
    fclose(f);
  }
}

bool Dictionary_Write(const Dictionary *dict, const char *fileName, bool withHeader) {
  std::string out;
  bool headerWritten = false;
  if (withHeader && (dict->firstLine == nullptr || strncmp(dict->firstLine->text, "#!", 2) != 0)) {
    std::string program = ProgramPath();
    if (!program.empty()) {
      out += "#!" + program + "\n";
      headerWritten = true;
    }
  }
  for (const DictLine *line = dict->firstLine; line != nullptr; line = line->next) {
    const DictEntry *e = line->entry;
    if (e != nullptr && e->modified && e->origin == DICT_SET) {
      if (!AppendWritable(out, e, fileName)) {
        return false;
      }
    } else {
      out.append(line->text, line->length);
    }
  }
  bool separated = dict->lastLine == nullptr;
  for (const DictEntry *e = dict->firstEntry; e != nullptr; e = e->next) {
    if (e->origin != DICT_SET || e->line != nullptr) {
      continue;
    }
    if (!separated) {
      // End an unterminated last line, then one blank line before the new settings.
      if (dict->lastLine->length == 0 || dict->lastLine->text[dict->lastLine->length - 1] != '\n') {
        out += '\n';
      }
      if (!IsBlankLine(dict->lastLine)) {
        out += '\n';
      }
      separated = true;
    }
    if (!AppendWritable(out, e, fileName)) {
      return false;
    }
  }
  return ReplaceFile(fileName, out, headerWritten);
}
