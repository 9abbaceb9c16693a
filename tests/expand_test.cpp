/*
 * Checks how file names with a leading tilde or dollar variables expand, and which message a
 * failed or partial expansion leaves pending. The environment object gives the configuration a
 * temporary home before the first test. The fixture then redirects posted messages into a shared
 * list and fixes the environment variables. Expand returns the result together with the pending
 * message, so the table can compare both at once.
 */
#include "config/expand.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "msg/msg.h"
#include "support/testsupport.h"

namespace {

// Message texts are looked up in the configuration; keep it off the real /etc and home.
class ConfigSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("HOME", dir_.Path().c_str(), 1);
    Config_SetFixedPaths(dir_.File("host-config").c_str(), dir_.File("lib").c_str());
  }

 private:
  zt::TempDir dir_;
};
[[maybe_unused]] ::testing::Environment *const sandbox = ::testing::AddGlobalTestEnvironment(new ConfigSandbox);

std::vector<std::string> posted;

void RecordPost(MsgSeverity, const char *, const char *text) {
  posted.emplace_back(text);
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_GetCallbacks(&saved_);
    // The copy starts from the current callbacks, so replacing post keeps the others, and TearDown
    // can put the whole set back.
    MsgCallbacks cb = saved_;
    cb.post = RecordPost;
    Msg_SetCallbacks(&cb);
    // Load the (empty) configuration now, so its own lookups leave nothing pending.
    Config_GetBool(false, "expand.test");
    setenv("HOME", "/home/u", 1);
    setenv("ZVTEST_VAR", "val", 1);
    unsetenv("ZVTEST_UNSET");
    // $PID and $pid are expected to give this process's number, so a variable of that name must
    // not be there to supply another value.
    unsetenv("PID");
    unsetenv("pid");
    Msg_Clear();
    posted.clear();
  }
  void TearDown() override { Msg_SetCallbacks(&saved_); }

  // The expansion ("<none>" for failure) and the message it left pending.
  std::pair<std::string, std::string> Expand(const std::string &name) {
    char *result = Config_ExpandFileName(name.c_str());
    std::string text = result != nullptr ? result : "<none>";
    free(result);
    // The post hands over whatever the expansion left pending. The dash itself does not show up,
    // so an empty string means no message.
    Msg_Post(MSG_INFO, nullptr, "-");
    std::string pending = posted.back();
    posted.clear();
    return {text, pending};
  }

  MsgCallbacks saved_{};
};

TEST_F(ExpandTest, NamesExpand) {
  const std::string pid = std::to_string(getpid());
  // One variable and 15 slashes still expand; a sixteenth slash fails as too many chunks, while 40
  // slashes without a variable come back unchanged.
  const std::string slashes15 = "$ZVTEST_VAR" + std::string(15, '/');
  struct Case {
    std::string name;
    std::string expected;
    std::string pending;
  };
  const Case cases[] = {
      {"~/.zelvar/config", "/home/u/.zelvar/config", ""},
      {"~", "/home/u", ""},
      {"~/", "/home/u/", ""},
      {"/a/b", "/a/b", ""},
      {"a~b", "a~b", ""},
      {"", "", ""},
      {"/tmp/$ZVTEST_VAR", "/tmp/val", ""},
      {"$HOME/.zelvar", "/home/u/.zelvar", ""},
      {"/x/a$HOME", "/x/a/home/u", ""},
      {"/x/a$ZVTEST_VAR.b", "/x/a$ZVTEST_VAR.b", "Environment variable 'ZVTEST_VAR.b' not defined in '/x/a$ZVTEST_VAR.b'"},
      {"/tmp/$PID/x", "/tmp/" + pid + "/x", ""},
      {"/tmp/$pid", "/tmp/" + pid, ""},
      {"/x/$ZVTEST_UNSET", "/x/$ZVTEST_UNSET",
       "Environment variable 'ZVTEST_UNSET' not defined in '/x/$ZVTEST_UNSET'"},
      {"/x/${HOME}", "/x/${HOME}", "Environment variable '{HOME}' not defined in '/x/${HOME}'"},
      {"//a/$HOME", "//a//home/u", ""},
      {"/$ZVTEST_VAR$HOME", "/$ZVTEST_VAR$HOME", "Environment variable 'ZVTEST_VAR$HOME' not defined in '/$ZVTEST_VAR$HOME'"},
      {slashes15, "val" + std::string(15, '/'), ""},
      {slashes15 + "/", "<none>", "FileName " + slashes15 + "/ has too many chunks"},
      {std::string(40, '/') + "plain", std::string(40, '/') + "plain", ""},
  };
  for (const Case &c : cases) {
    auto [text, pending] = Expand(c.name);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(pending, c.pending) << c.name;
  }
}

TEST_F(ExpandTest, TildeUserUsesPasswordDatabase) {
  const passwd *root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // getpwnam returns static storage that a later lookup may overwrite, so the directory is copied
  // before the expansions.
  const std::string rootHome = root->pw_dir;
  EXPECT_EQ(Expand("~root/x").first, rootHome + "/x");
  EXPECT_EQ(Expand("~root").first, rootHome);

  auto [text, pending] = Expand("~zv-no-such-user/x");
  EXPECT_EQ(text, "<none>");
  EXPECT_EQ(pending, "Could not get information for user 'zv-no-such-user'");
}

TEST_F(ExpandTest, TildeWithoutHome) {
  unsetenv("HOME");
  auto [text, pending] = Expand("~/.zelvar/preferences");
  EXPECT_EQ(text, "<none>");
  EXPECT_EQ(pending, "Could not get $HOME");
  EXPECT_EQ(Expand("/no/tilde").first, "/no/tilde");
  // An empty HOME counts as a home, unlike an unset one: nothing replaces the tilde and ~/x
  // becomes /x.
  setenv("HOME", "", 1);
  EXPECT_EQ(Expand("~/x").first, "/x");
}

}  // namespace
