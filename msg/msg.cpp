#include "msg/msg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>

#include "config/config.h"
#include "loop/stub.h"
#include "msg/msgconsole.h"

namespace {

constexpr size_t kBufferSize = 4096;

struct MsgBuffer {
  char *base = nullptr;
  char *cur = nullptr;
  char *end = nullptr;
};

MsgBuffer buffer;

MsgCallbacks callbacks = {
    MsgConsole_Post, MsgConsole_GetFileName, MsgConsole_Question, MsgConsole_Progress, MsgConsole_Hint,
};

struct SeverityInfo {
  const char *id;
  const char *title;
};

constexpr SeverityInfo kSeverities[] = {
    {"msg.msg.info", "Information"},
    {"msg.msg.warning", "Warning"},
    {"msg.msg.error", "Error"},
};

const SeverityInfo &Severity(MsgSeverity s) {
  int i = static_cast<int>(s);
  if (i < 0 || i > 2) {
    i = MSG_ERROR;
  }
  return kSeverities[i];
}

// Next conversion specification of a printf format, from p; empty at the end.
// "%%" is skipped: it converts nothing.
std::string_view NextConversion(const char *&p) {
  while (*p != '\0') {
    if (*p != '%') {
      p++;
      continue;
    }
    const char *start = p++;
    if (*p == '%') {
      p++;
      continue;
    }
    // Flags, width, precision, length modifiers, then the conversion letter.
    while (*p != '\0' && strchr("#0- +'I*.123456789$hlLqjzt", *p) != nullptr) {
      p++;
    }
    if (*p != '\0') {
      p++;
    }
    return std::string_view(start, static_cast<size_t>(p - start));
  }
  return {};
}

void RemoveTrailingNewline() {
  if (buffer.end > buffer.cur && buffer.end[-1] == '\n') {
    *--buffer.end = '\0';
  }
}

void EnsureBuffer() {
  if (buffer.base != nullptr) {
    return;
  }
  buffer.base = static_cast<char *>(malloc(kBufferSize));
  if (buffer.base == nullptr) {
    Panic("Out of memory -- fatal \n");
  }
  buffer.base[0] = '\0';
  buffer.cur = buffer.end = buffer.base;
}

}  // namespace

const char *Msg_SafeFormat(const char *builtinFmt, const char *configuredFmt) {
  if (configuredFmt == nullptr || builtinFmt == nullptr || configuredFmt == builtinFmt) {
    return builtinFmt;
  }
  const char *a = builtinFmt;
  const char *b = configuredFmt;
  for (;;) {
    std::string_view ca = NextConversion(a);
    std::string_view cb = NextConversion(b);
    if (ca != cb) {
      return builtinFmt;
    }
    if (ca.empty()) {
      return configuredFmt;
    }
  }
}

const char *Msg_GetString(const char *id, const char *defaultText) {
  // Looked up without the built-in text as default: an id may stand for several texts,
  // and a stored default would make the first one used answer for all of them.
  const char *configured = Config_GetString(nullptr, "%s", id);
  return configured != nullptr ? configured : defaultText;
}

void Msg_AppendV(const char *id, const char *fmt, va_list ap) {
  const char *format = fmt;
  if (id != nullptr) {
    // A lookup that stores no default: several ids carry one of a few built-in texts,
    // and a stored first text would stand in for the others.
    format = Msg_SafeFormat(fmt, Config_GetAsString("%s", id));
  }
  EnsureBuffer();
  va_list copy;
  va_copy(copy, ap);
  size_t room = static_cast<size_t>(buffer.base + kBufferSize - 1 - buffer.end);
  int n = vsnprintf(buffer.end, room, format, ap);
  if (n >= 0 && static_cast<size_t>(n) < room) {
    buffer.end += n;
    va_end(copy);
    return;
  }
  // Overflow: every text in the buffer, the pending one included, is dropped.
  buffer.cur = buffer.end = buffer.base;
  buffer.base[0] = '\0';
  room = kBufferSize - 1;
  n = vsnprintf(buffer.end, room, format, copy);
  va_end(copy);
  if (n < 0) {
    buffer.base[0] = '\0';
    return;
  }
  // A text longer than the whole buffer is cut to it: its parts can come from files
  // and settings of any length, which must not end the program.
  buffer.end += std::min(static_cast<size_t>(n), room - 1);
}

void Msg_Append(const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Msg_AppendV(id, fmt, ap);
  va_end(ap);
}

void Msg_Post(MsgSeverity severity, const char *id, const char *fmt, ...) {
  if (id != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    Msg_AppendV(id, fmt, ap);
    va_end(ap);
  }
  EnsureBuffer();
  RemoveTrailingNewline();
  Log("Msg_Post %s: %s\n%s\n", Severity(severity).title, id != nullptr ? id : "", buffer.cur);
  callbacks.post(severity, id, buffer.cur);
  buffer.cur = buffer.end;
}

namespace {

struct PresetAnswer {
  const char *id;
  const char *label;
};
PresetAnswer presetAnswers[MSG_PRESET_ANSWERS];
int presetCount = 0;

// The index of the button preset for the question id, or -1.
int PresetButton(const MsgButton *buttons, const char *id) {
  for (int p = 0; p < presetCount && id != nullptr; p++) {
    if (strcmp(presetAnswers[p].id, id) != 0) {
      continue;
    }
    for (int b = 0; buttons[b].id != nullptr; b++) {
      if (strcasecmp(buttons[b].label, presetAnswers[p].label) == 0) {
        return b;
      }
    }
  }
  return -1;
}

}  // namespace

bool Msg_PresetAnswer(const char *id, const char *label) {
  if (presetCount == MSG_PRESET_ANSWERS) {
    return false;
  }
  presetAnswers[presetCount++] = {id, label};
  return true;
}

void Msg_ClearPresetAnswers() {
  presetCount = 0;
}

int Msg_Question(const MsgButton *buttons, const char *id, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Msg_AppendV(id, fmt, ap);
  va_end(ap);
  RemoveTrailingNewline();
  int answer = PresetButton(buttons, id);
  if (answer < 0) {
    answer = callbacks.question(buttons, buffer.cur);
  }
  buffer.cur = buffer.end;
  return answer;
}

void Msg_Reset() {
  if (buffer.base != nullptr) {
    *buffer.cur = '\0';
    buffer.end = buffer.cur;
  }
}

bool Msg_Present() {
  return buffer.end != buffer.cur;
}

void Msg_Clear() {
  if (buffer.base != nullptr) {
    buffer.base[0] = '\0';
    buffer.cur = buffer.end = buffer.base;
  }
}

const char *Msg_ErrString() {
  return Msg_Errno2String(errno);
}

const char *Msg_Errno2String(int err) {
  if (err < 0) {
    return "NO ERROR MSG";
  }
  // strerrordesc_np gives the system's text without "Unknown error" fallbacks, null
  // beyond the table, as the old sys_errlist/sys_nerr did.
  const char *text = strerrordesc_np(err);
  return text != nullptr ? text : "NO ERROR MSG";
}

const char *Msg_SeverityDefaultTitle(MsgSeverity severity) {
  return Severity(severity).title;
}

const char *Msg_SeverityTitle(MsgSeverity severity) {
  const SeverityInfo &s = Severity(severity);
  return Msg_SafeFormat(s.title, Msg_GetString(s.id, s.title));
}

void Msg_SetCallbacks(const MsgCallbacks *cb) {
  callbacks = *cb;
}

void Msg_GetCallbacks(MsgCallbacks *cb) {
  *cb = callbacks;
}
