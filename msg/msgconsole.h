// Console implementations of the message callbacks: prompts and answers on standard
// input and output, posted messages on standard error.
//
// No dialog waits past the end of standard input (or a read error): it takes the
// answer that gives nothing away, says so in one line on standard output, and returns.
#pragma once

#include "msg/msg.h"

// Writes the framed message on standard error with the severity's (configured) title.
void MsgConsole_Post(MsgSeverity severity, const char *id, const char *text);

// Prints "-- title --" (unless the title is null or empty), then prompts until a
// white-space-delimited word of at most MSG_CONSOLE_MAX_FILE_NAME characters is read;
// the rest of its line is discarded. Returns a heap copy (caller frees), or null when
// input ended first.
constexpr int MSG_CONSOLE_MAX_FILE_NAME = 1023;
char *MsgConsole_GetFileName(const char *title);

// Shows the text and the numbered button labels, and prompts until a number of a button
// is read. Returns its index. At end of input: the first button whose default label is
// a refusal or a keep (Cancel, Abort, No, Do not save, Keep), else button 0.
int MsgConsole_Question(const MsgButton *buttons, const char *text);

// Overwrites the console line with the text and the percent, padded to 80 columns;
// ends the line when percent is above 99.
void MsgConsole_Progress(const char *text, int percent);

// Shows the hint with OK (and Cancel for MSG_HINT_OKCANCEL), returns 0 for OK, 1 for
// Cancel, then asks whether the hint should never be shown again; "y" sets the hint's
// configuration entry to false. At end of input: Cancel when offered, else OK, and the
// hint stays shown.
int MsgConsole_Hint(const char *id, const char *text, MsgHintType type);

// Discards standard input up to and including the next newline, or to its end.
void MsgConsole_SkipLine();
