// Plain reporting of the command-line tool: warnings, fatal stops and the log hook.
#pragma once

// "Warning: " and the formatted text on standard error, flushed; execution goes on.
// No newline is added: the format carries it.
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "Panic: " and the formatted text on standard error, flushed, then exit(255).
// Runs no clean-up of the caller.
[[noreturn]] void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Diagnostic hook: modules call it for their trace lines; this tool writes nothing.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
