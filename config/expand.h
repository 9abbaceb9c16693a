// File-name expansion: a leading "~" or "~user", and one "$VARIABLE" per "/" piece.
#pragma once

// Expands a leading "~" (the current user's home, from $HOME) or "~user" (that user's
// home), and in every piece between "/" characters the variable named after its first
// "$" up to the end of the piece ($PID gives the process id when no such variable
// exists). An undefined variable is reported and left as written. A new heap string
// (caller frees), or none with the reason pending (or posted, for lack of memory).
char *Config_ExpandFileName(const char *fileName);
