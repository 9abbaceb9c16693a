// The configuration layers over arbitrary files. The input is cut at each 0x01 byte
// into the user's defaults, the preferences, the host defaults, the site defaults, the
// global settings and three more files named i1, i2 and i3, which any of them may
// include (by those names, or by the layers' own names: "include .zelvar/config" and
// so on, relative to the folder the layers load in). Whatever includes what, loading
// must end within the per-load bounds; the lookups and a saved preference run on what
// was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "fuzz/fuzzfolder.h"
#include "msg/msg.h"
#include "util/fileio.h"

namespace {

void SilentPost(MsgSeverity, const char *, const char *) {}
int FirstButton(const MsgButton *, const char *) {
  return 0;
}

// The files in input order, in the home folder. The layers load with it as the working
// folder, so these names work in include lines too.
const char *const kFiles[] = {
    ".zelvar/config", ".zelvar/preferences", "host", "lib/config", "lib/settings", "i1", "i2", "i3",
};
constexpr size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

std::string folder;

void RemoveFolder() {
  for (const char *f : kFiles) {
    unlink((folder + "/" + f).c_str());
  }
  rmdir((folder + "/.zelvar").c_str());
  rmdir((folder + "/lib").c_str());
  rmdir(folder.c_str());
}

void Setup() {
  folder = Fuzz_ScratchFolder("zelvar-config-fuzz");
  if (mkdir((folder + "/.zelvar").c_str(), 0700) != 0 || mkdir((folder + "/lib").c_str(), 0700) != 0) {
    abort();
  }
  atexit(RemoveFolder);
  setenv("HOME", folder.c_str(), 1);
  Config_SetFixedPaths((folder + "/host").c_str(), (folder + "/lib").c_str());
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.post = SilentPost;
  cb.question = FirstButton;
  Msg_SetCallbacks(&cb);
}

void WriteFile(const char *name, const uint8_t *data, size_t size) {
  UniqueFd fd(open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid() || !FileIO_WriteFull(fd.Get(), data, size)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  size_t at = 0;
  for (const char *name : kFiles) {
    const void *cut = at < size ? memchr(data + at, 1, size - at) : nullptr;
    size_t end = cut != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(cut) - data) : size;
    WriteFile(name, data + at, end - at);
    at = end < size ? end + 1 : size;
  }
  static_assert(kFileCount == 8);

  // The fuzzer's own paths may be relative to where it was started: back there after.
  UniqueFd started(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!started.Valid() || chdir(folder.c_str()) != 0) {
    abort();
  }
  Config_Free();
  Config_GetString("", "fuzz.string");
  Config_GetBool(false, "fuzz.bool");
  Config_GetLong(0, "fuzz.long");
  Config_GetDouble(0, "fuzz.double");
  Config_GetTriState(-1, "fuzz.tristate");
  char *path = Config_GetPathName("", "fuzz.path");
  free(path);
  Config_GetPrefString("", "pref.fuzz");
  Config_SetPrefString("saved", "pref.fuzz");
  Config_ReloadPreferences();
  Config_GetPrefBool(true, "hint.fuzz");
  Config_Free();
  Msg_Clear();
  if (fchdir(started.Get()) != 0) {
    abort();
  }
  return 0;
}
