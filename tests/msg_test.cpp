/*
 * Checks how message text gathers as pending text and leaves it through a post or a question, and
 * how preset answers, configured formats and error numbers affect what is shown. The fixture puts
 * recording functions into the shared callback table, so posts land in a vector and a question's
 * text in a string, which the cases then compare. The choice between a built-in and a configured
 * format is also checked directly through a table. The stub's warning and panic run in child
 * processes, because a panic ends the process that calls it.
 */
#include "msg/msg.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "loop/stub.h"
#include "support/testsupport.h"

namespace {

struct Posted {
  MsgSeverity severity;
  std::string id;
  std::string text;
};

// The callbacks are plain function pointers without a context argument, so what they see is kept
// here. SetUp empties posted but not questionText, which holds the last question's text until it
// is overwritten or cleared.
std::vector<Posted> posted;
std::string questionText;

// A null id is stored as an empty string, because a std::string cannot be built from a null
// pointer.
void RecordPost(MsgSeverity severity, const char *id, const char *text) {
  posted.push_back({severity, id != nullptr ? id : "", text});
}

// Answers 1, which is No, Abort or Cancel in the two-button lists. A result of 0 therefore shows
// that this callback did not decide the answer.
int RecordQuestion(const MsgButton *, const char *text) {
  questionText = text;
  return 1;
}

class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_GetCallbacks(&saved_);
    // Starting from a copy of the current table keeps the entries that are not replaced here, and
    // TearDown puts the saved table back for later tests.
    MsgCallbacks cb = saved_;
    cb.post = RecordPost;
    cb.question = RecordQuestion;
    Msg_SetCallbacks(&cb);
    Msg_Clear();
    posted.clear();
  }
  void TearDown() override { Msg_SetCallbacks(&saved_); }
  MsgCallbacks saved_{};
};

TEST_F(MsgTest, PostWithNullIdShowsPendingTextWithoutLastNewline) {
  Msg_Append("msg.test.one", "first %d\n", 1);
  EXPECT_TRUE(Msg_Present());
  // With a null id the format and its arguments go unused; the call only shows what was appended
  // before, here "first 1\n" less its newline.
  Msg_Post(MSG_ERROR, nullptr, "ignored %s", "x");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].severity, MSG_ERROR);
  EXPECT_EQ(posted[0].text, "first 1");
  EXPECT_FALSE(Msg_Present());
}

// Only the very last newline is removed: "alpha ", "beta\n" and "gamma\n" become "alpha
// beta\ngamma". The second post shows "delta" alone, because the first one used up the pending
// text.
TEST_F(MsgTest, TwoAppendsRunTogetherAndNextMessageStartsBehindPosted) {
  Msg_Append("msg.test.a", "alpha ");
  Msg_Append("msg.test.b", "beta\n");
  Msg_Post(MSG_WARNING, "msg.test.c", "gamma\n");
  Msg_Post(MSG_INFO, "msg.test.d", "delta");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].text, "alpha beta\ngamma");
  EXPECT_EQ(posted[0].id, "msg.test.c");
  EXPECT_EQ(posted[1].text, "delta");
}

TEST_F(MsgTest, EmptyPendingTextPostsEmptyText) {
  Msg_Post(MSG_INFO, nullptr, "x");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "");
}

TEST_F(MsgTest, ResetDropsOnlyThePendingText) {
  Msg_Append("msg.test.a", "kept\n");
  Msg_Post(MSG_INFO, nullptr, "-");
  Msg_Append("msg.test.b", "dropped");
  Msg_Reset();
  EXPECT_FALSE(Msg_Present());
  Msg_Append("msg.test.c", "new");
  Msg_Post(MSG_INFO, nullptr, "-");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].text, "new");
}

// Two texts of 3000 characters need 6000, more than the 4094 that fit, so the first is dropped
// whole instead of the second being cut.
TEST_F(MsgTest, OverflowDropsEarlierTextAndKeepsTheNewOne) {
  std::string a(3000, 'a');
  std::string b(3000, 'b');
  Msg_Append("msg.test.a", "%s", a.c_str());
  Msg_Append("msg.test.b", "%s", b.c_str());
  Msg_Post(MSG_INFO, nullptr, "-");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, b);
}

TEST_F(MsgTest, TextUpTo4094CharactersFitsEmptyBuffer) {
  std::string t(4094, 'x');
  Msg_Append("msg.test.a", "%s", t.c_str());
  Msg_Post(MSG_INFO, nullptr, "-");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text.size(), 4094u);
}

// Message texts carry names and values from files; one longer than the buffer is cut
// to 4094 characters rather than ending the program.
TEST_F(MsgTest, SingleTextLongerThanBufferIsCut) {
  std::string t(5000, 'x');
  Msg_Append("msg.test.a", "%s%s", "early ", "text");
  Msg_Append("msg.test.b", "%s", t.c_str());
  Msg_Post(MSG_INFO, nullptr, "-");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, std::string(4094, 'x'));
}

TEST_F(MsgTest, QuestionAppendsAndHandsWholePendingText) {
  Msg_Append("msg.test.a", "reason\n");
  int answer = Msg_Question(nullptr, "msg.test.q", "Continue?\n");
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(questionText, "reason\nContinue?");
  EXPECT_FALSE(Msg_Present());
}

// The two presets made first differ in effect: "yes" matches the label Yes at index 0, while the
// retry list has no such label, so that question still reaches the callback and gets 1.
TEST_F(MsgTest, PresetAnswersOnlyTheirOwnQuestions) {
  ASSERT_TRUE(Msg_PresetAnswer("msg.test.overwrite", "yes"));  // case ignored
  ASSERT_TRUE(Msg_PresetAnswer("msg.test.retry", "Yes"));      // no such button there
  questionText.clear();
  EXPECT_EQ(Msg_Question(msgYesNoButtons, "msg.test.overwrite", "Overwrite?\n"), 0);
  EXPECT_EQ(questionText, "") << "not asked";
  EXPECT_FALSE(Msg_Present()) << "the question's text is used up all the same";
  EXPECT_EQ(Msg_Question(msgYesNoButtons, "msg.test.other", "Other?\n"), 1);
  EXPECT_EQ(questionText, "Other?");
  EXPECT_EQ(Msg_Question(msgRetryAbortButtons, "msg.test.retry", "Retry?\n"), 1);
  EXPECT_EQ(questionText, "Retry?");
  // Two entries are already taken, so counting from 2 fills the table exactly. Repeating one id
  // still uses up an entry each time, and the next preset is refused.
  for (int i = 2; i < MSG_PRESET_ANSWERS; i++) {
    EXPECT_TRUE(Msg_PresetAnswer("msg.test.more", "yes"));
  }
  EXPECT_FALSE(Msg_PresetAnswer("msg.test.full", "yes"));
  Msg_ClearPresetAnswers();
  EXPECT_EQ(Msg_Question(msgYesNoButtons, "msg.test.overwrite", "Overwrite?\n"), 1);
  EXPECT_EQ(questionText, "Overwrite?");
}

TEST_F(MsgTest, ConfiguredFormatOfTheIdReplacesTheBuiltInOneWhenSafe) {
  // The value comes first, followed by a printf-style format and arguments that build the
  // setting's name, here the message id itself.
  Config_SetString("Datei %s fehlt\n", "%s", "msg.test.replaced");
  // The extra %n has no matching argument, and printf would write through whatever it found there,
  // so the built-in text must be shown.
  Config_SetString("Datei %s %n\n", "%s", "msg.test.unsafe");
  Msg_Post(MSG_ERROR, "msg.test.replaced", "File %s is missing\n", "a.dsk");
  Msg_Post(MSG_ERROR, "msg.test.unsafe", "File %s is missing\n", "b.dsk");
  Msg_Append("msg.test.replaced", "File %s is missing\n", "c.dsk");
  EXPECT_EQ(Msg_Question(nullptr, "msg.test.unsafe", "File %s is missing\n", "d.dsk"), 1);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].text, "Datei a.dsk fehlt");
  EXPECT_EQ(posted[1].text, "File b.dsk is missing");
  EXPECT_EQ(questionText, "Datei c.dsk fehlt\nFile d.dsk is missing");
}

TEST_F(MsgTest, IdUsedWithSeveralBuiltInFormatsShowsTheOneGiven) {
  // Some ids carry one of a few texts (opening for reading or for writing); the text of
  // an earlier message must not stand in for a later one.
  Msg_Post(MSG_ERROR, "msg.test.openFailed", "Can't open %s for writing: %s\n", "a.dsk", "denied");
  Msg_Post(MSG_ERROR, "msg.test.openFailed", "Can't open %s for reading: %s\n", "b.dsk", "gone");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].text, "Can't open a.dsk for writing: denied");
  EXPECT_EQ(posted[1].text, "Can't open b.dsk for reading: gone");
}

// Numbers without a text, negative or far too large, give a fixed string rather than null.
// Msg_ErrString takes its number from errno, so errno is set just before the call.
TEST(MsgErrno, TextsOfErrorNumbers) {
  EXPECT_STREQ(Msg_Errno2String(-1), "NO ERROR MSG");
  EXPECT_STREQ(Msg_Errno2String(100000), "NO ERROR MSG");
  EXPECT_STREQ(Msg_Errno2String(ENOENT), strerror(ENOENT));
  errno = EACCES;
  EXPECT_STREQ(Msg_ErrString(), strerror(EACCES));
}

struct FormatCase {
  const char *builtin;
  const char *configured;
  bool used;
};

class SafeFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SafeFormatTest, ConfiguredFormatUsedOnlyWithSameConversions) {
  const FormatCase &c = GetParam();
  const char *chosen = Msg_SafeFormat(c.builtin, c.configured);
  // This compares pointers, not characters: the function must hand back one of the two strings it
  // was given.
  EXPECT_EQ(chosen, c.used ? c.configured : c.builtin) << c.builtin << " vs " << c.configured;
}

// Conversions must agree in kind, order, number and width, so "%10d" against "%d" is refused. A
// doubled percent sign takes no argument and may differ freely, while an empty or null configured
// format loses to the built-in one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFormatTest,
    ::testing::Values(FormatCase{"File %s is bad: %s.\n", "Datei %s defekt: %s\n", true},
                      FormatCase{"%d%% done", "%d %% fertig", true},
                      FormatCase{"plain", "100%% anders", true},
                      FormatCase{"File %s\n", "File %s %n\n", false},
                      FormatCase{"File %s\n", "File %s %s\n", false},
                      FormatCase{"File %s\n", "File %d\n", false},
                      FormatCase{"%s and %d", "%d and %s", false},
                      FormatCase{"%s", "", false},
                      FormatCase{"Label", "Label %s", false},
                      FormatCase{"%10d\n", "%d\n", false},
                      FormatCase{"%s", nullptr, false}));

// The first child runs on after the warning and prints "after"; the second ends inside Panic with
// status 255, so "never" does not appear.
TEST(Stub, WarningReturnsAndPanicExits255) {
  zt::ChildResult w = zt::RunInChild([] {
    Warning("disk %s gone\n", "a.dsk");
    printf("after\n");
  });
  EXPECT_EQ(w.exitStatus, 0);
  EXPECT_EQ(w.err, "Warning: disk a.dsk gone\n");
  EXPECT_EQ(w.out, "after\n");

  zt::ChildResult p = zt::RunInChild([] {
    Panic("BUG %s:%d bugNr=%d\n", "F(506)", 12, 7);
    printf("never\n");
  });
  EXPECT_EQ(p.exitStatus, 255);
  EXPECT_EQ(p.err, "Panic: BUG F(506):12 bugNr=7\n");
  EXPECT_EQ(p.out, "");
}

}  // namespace
