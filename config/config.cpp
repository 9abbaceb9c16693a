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

// Interim: the rest of the grid answers its defaults and stores nothing.
void Config_SetRaw(const char *, const char *, ...) {}
void Config_SetString(const char *, const char *, ...) {}
void Config_SetLong(int32_t, const char *, ...) {}
void Config_SetDouble(double, const char *, ...) {}
void Config_SetTriState(int32_t, const char *, ...) {}
const char *Config_GetRaw(const char *def, const char *, ...) { return def; }
double Config_GetDouble(double def, const char *, ...) { return def; }
int32_t Config_GetTriState(int32_t def, const char *, ...) { return def; }

namespace {
const char *interimString;
bool interimBool;
int32_t interimLong;
double interimDouble;
}  // namespace

const char *const *Config_GetRawPtr(const char *def, const char *, ...) { interimString = def; return &interimString; }
const char *const *Config_GetStringPtr(const char *def, const char *, ...) { interimString = def; return &interimString; }
const bool *Config_GetBoolPtr(bool def, const char *, ...) { interimBool = def; return &interimBool; }
const int32_t *Config_GetLongPtr(int32_t def, const char *, ...) { interimLong = def; return &interimLong; }
const double *Config_GetDoublePtr(double def, const char *, ...) { interimDouble = def; return &interimDouble; }
const int32_t *Config_GetTriStatePtr(int32_t def, const char *, ...) { interimLong = def; return &interimLong; }
bool Config_SetPrefString(const char *, const char *, ...) { return true; }
bool Config_SetPrefBool(bool, const char *, ...) { return true; }
bool Config_SetPrefLong(int32_t, const char *, ...) { return true; }
const char *Config_GetPrefString(const char *def, const char *, ...) { return def; }
int32_t Config_GetPrefLong(int32_t def, const char *, ...) { return def; }
const char *const *Config_GetPrefStringPtr(const char *def, const char *, ...) { interimString = def; return &interimString; }
const bool *Config_GetPrefBoolPtr(bool def, const char *, ...) { interimBool = def; return &interimBool; }
const int32_t *Config_GetPrefLongPtr(int32_t def, const char *, ...) { interimLong = def; return &interimLong; }
const char *Config_GetAsString(const char *, ...) { return nullptr; }
void Config_SetFromString(const char *) {}
void Config_Load(const char *) {}
bool Config_Write(const char *) { return true; }
bool Config_SavePreferences() { return true; }
bool Config_ReloadPreferences() { return true; }
void Config_ResetHints() {}
void Config_MarkSet(const char *, ...) {}
void Config_Dump() {}
void Config_Init() {}
void Config_Free() {}
void Config_SetFixedPaths(const char *, const char *) {}
