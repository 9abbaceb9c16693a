// Console implementations of the message callbacks (standard input and output).
#pragma once

#include "msg/msg.h"

void MsgConsole_Post(MsgSeverity severity, const char *id, const char *text);
char *MsgConsole_GetFileName(const char *title);
int MsgConsole_Question(const MsgButton *buttons, const char *text);
void MsgConsole_Progress(const char *text, int percent);
int MsgConsole_Hint(const char *id, const char *text, MsgHintType type);
