/*
 * Resolves named settings through an array of seven dictionaries, filled from files, the command
 * line and assignments. A typed function formats its name, then passes the address of its value or
 * default to ConfigGetValue or ConfigSetValue, which load the layers on first use. Lookups walk
 * the array from index 0, while assignments go to the preferences or the program configuration,
 * depending on the name's prefix. The preference functions add file handling around this: getters
 * compare modification times and may re-read, setters save at once. Returned strings and pointers
 * refer to dictionary storage, so freeing or re-reading a layer ends their life.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "config/dictfile.h"
#include "config/dictionary.h"
#include "config/expand.h"
#include "loop/stub.h"
#include "msg/msg.h"

namespace {

// The numbers index layers and are also the search order, so renumbering changes which layer wins.
enum ConfigLayer : int {
  GLOBAL_SETTINGS = 0,
  COMMAND_LINE = 1,
  CONFIGURATION = 2,
  USER_DEFAULTS = 3,
  USER_PREFERENCES = 4,
  HOST_DEFAULTS = 5,
  SITE_DEFAULTS = 6,
  CONFIG_LAYER_COUNT = 7,
};

constexpr const char kUserDefaults[] = "~/.zelvar/config";
constexpr const char kUserPreferences[] = "~/.zelvar/preferences";
constexpr const char kUserDirectory[] = "~/.zelvar";

// Msg_Question's answer is compared with positions in this list, so kDoNotSave and kSaveAs must
// follow any reordering. The null pair ends the list.
constexpr MsgButton savePreferencesButtons[] = {
    {"SaveAnywayMsg", "Save anyway"},
    {"DoNotSaveMsg", "Do not save"},
    {"SaveAsMsg", "Save as ..."},
    {nullptr, nullptr},
};
constexpr int kDoNotSave = 1;
constexpr int kSaveAs = 2;

// Owns the dictionaries. A null slot means the layer is not there yet, which lookups skip.
Dictionary *layers[CONFIG_LAYER_COUNT];
bool loaded;
// Modification time of the preferences as this process last knew it. It is compared for
// inequality, so a file replaced by one with an older time counts as changed too.
time_t prefsMTime;

std::string hostConfigPath = ZELVAR_HOST_CONFIG;
std::string libdirDefault = ZELVAR_LIBDIR;

using HeapString = std::unique_ptr<char, void (*)(void *)>;

// Decided on the formatted name: callers pass ids through "%s".
bool ConfigIsPreference(const char *name) {
  // Both prefixes are five characters including the dot: "pref.size" matches, "preferences.size"
  // does not, since its fifth character is "e".
  return strncmp(name, "hint.", 5) == 0 || strncmp(name, "pref.", 5) == 0;
}

Dictionary *Layer(ConfigLayer layer) {
  if (layers[layer] == nullptr) {
    layers[layer] = Dictionary_Create();
  }
  return layers[layer];
}

// Tests the host defaults rather than loaded, because that slot is filled only by Config_Init.
// While that first file is still being read, the call does reach Config_Init, which returns at
// once because loaded is already set.
void EnsureLoaded() {
  if (layers[HOST_DEFAULTS] == nullptr) {
    Config_Init();
  }
}

bool ModificationTime(const char *path, time_t *mtime) {
  struct stat st {};
  // On failure *mtime keeps the caller's value, so it may be used only after a true result.
  if (path == nullptr || stat(path, &st) != 0) {
    return false;
  }
  *mtime = st.st_mtime;
  return true;
}

// A layer read from an (already expanded) file; empty, silently, when the name is
// none or the file cannot be opened for reading.
void ConfigLoadFile(ConfigLayer layer, const char *path, DictOrigin origin) {
  // The file is read into a separate dictionary that takes the slot only at the end, so lookups
  // made meanwhile never see a half-read layer. Even without a file the slot ends up non-null,
  // which marks the layer as loaded.
  Dictionary *dict = Dictionary_Create();
  if (path != nullptr) {
    // Without blocking: a pipe in the file's place must not stop the program here.
    int probe = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Dictionary_Load reports a file it cannot stat or open; this probe keeps an absent optional
    // file from causing a message.
    if (probe >= 0) {
      close(probe);
      Dictionary_Load(dict, path, origin);
    }
  }
  // Lookups made while the file loaded may have created the layer on their own.
  Dictionary_Free(layers[layer]);
  layers[layer] = dict;
}

void ConfigLoadExpanded(ConfigLayer layer, const char *name) {
  char *path = Config_ExpandFileName(name);
  ConfigLoadFile(layer, path, DICT_LOADED);
  free(path);
}

// With a libdir of "/opt/lib", the name "settings" gives "/opt/lib/settings". When the host
// defaults do not set libdir, the first lookup stores the default in the program configuration,
// which is searched before the site defaults; a libdir inside the site file therefore cannot
// redirect the second call.
void ConfigLoadSiteFile(ConfigLayer layer, const char *fileName) {
  char *libdir = Config_GetPathName(libdirDefault.c_str(), "libdir");
  if (libdir == nullptr) {
    ConfigLoadFile(layer, nullptr, DICT_LOADED);
    return;
  }
  std::string path = std::string(libdir) + "/" + fileName;
  free(libdir);
  ConfigLoadFile(layer, path.c_str(), DICT_LOADED);
}

// Returns the address of the value inside the first layer that defines the name. If none does,
// Dictionary_Get works on the layer that would receive an assignment: "pref.size" falls to the
// user preferences, "gui.size" to the program configuration. The finished name goes through "%s"
// so that a "%" in it is not formatted again.
void *ConfigGetValue(const void *def, DictType type, const char *name) {
  EnsureLoaded();
  for (Dictionary *layer : layers) {
    if (layer != nullptr && Dictionary_IsDefined(layer, "%s", name)) {
      return Dictionary_Get(layer, def, type, "%s", name);
    }
  }
  return Dictionary_Get(Layer(ConfigIsPreference(name) ? USER_PREFERENCES : CONFIGURATION), def, type, "%s",
                        name);
}

// An assignment does not guarantee that a lookup returns it: a value on the command line still
// hides one set in the program configuration, and both of those layers and the user defaults hide
// a preference.
void ConfigSetValue(const void *value, DictType type, const char *name) {
  Layer(CONFIGURATION);
  EnsureLoaded();
  // Only the global settings block an assignment; the old value stays and the caller learns of it
  // through the message alone.
  if (layers[GLOBAL_SETTINGS] != nullptr && Dictionary_IsDefined(layers[GLOBAL_SETTINGS], "%s", name)) {
    Msg_Post(MSG_ERROR, "msg.config.badset", "The value of %s may not be redefined.\n", name);
    return;
  }
  Dictionary_Set(Layer(ConfigIsPreference(name) ? USER_PREFERENCES : CONFIGURATION), value, type, "%s", name);
}

// Re-reads the preferences when another process changed the file since. The layers
// load first: a report of an error in the preferences file looks up message texts, and
// loading the layers from inside that read would read the file a second time.
void ConfigRefreshPreferences() {
  EnsureLoaded();
  char *path = Config_ExpandFileName(kUserPreferences);
  time_t mtime = 0;
  // If the file is gone or cannot be examined, the preferences in memory stay in use.
  if (ModificationTime(path, &mtime) && mtime != prefsMTime) {
    Config_ReloadPreferences();
  }
  free(path);
}

// The cast from void * is unchecked, so T must fit the type code: bool for DICT_BOOL, double for
// DICT_DOUBLE, int32_t for both DICT_LONG and DICT_TRISTATE.
template <typename T>
T *GetValue(const T &def, DictType type, const char *name) {
  return static_cast<T *>(ConfigGetValue(&def, type, name));
}

// Text values are themselves pointers, so the dictionary is given the address of def and answers
// with the address of a stored pointer. String getters dereference it once; the Ptr variants
// return it as it is.
const char *const *GetText(const char *def, DictType type, const char *name) {
  return static_cast<const char *const *>(ConfigGetValue(&def, type, name));
}

}  // namespace

const char *Config_GetString(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetText(def, DICT_STRING, name.text);
}

bool Config_GetBool(bool def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetValue(def, DICT_BOOL, name.text);
}

int32_t Config_GetLong(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetValue(def, DICT_LONG, name.text);
}

// The refresh must precede the lookup. The lookup itself is the ordinary one over all layers, so a
// higher layer still overrides the preferences file.
bool Config_GetPrefBool(bool def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return *GetValue(def, DICT_BOOL, name.text);
}

void Config_SetBool(bool value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_BOOL, name.text);
}

// Null has two causes: no value, which is silent, and a failed expansion, which leaves a pending
// message. Only the expanded copy belongs to the caller; value stays with the configuration.
char *Config_GetPathName(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  const char *value = *GetText(def, DICT_STRING, name.text);
  if (value == nullptr) {
    return nullptr;
  }
  char *path = Config_ExpandFileName(value);
  if (path == nullptr) {
    Msg_Append("msg.config.expand", "Cannot expand \"%s\"\n", value);
  }
  return path;
}

void Config_SetRaw(const char *value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_UNTYPED, name.text);
}

void Config_SetString(const char *value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_STRING, name.text);
}

void Config_SetLong(int32_t value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_LONG, name.text);
}

void Config_SetDouble(double value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_DOUBLE, name.text);
}

void Config_SetTriState(int32_t value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_TRISTATE, name.text);
}

const char *Config_GetRaw(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetText(def, DICT_UNTYPED, name.text);
}

double Config_GetDouble(double def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetValue(def, DICT_DOUBLE, name.text);
}

int32_t Config_GetTriState(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return *GetValue(def, DICT_TRISTATE, name.text);
}

const char *const *Config_GetRawPtr(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetText(def, DICT_UNTYPED, name.text);
}

const char *const *Config_GetStringPtr(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetText(def, DICT_STRING, name.text);
}

const bool *Config_GetBoolPtr(bool def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetValue(def, DICT_BOOL, name.text);
}

const int32_t *Config_GetLongPtr(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetValue(def, DICT_LONG, name.text);
}

const double *Config_GetDoublePtr(double def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetValue(def, DICT_DOUBLE, name.text);
}

const int32_t *Config_GetTriStatePtr(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  return GetValue(def, DICT_TRISTATE, name.text);
}

// The result is that of the save alone. A name without a preference prefix lands in the program
// configuration, which the save does not write, and a refusal by the global settings shows only as
// a posted message.
bool Config_SetPrefString(const char *value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_STRING, name.text);
  return Config_SavePreferences();
}

bool Config_SetPrefBool(bool value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_BOOL, name.text);
  return Config_SavePreferences();
}

bool Config_SetPrefLong(int32_t value, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigSetValue(&value, DICT_LONG, name.text);
  return Config_SavePreferences();
}

const char *Config_GetPrefString(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return *GetText(def, DICT_STRING, name.text);
}

int32_t Config_GetPrefLong(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return *GetValue(def, DICT_LONG, name.text);
}

// The refresh can free the preferences layer, so a pointer obtained from it earlier may be dead
// after any preference getter call.
const char *const *Config_GetPrefStringPtr(const char *def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return GetText(def, DICT_STRING, name.text);
}

const bool *Config_GetPrefBoolPtr(bool def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return GetValue(def, DICT_BOOL, name.text);
}

const int32_t *Config_GetPrefLongPtr(int32_t def, const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  ConfigRefreshPreferences();
  return GetValue(def, DICT_LONG, name.text);
}

const char *Config_GetAsString(const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  EnsureLoaded();
  for (Dictionary *layer : layers) {
    if (layer != nullptr && Dictionary_IsDefined(layer, "%s", name.text)) {
      return Dictionary_GetAsString(layer, "%s", name.text);
    }
  }
  return nullptr;
}

// Global settings are not checked here, but they are searched first, so an option naming one of
// them has no effect on lookups.
void Config_SetFromString(const char *text) {
  EnsureLoaded();
  Dictionary_SetFromString(Layer(COMMAND_LINE), text);
}

// Runs without loading the other layers; a later Config_Init keeps the dictionary filled here. A
// file that cannot be opened leaves the previous contents, because Dictionary_Load clears only
// after a successful open. DICT_SET is the origin Dictionary_Write requires before it writes an
// entry's changed value in place of its original line.
void Config_Load(const char *fileName) {
  Dictionary_Load(Layer(CONFIGURATION), fileName, DICT_SET);
}

bool Config_Write(const char *fileName) {
  return Dictionary_Write(Layer(CONFIGURATION), fileName, true);
}

bool Config_SavePreferences() {
  Dictionary *prefs = layers[USER_PREFERENCES];
  // Nothing assigned counts as success, without touching the disk or asking the user.
  if (prefs == nullptr || !Dictionary_IsModified(prefs)) {
    return true;
  }
  HeapString dir(Config_ExpandFileName(kUserDirectory), free);
  HeapString file(Config_ExpandFileName(kUserPreferences), free);
  if (dir == nullptr || file == nullptr) {
    return false;
  }
  struct stat st {};
  if (stat(dir.get(), &st) != 0 && mkdir(dir.get(), 0755) != 0) {
    Msg_Append("msg.Config.badmkdir", "Cannot make directory %s (%s).\n", dir.get(), Msg_ErrString());
    return false;
  }
  HeapString other(nullptr, free);
  time_t mtime = 0;
  // If the file was read at time 100 and now shows 130, someone else wrote it and the user
  // decides. A file that does not exist yet raises no question.
  if (ModificationTime(file.get(), &mtime) && mtime != prefsMTime) {
    int answer = Msg_Question(savePreferencesButtons, "savePreferencesMsg",
                              "Your preferences file was modified by another program.\n");
    // The layer and prefsMTime stay as they are, so a later save asks again as long as the file
    // still differs.
    if (answer == kDoNotSave) {
      return true;
    }
    if (answer == kSaveAs) {
      other.reset(Msg_GetFileName("Save Preferences File..."));
      // No file name (end of input) refuses like "Do not save".
      if (other == nullptr) {
        return true;
      }
    }
  }
  const char *target = other != nullptr ? other.get() : file.get();
  bool ok = Dictionary_Write(prefs, target, false);
  // After writing the preferences file, its new time is remembered; otherwise the next preference
  // getter would take this program's own write for a foreign one and re-read it.
  if (ModificationTime(target, &mtime)) {
    prefsMTime = mtime;
  }
  return ok;
}

bool Config_ReloadPreferences() {
  Dictionary_Free(layers[USER_PREFERENCES]);
  layers[USER_PREFERENCES] = nullptr;
  char *path = Config_ExpandFileName(kUserPreferences);
  time_t mtime = 0;
  // The time is taken before the contents. A change that arrives during the read then leaves a
  // differing time and is picked up by the next refresh; the reverse order could miss it.
  if (ModificationTime(path, &mtime)) {
    prefsMTime = mtime;
  }
  ConfigLoadFile(USER_PREFERENCES, path, DICT_LOADED);
  free(path);
  return true;
}

// Acts on the layer in memory and does nothing before it exists; neither a load nor a save is
// started here.
void Config_ResetHints() {
  if (layers[USER_PREFERENCES] != nullptr) {
    Dictionary_RemoveByPrefix(layers[USER_PREFERENCES], "hint", false);
  }
}

void Config_MarkSet(const char *fmt, ...) {
  DICT_FORMAT_NAME(name, fmt);
  if (layers[CONFIGURATION] != nullptr) {
    Dictionary_MarkSet(layers[CONFIGURATION], "%s", name.text);
  }
}

// Does not trigger loading: a missing layer shows as a header with nothing below it. The global
// settings are logged last although lookups search them first.
void Config_Dump() {
  struct DumpItem {
    ConfigLayer layer;
    const char *header;
  };
  static constexpr DumpItem kOrder[] = {
      {COMMAND_LINE, "DICT --- COMMAND LINE\n"},       {CONFIGURATION, "DICT --- CONFIGURATION\n"},
      {USER_DEFAULTS, "DICT --- USER DEFAULTS\n"},     {USER_PREFERENCES, "DICT --- USER PREFERENCES\n"},
      {HOST_DEFAULTS, "DICT --- HOST DEFAULTS\n"},     {SITE_DEFAULTS, "DICT --- SITE DEFAULTS\n"},
      {GLOBAL_SETTINGS, "DICT --- GLOBAL SETTINGS\n"},
  };
  for (const DumpItem &item : kOrder) {
    Log("%s", item.header);
    if (layers[item.layer] != nullptr) {
      Dictionary_Log(layers[item.layer]);
    }
  }
}

void Config_Init() {
  if (loaded) {
    return;
  }
  // Set first: lookups made while the files load (message texts of their errors) see
  // the layers loaded so far instead of starting over.
  loaded = true;
  Layer(CONFIGURATION);
  if (layers[HOST_DEFAULTS] == nullptr) {
    ConfigLoadExpanded(HOST_DEFAULTS, hostConfigPath.c_str());
  }
  // "libdir" is looked up while only the program configuration and the host defaults
  // exist, so only the host file can move the site files.
  if (layers[SITE_DEFAULTS] == nullptr) {
    ConfigLoadSiteFile(SITE_DEFAULTS, "config");
  }
  if (layers[GLOBAL_SETTINGS] == nullptr) {
    ConfigLoadSiteFile(GLOBAL_SETTINGS, "settings");
  }
  if (layers[USER_PREFERENCES] == nullptr) {
    Config_ReloadPreferences();
  }
  if (layers[USER_DEFAULTS] == nullptr) {
    ConfigLoadExpanded(USER_DEFAULTS, kUserDefaults);
  }
  Layer(COMMAND_LINE);
}

// Both resets are needed: the null slots make EnsureLoaded call Config_Init, and the cleared flag
// lets that call do its work. Command-line settings and unsaved assignments are lost, since no
// file restores them.
void Config_Free() {
  loaded = false;
  for (Dictionary *&layer : layers) {
    Dictionary_Free(layer);
    layer = nullptr;
  }
}

// The strings are copied, so the arguments need not outlive the call. Layers already loaded keep
// their contents until Config_Free makes room for a new load.
void Config_SetFixedPaths(const char *hostConfig, const char *libdir) {
  hostConfigPath = hostConfig != nullptr ? hostConfig : ZELVAR_HOST_CONFIG;
  libdirDefault = libdir != nullptr ? libdir : ZELVAR_LIBDIR;
}
