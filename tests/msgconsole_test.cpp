/*
 * Runs the console dialogs for questions, hints, progress, posts and file names, and compares what
 * they print and answer for scripted input. Most cases run in a child process whose input is the
 * given text; RunDialog turns the dialog's answer into the exit status, while printed text is
 * captured separately. Settings made inside a child end with it and do not reach later cases.
 * Small helpers rebuild the expected prompts and count them, which shows how often a dialog asked
 * again. Another group replaces entries of the callback table with recorders, to see what text the
 * callbacks are handed.
 */
#include "msg/msgconsole.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/testsupport.h"

namespace {

// Runs a dialog in a child reading the given standard input; the child's exit status is
// the dialog's answer, so it cannot mix with what the dialog prints.
zt::ChildResult RunDialog(const std::function<int()> &dialog, const char *input) {
  // An exit status carries only eight bits, so a dialog's result, or several answers packed into
  // one number, must stay within 0 to 255.
  return zt::RunInChild(
      [&] {
        int answer = 254;  // a throwing dialog must not run the rest of the tests here
        try {
          answer = dialog();
        } catch (...) {
        }
        // _exit does not flush the stdio buffers, so without this call the text the dialog printed
        // could be lost before the parent compares it.
        fflush(nullptr);
        _exit(answer);
      },
      input);
}

// Counts matches that do not overlap, as the search moves on by the length of what was found. The
// searched text must not be empty, or the position would never advance.
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    n++;
  }
  return n;
}

// The note printed when input runs out, naming the answer taken in its place: a button's label, or
// "n" for the refuse question.
std::string InputEnded(const std::string &answer) {
  return "\nEnd of input: answering \"" + answer + "\".\n";
}

// The upper bound is the last button's index, not the number of buttons: two buttons give "[0-1]",
// a single one "[0-0]".
std::string NumberPrompt(int highest) {
  return "Please choose a number [0-" + std::to_string(highest) + "]: ";
}

const std::string kRefusePrompt = "Do you refuse to ever see that hint again? [y/n]: ";

// Lists shaped like the ones other modules ask with.
const MsgButton kRedoAtOpen[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Cancel", "Cancel"}, {nullptr, nullptr}};
// None of these labels refuses or cancels, so the end of input falls back to the first button,
// index 0.
const MsgButton kRedoAtClose[] = {{"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {nullptr, nullptr}};
// Here the end of input picks Keep at index 2, which shows that a later label can win over the
// first button.
const MsgButton kRedoAtCloseUndoable[] = {
    {"msg.Commit", "Commit"}, {"msg.Discard", "Discard"}, {"msg.Keep", "Keep"}, {nullptr, nullptr}};
// The label that declines is in the middle, at index 1, so neither the first nor the last position
// would give the expected answer at the end of input.
const MsgButton kSavePreferences[] = {{"SaveAnywayMsg", "Save anyway"},
                                      {"DoNotSaveMsg", "Do not save"},
                                      {"SaveAsMsg", "Save as ..."},
                                      {nullptr, nullptr}};
// Abort comes first here but second in the retry list, so the two lists together show that the end
// of input goes by label and not by position.
const MsgButton kWildWrite[] = {
    {"msg.Abort", "Abort"}, {"msg.Ignore", "Ignore"}, {"msg.IgnoreAll", "Ignore All"}, {nullptr, nullptr}};
const MsgButton kSingle[] = {{"msg.test.go", "Go"}, {nullptr, nullptr}};

// A list ends at the entry whose id is null; that entry is not counted and must be present, or the
// loop would run past the array.
int ButtonCount(const MsgButton *buttons) {
  int n = 0;
  while (buttons[n].id != nullptr) {
    n++;
  }
  return n;
}

// ---- Questions -------------------------------------------------------------------

TEST(ConsoleQuestion, ShowsPendingTextLabelsAndPrompt) {
  // The whole output is compared, so the order is fixed too: heading, pending text and question,
  // numbered labels, then the prompt.
  zt::ChildResult r = RunDialog(
      [] {
        Msg_Append("msg.test.reason", "Reason.\n");
        return Msg_Question(msgYesNoButtons, "msg.test.q", "Go on?\n");
      },
      "1\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Zelvar question:\n\nReason.\nGo on?\n\n0) Yes\n1) No\n\n" + NumberPrompt(1));
  EXPECT_EQ(r.err, "");
}

struct QuestionCase {
  const char *what;
  const MsgButton *buttons;
  const char *input;  // null: standard input closed
  int answer;
  // How often the number prompt appears: once, plus once for each rejected line. Empty lines do
  // not add to it.
  size_t prompts;
  bool ended;  // the end of input decided the answer
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const QuestionCase &c, std::ostream *os) {
  *os << c.what;
}

class ConsoleQuestionInput : public ::testing::TestWithParam<QuestionCase> {};

// The prompt count separates a dialog that asked again from one that merely ended with the right
// answer. When input ran out, the output must close with a prompt followed directly by the note;
// otherwise no such note may appear.
TEST_P(ConsoleQuestionInput, RepromptsUntilValidAndNeverWaitsPastEnd) {
  const QuestionCase &c = GetParam();
  SCOPED_TRACE(c.what);
  zt::ChildResult r = RunDialog([&] { return MsgConsole_Question(c.buttons, "Text"); }, c.input);
  EXPECT_EQ(r.exitStatus, c.answer) << r.out;
  int highest = ButtonCount(c.buttons) - 1;
  EXPECT_EQ(Count(r.out, NumberPrompt(highest)), c.prompts) << r.out;
  // The expected answer also serves as the index of the label the note should name; the text is
  // used only when the case ends by running out of input.
  std::string ended = InputEnded(c.buttons[c.answer].label);
  if (c.ended) {
    EXPECT_TRUE(r.out.ends_with(NumberPrompt(highest) + ended)) << r.out;
  } else {
    EXPECT_EQ(Count(r.out, "End of input"), 0u) << r.out;
  }
}

// In the first case "5" is out of range and "x" is no number, so "1" answers the third prompt.
// 4294967296 is 2 to the power of 32 and would become 0, a valid answer, if cut to 32 bits. After
// "1abc 0" the answer is 1 and the rest of the line is dropped. Junk that ends without a newline
// is rejected first, and the end of input is then met at the second prompt.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleQuestionInput,
    ::testing::Values(
        QuestionCase{"out of range, junk, then valid", msgYesNoButtons, "5\nx\n1\n", 1, 3, false},
        QuestionCase{"empty lines are skipped", msgYesNoButtons, "\n  \n\n0\n", 0, 1, false},
        QuestionCase{"negative", msgYesNoButtons, "-1\n1\n", 1, 2, false},
        QuestionCase{"minus zero is zero", msgYesNoButtons, "-0\n", 0, 1, false},
        QuestionCase{"huge number does not wrap into range", msgYesNoButtons, "4294967296\n1\n", 1, 2, false},
        QuestionCase{"huge negative", msgYesNoButtons, "-4294967296\n1\n", 1, 2, false},
        QuestionCase{"junk line discarded whole", msgYesNoButtons, "x 0\n1\n", 1, 2, false},
        QuestionCase{"lone sign is junk", msgYesNoButtons, "-\n+1\n", 1, 2, false},
        QuestionCase{"number then trailing text", msgYesNoButtons, "1abc 0\n", 1, 1, false},
        QuestionCase{"last line without newline", msgYesNoButtons, "1", 1, 1, false},
        QuestionCase{"single button", kSingle, "1\n0\n", 0, 2, false},
        QuestionCase{"three buttons", kWildWrite, "3\n2\n", 2, 2, false},
        QuestionCase{"end at once: No", msgYesNoButtons, "", 1, 1, true},
        QuestionCase{"closed input: No", msgYesNoButtons, nullptr, 1, 1, true},
        QuestionCase{"end after out of range: Cancel", msgRetryCancelButtons, "7\n", 1, 2, true},
        QuestionCase{"end inside junk line: Cancel", msgOkCancelButtons, "junk", 1, 2, true},
        QuestionCase{"end: Abort", msgRetryAbortButtons, "", 1, 1, true},
        QuestionCase{"end: Abort first", kWildWrite, "", 0, 1, true},
        QuestionCase{"end: Cancel after Commit and Discard", kRedoAtOpen, "", 2, 1, true},
        QuestionCase{"end: Keep", kRedoAtCloseUndoable, "", 2, 1, true},
        QuestionCase{"end: Do not save", kSavePreferences, "", 1, 1, true},
        QuestionCase{"end without refusal: first button", kRedoAtClose, "9\n", 0, 2, true},
        QuestionCase{"end with lone sign", msgYesNoButtons, "-", 1, 2, true}));

// Each list is shown in a dialog of its own, where answering 0 ends it at once. The count of two
// guards the index 1 that other cases rely on for the refusing button.
TEST(ConsoleQuestion, StandardListsShowTheirLabels) {
  struct {
    const MsgButton *buttons;
    const char *shown;
  } lists[] = {{msgYesNoButtons, "0) Yes\n1) No\n"},
               {msgRetryCancelButtons, "0) Retry\n1) Cancel\n"},
               {msgOkCancelButtons, "0) OK\n1) Cancel\n"},
               {msgRetryAbortButtons, "0) Retry\n1) Abort\n"}};
  for (const auto &list : lists) {
    zt::ChildResult r = RunDialog([&] { return MsgConsole_Question(list.buttons, "Q"); }, "0\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find(list.shown), std::string::npos) << r.out;
    EXPECT_EQ(ButtonCount(list.buttons), 2);
  }
}

// A list with only its terminator leaves nothing to choose, so the dialog panics with status 255
// instead of asking; the waiting "0" is not taken as an answer.
TEST(ConsoleQuestion, EmptyButtonListIsABug) {
  static const MsgButton none[] = {{nullptr, nullptr}};
  zt::ChildResult r = RunDialog([] { return MsgConsole_Question(none, "Q"); }, "0\n");
  EXPECT_EQ(r.exitStatus, 255) << r.err;
  EXPECT_NE(r.err.find("Panic: BUG F(580):"), std::string::npos) << r.err;
}

// ---- Hints -----------------------------------------------------------------------

TEST(ConsoleHint, ShowsTextAnswersAndRefuseQuestion) {
  // With OK alone, 0 is the one valid number, so "1" brings a second prompt. Only after a valid
  // number does the refuse question follow, and "n" leaves the exit status at 0.
  zt::ChildResult r =
      RunDialog([] { return Msg_Hint(true, "hint.test.look", MSG_HINT_OK, "Look at %s.\n", "this"); }, "1\n0\nn\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Zelvar hint:\n\nLook at this.\n\n0) OK\n\n" + NumberPrompt(0) + NumberPrompt(0) + "\n" +
                       kRefusePrompt + "\n");
}

struct HintCase {
  const char *what;
  MsgHintType type;
  const char *input;
  int answer;
  size_t numberPrompts;
  // How often the refuse question appears. It stays 0 when input ends at the number prompt, since
  // the dialog then stops without asking it.
  size_t refusePrompts;
  const char *endedWith;  // the answer the end of input took, or null
};

void PrintTo(const HintCase &c, std::ostream *os) {
  *os << c.what;
}

class ConsoleHintInput : public ::testing::TestWithParam<HintCase> {};

// The two questions of a hint are counted apart, so a line read by the wrong one shows up as a
// wrong count. The note about the end of input may appear once at most, even though two questions
// could meet that end.
TEST_P(ConsoleHintInput, AnswersAndRefuseQuestionNeverWaitPastEnd) {
  const HintCase &c = GetParam();
  SCOPED_TRACE(c.what);
  zt::ChildResult r = RunDialog([&] { return Msg_Hint(true, "hint.test.input", c.type, "Hint text\n"); }, c.input);
  EXPECT_EQ(r.exitStatus, c.answer) << r.out;
  // The hint type decides the range: OK and Cancel give 0 to 1, OK alone only 0.
  int highest = c.type == MSG_HINT_OKCANCEL ? 1 : 0;
  EXPECT_EQ(Count(r.out, NumberPrompt(highest)), c.numberPrompts) << r.out;
  EXPECT_EQ(Count(r.out, kRefusePrompt), c.refusePrompts) << r.out;
  EXPECT_NE(r.out.find(highest == 1 ? "0) OK\n1) Cancel\n\n" : "0) OK\n\n"), std::string::npos) << r.out;
  if (c.endedWith != nullptr) {
    EXPECT_EQ(Count(r.out, InputEnded(c.endedWith)), 1u) << r.out;
  } else {
    EXPECT_EQ(Count(r.out, "End of input"), 0u) << r.out;
  }
}

// In "OK only refuses 1" the lines "1" and "x" are rejected and "0" is taken, which makes three
// number prompts, and the capital "N" then counts as no. For "0\nq" the junk answer brings a
// second refuse question, where the input ends and "n" is assumed. An end at the first prompt
// gives Cancel if there is one, otherwise OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleHintInput,
    ::testing::Values(HintCase{"cancel", MSG_HINT_OKCANCEL, "1\nn\n", 1, 1, 1, nullptr},
                      HintCase{"OK only refuses 1", MSG_HINT_OK, "1\nx\n0\nN\n", 0, 3, 1, nullptr},
                      HintCase{"out of range, junk", MSG_HINT_OKCANCEL, "2\nx\n1\nN\n", 1, 3, 1, nullptr},
                      HintCase{"refuse question repeats", MSG_HINT_OKCANCEL, "0\nmaybe\nq\nn\n", 0, 1, 3, nullptr},
                      // An empty line asks again; it does not swallow the line after it.
                      HintCase{"empty refuse answer", MSG_HINT_OKCANCEL, "0\n\nn\n", 0, 1, 2, nullptr},
                      HintCase{"yes", MSG_HINT_OKCANCEL, "0\nyes\n", 0, 1, 1, nullptr},
                      HintCase{"end at once: Cancel", MSG_HINT_OKCANCEL, "", 1, 1, 0, "Cancel"},
                      HintCase{"end at once: OK", MSG_HINT_OK, "", 0, 1, 0, "OK"},
                      HintCase{"end after out of range", MSG_HINT_OK, "5\n", 0, 2, 0, "OK"},
                      HintCase{"closed input", MSG_HINT_OKCANCEL, nullptr, 1, 1, 0, "Cancel"},
                      HintCase{"end at refuse question", MSG_HINT_OKCANCEL, "0\n", 0, 1, 1, "n"},
                      HintCase{"end after refuse junk", MSG_HINT_OKCANCEL, "0\nq", 0, 1, 2, "n"}));

// The answer 2 lies outside the button indices 0 and 1, so a caller can tell a hint that was not
// shown from one that was answered.
TEST(ConsoleHint, HiddenByCallersDefaultPrintsNothing) {
  zt::ChildResult r = RunDialog([] { return Msg_Hint(false, "hint.test.off", MSG_HINT_OKCANCEL, "x\n"); }, "0\nn\n");
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// Of the 3000 characters 2047 are shown, and the buttons must follow directly after them, which
// proves the cut.
TEST(ConsoleHint, LongTextIsCutAt2047Characters) {
  zt::ChildResult r = RunDialog(
      [] {
        std::string text(3000, 'h');
        return Msg_Hint(true, "hint.test.long", MSG_HINT_OK, "%s", text.c_str());
      },
      "0\nn\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out.starts_with("Zelvar hint:\n\n" + std::string(2047, 'h') + "\n\n0) OK\n")) << r.out.substr(0, 80);
}

TEST(ConsoleHint, HiddenByConfigurationPrintsNothing) {
  // The shared test environment points HOME at a fresh folder.
  const std::string folder = std::string(getenv("HOME")) + "/.zelvar";
  // The child looks for its settings below HOME, so the file has to be at this path before the
  // dialog starts.
  const std::string preferences = folder + "/preferences";
  const struct {
    const char *what;
    const char *preferencesFile;  // written before the child starts, or null
    void (*configure)();          // run in the child, or null
  } cases[] = {
      {"all hints hidden", nullptr, [] { Config_SetBool(true, "hints.hideAll"); }},
      {"this hint hidden", nullptr, [] { Config_SetBool(false, "%s", "hint.test.hidden"); }},
      {"hidden in the preferences file", "hint.test.hidden = \"FALSE\"\n", nullptr},
  };
  // The result is not checked, because the folder may exist already; a real failure would show up
  // when the preferences case finds no file.
  mkdir(folder.c_str(), 0700);
  for (const auto &c : cases) {
    if (c.preferencesFile != nullptr) {
      zt::WriteFile(preferences, c.preferencesFile);
    }
    zt::ChildResult r = RunDialog(
        [&] {
          // Settings are made inside the child, so hiding all hints in one case cannot hide them
          // in the next.
          if (c.configure != nullptr) {
            c.configure();
          }
          return Msg_Hint(true, "hint.test.hidden", MSG_HINT_OKCANCEL, "x\n");
        },
        "0\nn\n");
    // The file outlives the child, so it is removed after every case; otherwise its setting would
    // also apply to whatever runs later with the same HOME.
    unlink(preferences.c_str());
    EXPECT_EQ(r.exitStatus, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// A refusal applies to one id only: the same hint stays away the second time, while another id is
// still shown.
TEST(ConsoleHint, RefusalHidesTheHintForTheRestOfTheRun) {
  zt::ChildResult r = RunDialog(
      [] {
        int first = Msg_Hint(true, "hint.test.refused", MSG_HINT_OKCANCEL, "Refuse me\n");
        printf("|");  // marks where the first dialog ended
        int again = Msg_Hint(true, "hint.test.refused", MSG_HINT_OKCANCEL, "Refuse me\n");
        int other = Msg_Hint(true, "hint.test.other", MSG_HINT_OKCANCEL, "Other\n");
        // Packs three answers into one status: Cancel gives 1, the hidden hint 2 and the other
        // hint 1, so 100 + 20 + 1 makes 121.
        return first * 100 + again * 10 + other;
      },
      "1\nY\n");
  // Cancel, then not shown, then the other hint shown and ended by the input: Cancel.
  EXPECT_EQ(r.exitStatus, 121);
  EXPECT_EQ(Count(r.out, "Refuse me"), 1u) << r.out;
  EXPECT_NE(r.out.find("\n|Zelvar hint:\n\nOther\n"), std::string::npos) << r.out;

  // The counterpart: after "n" the hint comes back, so it is printed twice and reads two lines of
  // input each time. Both answers are 0, which makes the status 0 as well.
  zt::ChildResult kept = RunDialog(
      [] {
        int first = Msg_Hint(true, "hint.test.kept", MSG_HINT_OK, "Keep me\n");
        return first * 10 + Msg_Hint(true, "hint.test.kept", MSG_HINT_OK, "Keep me\n");
      },
      "0\nn\n0\nn\n");
  EXPECT_EQ(kept.exitStatus, 0);
  EXPECT_EQ(Count(kept.out, "Keep me"), 2u) << kept.out;
}

// Only the text with the same conversions in the same order replaces the built-in one. Leaving
// them out altogether is refused too, although printf would accept that.
TEST(ConsoleHint, ConfiguredTextUsedOnlyWithTheSameConversions) {
  const struct {
    const char *configured;
    const char *shown;
  } cases[] = {
      {"Anders: %s, %d.\n", "Anders: a.dsk, 7."},
      {"Ohne Angaben\n", "File a.dsk, 7."},
      {"Anders: %s %n\n", "File a.dsk, 7."},
      {"Anders: %d %s\n", "File a.dsk, 7."},
      {"Anders: %s %d %s\n", "File a.dsk, 7."},
  };
  for (const auto &c : cases) {
    zt::ChildResult r = RunDialog(
        [&] {
          // A hint's configured text is stored under its id with "msg." in front, while the bare
          // id holds the setting that shows or hides the hint.
          Config_SetString(c.configured, "msg.%s", "hint.test.text");
          return Msg_Hint(true, "hint.test.text", MSG_HINT_OK, "File %s, %d.\n", "a.dsk", 7);
        },
        "0\nn\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Zelvar hint:\n\n") + c.shown + "\n\n0) OK\n")) << r.out;
  }
}

// Yes is relabelled "Cancel" here, yet the end of input still picks No at index 1, because the
// built-in labels decide; the note then names the shown label "Nein". "Retry %s%n" and "100%" are
// not plain text, so the built-in labels are shown instead. Two answers of 1 make the status 11.
TEST(ConsoleQuestion, ConfiguredLabelsArePlainTextAndEndOfInputGoesByDefaultLabel) {
  zt::ChildResult r = RunDialog(
      [] {
        Config_SetString("Cancel", "%s", "msg.disk.yesButton");   // a misleading translation
        Config_SetString("Nein", "%s", "msg.disk.noButton");
        Config_SetString("Retry %s%n", "%s", "msg.disk.retryButton");
        Config_SetString("100%", "%s", "msg.disk.cancelButton");
        int first = MsgConsole_Question(msgYesNoButtons, "Q1");
        return first * 10 + MsgConsole_Question(msgRetryCancelButtons, "Q2");
      },
      "");
  EXPECT_EQ(r.exitStatus, 11);
  EXPECT_NE(r.out.find("0) Cancel\n1) Nein\n\n" + NumberPrompt(1) + InputEnded("Nein")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0) Retry\n1) Cancel\n\n" + NumberPrompt(1) + InputEnded("Cancel")), std::string::npos)
      << r.out;
}

// ---- Requests through the callback table -----------------------------------------

std::vector<std::string> hints;
// Filled together with percents by one callback, so entries at the same index belong to the same
// call.
std::vector<std::string> progress;
std::vector<int> percents;

int RecordHint(const char *, const char *text, MsgHintType) {
  hints.push_back(text);
  return 1;
}

void RecordProgress(const char *text, int percent) {
  progress.push_back(text);
  percents.push_back(percent);
}

// Hands the title back as the chosen name. The copy is allocated with strdup because the receiver
// of the name frees it.
char *GiveName(const char *title) {
  return strdup(title);
}

// As these cases run in the test process itself, the saved table must be put back afterwards, or
// later console tests would reach the recorders.
class MsgRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.hint = RecordHint;
    cb.progress = RecordProgress;
    cb.getFileName = GiveName;
    Msg_SetCallbacks(&cb);
    Msg_Clear();
    hints.clear();
    progress.clear();
    percents.clear();
  }
  void TearDown() override { Msg_SetCallbacks(&saved_); }
  MsgCallbacks saved_{};
};

// A hint is built apart from the pending message. The question at the end proves it: its callback
// returns the length of the text it gets, and "pending\n?" has 9 characters.
TEST_F(MsgRequests, HintLeavesPendingMessageAlone) {
  Msg_Append("msg.test.pending", "pending\n");
  EXPECT_EQ(Msg_Hint(true, "hint.test.pending", MSG_HINT_OKCANCEL, "Hint %d\n\n", 7), 1);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0], "Hint 7\n");  // only one trailing newline goes
  EXPECT_TRUE(Msg_Present());
  MsgCallbacks cb;
  Msg_GetCallbacks(&cb);
  // The lambda captures nothing, so it converts to the plain function pointer the table needs; the
  // length is passed out as the answer.
  cb.question = [](const MsgButton *, const char *text) { return static_cast<int>(strlen(text)); };
  Msg_SetCallbacks(&cb);
  EXPECT_EQ(Msg_Question(msgYesNoButtons, "msg.test.q", "?"), static_cast<int>(strlen("pending\n?")));
}

// The 2000 letters and the "!" are cut to 1023, so the "!" is gone. The string configured under
// the same id is not used, unlike for posts and hints.
TEST_F(MsgRequests, ProgressTextIsCutAt1023CharactersAndNotLookedUp) {
  Config_SetString("configured %s", "%s", "msg.test.progress");
  std::string text(2000, 'p');
  Msg_Progress(42, "msg.test.progress", "%s!", text.c_str());
  Msg_Progress(100, "", "Done %s", "a.dsk");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], std::string(1023, 'p'));
  EXPECT_EQ(progress[1], "Done a.dsk");
  EXPECT_EQ(percents, (std::vector<int>{42, 100}));
}

// The name belongs to the caller, which frees it after use.
TEST_F(MsgRequests, FileNameComesFromTheCallback) {
  char *name = Msg_GetFileName("chosen.dsk");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "chosen.dsk");
  free(name);
}

// ---- Progress line ---------------------------------------------------------------

struct ProgressCase {
  std::string text;
  int percent;
  std::string shown;  // the line before padding
};

// Each line starts with a carriage return and is filled with blanks, so a shorter text covers a
// longer one before it. Only 100 percent adds the newline that ends the line. One character more
// than the 74 that fit replaces the whole text, but the percentage stays.
TEST(ConsoleProgress, LineIsPaddedTo80ColumnsAndEndsAtFull) {
  const std::string fits(74, 'f');  // with " (50%)" exactly 80 columns
  const ProgressCase cases[] = {
      {"Committing changes to a.dsk", 50, "Committing changes to a.dsk (50%)"},
      {"Committing changes to a.dsk", 99, "Committing changes to a.dsk (99%)"},
      {"Finished committing changes to a.dsk", 100, "Finished committing changes to a.dsk (100%)"},
      {"", 0, " (0%)"},
      {fits, 50, fits + " (50%)"},
      {fits + "x", 50, "[Message is too long to fit on a single line] (50%)"},
      {std::string(500, 'x'), 100, "[Message is too long to fit on a single line] (100%)"},
  };
  for (const ProgressCase &c : cases) {
    zt::ChildResult r = zt::RunInChild([&] { MsgConsole_Progress(c.text.c_str(), c.percent); });
    // The expected line must not exceed 80 characters, since the subtraction is unsigned and would
    // wrap to a huge count.
    std::string line = c.shown + std::string(80 - c.shown.size(), ' ');
    EXPECT_EQ(r.out, "\r" + line + (c.percent > 99 ? "\n" : "")) << c.shown;
  }
}

// ---- Posted messages -------------------------------------------------------------

TEST(ConsolePost, ConfiguredTitleOnlyWhenPlainText) {
  // The second title holds a conversion, so the built-in "Warning" is shown in its place.
  const std::pair<const char *, const char *> cases[] = {{"Warnung", "Warnung"}, {"Warnung %s", "Warning"}};
  for (const auto &c : cases) {
    zt::ChildResult r = zt::RunInChild([&] {
      Config_SetString(c.first, "%s", "msg.msg.warning");
      Msg_Post(MSG_WARNING, "msg.test.full", "Full\n");
    });
    EXPECT_EQ(r.err, std::string("\n-----------\n") + c.second + ":\nFull\n-----------\n\n");
  }
}

// Posts go to standard error only; standard output has to stay empty, so messages do not mix with
// what dialogs print there.
TEST(ConsolePost, FramedOnStandardErrorWithSeverityTitle) {
  const std::pair<MsgSeverity, const char *> cases[] = {
      {MSG_INFO, "Information"}, {MSG_WARNING, "Warning"}, {MSG_ERROR, "Error"}};
  for (const auto &c : cases) {
    zt::ChildResult r = zt::RunInChild([&] { Msg_Post(c.first, "msg.test.full", "Disk %s is full\n", "a.dsk"); });
    EXPECT_EQ(r.err, std::string("\n-----------\n") + c.second + ":\nDisk a.dsk is full\n-----------\n\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---- File-name prompt ------------------------------------------------------------

struct FileNameCase {
  const char *what;
  const char *title;
  std::string input;
  const char *name;  // null: none
  size_t prompts;
};

TEST(ConsoleFileName, ReadsOneWordAndGivesNoneAtEnd) {
  // The longest accepted name. Some cases keep a pointer into this string, so it must outlive the
  // table.
  const std::string longest(MSG_CONSOLE_MAX_FILE_NAME, 'n');
  // Blank lines are skipped without a new prompt, and words after the first are ignored. One
  // character over the limit rejects the name with the rest of its line, so "short" answers the
  // second prompt. If the input ends after such a line, there is no name at all.
  const FileNameCase cases[] = {
      {"word among blanks", "Save Preferences File...", "  \n\n  prefs.new  extra words\n", "prefs.new", 1},
      {"no title", nullptr, "a.dsk\n", "a.dsk", 1},
      {"empty title", "", "a.dsk\n", "a.dsk", 1},
      {"last line without newline", nullptr, "last", "last", 1},
      {"longest name", nullptr, longest + "\n", longest.c_str(), 1},
      {"too long, then short", nullptr, longest + "n rest\nshort\n", "short", 2},
      {"end at once", "Location", "", nullptr, 1},
      {"only blank lines", nullptr, " \n\t\n", nullptr, 1},
      {"end after too long", nullptr, longest + "nn", nullptr, 2},
  };
  for (const FileNameCase &c : cases) {
    zt::ChildResult r = zt::RunInChild(
        [&] {
          char *name = MsgConsole_GetFileName(c.title);
          // The name goes to standard error, because the prompts already fill standard output; the
          // word "(none)" stands for a null result, which free accepts.
          fprintf(stderr, "%s", name != nullptr ? name : "(none)");
          free(name);
        },
        c.input.c_str());
    EXPECT_EQ(r.err, c.name != nullptr ? c.name : "(none)") << c.what;
    EXPECT_EQ(Count(r.out, "Enter a file name > "), c.prompts) << c.what;
    bool titled = c.title != nullptr && c.title[0] != '\0';
    EXPECT_EQ(r.out.starts_with(titled ? std::string("-- ") + c.title + " --\nEnter a file name > "
                                       : std::string("Enter a file name > ")),
              true)
        << c.what << ": " << r.out;
    EXPECT_EQ(Count(r.out, "\nEnd of input: no file name.\n"), c.name == nullptr ? 1u : 0u) << c.what;
    // Each prompt after the first is owed to a name that was too long, so there is one such notice
    // fewer than there are prompts.
    EXPECT_EQ(Count(r.out, "too long"), c.prompts - 1) << c.what;
  }
}

// If " 0" were left in the input, the question would take it and answer 0. Status 1 after a single
// prompt shows that the next line was read instead.
TEST(ConsoleFileName, RestOfTheLineIsNotTheNextAnswer) {
  zt::ChildResult r = RunDialog(
      [] {
        free(MsgConsole_GetFileName(nullptr));
        return MsgConsole_Question(msgYesNoButtons, "Q");
      },
      "a.dsk 0\n1\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(Count(r.out, NumberPrompt(1)), 1u);
}

}  // namespace
