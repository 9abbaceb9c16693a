// Configuration lookups: a default (or value) first, then a printf-style name.
#pragma once

#include <cstdint>

const char *Config_GetString(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_GetPrefBool(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetBool(bool value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A new heap string (caller frees), expanded as a file name; none when unset and def is none.
char *Config_GetPathName(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
