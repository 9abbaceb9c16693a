// build/zelvar-disk as a process: help and usage errors with their exit statuses, and a
// manual page that documents every command the program lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

const std::string kBinary = std::string(ZELVAR_BINARY_DIR) + "/zelvar-disk";

zt::ChildResult RunBinary(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return zt::RunInChild([&] {
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(kBinary.c_str(), argv.data());
    _exit(127);
  });
}

const char *const kCommands[] = {"create", "import", "export", "child", "info",  "commit",
                                  "shrink", "check",  "resize", "rebase", "delete"};

TEST(DiskCliProcess, HelpOnTheProgramAndOnEachCommand) {
  zt::ChildResult top = RunBinary({"--help"});
  ASSERT_EQ(top.exitStatus, 0) << top.err;
  for (const char *c : kCommands) {
    EXPECT_NE(top.out.find(std::string("\t") + c), std::string::npos) << c;
    zt::ChildResult one = RunBinary({c, "--help"});
    EXPECT_EQ(one.exitStatus, 0) << c;
    EXPECT_EQ(one.out.rfind("Usage: " + kBinary + " " + c + " ", 0), 0u) << one.out;
    EXPECT_EQ(one.err, "") << c;
  }
  zt::ChildResult version = RunBinary({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out.rfind("zelvar-disk ", 0), 0u);
}

TEST(DiskCliProcess, UsageErrorsExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{}, "Usage: "},
      {{"nonsense"}, "Unknown command 'nonsense'"},
      {{"child", "only-one"}, "Missing arguments: child needs PARENT FILE, got 1"},
      {{"check", "-z", "disk"}, "Invalid '-z' option or missing parameter"},
  };
  for (const Case &c : cases) {
    zt::ChildResult r = RunBinary(c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
}

TEST(DiskCliProcess, TheManualPagesDescribeEveryCommand) {
  std::string page = zt::ReadFile(std::string(ZELVAR_SOURCE_DIR) + "/man/zelvar-disk.1");
  for (const char *c : kCommands) {
    EXPECT_NE(page.find(std::string(".BI \"") + c + " "), std::string::npos) << c;
  }
  std::string nbd = zt::ReadFile(std::string(ZELVAR_SOURCE_DIR) + "/man/zelvar-nbd.1");
  for (const char *option : {".B \\-p", ".BI \\-P", ".B \\-r", ".B \\-q"}) {
    EXPECT_NE(nbd.find(option), std::string::npos) << option;
  }
}

}  // namespace
