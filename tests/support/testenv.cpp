// Linked into every test program: the configuration of a test never comes from the real
// home directory or the host's files. HOME and the fixed configuration paths point into
// a fresh folder for the whole run; tests that need other values set their own.
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// Set up when the tests start running, after every static object of the program exists.
class TestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    owner = getpid();
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvhome.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      perror("test environment: mkdtemp");
      abort();
    }
    root = tmpl;
    std::string home = root + "/home";
    std::string lib = root + "/lib";
    mkdir(home.c_str(), 0700);
    mkdir(lib.c_str(), 0700);
    setenv("HOME", home.c_str(), 1);
    Config_SetFixedPaths((root + "/etc-config").c_str(), lib.c_str());
  }

  void TearDown() override {
    // A forked child that ends its tests must not take the folder from its parent.
    if (getpid() == owner) {
      nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }

 private:
  std::string root;
  pid_t owner = 0;
};

const ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new TestEnvironment);

}  // namespace
