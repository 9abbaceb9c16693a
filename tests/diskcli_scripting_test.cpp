// zelvar-disk in scripts and other folders: --yes for the overwrite questions only, and
// children whose relative parent names are looked for beside the child as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/diskclirun.h"
#include "support/testsupport.h"

namespace {

using zt::RunDiskCli;

// Runs zelvar-disk commands through RunDiskCli and judges them by exit status, by what they print
// and by the files they leave. Both fixtures work in a temporary folder; the derived one adds a
// root disk and a subfolder. The last argument of RunDiskCli, where given, is the command's
// working folder, which decides what a relative name means to it. A null input stands for end of
// input, so a question gets no answer.
bool Has(const std::string &text, const std::string &what) {
  return text.find(what) != std::string::npos;
}

class DiskCliScripting : public ::testing::Test {
 protected:
  std::string F(const std::string &name) const { return dir_.File(name); }
  zt::TempDir dir_;
};

TEST_F(DiskCliScripting, YesAnswersTheOverwriteQuestionsWhereverItStands) {
  ASSERT_EQ(RunDiskCli({"create", F("src.cow"), "1M"}).exitStatus, 0);
  struct Case {
    std::vector<std::string> words;
    std::string target;
  } cases[] = {
      {{"create", "--yes", F("t1"), "1M"}, F("t1")},
      {{"create", F("t2"), "-g", "2/16/32", "-y"}, F("t2")},
      {{"child", F("src.cow"), "--yes", F("t3")}, F("t3")},
      {{"export", F("src.cow"), F("t4"), "--yes"}, F("t4")},
  };
  // Each command runs twice over an existing target: first with the option stripped, then as
  // written. The refused run proves that the command does ask; without it, success with the option
  // would prove nothing.
  for (Case &c : cases) {
    SCOPED_TRACE(c.words[0]);
    zt::WriteFile(c.target, "keep me");
    std::vector<std::string> without;
    for (const std::string &w : c.words) {
      if (w != "--yes" && w != "-y") {
        without.push_back(w);
      }
    }
    // No answer (the end of input) keeps the file.
    zt::ChildResult refused = RunDiskCli(without, nullptr);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(zt::ReadFile(c.target), "keep me");
    zt::ChildResult r = RunDiskCli(c.words, nullptr);
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "overwrite it?")) << "answered without asking: " << r.out;
    EXPECT_NE(zt::ReadFile(c.target), "keep me");
  }
}

TEST_F(DiskCliScripting, YesLeavesOtherQuestionsTheirSafeAnswer) {
  // shrink asks before it rewrites the disk; --yes is no answer to that.
  ASSERT_EQ(RunDiskCli({"create", F("s.cow"), "1M"}).exitStatus, 0);
  // The whole file is kept as bytes, so even a partial rewrite by the refused shrink would show.
  std::string before = zt::ReadFile(F("s.cow"));
  zt::ChildResult r = RunDiskCli({"shrink", "--yes", F("s.cow")}, nullptr);
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  EXPECT_EQ(zt::ReadFile(F("s.cow")), before);
  // After "--" the word is a name, not the option.
  r = RunDiskCli({"create", "--", "--yes", "1M"}, nullptr, dir_.Path());
  // The command ran in the temporary folder, so the bare name "--yes" must turn up there as a
  // file.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(access(F("--yes").c_str(), F_OK), 0);
}

// The folder layout of the cases below: top/a.cow, and top/sub for the children.
class RelativeParents : public DiskCliScripting {
 protected:
  void SetUp() override {
    mkdir(sub_.c_str(), 0755);
    ASSERT_EQ(RunDiskCli({"create", "a.cow", "1M"}, "", dir_.Path()).exitStatus, 0);
  }
  // Reads the parent name straight from the child's header, from offset 32 up to the first zero
  // byte. A file under 1056 bytes gives "", which then fails the caller's comparison.
  std::string Recorded(const std::string &child) const {
    std::string bytes = zt::ReadFile(child);
    return bytes.size() < 1056 ? "" : std::string(bytes.c_str() + 32);
  }
  // Safe as an initializer because the base class, and with it dir_, is constructed first.
  std::string sub_ = F("sub");
};

TEST_F(RelativeParents, AChildMadeInItsFolderOpensFromAnywhere) {
  zt::ChildResult made = RunDiskCli({"child", "../a.cow", "k.cow"}, "", sub_);
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(made.err, "") << "the name leads to the parent from the child's folder";
  EXPECT_EQ(Recorded(sub_ + "/k.cow"), "../a.cow") << "the name is stored as given";
  // Only the last case has the child's folder as working folder. From "/", for example, "../a.cow"
  // means /a.cow, so the parent must be found beside the child.
  struct Case {
    std::string cwd;
    std::string child;
  } cases[] = {{dir_.Path(), "sub/k.cow"}, {"/", sub_ + "/k.cow"}, {sub_, "k.cow"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cwd);
    zt::ChildResult info = RunDiskCli({"info", c.child}, "", c.cwd);
    EXPECT_EQ(info.exitStatus, 0) << info.err;
    EXPECT_TRUE(Has(info.out, "COW child of ")) << info.out;
    zt::ChildResult check = RunDiskCli({"check", c.child}, "", c.cwd);
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_TRUE(Has(check.out, ": the disk and its parents are sound")) << check.out;
  }
}

TEST_F(RelativeParents, ChildWarnsWhenItsParentIsFoundFromHereOnly) {
  // A warning is due only when the parent's name fails from the child's folder: "a.cow" seen from
  // sub would be sub/a.cow. In the other cases both share a folder, or the parent's name is
  // absolute.
  struct Case {
    std::string parent;
    std::string child;
    bool warned;
  } cases[] = {
      {"a.cow", "sub/k1.cow", true},  // sub/a.cow is not the parent
      {"a.cow", "k2.cow", false},
      {"./a.cow", F("k3.cow"), false},
      {F("a.cow"), "sub/k4.cow", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.child);
    zt::ChildResult r = RunDiskCli({"child", c.parent, c.child}, "", dir_.Path());
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // Comparing with the flag also catches a warning given where none is due.
    EXPECT_EQ(Has(r.err, "records its parent as \"" + c.parent + "\", which names it from the current folder only"),
              c.warned)
        << r.err;
    // Relative child names were resolved in the command's working folder, not the test's, so they
    // are joined to the temporary folder here.
    std::string path = c.child[0] == '/' ? c.child : F(c.child);
    EXPECT_EQ(Recorded(path), c.parent);
  }
  // The warned child indeed opens from its own folder no more.
  zt::ChildResult r = RunDiskCli({"info", "k1.cow"}, "", sub_);
  // Here the working folder and the child's folder are both sub, which holds no a.cow, so neither
  // lookup can succeed.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(Has(r.err, "Failed to open disk a.cow")) << r.err;
}

}  // namespace
