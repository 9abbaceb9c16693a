// Feeds arbitrary bytes to the dictionary reader as a file, then checks that writing
// the dictionary back unchanged reproduces the bytes, and exercises typed lookups,
// assignments, removal and the canonical written form on whatever was read.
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
#include "msg/msg.h"
#include "util/fileio.h"

namespace {

void SilentPost(MsgSeverity, const char *, const char *) {}

// An in-memory file reachable by name, so no disk is touched.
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

std::string Contents(const MemFile &f) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    size_t n = FileIO_PreadFull(f.fd.Get(), buf, sizeof buf, at);
    out.append(buf, n);
    at += static_cast<off_t>(n);
    if (n < sizeof buf) {
      return out;
    }
  }
}

void Setup() {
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
  MemFile out = MakeMemFile("out");
  if (!FileIO_WriteFull(in.fd.Get(), data, size)) {
    abort();
  }
  std::string input(reinterpret_cast<const char *>(data), size);

  Dictionary *dict = Dictionary_Create();
  Dictionary_Load(dict, in.path.c_str(), DICT_LOADED);
  if (!Dictionary_Write(dict, out.path.c_str(), false) || Contents(out) != input) {
    fprintf(stderr, "unchanged write-back differs from the input\n");
    abort();
  }
  Exercise(dict);
  if (!Dictionary_Write(dict, out.path.c_str(), true)) {
    abort();
  }
  Dictionary_Free(dict);

  // The same bytes as a command-line "name=value" setting.
  Dictionary *cmd = Dictionary_Create();
  std::string text = input.substr(0, strnlen(input.c_str(), DICT_NAME_SIZE));
  Dictionary_SetFromString(cmd, text.c_str());
  Dictionary_Free(cmd);
  Msg_Clear();
  return 0;
}
