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

// Opens an include file for reading. Only regular files: a device or a pipe named by
// a configuration file could block or never end.
FILE *OpenInclude(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  UniqueFd owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return nullptr;
  }
  FILE *f = fdopen(fd, "r");
  if (f != nullptr) {
    owner.Release();
  }
  return f;
}

void DictReadFile(Dictionary *dict, FILE *f, int depth, DictOrigin origin);

// Reads the included file into the dictionary; false when it cannot be opened.
// Its errors show its own name and line numbers.
bool FollowInclude(Dictionary *dict, const char *name, int depth, DictOrigin origin) {
  FILE *inc = OpenInclude(name);
  if (inc == nullptr) {
    DictError(dict, "Cannot open dict include file %s\n", name);
    return false;
  }
  const char *savedName = dict->fileName;
  int32_t savedLine = dict->lineNumber;
  dict->fileName = name;
  dict->lineNumber = 0;
  DictReadFile(dict, inc, depth + 1, origin);
  fclose(inc);
  dict->fileName = savedName;
  dict->lineNumber = savedLine;
  return true;
}

void DictReadFile(Dictionary *dict, FILE *f, int depth, DictOrigin origin) {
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
    } else if (rec.kind == LineKind::kInclude && !FollowInclude(dict, rec.includeFile, depth, origin)) {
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
  do {
    DictAddLine(dict, buf, nullptr);
  } while (ReadPhysicalLine(f, &buf));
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

bool MakeExecutable(int fd, const char *fileName) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    Msg_Append("msg.dict.stat", "Cannot stat dictionary file %s (%s)\n", fileName, Msg_ErrString());
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  if (fchmod(fd, mode | ((mode >> 2) & 0111)) != 0) {
    Msg_Append("msg.dict.chmod", "Cannot change mode of file %s (%s)\n", fileName, Msg_ErrString());
    return false;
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
    f = fopen(fileName, "re");
    if (f == nullptr) {
      DictError(dict, "Cannot open dictionary file %s (%s)\n", fileName, Msg_ErrString());
      return;
    }
  }
  Dictionary_Clear(dict);
  dict->fileName = isStdin ? kStdinName : fileName;
  dict->lineNumber = 0;
  DictReadFile(dict, f, 0, origin);
  dict->fileName = nullptr;
  dict->lineNumber = 0;
  if (!isStdin) {
    fclose(f);
  }
}

bool Dictionary_Write(const Dictionary *dict, const char *fileName, bool withHeader) {
  int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Msg_Append("msg.dict.write", "Cannot open dictionary file %s\n", fileName);
    return false;
  }
  UniqueFd file(fd);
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
      AppendEntryText(out, e);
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
    AppendEntryText(out, e);
  }
  if (!FileIO_WriteFull(file.Get(), out.data(), out.size())) {
    Msg_Append("msg.dict.writeError", "Cannot write dictionary file %s (%s)\n", fileName, Msg_ErrString());
    return false;
  }
  if (headerWritten && !MakeExecutable(file.Get(), fileName)) {
    return false;
  }
  if (close(file.Release()) != 0) {
    Msg_Append("msg.dict.writeError", "Cannot write dictionary file %s (%s)\n", fileName, Msg_ErrString());
    return false;
  }
  return true;
}
