// Interim console callbacks; the full dialogs replace these.
#include "msg/msgconsole.h"

#include <cstdio>
#include <cstring>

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
