// Console dialogs and the requests that reach the callbacks directly.
#include "msg/msgconsole.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "config/config.h"
#include "loop/stub.h"

const MsgButton msgYesNoButtons[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
const MsgButton msgRetryCancelButtons[] = {
    {"msg.disk.retryButton", "Retry"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton msgOkCancelButtons[] = {{"msg.disk.okButton", "OK"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton msgRetryAbortButtons[] = {{"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {nullptr, nullptr}};

namespace {

constexpr const char kFileId[] = "F(580)";
constexpr size_t kHintTextSize = 2048;
constexpr size_t kProgressTextSize = 1024;
constexpr int kProgressColumns = 80;

// Default labels of the answers that refuse or keep things as they are: the answer
// taken when no one is left to ask.
constexpr const char *kSafeLabels[] = {"Cancel", "Abort", "No", "Do not save", "Keep"};

enum class Read { NUMBER, JUNK, END };

// The first character after white space (empty lines included), or EOF.
int SkipSpace() {
  int c;
  do {
    c = getchar();
  } while (c != EOF && isspace(c));
  return c;
}

// Reads a decimal integer the way "%d" does (white space, empty lines included, is
// skipped; a sign; digits), leaving the character after it unread. A value outside
// int reads as -1, which no prompt accepts, instead of wrapping into range.
Read ReadNumber(int *value) {
  int c = SkipSpace();
  if (c == EOF) {
    return Read::END;
  }
  bool negative = c == '-';
  if (c == '-' || c == '+') {
    c = getchar();
  }
  if (c == EOF || !isdigit(c)) {
    if (c != EOF) {
      ungetc(c, stdin);
    }
    return Read::JUNK;
  }
  long long magnitude = 0;
  for (; c != EOF && isdigit(c); c = getchar()) {
    if (magnitude <= INT_MAX) {
      magnitude = magnitude * 10 + (c - '0');
    }
  }
  if (c != EOF) {
    ungetc(c, stdin);
  }
  *value = magnitude > INT_MAX ? -1 : static_cast<int>(negative ? -magnitude : magnitude);
  return Read::NUMBER;
}

void PrintInputEnded(const char *answer) {
  printf("\nEnd of input: answering \"%s\".\n", answer);
  fflush(stdout);
}

// Prompts until a number from 0 to highest is read; -1 when input ends first.
int ChooseNumber(int highest) {
  for (;;) {
    printf("Please choose a number [0-%d]: ", highest);
    fflush(stdout);
    int value = -1;
    Read r = ReadNumber(&value);
    if (r == Read::END) {
      return -1;
    }
    MsgConsole_SkipLine();
    if (r == Read::NUMBER && value >= 0 && value <= highest) {
      return value;
    }
  }
}

// The label shown for a button: the configured one when it is plain text.
const char *ButtonLabel(const MsgButton &button) {
  return Msg_SafeFormat(button.label, Config_GetString(button.label, "%s", button.id));
}

bool IsSafeLabel(const char *label) {
  for (const char *safe : kSafeLabels) {
    if (strcasecmp(label, safe) == 0) {
      return true;
    }
  }
  return false;
}

int SafeAnswer(const MsgButton *buttons, int count) {
  for (int i = 0; i < count; i++) {
    if (IsSafeLabel(buttons[i].label)) {
      return i;
    }
  }
  return 0;
}

// Asks whether the hint should stay hidden; true for yes. At end of input: no.
bool AskRefuseAgain() {
  for (;;) {
    printf("Do you refuse to ever see that hint again? [y/n]: ");
    fflush(stdout);
    int c = getchar();
    if (c == EOF) {
      PrintInputEnded("n");
      return false;
    }
    // An empty line is an answer of its own; the next line is the user's next try.
    if (c != '\n') {
      MsgConsole_SkipLine();
    }
    if (c == 'y' || c == 'Y') {
      return true;
    }
    if (c == 'n' || c == 'N') {
      return false;
    }
  }
}

enum class Word { READ, TOO_LONG, END };

// Reads one white-space-delimited word of at most max characters into word.
Word ReadWord(std::string &word, size_t max) {
  int c = SkipSpace();
  if (c == EOF) {
    return Word::END;
  }
  word.clear();
  bool tooLong = false;
  for (; c != EOF && !isspace(c); c = getchar()) {
    if (word.size() < max) {
      word.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (c != EOF) {
    ungetc(c, stdin);
  }
  return tooLong ? Word::TOO_LONG : Word::READ;
}

}  // namespace

int Msg_Hint(bool defaultShow, const char *id, MsgHintType type, const char *fmt, ...) {
  bool hideAll = Config_GetPrefBool(false, "hints.hideAll");
  bool show = Config_GetPrefBool(defaultShow, "%s", id);
  bool shown = show && !hideAll;
  Log("Msg_Hint %s (%sshown)\n", id, shown ? "" : "not ");
  if (!shown) {
    return 2;
  }
  const char *format = Msg_SafeFormat(fmt, Config_GetString(fmt, "msg.%s", id));
  char text[kHintTextSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) {
    text[0] = '\0';
  }
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n') {
    text[len - 1] = '\0';
  }
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  return cb.hint(id, text, type);
}

void Msg_Progress(int percent, const char *id, const char *fmt, ...) {
  (void)id;
  char text[kProgressTextSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) {
    text[0] = '\0';
  }
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.progress(text, percent);
}

char *Msg_GetFileName(const char *title) {
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  return cb.getFileName(title);
}

void MsgConsole_Post(MsgSeverity severity, const char *id, const char *text) {
  (void)id;
  fprintf(stderr, "\n-----------\n%s:\n%s\n-----------\n\n", Msg_SeverityTitle(severity), text);
  fflush(stderr);
}

void MsgConsole_SkipLine() {
  int c;
  do {
    c = getchar();
  } while (c != EOF && c != '\n');
}

int MsgConsole_Question(const MsgButton *buttons, const char *text) {
  if (buttons == nullptr || buttons[0].id == nullptr) {
    Panic("BUG %s:%d bugNr=%d\n", kFileId, __LINE__, 1);
  }
  printf("Zelvar question:\n\n%s\n\n", text);
  int count = 0;
  for (; buttons[count].id != nullptr; count++) {
    printf("%d) %s\n", count, ButtonLabel(buttons[count]));
  }
  printf("\n");
  int answer = ChooseNumber(count - 1);
  if (answer >= 0) {
    return answer;
  }
  answer = SafeAnswer(buttons, count);
  PrintInputEnded(ButtonLabel(buttons[answer]));
  return answer;
}

int MsgConsole_Hint(const char *id, const char *text, MsgHintType type) {
  static constexpr const char *kLabels[] = {"OK", "Cancel"};
  int highest = type == MSG_HINT_OKCANCEL ? 1 : 0;
  printf("Zelvar hint:\n\n%s\n\n", text);
  for (int i = 0; i <= highest; i++) {
    printf("%d) %s\n", i, kLabels[i]);
  }
  printf("\n");
  int answer = ChooseNumber(highest);
  if (answer < 0) {
    // Nothing more can be read, so the hint is not refused either.
    PrintInputEnded(kLabels[highest]);
    return highest;
  }
  printf("\n");
  if (AskRefuseAgain()) {
    Config_SetBool(false, "%s", id);
  }
  printf("\n");
  return answer;
}

void MsgConsole_Progress(const char *text, int percent) {
  char line[kProgressColumns + 1];
  memset(line, ' ', kProgressColumns);
  int n = snprintf(line, sizeof line, "%s (%d%%)", text, percent);
  if (n < 0 || n > kProgressColumns) {
    memset(line, ' ', kProgressColumns);
    n = snprintf(line, sizeof line, "[Message is too long to fit on a single line] (%d%%)", percent);
  }
  if (n < kProgressColumns) {
    line[n] = ' ';
  }
  line[kProgressColumns] = '\0';
  printf("\r%s", line);
  if (percent > 99) {
    printf("\n");
  }
  fflush(stdout);
}

char *MsgConsole_GetFileName(const char *title) {
  if (title != nullptr && title[0] != '\0') {
    printf("-- %s --\n", title);
  }
  std::string word;
  for (;;) {
    printf("Enter a file name > ");
    fflush(stdout);
    Word r = ReadWord(word, MSG_CONSOLE_MAX_FILE_NAME);
    if (r == Word::END) {
      printf("\nEnd of input: no file name.\n");
      fflush(stdout);
      return nullptr;
    }
    MsgConsole_SkipLine();
    if (r == Word::READ) {
      break;
    }
    printf("The file name is too long (at most %d characters).\n", MSG_CONSOLE_MAX_FILE_NAME);
  }
  char *name = strdup(word.c_str());
  if (name == nullptr) {
    Panic("Out of memory -- fatal \n");
  }
  return name;
}
