// The message layer: the pending-message buffer, message ids whose texts the
// configuration can replace, error-number texts, and the user-interface callbacks.
#pragma once

#include <cstdarg>

enum MsgSeverity : int {
  MSG_INFO = 0,
  MSG_WARNING = 1,
  MSG_ERROR = 2,
};

// One answer of a question: the message id of its label and the default label.
// A button list ends with an entry whose id is null.
struct MsgButton {
  const char *id;
  const char *label;
};

enum MsgHintType : int {
  MSG_HINT_OK = 0,
  MSG_HINT_OKCANCEL = 1,
};

// The five user-interface callbacks; the table starts out holding the console ones.
struct MsgCallbacks {
  void (*post)(MsgSeverity severity, const char *id, const char *text);
  char *(*getFileName)(const char *title);
  int (*question)(const MsgButton *buttons, const char *text);
  void (*progress)(const char *text, int percent);
  int (*hint)(const char *id, const char *text, MsgHintType type);
};

// Appends a formatted text to the pending message. The configuration entry named like
// the id replaces the format when its conversions match the built-in one's.
void Msg_AppendV(const char *id, const char *fmt, va_list ap);
void Msg_Append(const char *id, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Appends (unless id is null, then fmt is ignored), then shows and closes the pending
// message through the post callback.
void Msg_Post(MsgSeverity severity, const char *id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Appends, then asks the question callback with the whole pending text; returns the
// chosen button's index.
int Msg_Question(const MsgButton *buttons, const char *id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// From now on, questions with this id are answered with the button of this label (case
// ignored) without being asked, as by a command line's "yes to all" option; a question
// without such a button is still asked. id and label are kept, not copied. At most
// MSG_PRESET_ANSWERS ids; false when the list is full. Msg_ClearPresetAnswers empties it.
constexpr int MSG_PRESET_ANSWERS = 8;
bool Msg_PresetAnswer(const char *id, const char *label);
void Msg_ClearPresetAnswers();

void Msg_Reset();    // drops the pending text
bool Msg_Present();  // true when text is pending
void Msg_Clear();    // empties the whole buffer

// The system's text for errno / for an error number; "NO ERROR MSG" when unknown.
const char *Msg_ErrString();
const char *Msg_Errno2String(int err);

// The text of an id: the configured one, or the default.
const char *Msg_GetString(const char *id, const char *defaultText);

// The configured replacement of a built-in format, when it is safe to use as a format:
// its conversion specifications (%% aside) are the same, in the same order, as the
// built-in's. Otherwise the built-in format. Configured texts may come from files other
// users can write, so a text with other conversions never reaches printf.
const char *Msg_SafeFormat(const char *builtinFmt, const char *configuredFmt);

// The severity's title, looked up by its id ("msg.msg.error" ...).
const char *Msg_SeverityTitle(MsgSeverity severity);
const char *Msg_SeverityDefaultTitle(MsgSeverity severity);

// Console requests (dialogs in msg/msgconsole):
// Shows a hint unless hidden; 0 = OK, 1 = Cancel, 2 = not shown.
int Msg_Hint(bool defaultShow, const char *id, MsgHintType type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Draws the progress line with the formatted text (cut at 1023 characters).
void Msg_Progress(int percent, const char *id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Asks for a file name; a heap string the caller frees, or none (end of input).
char *Msg_GetFileName(const char *title);

// Standard button lists, each ended by an entry with a null id.
extern const MsgButton msgYesNoButtons[];
extern const MsgButton msgRetryCancelButtons[];
extern const MsgButton msgOkCancelButtons[];
extern const MsgButton msgRetryAbortButtons[];

void Msg_SetCallbacks(const MsgCallbacks *callbacks);
void Msg_GetCallbacks(MsgCallbacks *callbacks);
