/*
 * Tests the layered configuration: which layer answers a lookup, what is written back, how
 * preferences cope with changes by other programs, and how file names expand. Layer files live in
 * a temporary folder per test, and message callbacks are replaced by recorders that fill the
 * global vectors and return answers set beforehand. The layers load at first use, so a test writes
 * its files before the first lookup and calls Config_Free to load afresh. Configuration, callbacks
 * and environment are process-wide, which is why the fixture sets them up again for each test.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/expand.h"
#include "msg/msg.h"
#include "support/testsupport.h"

namespace {

// SetUp empties posted and questions. questionButtons is emptied by AnswerQuestion instead, so it
// describes the latest question only.
std::vector<std::string> posted;
std::vector<std::string> questions;
std::vector<std::string> questionButtons;
int questionAnswer = 0;
const char *fileNameAnswer = nullptr;

void RecordPost(MsgSeverity, const char *, const char *text) {
  posted.emplace_back(text);
}

// The button array ends at a null id. Each button is kept as id and label, such as
// "SaveAnywayMsg:Save anyway", so a test checks the message ids and the default labels together;
// the answer is the index of a button.
int AnswerQuestion(const MsgButton *buttons, const char *text) {
  questions.emplace_back(text);
  questionButtons.clear();
  for (const MsgButton *b = buttons; b->id != nullptr; b++) {
    questionButtons.emplace_back(std::string(b->id) + ":" + b->label);
  }
  return questionAnswer;
}

// The title joins the same vector as the questions, so a test can check the order of the two
// dialogs. The answer is a heap copy, as with MsgConsole_GetFileName, or null when no name is
// given.
char *AnswerFileName(const char *title) {
  questions.emplace_back(title);
  return fileNameAnswer != nullptr ? strdup(fileNameAnswer) : nullptr;
}

// Every layer file lives in a fresh temporary folder: HOME, the host defaults file and
// the default libdir all point there.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.File("home");
    lib_ = dir_.File("lib");
    mkdir(home_.c_str(), 0755);
    mkdir(lib_.c_str(), 0755);
    setenv("HOME", home_.c_str(), 1);
    // The paths are set before Config_Free, so the next lookup loads from this test's folder. HOME
    // is set again for each test, which lets a test change or unset it without restoring it.
    Config_SetFixedPaths(HostFile().c_str(), lib_.c_str());
    Config_Free();
    Msg_GetCallbacks(&saved_);
    // Starting from a copy of the saved callbacks keeps the ones that are not replaced here.
    MsgCallbacks cb = saved_;
    cb.post = RecordPost;
    cb.question = AnswerQuestion;
    cb.getFileName = AnswerFileName;
    Msg_SetCallbacks(&cb);
    Msg_Clear();
    posted.clear();
    questions.clear();
    questionAnswer = 0;
    fileNameAnswer = nullptr;
  }
  void TearDown() override {
    Config_Free();
    Msg_SetCallbacks(&saved_);
  }

  std::string HostFile() const { return dir_.File("host-config"); }
  std::string SiteFile() const { return lib_ + "/config"; }
  std::string SettingsFile() const { return lib_ + "/settings"; }
  std::string UserFile() const { return home_ + "/.zelvar/config"; }
  std::string PrefsFile() const { return home_ + "/.zelvar/preferences"; }

  // Creates ~/.zelvar whatever the path, and ignores the failure when it exists already. A test
  // that checks whether saving creates the folder must therefore not call this first.
  void Write(const std::string &path, const std::string &content) {
    mkdir((home_ + "/.zelvar").c_str(), 0755);
    zt::WriteFile(path, content);
  }

  // Rewrites the preferences file as another program would, with a modification time
  // in whole seconds of its own.
  void WritePrefs(const std::string &content, time_t mtime) {
    Write(PrefsFile(), content);
    // The times are set after the content, because writing would move them to the present.
    // Explicit values make two versions differ however fast the test runs.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PrefsFile().c_str(), times, 0), 0);
  }

  // Posting "-" is expected to give just the text that was waiting, or an empty string when none
  // was. The entry is taken out of posted again so that it does not count among the messages a
  // test checks.
  std::string Pending() {
    Msg_Post(MSG_INFO, nullptr, "-");
    std::string text = posted.back();
    posted.pop_back();
    return text;
  }

  bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

  zt::TempDir dir_;
  std::string home_;
  std::string lib_;
  MsgCallbacks saved_{};
};

// A layer file that is a pipe or a device is refused without blocking and the other
// layers still load (a pipe as the user's file hung the program at its start).
TEST_F(ConfigTest, LayerFileThatIsNotARegularFileIsRefusedWithoutBlocking) {
  // The pipe has no writer, so an ordinary blocking open for reading would wait forever, and
  // /dev/zero has no end. The latter is reached through a link, so it is the target's file type
  // that must be checked.
  mkdir((home_ + "/.zelvar").c_str(), 0755);
  ASSERT_EQ(mkfifo(UserFile().c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", PrefsFile().c_str()), 0);
  zt::WriteFile(SiteFile(), "site.value = 7\n");
  EXPECT_EQ(Config_GetLong(0, "site.value"), 7);
  int refused = 0;
  for (const std::string &p : posted) {
    refused += p.find("is not a regular file") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refused, 2);
}

// Each layer stores its own letter as the value, so the answer names the layer it came from.
// Together the cases fix the order G, C, A, U, P, H, S.
TEST_F(ConfigTest, FirstLayerHoldingTheNameWins) {
  // Layers by letter: G settings, C command line, A assignment, U user defaults,
  // P preferences, H host defaults, S site defaults.
  struct Case {
    const char *name;
    const char *present;
    const char *winner;
  };
  const Case cases[] = {
      {"k", "HU", "U"},       {"k", "HS", "H"},      {"k", "S", "S"},       {"k", "GCUHS", "G"},
      {"k", "CAUHS", "C"},    {"k", "AUHS", "A"},    {"pref.k", "UP", "U"}, {"pref.k", "PHS", "P"},
      {"pref.k", "PAH", "A"}, {"hint.k", "CP", "C"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.present);
    Config_Free();
    // Gives "k = G" for a layer that is present and an empty string otherwise. All five files are
    // rewritten in each case, so nothing is left over from the one before.
    auto line = [&](char layer) {
      return strchr(c.present, layer) != nullptr ? std::string(c.name) + " = " + layer + "\n" : std::string();
    };
    Write(SettingsFile(), line('G'));
    Write(UserFile(), line('U'));
    Write(PrefsFile(), line('P'));
    Write(HostFile(), line('H'));
    Write(SiteFile(), line('S'));
    // These two layers live in memory, so they come after Config_Free. The files must be in place
    // by now, because an assignment already consults the settings layer.
    if (strchr(c.present, 'C') != nullptr) {
      Config_SetFromString((std::string(c.name) + "=C").c_str());
    }
    if (strchr(c.present, 'A') != nullptr) {
      Config_SetString("A", "%s", c.name);
    }
    EXPECT_STREQ(Config_GetString(nullptr, "%s", c.name), c.winner);
    EXPECT_STREQ(Config_GetAsString("%s", c.name), c.winner);
  }
  // The streamed operand is evaluated only when the check fails, so posted[0] is not touched while
  // the vector is empty.
  EXPECT_TRUE(posted.empty()) << posted[0];
}

TEST_F(ConfigTest, StoredDefaultsAnswerLaterLookupsAndAreNotWritten) {
  // The second lookup passes the opposite default; still getting true shows that the first default
  // was stored.
  EXPECT_TRUE(Config_GetBool(true, "plain.flag"));
  EXPECT_TRUE(Config_GetBool(false, "plain.flag"));
  EXPECT_EQ(Config_GetLong(3, "plain.n"), 3);
  EXPECT_EQ(Config_GetLong(4, "plain.n"), 3);
  EXPECT_EQ(Config_GetAsString("never.looked.up"), nullptr);

  std::string out = dir_.File("out");
  EXPECT_TRUE(Config_Write(out.c_str()));
  EXPECT_EQ(zt::ReadFile(out), "");
  // Marking turns a stored default into a value that gets written. For a name that was never
  // looked up there is nothing to mark, and no line appears.
  Config_MarkSet("plain.flag");
  Config_MarkSet("never.looked.up");
  EXPECT_TRUE(Config_Write(out.c_str()));
  EXPECT_EQ(zt::ReadFile(out), "plain.flag = TRUE\n");

  // A preference default sits in the preferences layer and is not saved either.
  EXPECT_TRUE(Config_GetPrefBool(true, "hint.some.thing"));
  EXPECT_TRUE(Config_GetPrefBool(false, "hint.some.thing"));
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_FALSE(Exists(PrefsFile()));
}

TEST_F(ConfigTest, GlobalSettingsCannotBeAssigned) {
  Write(SettingsFile(), "locked = yes\n");
  // Refused with a message, and the value stays. The lookup below passes false as its default, so
  // true can only come from the settings file.
  Config_SetBool(false, "locked");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "The value of locked may not be redefined.");
  Config_SetFromString("locked=no");
  EXPECT_TRUE(Config_GetBool(false, "locked"));
}

TEST_F(ConfigTest, PreferenceNamesAreSavedToThePreferencesFile) {
  // The prefixes "hint." and "pref." send a name to the preferences file. "hints.hideAll" lacks
  // the dot after "hint", so it goes out with Config_Write instead. The second name arrives
  // through "%s", which shows that the expanded name decides and not the format.
  Config_SetString("v", "hint.x");
  Config_SetBool(false, "%s", "hint.passed.as.argument");
  Config_SetBool(true, "hints.hideAll");
  Config_SetLong(1, "other.n");
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_EQ(zt::ReadFile(PrefsFile()), "hint.x = \"v\"\nhint.passed.as.argument = FALSE\n");
  // No test code has made this folder, so the save must have done it.
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/.zelvar").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  std::string out = dir_.File("out");
  EXPECT_TRUE(Config_Write(out.c_str()));
  EXPECT_EQ(zt::ReadFile(out), "hints.hideAll = TRUE\nother.n = 1\n");

  // Saved values survive a reload; unsaved ones do not.
  Config_SetString("unsaved", "pref.lost");
  // Reloading drops what was assigned but not saved: hint.x comes back from the file, pref.lost is
  // gone.
  Config_ReloadPreferences();
  EXPECT_STREQ(Config_GetPrefString(nullptr, "hint.x"), "v");
  EXPECT_EQ(Config_GetPrefString(nullptr, "pref.lost"), nullptr);
}

TEST_F(ConfigTest, SiteFilesMoveOnlyWithLibdirOfHostDefaults) {
  std::string site2 = dir_.File("site2");
  std::string site3 = dir_.File("site3");
  mkdir(site2.c_str(), 0755);
  mkdir(site3.c_str(), 0755);
  zt::WriteFile(site2 + "/config", "where = site2\n");
  zt::WriteFile(site2 + "/settings", "fixed = 2\n");
  zt::WriteFile(site3 + "/config", "where = site3\n");
  Write(SiteFile(), "where = default lib\n");

  // A libdir in the user's file does not move the site files. Each folder holds its own value of
  // "where", so the answer shows which one was read.
  Write(UserFile(), "libdir = " + site3 + "\n");
  EXPECT_STREQ(Config_GetString(nullptr, "where"), "default lib");

  // The site folder is settled while the layers load, so a new host file needs a fresh load.
  Config_Free();
  Write(HostFile(), "libdir = " + site2 + "\n");
  EXPECT_STREQ(Config_GetString(nullptr, "where"), "site2");
  EXPECT_EQ(Config_GetLong(0, "fixed"), 2);
}

TEST_F(ConfigTest, PreferenceGetRereadsFileChangedByAnotherProcess) {
  // Starting 1000 seconds back keeps t + 10 and t + 20 in the past, so these times cannot coincide
  // with the present.
  const time_t t = time(nullptr) - 1000;
  WritePrefs("pref.color = red\n", t);
  EXPECT_STREQ(Config_GetPrefString(nullptr, "pref.color"), "red");
  WritePrefs("pref.color = blue\n", t + 10);
  // The plain getter does not look at the file again and still says red. The preference getter
  // rereads it, and after that the plain getter says blue too, so the order of these three lines
  // matters.
  EXPECT_STREQ(Config_GetString(nullptr, "pref.color"), "red");
  EXPECT_STREQ(Config_GetPrefString(nullptr, "pref.color"), "blue");
  EXPECT_STREQ(Config_GetString(nullptr, "pref.color"), "blue");

  WritePrefs("pref.on = no\n", t + 20);
  EXPECT_FALSE(*Config_GetPrefBoolPtr(true, "pref.on"));
}

TEST_F(ConfigTest, SavingAsksWhenTheFileChangedOnDisk) {
  const std::string other = dir_.File("saved-as");
  struct Case {
    // Index of the chosen button: 0 saves anyway, 1 does not save, 2 asks for another file name.
    int answer;
    const char *fileName;
    const char *prefs;    // preferences file afterwards
    const char *savedAs;  // the other file afterwards, or none when absent
  };
  const Case cases[] = {
      {0, nullptr, "pref.a = 2\n", nullptr},
      {1, nullptr, "pref.a = 9\n# theirs\n", nullptr},
      {2, other.c_str(), "pref.a = 9\n# theirs\n", "pref.a = 2\n"},
      {2, nullptr, "pref.a = 9\n# theirs\n", nullptr},
  };
  const time_t t = time(nullptr) - 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    Config_Free();
    // Removes the file a "Save as" case leaves behind, since the other cases expect it to be
    // absent.
    unlink(other.c_str());
    questions.clear();
    // Builds the conflict in three steps: load the file as of time t, change the value in memory,
    // then let another program rewrite the file at t + 10.
    WritePrefs("pref.a = 1\n", t);
    EXPECT_EQ(Config_GetPrefLong(0, "pref.a"), 1);
    Config_SetLong(2, "pref.a");
    WritePrefs("pref.a = 9\n# theirs\n", t + 10);
    questionAnswer = c.answer;
    fileNameAnswer = c.fileName;
    // Declining, or giving no file name, still counts as success; only the files show what
    // happened.
    EXPECT_TRUE(Config_SavePreferences());
    ASSERT_GE(questions.size(), 1u);
    EXPECT_EQ(questions[0], "Your preferences file was modified by another program.");
    EXPECT_EQ(questionButtons,
              (std::vector<std::string>{"SaveAnywayMsg:Save anyway", "DoNotSaveMsg:Do not save",
                                        "SaveAsMsg:Save as ..."}));
    if (c.answer == 2) {
      ASSERT_EQ(questions.size(), 2u);
      EXPECT_EQ(questions[1], "Save Preferences File...");
    }
    // Saving anyway replaces the other program's text entirely, including its "# theirs" line. The
    // other answers leave that text alone.
    EXPECT_EQ(zt::ReadFile(PrefsFile()), c.prefs);
    EXPECT_EQ(Exists(other), c.savedAs != nullptr);
    if (c.savedAs != nullptr) {
      EXPECT_EQ(zt::ReadFile(other), c.savedAs);
    }
  }
  // After "Do not save" the entry stays modified and the next save asks again.
  Config_Free();
  WritePrefs("pref.a = 1\n", t);
  Config_GetPrefLong(0, "pref.a");
  Config_SetLong(2, "pref.a");
  WritePrefs("pref.a = 9\n", t + 10);
  questions.clear();
  questionAnswer = 1;
  EXPECT_TRUE(Config_SavePreferences());
  EXPECT_TRUE(Config_SavePreferences());
  // One question for each of the two saves: declining neither drops the change nor accepts the new
  // file time.
  EXPECT_EQ(questions.size(), 2u);
}

TEST_F(ConfigTest, SavingAnUnchangedFileDoesNotAsk) {
  WritePrefs("# mine\npref.a = 1\n", time(nullptr) - 1000);
  // These setters save on their own, with no call of Config_SavePreferences. That makes three
  // writes in a row, and the program must not take its own previous write for a change by someone
  // else.
  EXPECT_TRUE(Config_SetPrefLong(5, "pref.a"));
  EXPECT_TRUE(Config_SetPrefBool(false, "hint.b"));
  EXPECT_TRUE(Config_SetPrefString("x", "pref.s"));
  EXPECT_TRUE(questions.empty());
  // An existing line is changed in place and the comment above it stays; new entries are added at
  // the end after a blank line.
  EXPECT_EQ(zt::ReadFile(PrefsFile()), "# mine\npref.a = 5\n\nhint.b = FALSE\npref.s = \"x\"\n");
  EXPECT_EQ(*Config_GetPrefLongPtr(0, "pref.a"), 5);
}

TEST_F(ConfigTest, WithoutHomeUserLayersStayEmpty) {
  Write(UserFile(), "u = 1\n");
  Write(HostFile(), "h = 1\n");
  // The user's file was written while HOME was still set, so it does exist; without HOME it just
  // cannot be found. The host layer still answers.
  unsetenv("HOME");
  EXPECT_STREQ(Config_GetString(nullptr, "h"), "1");
  EXPECT_EQ(Config_GetString(nullptr, "u"), nullptr);
  EXPECT_NE(Pending().find("Could not get $HOME"), std::string::npos);
  // Without a preferences file, preferences still work in memory; only saving them fails.
  EXPECT_TRUE(Config_GetPrefBool(true, "hint.y"));
  Config_SetBool(false, "hint.y");
  EXPECT_FALSE(Config_GetPrefBool(true, "hint.y"));
  // Drops the message left by the lookups, so the check below is about the failed save.
  Msg_Reset();
  EXPECT_FALSE(Config_SavePreferences());
  EXPECT_NE(Pending().find("Could not get $HOME"), std::string::npos);
}

TEST_F(ConfigTest, SavingFailsWhenTheDirectoryCannotBeMade) {
  std::string notDir = dir_.File("plain-file");
  zt::WriteFile(notDir, "");
  // HOME is a regular file here, so making a folder under it fails for any user, whatever the
  // permissions, with the system text "Not a directory".
  setenv("HOME", notDir.c_str(), 1);
  Config_SetBool(false, "hint.z");
  EXPECT_FALSE(Config_SavePreferences());
  EXPECT_EQ(Pending(), "Cannot make directory " + notDir + "/.zelvar (Not a directory).");
}

TEST_F(ConfigTest, PathNamesAreExpanded) {
  Write(UserFile(), "p1 = ~/sub\np2 = ~zv-no-such-user/x\n");
  char *p1 = Config_GetPathName(nullptr, "p1");
  EXPECT_STREQ(p1, (home_ + "/sub").c_str());
  free(p1);
  // A default is expanded just like a configured value, and the result is a heap copy the caller
  // frees.
  char *def = Config_GetPathName("~/d", "p4");
  EXPECT_STREQ(def, (home_ + "/d").c_str());
  free(def);
  EXPECT_EQ(Config_GetPathName(nullptr, "p3"), nullptr);
  // Null has two meanings: p3 is absent and leaves no message, while p2 is present but cannot be
  // expanded and leaves one. The cause comes first and the failed expansion on the next line.
  EXPECT_FALSE(Msg_Present());
  EXPECT_EQ(Config_GetPathName(nullptr, "p2"), nullptr);
  EXPECT_EQ(Pending(),
            "Could not get information for user 'zv-no-such-user'\nCannot expand \"~zv-no-such-user/x\"");
}

TEST_F(ConfigTest, ResetHintsShowsHiddenHintsAgain) {
  WritePrefs("hint.a = FALSE\nhint.b = TRUE\npref.keep = FALSE\n", time(nullptr) - 1000);
  EXPECT_FALSE(Config_GetPrefBool(true, "hint.a"));
  // Only names under "hint." are reset: pref.keep stays FALSE although its lookup passes true as
  // the default.
  Config_ResetHints();
  EXPECT_TRUE(Config_GetPrefBool(true, "hint.a"));
  EXPECT_TRUE(Config_GetPrefBool(false, "hint.b"));
  EXPECT_FALSE(Config_GetPrefBool(true, "pref.keep"));
}

TEST_F(ConfigTest, EveryTypeOfTheGrid) {
  Write(UserFile(), "d = 2.5\nt = auto\nr = 'x y'\nn = 12abc\n");
  // A pointer taken before an assignment must show the value afterwards, so an entry has to keep
  // its storage in place when it is assigned. The other types below are checked the same way.
  const int32_t *n = Config_GetLongPtr(1, "new.n");
  Config_SetLong(5, "new.n");
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(Config_GetLong(0, "new.n"), 5);

  EXPECT_EQ(Config_GetDouble(0, "d"), 2.5);
  const double *d = Config_GetDoublePtr(0, "new.d");
  Config_SetDouble(0.25, "new.d");
  EXPECT_EQ(*d, 0.25);

  // The three states read as -1 for auto, 0 for false and 1 for true.
  EXPECT_EQ(Config_GetTriState(0, "t"), -1);
  const int32_t *t = Config_GetTriStatePtr(0, "new.t");
  Config_SetTriState(1, "new.t");
  EXPECT_EQ(*t, 1);
  EXPECT_STREQ(Config_GetAsString("new.t"), "true");

  EXPECT_STREQ(Config_GetRaw(nullptr, "r"), "x y");
  const char *const *raw = Config_GetRawPtr("first", "new.r");
  Config_SetRaw("second", "new.r");
  EXPECT_STREQ(*raw, "second");

  const char *const *s = Config_GetStringPtr(nullptr, "new.s");
  // A null default still gives a usable pointer; it is the string it points to that is null.
  EXPECT_EQ(*s, nullptr);
  Config_SetString("text", "new.s");
  EXPECT_STREQ(*s, "text");

  const bool *b = Config_GetBoolPtr(false, "new.b");
  Config_SetBool(true, "new.b");
  EXPECT_TRUE(*b);

  EXPECT_STREQ(*Config_GetPrefStringPtr("p", "pref.s"), "p");

  // A text that is not of the type asked for is reported at the first lookup.
  EXPECT_EQ(Config_GetLong(0, "n"), 12);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "Dictionary Error\nValue `12abc' for variable `n'\nis not a valid integer value");
  // The number at the start of "12abc" is kept, and from then on the entry's text is "12" as well.
  EXPECT_STREQ(Config_GetAsString("n"), "12");
}

TEST_F(ConfigTest, ErrorsInOneLayerFileDoNotStopTheOthers) {
  Write(HostFile(), "x = 1\nbroken\ny = 2\n");
  Write(UserFile(), "u = 3\n");
  EXPECT_EQ(Config_GetLong(0, "u"), 3);
  EXPECT_EQ(Config_GetLong(0, "x"), 1);
  EXPECT_EQ(Config_GetLong(0, "y"), 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + HostFile() + "   Line: 2\nMalformed assignment");
}

TEST_F(ConfigTest, PreferencesFileIsReadOnceWhenAPreferenceGetLoadsTheLayers) {
  // The first use of the configuration is a preference get; the error in the file
  // makes its report look up message texts while the layers are not loaded yet.
  WritePrefs("pref.a = 1\nbroken\n", time(nullptr) - 1000);
  EXPECT_EQ(Config_GetPrefLong(0, "pref.a"), 1);
  // Each reading of the file would report the bad line, so a single message proves a single
  // reading.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + PrefsFile() + "   Line: 2\nMalformed assignment");
}

TEST_F(ConfigTest, LoadAndWriteTheProgramConfiguration) {
  // The mode expected below is 0777 without the mask 022, which gives 0755. The mask belongs to
  // the whole process, so it is put back at the end.
  mode_t oldMask = umask(022);
  Write(HostFile(), "zelvar.fullpath = /opt/zv/zelvar-nbd\n");
  std::string in = dir_.File("in");
  std::string out = dir_.File("out");
  zt::WriteFile(in, "a = 1 # one\n# c\n");
  Config_Load(in.c_str());
  EXPECT_EQ(Config_GetLong(0, "a"), 1);
  EXPECT_TRUE(Config_Write(out.c_str()));
  // The first line is built from zelvar.fullpath, which makes the executable output a script for
  // that program. Unchanged lines are copied with their comments.
  EXPECT_EQ(zt::ReadFile(out), "#!/opt/zv/zelvar-nbd\na = 1 # one\n# c\n");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Config_SetLong(2, "a");
  EXPECT_TRUE(Config_Write(out.c_str()));
  // A changed line is written anew and loses its trailing comment; the comment line after it
  // stays.
  EXPECT_EQ(zt::ReadFile(out), "#!/opt/zv/zelvar-nbd\na = 2\n# c\n");
  umask(oldMask);
}

// File-name expansion, with a made-up home directory.
class ExpandTest : public ConfigTest {
 protected:
  void SetUp() override {
    // The base class sets HOME to the temporary folder, so the fixed home directory below must
    // come after it.
    ConfigTest::SetUp();
    // Load the (empty) configuration now, so its own lookups leave nothing pending.
    Config_GetBool(false, "expand.test");
    setenv("HOME", "/home/u", 1);
    setenv("ZVTEST_VAR", "val", 1);
    unsetenv("ZVTEST_UNSET");
    // With neither spelling in the environment, the expected process number must come from the
    // expansion itself.
    unsetenv("PID");
    unsetenv("pid");
    Msg_Clear();
    posted.clear();
  }

  // The expansion ("<none>" for failure) and the message it left pending.
  std::pair<std::string, std::string> Expand(const std::string &name) {
    // A failed expansion returns null, which free accepts.
    char *result = Config_ExpandFileName(name.c_str());
    std::string text = result != nullptr ? result : "<none>";
    free(result);
    return {text, Pending()};
  }
};

TEST_F(ExpandTest, NamesExpand) {
  const std::string pid = std::to_string(getpid());
  // Marks the limit: a variable followed by 15 slashes expands, and one more slash fails with "too
  // many chunks". The last case has 40 slashes but nothing to expand, and passes unchanged.
  const std::string slashes15 = "$ZVTEST_VAR" + std::string(15, '/');
  struct Case {
    std::string name;
    std::string expected;
    std::string pending;
  };
  // A variable name runs to the next slash, so "$ZVTEST_VAR.b" asks for ZVTEST_VAR.b and braces
  // count as part of the name. An undefined variable leaves the whole name as it was and only adds
  // a message.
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
      {"/x/a$ZVTEST_VAR.b", "/x/a$ZVTEST_VAR.b",
       "Environment variable 'ZVTEST_VAR.b' not defined in '/x/a$ZVTEST_VAR.b'"},
      {"/tmp/$PID/x", "/tmp/" + pid + "/x", ""},
      {"/tmp/$pid", "/tmp/" + pid, ""},
      {"/x/$ZVTEST_UNSET", "/x/$ZVTEST_UNSET",
       "Environment variable 'ZVTEST_UNSET' not defined in '/x/$ZVTEST_UNSET'"},
      {"/x/${HOME}", "/x/${HOME}", "Environment variable '{HOME}' not defined in '/x/${HOME}'"},
      {"//a/$HOME", "//a//home/u", ""},
      {"/$ZVTEST_VAR$HOME", "/$ZVTEST_VAR$HOME",
       "Environment variable 'ZVTEST_VAR$HOME' not defined in '/$ZVTEST_VAR$HOME'"},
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
  // Copied at once, because later password lookups may overwrite the record getpwnam returned.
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
  // A name without a tilde does not need HOME.
  EXPECT_EQ(Expand("/no/tilde").first, "/no/tilde");
  // An empty HOME counts as set, so "~/x" becomes "/x" rather than failing.
  setenv("HOME", "", 1);
  EXPECT_EQ(Expand("~/x").first, "/x");
}

}  // namespace
