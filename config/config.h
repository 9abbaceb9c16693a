// The seven configuration layers and their typed lookups.
//
// Every getter and setter takes a value or a default first, then a printf-style name.
// Layers are searched in a fixed order, the first that holds the name winning:
// global settings (libdir "settings"), command line, program configuration, user
// defaults ("~/.zelvar/config"), user preferences ("~/.zelvar/preferences"), host
// defaults, site defaults (libdir "config"). They load on the first use.
//
// A lookup that finds the name nowhere stores the default, so later lookups of the name
// return that value whatever default they pass. Names whose formatted text begins with
// "hint." or "pref." are preferences: their assignments and stored defaults go to the
// user preferences layer, the others to the program configuration. A name held by the
// global settings may not be assigned.
//
// Strings returned by getters belong to the configuration and stay valid until the
// entry is assigned a different value or its layer is freed or re-read.
#pragma once

#include <cstdint>

const char *Config_GetString(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_GetPrefBool(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetBool(bool value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A new heap string (caller frees), expanded as a file name; none when unset and def is none.
char *Config_GetPathName(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The rest of the grid. "Raw" is untyped text as read from a file; a tri-state is
// 1 (true), 0 (false) or -1 (default). Set stores the value (copied for strings).
void Config_SetRaw(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetString(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetLong(int32_t value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetDouble(double value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Config_SetTriState(int32_t value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

const char *Config_GetRaw(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
double Config_GetDouble(double def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t Config_GetTriState(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// As the getters, but the address of the stored value: it follows later assignments
// of the name and has the same lifetime as a returned string.
const char *const *Config_GetRawPtr(const char *def, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
const char *const *Config_GetStringPtr(const char *def, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
const bool *Config_GetBoolPtr(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const int32_t *Config_GetLongPtr(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const double *Config_GetDoublePtr(double def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const int32_t *Config_GetTriStatePtr(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Preference setters: set, then Config_SavePreferences; its result.
bool Config_SetPrefString(const char *value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_SetPrefBool(bool value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Config_SetPrefLong(int32_t value, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Preference getters: re-read the preferences file first when another process changed
// it (its modification time differs from when it was last read or written).
const char *Config_GetPrefString(const char *def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int32_t Config_GetPrefLong(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const char *const *Config_GetPrefStringPtr(const char *def, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
const bool *Config_GetPrefBoolPtr(bool def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const int32_t *Config_GetPrefLongPtr(int32_t def, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The value of the first layer that holds the name, rendered as text (integers and
// doubles in a buffer shared until the next such call); none when no layer does.
// Stores no default.
const char *Config_GetAsString(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Adds a "name=value" setting (a bare name means "true") to the command-line layer.
void Config_SetFromString(const char *text);

// Replaces the program configuration layer by the file's settings, as if assigned.
void Config_Load(const char *fileName);

// Writes the program configuration layer to the file, with a "#!" header naming the
// program. False with the reason pending.
bool Config_Write(const char *fileName);

// Writes the preferences file when a preference was assigned. When another program
// changed the file since it was read, asks first (save anyway, do not save, save as).
// False with the reason pending after a directory or write failure.
bool Config_SavePreferences();

// Re-reads the preferences file; unsaved preference assignments are lost. True.
bool Config_ReloadPreferences();

// Shows every hint again that the user chose to hide.
void Config_ResetHints();

// Marks a program configuration entry so that Config_Write writes it even when it only
// holds a stored default.
void Config_MarkSet(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes every layer to the log.
void Config_Dump();

// Loads the layers once; every lookup and assignment runs it on first use.
void Config_Init();

// Frees every layer; the next use loads them again.
void Config_Free();

// Moves the build-time host-defaults file and the default libdir (tests point them at a
// temporary folder). A null argument restores the build setting. Takes effect at the
// next load.
void Config_SetFixedPaths(const char *hostConfig, const char *libdirDefault);
