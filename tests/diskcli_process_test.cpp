// build/zelvar-disk as a process: help and usage errors with their exit statuses, and a
// manual page that documents every command the program lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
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

const char *const kCommands[] = {"create", "import", "export", "copy",   "child",  "info",
                                  "commit", "shrink", "check",  "resize", "rebase", "delete"};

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

// A shell command line run in dir, with zelvar-disk as $Z.
zt::ChildResult RunShell(const std::string &dir, const std::string &line) {
  return zt::RunInChild([&] {
    if (chdir(dir.c_str()) != 0 || setenv("Z", kBinary.c_str(), 1) != 0) {
      _exit(126);
    }
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  });
}

// "-" names standard input for import and standard output for export. A pipe has no
// length: the geometry must be given, the disk comes out as from the file (zeros in the
// stream stored as nothing), a shorter stream ends in zeros and a longer one is refused
// with no disk left behind. Export to a pipe writes the image alone on it.
TEST(DiskCliProcess, ImportFromAPipeAndExportToOne) {
  zt::TempDir dir;
  // 10 x 4 x 32 = 1,280 sectors: data, a run of zeros (grains that are never stored), data.
  std::vector<uint8_t> img(1280 * 512, 0);
  std::mt19937 rng(7);
  for (size_t i = 0; i < img.size(); i++) {
    img[i] = i < 200 * 512 || i >= 900 * 512 ? static_cast<uint8_t>(rng() | 1) : 0;
  }
  zt::WriteFile(dir.File("in.raw"), std::string(img.begin(), img.end()));

  zt::ChildResult r = RunShell(dir.Path(), "cat in.raw | \"$Z\" import -g 10/4/32 - piped.cow");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  r = RunShell(dir.Path(), "\"$Z\" import in.raw file.cow >/dev/null && \"$Z\" info piped.cow && \"$Z\" info file.cow");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  size_t first = r.out.find("allocated sectors:");
  size_t second = r.out.find("allocated sectors:", first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(first, r.out.find('\n', first) - first),
            r.out.substr(second, r.out.find('\n', second) - second))
      << "the zeros of the pipe are stored as the file's holes are";

  r = RunShell(dir.Path(), "\"$Z\" export piped.cow - | cat >out.raw");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(zt::ReadBytes(dir.File("out.raw")) == img) << "the image alone, byte for byte";
  EXPECT_NE(r.err.find("Exported piped.cow to standard output"), std::string::npos) << r.err;

  // Shorter than the geometry: the rest reads as zeros.
  r = RunShell(dir.Path(), "head -c 5000 in.raw | \"$Z\" import -g 20/4/32 - short.cow && \"$Z\" export short.cow - >short.raw");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<uint8_t> padded(img.begin(), img.begin() + 5000);
  padded.resize(2560 * 512, 0);
  EXPECT_TRUE(zt::ReadBytes(dir.File("short.raw")) == padded);

  struct Case {
    const char *line;
    const char *err;
  } refused[] = {
      {"cat in.raw | \"$Z\" import - nogeo.cow", "standard input is a pipe: give the geometry of the disk with -g C/H/S"},
      {"cat in.raw | \"$Z\" import -g 10/4/16 - long.cow", "standard input holds more than the 327680 bytes of geometry 10/4/16"},
  };
  for (const Case &c : refused) {
    r = RunShell(dir.Path(), c.line);
    EXPECT_EQ(r.exitStatus, 1) << c.line;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  struct stat st {};
  EXPECT_NE(stat(dir.File("nogeo.cow").c_str(), &st), 0);
  EXPECT_NE(stat(dir.File("long.cow").c_str(), &st), 0) << "the half-made disk is removed";

  // An import that fails over an existing disk leaves that disk as it was: the new one
  // would only have replaced it once complete.
  std::vector<unsigned char> before = zt::ReadBytes(dir.File("file.cow"));
  r = RunShell(dir.Path(), "cat in.raw | \"$Z\" import --yes -g 10/4/16 - file.cow");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Import aborted; file.cow left as it was"), std::string::npos) << r.err;
  EXPECT_TRUE(zt::ReadBytes(dir.File("file.cow")) == before);
}

// copy makes one root disk of what a child shows through its parent. A copy that fails
// over an existing disk (its file system fills up) leaves that disk byte for byte: the
// copy would only have replaced it once complete. One onto its own chain is refused.
TEST(DiskCliProcess, CopyOfAChainAndAFailedCopyOverAnExistingDisk) {
  zt::TempDir dir;
  std::vector<uint8_t> img(1280 * 512, 0);  // 10 x 4 x 32; 640 KiB with a run of zeros
  std::mt19937 rng(9);
  for (size_t i = 0; i < img.size(); i++) {
    img[i] = i < 300 * 512 || i >= 700 * 512 ? static_cast<uint8_t>(rng() | 1) : 0;
  }
  zt::WriteFile(dir.File("in.raw"), std::string(img.begin(), img.end()));
  zt::ChildResult r = RunShell(dir.Path(),
                               "\"$Z\" import in.raw root.cow && \"$Z\" child root.cow kid.cow && "
                               "\"$Z\" copy kid.cow flat.cow && \"$Z\" export flat.cow flat.raw && \"$Z\" info flat.cow");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("Copied kid.cow to flat.cow"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("type:              COW root disk"), std::string::npos) << r.out;
  EXPECT_TRUE(zt::ReadBytes(dir.File("flat.raw")) == img);

  std::vector<unsigned char> root = zt::ReadBytes(dir.File("root.cow"));
  r = RunShell(dir.Path(), "\"$Z\" copy --yes kid.cow root.cow");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("it holds the data being copied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Copy aborted; root.cow left as it was"), std::string::npos) << r.err;
  EXPECT_TRUE(zt::ReadBytes(dir.File("root.cow")) == root);

  zt::SmallTmpfs fs(dir.File("small"));
  if (!fs.Mounted()) {
    GTEST_SKIP() << fs.Reason();
  }
  r = RunShell(dir.Path(), "head -c 32768 in.raw >small.raw && \"$Z\" import small.raw small/old.cow");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<unsigned char> old = zt::ReadBytes(dir.File("small/old.cow"));
  r = RunShell(dir.Path(), "\"$Z\" copy --yes kid.cow small/old.cow");
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE((r.out + r.err).find("No space left on device"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(zt::ReadBytes(dir.File("small/old.cow")) == old) << "the old disk changed";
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
