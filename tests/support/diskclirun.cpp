/*
 * Runs the command-line entry point in a forked child, so its exits, folder changes and setup
 * leave the test process untouched.
 */
#include "support/diskclirun.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "diskcli/diskcli.h"

namespace zt {

ChildResult RunDiskCliAfter(const std::function<void()> &setup, std::vector<std::string> words,
                            const char *input) {
  words.insert(words.begin(), "zelvar-disk");
  return RunInChild([&] {
    setup();
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
    // argv ends with a null that argc does not count, as for a real main.
    argv.push_back(nullptr);
    int status = DiskCli_Main(static_cast<int>(words.size()), argv.data());
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    _exit(status);
  }, input);
}

ChildResult RunDiskCli(std::vector<std::string> words, const char *input, const std::string &cwd) {
  return RunDiskCliAfter([&] {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      _exit(98);
    }
  }, std::move(words), input);
}

}  // namespace zt
