// Replays fuzz inputs without libFuzzer: every file named on the command line, or
// found in a directory named there, is fed once to LLVMFuzzerTestOneInput.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// main turns each argument into a sorted list of files through ListInputs and passes their bytes,
// one file at a time, to the target linked in. The target's return value is ignored, so a bad
// input shows only by the target ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> ListInputs(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return {};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {path};
  }
  std::vector<std::string> out;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    return out;
  }
  while (dirent *e = readdir(dir)) {
    // Skips "." and ".." along with hidden files.
    if (e->d_name[0] != '.') {
      out.push_back(path + "/" + e->d_name);
    }
  }
  closedir(dir);
  // readdir promises no order; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    std::vector<std::string> inputs = ListInputs(argv[i]);
    // A path that cannot be examined and an empty directory both end the run here, leaving later
    // arguments unread.
    if (inputs.empty()) {
      fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const std::string &file : inputs) {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      count++;
    }
  }
  printf("replayed %zu inputs\n", count);
  return count > 0 ? 0 : 1;
}
