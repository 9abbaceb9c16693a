#include "support/diskclirun.h"

#include <unistd.h>

#include <cstdio>

#include "diskcli/diskcli.h"

namespace zt {

ChildResult RunDiskCli(std::vector<std::string> words, const char *input, const std::string &cwd) {
  words.insert(words.begin(), "zelvar-disk");
  return RunInChild([&] {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      _exit(98);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int status = DiskCli_Main(static_cast<int>(words.size()), argv.data());
    fflush(stdout);
    _exit(status);
  }, input);
}

}  // namespace zt
