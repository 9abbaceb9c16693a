// zelvar-disk's command line run in a child process, as the command tests drive it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace zt {

// Runs "zelvar-disk" followed by words, with the standard input as given, in the folder
// cwd when it is not empty; the exit status is DiskCli_Main's.
ChildResult RunDiskCli(std::vector<std::string> words, const char *input = "", const std::string &cwd = "");

// The same with setup run first in the child (limits, replaced file calls, a folder).
ChildResult RunDiskCliAfter(const std::function<void()> &setup, std::vector<std::string> words,
                            const char *input = "");

}  // namespace zt
