// Interim lookups that answer the defaults; the layered configuration replaces them.
#include "config/config.h"

#include <cstdlib>
#include <cstring>

const char *Config_GetString(const char *def, const char *, ...) { return def; }
bool Config_GetBool(bool def, const char *, ...) { return def; }
int32_t Config_GetLong(int32_t def, const char *, ...) { return def; }
bool Config_GetPrefBool(bool def, const char *, ...) { return def; }
void Config_SetBool(bool, const char *, ...) {}
char *Config_GetPathName(const char *def, const char *, ...) { return def != nullptr ? strdup(def) : nullptr; }
