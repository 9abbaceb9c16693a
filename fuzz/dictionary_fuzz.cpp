// Feeds arbitrary bytes to the dictionary reader as a file, then checks that writing
// the dictionary back unchanged reproduces the bytes, exercises typed lookups,
// assignments, removal and the canonical written form on whatever was read, and checks
// that a value the writer accepts reads back unchanged.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/dictfile.h"
#include "config/dictionary.h"
#include "fuzz/fuzzfolder.h"
#include "msg/msg.h"
#include "util/fileio.h"

namespace {

std::string lastPost;
void SilentPost(MsgSeverity, const char *, const char *text) {
  lastPost = text != nullptr ? text : "";
}

// The text pending for the caller, posted and taken.
std::string Pending() {
  Msg_Post(MSG_INFO, nullptr, "-");
  return lastPost;
}

// An in-memory file reachable by name, for the input.
struct MemFile {
  UniqueFd fd;
  std::string path;
};

MemFile MakeMemFile(const char *label) {
  MemFile f{UniqueFd(memfd_create(label, MFD_CLOEXEC)), {}};
  if (!f.fd.Valid()) {
    abort();
  }
  f.path = "/proc/self/fd/" + std::to_string(f.fd.Get());
  return f;
}

std::string Contents(const std::string &path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    size_t n = fd.Valid() ? FileIO_PreadFull(fd.Get(), buf, sizeof buf, at) : 0;
    out.append(buf, n);
    at += static_cast<off_t>(n);
    if (n < sizeof buf) {
      return out;
    }
  }
}

// The written files: the writer replaces a file by renaming a copy over it, so they are
// plain files, in a folder of this process.
std::string outFolder;

void RemoveOutFolder() {
  std::string out = outFolder + "/out";
  unlink(out.c_str());
  rmdir(outFolder.c_str());
}

void Setup() {
  outFolder = Fuzz_ScratchFolder("zelvar-dict-fuzz");
  atexit(RemoveOutFolder);
  // Message texts come from the configuration: keep it off any real file.
  setenv("HOME", "/nonexistent/zelvar-fuzz", 1);
  Config_SetFixedPaths("/nonexistent/zelvar-fuzz/config", "/nonexistent/zelvar-fuzz/lib");
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  cb.post = SilentPost;
  Msg_SetCallbacks(&cb);
}

void Exercise(Dictionary *dict) {
  int i = 0;
  for (DictEntry *e = dict->firstEntry; e != nullptr; e = e->next, i++) {
    DictType type = static_cast<DictType>(1 + i % 5);
    DictValue def{};
    Dictionary_Get(dict, &def, type, "%s", e->name);
    Dictionary_GetAsString(dict, "%s", e->name);
    if (i % 3 == 0) {
      const char *text = "x";
      Dictionary_Set(dict, &text, DICT_UNTYPED, "%s", e->name);
    } else {
      Dictionary_MarkSet(dict, "%s", e->name);
    }
  }
  Dictionary_RemoveByPrefix(dict, "a", false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  MemFile in = MakeMemFile("in");
  const std::string out = outFolder + "/out";
  if (!FileIO_WriteFull(in.fd.Get(), data, size)) {
    abort();
  }
  std::string input(reinterpret_cast<const char *>(data), size);

  Dictionary *dict = Dictionary_Create();
  Dictionary_Load(dict, in.path.c_str(), DICT_LOADED);
  if (!Dictionary_Write(dict, out.c_str(), false) || Contents(out) != input) {
    fprintf(stderr, "unchanged write-back differs from the input\n");
    abort();
  }
  Exercise(dict);
  // The assigned settings are written in the canonical form, which fails only for one
  // that would not read back (its line grew too long, say).
  if (!Dictionary_Write(dict, out.c_str(), true) && Pending().find("would not read back") == std::string::npos) {
    abort();
  }
  Dictionary_Free(dict);

  // The input as the value of a new setting: written only when it reads back as it is.
  Dictionary *setting = Dictionary_Create();
  std::string value = input.substr(0, strlen(input.c_str()));
  const char *valueText = value.c_str();
  Dictionary_Set(setting, &valueText, DICT_STRING, "fuzz.value");
  if (Dictionary_Write(setting, out.c_str(), false)) {
    Dictionary_Load(setting, out.c_str(), DICT_LOADED);
    const char *none = nullptr;
    const char *back = *static_cast<char **>(Dictionary_Get(setting, &none, DICT_UNTYPED, "fuzz.value"));
    if (back == nullptr || value != back) {
      fprintf(stderr, "a written value read back changed\n");
      abort();
    }
  }
  Dictionary_Free(setting);

  // The same bytes as a command-line "name=value" setting.
  Dictionary *cmd = Dictionary_Create();
  std::string text = input.substr(0, strnlen(input.c_str(), DICT_NAME_SIZE));
  Dictionary_SetFromString(cmd, text.c_str());
  Dictionary_Free(cmd);
  Msg_Clear();
  return 0;
}
