/*
 * Prefixes and flushes printf-style reports on standard error, where Panic also ends the process
 * through exit, while Log drops its arguments.
 */
#include "loop/stub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("Warning: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

void Panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("Panic: ", stderr);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  exit(255);
}

void Log(const char *fmt, ...) {
  (void)fmt;
}
