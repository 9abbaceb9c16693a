// zelvar-disk's command line run in a child process, as the command tests drive it.
#pragma once

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace zt {

// Runs "zelvar-disk" followed by words, with the standard input as given, in the folder
// cwd when it is not empty; the exit status is DiskCli_Main's.
ChildResult RunDiskCli(std::vector<std::string> words, const char *input = "", const std::string &cwd = "");

}  // namespace zt
