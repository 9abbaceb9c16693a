// Interim console callbacks; the full dialogs replace these.
#include "msg/msgconsole.h"

#include <cstdio>
#include <cstdarg>
#include <cstring>

const MsgButton msgYesNoButtons[] = {{"msg.disk.yesButton", "Yes"}, {"msg.disk.noButton", "No"}, {nullptr, nullptr}};
const MsgButton msgRetryCancelButtons[] = {
    {"msg.disk.retryButton", "Retry"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton msgOkCancelButtons[] = {{"msg.disk.okButton", "OK"}, {"msg.disk.cancelButton", "Cancel"}, {nullptr, nullptr}};
const MsgButton msgRetryAbortButtons[] = {{"msg.retry", "Retry"}, {"msg.abort", "Abort"}, {nullptr, nullptr}};

int Msg_Hint(bool, const char *, MsgHintType, const char *, ...) { return 2; }
void Msg_Progress(int, const char *, const char *, ...) {}
char *Msg_GetFileName(const char *title) { return MsgConsole_GetFileName(title); }

void MsgConsole_Post(MsgSeverity severity, const char *id, const char *text) {
  (void)id;
  fprintf(stderr, "\n-----------\n%s:\n%s\n-----------\n\n", Msg_SeverityTitle(severity), text);
}

char *MsgConsole_GetFileName(const char *title) {
  (void)title;
  return nullptr;
}

int MsgConsole_Question(const MsgButton *buttons, const char *text) {
  (void)buttons;
  (void)text;
  return 0;
}

void MsgConsole_Progress(const char *text, int percent) {
  (void)text;
  (void)percent;
}

int MsgConsole_Hint(const char *id, const char *text, MsgHintType type) {
  (void)id;
  (void)text;
  (void)type;
  return 0;
}
