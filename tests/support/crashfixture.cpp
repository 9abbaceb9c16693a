#include "support/crashfixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "diskcli/diskcli_check.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace zt {

namespace {

constexpr int kCrashStatus = 77;
constexpr int kFinishedStatus = 78;
// No operation of the tests comes near this; a bound keeps a loop that never ends finite.
constexpr int kMaxWrites = 100000;

std::vector<std::string> RegularFiles(const std::string &dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) {
    return names;
  }
  while (const dirent *e = readdir(d.get())) {
    struct stat st {};
    std::string path = dir + "/" + e->d_name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  return names;
}

}  // namespace

FolderSnapshot::FolderSnapshot(const std::string &dir) : dir_(dir) {
  for (const std::string &name : RegularFiles(dir)) {
    std::vector<unsigned char> bytes = ReadBytes(dir + "/" + name);
    files_[name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
}

void FolderSnapshot::Restore() const {
  for (const std::string &name : RegularFiles(dir_)) {
    if (files_.count(name) == 0) {
      unlink((dir_ + "/" + name).c_str());
    }
  }
  for (const auto &[name, bytes] : files_) {
    WriteFile(dir_ + "/" + name, std::string(bytes.begin(), bytes.end()));
  }
}

int ForEachCrashPoint(const std::string &dir, const std::function<void()> &op,
                      const std::function<void(const CrashPoint &)> &check) {
  FolderSnapshot before(dir);
  for (int n = 1; n <= kMaxWrites; n++) {
    before.Restore();
    ChildResult r = RunInChild([&] {
      FileSpy spy;
      spy.CrashAfterWrite(n, kCrashStatus);
      op();
      fflush(stdout);
      _exit(kFinishedStatus);
    });
    bool finished = r.exitStatus == kFinishedStatus;
    if (!finished && r.exitStatus != kCrashStatus) {
      ADD_FAILURE() << "crash point " << n << ": the run ended with status " << r.exitStatus << ", signal "
                    << r.signal << "\n"
                    << r.err;
      return n;
    }
    SCOPED_TRACE(finished ? "after the operation" : "crash after write " + std::to_string(n));
    check(CrashPoint{n, finished, r.out, r.err});
    if (finished) {
      return n - 1;
    }
  }
  ADD_FAILURE() << "the operation made more than " << kMaxWrites << " writes";
  return kMaxWrites;
}

bool CheckChain(const std::string &path, std::string *report) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  bool sound = DiskCliCheck_Chain(path.c_str(), out);
  fclose(out);
  *report = text != nullptr ? text : "";
  free(text);
  return sound;
}

}  // namespace zt
