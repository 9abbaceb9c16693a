// A scratch folder of the fuzzing process, for targets that need real files: in memory
// where the system has /dev/shm, else in /tmp. Stops the process when none can be made.
#pragma once

#include <cstdlib>
#include <string>

inline std::string Fuzz_ScratchFolder(const char *name) {
  for (const char *base : {"/dev/shm", "/tmp"}) {
    std::string folder = std::string(base) + "/" + name + ".XXXXXX";
    if (mkdtemp(folder.data()) != nullptr) {
      return folder;
    }
  }
  abort();
}
