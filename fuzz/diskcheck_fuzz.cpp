// The structural check of COW files over arbitrary bytes: it must describe any file
// without reading out of bounds, crashing or running away.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diskcli/diskcli_check.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
};

bool InputRead(void *ctx, uint64_t offset, void *buf, size_t len) {
  const Input *in = static_cast<const Input *>(ctx);
  if (len == 0 || offset > in->size || len > in->size - offset) {
    __builtin_trap();  // the check promised a non-empty read inside the length
  }
  memcpy(buf, in->data + offset, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = fopen("/dev/null", "w");
  Input in{data, size};
  DiskCliCheckSource source{&in, size, InputRead, nullptr};
  DiskCliCheckFacts facts{};
  uint32_t problems = DiskCliCheck_Image(&source, "fuzz", false, sink, &facts);
  if (problems != facts.problems) {
    __builtin_trap();
  }
  return 0;
}
