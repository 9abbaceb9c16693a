/*
 * Exercises reading and writing of dictionary files: how lines parse, which errors end a file, how
 * includes nest, and which bytes come back when the dictionary is written. The fixture puts each
 * test's files in a temporary directory and swaps the message post callback for one that collects
 * texts in the global posted, so tests compare errors word for word. Load writes a file and reads
 * it into the dictionary; WriteBack writes the dictionary out and returns the bytes. Cases that
 * need their own standard input or a process-wide setting run in a child process.
 */
#include "config/dictfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dictionary.h"
#include "host/hostinfo.h"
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
// Registered during static initialisation, so the sandbox is in place before the first test runs.
// GoogleTest takes ownership of the object and deletes it, which also ends the life of its
// temporary directory.
[[maybe_unused]] ::testing::Environment *const sandbox = ::testing::AddGlobalTestEnvironment(new ConfigSandbox);

// Shared by the recorder and every test in the process. SetUp empties it, and tests that loop over
// cases clear it themselves so that posted[0] belongs to the current case.
std::vector<std::string> posted;

// Keeps only the text; severity and the middle argument are dropped, so tests cannot tell an error
// from a notice here.
void RecordPost(MsgSeverity, const char *, const char *text) {
  posted.emplace_back(text);
}

class DictFileTest : public ::testing::Test {
 protected:
  // Starts from a copy of the current callbacks and replaces only post, so the others keep
  // working. The pending message and the list are cleared so nothing from an earlier test shows up
  // in this one.
  void SetUp() override {
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.post = RecordPost;
    Msg_SetCallbacks(&cb);
    Msg_Clear();
    posted.clear();
    dict_ = Dictionary_Create();
  }
  // The recorder stays installed while the dictionary is freed; the saved callbacks go back last.
  void TearDown() override {
    Dictionary_Free(dict_);
    Msg_SetCallbacks(&saved_);
  }

  // Loading again into the same dictionary replaces what it held: LinesParse defines "first" for
  // every case and no duplicate is reported. The returned path is what error texts are expected to
  // quote.
  std::string Load(const std::string &name, const std::string &content, DictOrigin origin = DICT_LOADED) {
    std::string path = dir_.File(name);
    zt::WriteFile(path, content);
    Dictionary_Load(dict_, path.c_str(), origin);
    return path;
  }

  // The target is the same file on every call, so a second call in one test writes over an
  // existing file. The header test relies on this to see whether the mode survives.
  std::string WriteBack(bool withHeader = false) {
    std::string out = dir_.File("written");
    EXPECT_TRUE(Dictionary_Write(dict_, out.c_str(), withHeader));
    return zt::ReadFile(out);
  }

  // The default is null, so a name that is not defined gives null instead of text. The name goes
  // through "%s" because the last argument is a format.
  const char *Text(const char *name) {
    const char *none = nullptr;
    return *static_cast<char **>(Dictionary_Get(dict_, &none, DICT_UNTYPED, "%s", name));
  }

  // For failures that are left pending instead of posted. Posting sends the pending text through
  // the recorder, and taking it off again leaves posted as it was before the call.
  std::string Pending() {
    Msg_Post(MSG_INFO, nullptr, "-");
    std::string text = posted.back();
    posted.pop_back();
    return text;
  }

  zt::TempDir dir_;
  Dictionary *dict_ = nullptr;
  MsgCallbacks saved_{};
};

struct LineCase {
  const char *line;
  const char *name;   // name expected to be defined
  const char *value;  // its text; none when the line defines nothing
  const char *error;  // posted detail, or none
  bool stops;         // the error ends the reading of the file
};

TEST_F(DictFileTest, LinesParse) {
  // The bad-quote rows fit one rule: the first and last characters are dropped whatever the last
  // one is. So 'x gives an empty value, and 'b'c gives b' with the inner quote left in. These rows
  // still define the name and reading goes on; the other errors define nothing and stop the file.
  const LineCase cases[] = {
      {"a = b # c", "a", "b", nullptr, false},
      {"a = 'b # c' # d", "a", "b # c", nullptr, false},
      {"a = \"b # c\" # d", "a", "b # c", nullptr, false},
      {"a = 'x'", "a", "x", nullptr, false},
      {"a= x", "a", "x", nullptr, false},
      {"a=x", "a", "x", nullptr, false},
      {"\ta = two words \t ", "a", "two words", nullptr, false},
      {"a = ''", "a", "", nullptr, false},
      {"a = b\r", "a", "b", nullptr, false},
      {"a = \"it's\"", "a", "it's", nullptr, false},
      {"'q x' = v", "'q x'", "v", nullptr, false},
      {"a = 'x", "a", "", "Invalid string\n", false},
      {"a = '", "a", "", "Invalid string\n", false},
      {"a = 'b'c", "a", "b'", "Invalid string\n", false},
      {"   # only a comment", nullptr, nullptr, nullptr, false},
      {"", nullptr, nullptr, nullptr, false},
      {"a =", nullptr, nullptr, "Missing right-hand side of assignment\n", true},
      {"a = # note", nullptr, nullptr, "Missing right-hand side of assignment\n", true},
      {"a = = b", nullptr, nullptr, "Values may not begin with '='\n", true},
      {"a b = c", nullptr, nullptr, "Malformed assignment\n", true},
      {"a", nullptr, nullptr, "Malformed assignment\n", true},
      {"Include other", nullptr, nullptr, "Malformed assignment\n", true},
      {"include = other", nullptr, nullptr, "Syntax error in include\n", true},
      {"include a b", nullptr, nullptr, "Syntax error in include\n", true},
      {"include # nothing", nullptr, nullptr, "No file specified for include\n", true},
      {"'open = v", nullptr, nullptr, "Missing closing quote\n", true},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.line);
    posted.clear();
    std::string path = Load("lines", std::string("first = 1\n") + c.line + "\nafter = 2\n");
    EXPECT_STREQ(Text("first"), "1");
    if (c.name != nullptr) {
      EXPECT_STREQ(Text(c.name), c.value);
    }
    EXPECT_EQ(Dictionary_IsDefined(dict_, "after"), !c.stops);
    if (c.error == nullptr) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_FALSE(posted.empty());
    // The table's details end in a newline that the posted text lacks, so it is removed before
    // comparing.
    std::string detail(c.error);
    detail.pop_back();
    EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + path + "   Line: 2\n" + detail);
  }
}

// Names match without regard to case, so A collides with a. The message quotes the spelling on the
// repeated line, and b shows that a duplicate does not end the file.
TEST_F(DictFileTest, RepeatedNameKeepsFirstValue) {
  std::string path = Load("dup", "a = one\nA = two\nb = three\n");
  EXPECT_STREQ(Text("a"), "one");
  EXPECT_STREQ(Text("b"), "three");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + path + "   Line: 2\nVariable `A' is already defined");
}

TEST_F(DictFileTest, IncludesReadNamedFileAndGoOn) {
  std::string inc = dir_.File("inc");
  zt::WriteFile(inc, "x = from include\nbad line\nnever = 1\n");
  std::string path = Load("main", "include '" + inc + "'\nafter = 1\noops\n");
  EXPECT_STREQ(Text("x"), "from include");
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "never"));
  EXPECT_STREQ(Text("after"), "1");
  ASSERT_EQ(posted.size(), 2u);
  // Errors name the file and line they are in; the including file's count resumes.
  EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + inc + "   Line: 2\nMalformed assignment");
  EXPECT_EQ(posted[1], "Dictionary Error\nFile: " + path + "   Line: 3\nMalformed assignment");
  // Entries of included files have no line; only the top file's lines are kept.
  DictEntry *x = dict_->firstEntry;
  EXPECT_EQ(x->line, nullptr);
  EXPECT_EQ(x->origin, DICT_LOADED);
  int lines = 0;
  for (DictLine *l = dict_->firstLine; l != nullptr; l = l->next) {
    lines++;
  }
  // The include line, the assignment and the malformed line: a line that fails to parse is kept
  // too.
  EXPECT_EQ(lines, 3);
}

TEST_F(DictFileTest, RelativeIncludeNameIsRelativeToCurrentDirectory) {
  zt::WriteFile(dir_.File("other"), "o = 1\n");
  // The current directory belongs to the whole process, so it is put back before the checks. With
  // a null buffer getcwd allocates the string, hence the free.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  Load("main", "include other\n");
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_STREQ(Text("o"), "1");
  EXPECT_TRUE(posted.empty());
}

TEST_F(DictFileTest, IncludeThatCannotBeReadEndsThatFile) {
  // A device is refused: reading it would never end.
  const std::string targets[] = {dir_.File("missing"), "/dev/zero", dir_.Path()};
  for (const std::string &target : targets) {
    SCOPED_TRACE(target);
    posted.clear();
    Load("main", "a = 1\ninclude " + target + "\nb = 2\n");
    EXPECT_STREQ(Text("a"), "1");
    EXPECT_FALSE(Dictionary_IsDefined(dict_, "b"));
    ASSERT_EQ(posted.size(), 1u);
    // Only the start of the message is compared, since the reason differs between a missing file,
    // a device and a directory.
    EXPECT_NE(posted[0].find("Cannot open dict include file " + target), std::string::npos);
  }
}

TEST_F(DictFileTest, SelfIncludeStopsAtDepthThirty) {
  std::string self = dir_.File("self");
  zt::WriteFile(self, "include " + self + "\nx = 1\n");
  Dictionary_Load(dict_, self.c_str(), DICT_LOADED);
  EXPECT_STREQ(Text("x"), "1");
  int tooMany = 0;
  int again = 0;
  for (const std::string &p : posted) {
    tooMany += p.find("Too many include levels") != std::string::npos;
    again += p.find("Variable `x' is already defined") != std::string::npos;
  }
  EXPECT_EQ(tooMany, 1);
  EXPECT_EQ(again, DICT_MAX_INCLUDE_DEPTH);  // read at depths 0..30, defined at the deepest
  EXPECT_EQ(posted.size(), 1u + DICT_MAX_INCLUDE_DEPTH);
}

TEST_F(DictFileTest, UnchangedFilesRoundTripByteForByte) {
  const std::string longWord(5000, 'w');
  // Covers lines longer than the read buffer, CRLF endings, a missing final newline and text after
  // a stopping error, which is kept though never parsed. The row with a NUL gives its length, 21,
  // because a plain literal would end at the NUL.
  const std::string cases[] = {
      "",
      "# comment\n\n  a = b   # trailing\n\tc='q' \n\n",
      "a = 1\nlast = no newline",
      "a = 1\r\nb = 'two'\r\n\r\n# note\r\n",
      "x = " + longWord + "\n# after a long line\n",
      "# " + std::string(3000, 'c') + "\ny = 1",
      std::string("a = 1\n# nul \0 inside\n", 21),
      "a = 1\na = 2\n",
      "a = 1\nbroken line here\nb = 2\n# rest\n",
      "include /nonexistent/zv\nkept = 1\n",
      "\n\n\n",
      "mac = 1\rstyle = 2\r",
  };
  for (const std::string &content : cases) {
    SCOPED_TRACE(content.substr(0, 60));
    Load("rt", content);
    EXPECT_EQ(WriteBack(), content);
  }
}

TEST_F(DictFileTest, LongLinesAreReadInPieces) {
  // A name of 2047 characters fills one piece; "= v" on the next piece is its own line.
  std::string name(DICT_LINE_SIZE - 1, 'n');
  std::string path = Load("long", name + "= v\nok = 1\n");
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "ok"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + path + "   Line: 1\nMalformed assignment");

  // "k = " takes 4 characters and the value DICT_LINE_SIZE - 5, which together fill one piece of
  // DICT_LINE_SIZE - 1 exactly. "tail" therefore starts the next piece.
  std::string value(DICT_LINE_SIZE - 5, 'v');
  Load("long", "k = " + value + "tail\nok = 1\n");
  EXPECT_EQ(strlen(Text("k")), value.size());
  EXPECT_STREQ(Text("tail"), nullptr);  // "tail" alone is a malformed line
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "ok"));
}

TEST_F(DictFileTest, AssignedEntriesAreRewrittenAndNewOnesAppended) {
  Load("cfg", "# settings\na = 1 # old comment\nb = keep\nc = x\n");
  int32_t five = 5;
  Dictionary_Set(dict_, &five, DICT_LONG, "a");
  const char *added = "new value";
  Dictionary_Set(dict_, &added, DICT_STRING, "added");
  bool def = true;
  // Reading with a default must not make the entry part of the file: the name is absent from the
  // expected output.
  Dictionary_Get(dict_, &def, DICT_BOOL, "stored.default");
  Dictionary_MarkSet(dict_, "c");  // marked but holds no new value: rewritten anyway
  // An entry that was set loses its trailing comment because its whole line is rewritten, while b
  // keeps its bytes. The loaded c has no type of its own and comes out as a quoted string.
  EXPECT_EQ(WriteBack(), "# settings\na = 5\nb = keep\nc = \"x\"\n\nadded = \"new value\"\n");

  struct Case {
    const char *content;
    const char *expected;
  };
  // New entries follow one blank line. It is added only when the file does not already end in one,
  // a CRLF blank line counts, an unfinished last line is ended first, and an empty file gets no
  // separator. Appended lines end in a plain newline even after CRLF lines.
  const Case ends[] = {
      {"a = 1", "a = 1\n\nn = TRUE\n"},
      {"a = 1\n\n", "a = 1\n\nn = TRUE\n"},
      {"a = 1\n", "a = 1\n\nn = TRUE\n"},
      {"a = 1\r\n\r\n", "a = 1\r\n\r\nn = TRUE\n"},
      {"", "n = TRUE\n"},
  };
  for (const Case &c : ends) {
    SCOPED_TRACE(c.content);
    Load("cfg", c.content);
    bool yes = true;
    Dictionary_Set(dict_, &yes, DICT_BOOL, "n");
    EXPECT_EQ(WriteBack(), c.expected);
  }
}

TEST_F(DictFileTest, CanonicalFormOfEachType) {
  bool no = false;
  int32_t negative = -3;
  double tenth = 0.1;
  double big = 1e20;
  // Only -1 is DEFAULT and 1 is TRUE; 0 and the out-of-range 9 both come out as FALSE.
  int32_t tri[] = {-1, 1, 0, 9};
  const char *quoted = "say \"hi\"";
  const char *none = nullptr;
  Dictionary_Set(dict_, &no, DICT_BOOL, "b");
  Dictionary_Set(dict_, &negative, DICT_LONG, "l");
  Dictionary_Set(dict_, &tenth, DICT_DOUBLE, "d1");
  Dictionary_Set(dict_, &big, DICT_DOUBLE, "d2");
  for (int i = 0; i < 4; i++) {
    Dictionary_Set(dict_, &tri[i], DICT_TRISTATE, "t%d", i);
  }
  Dictionary_Set(dict_, &quoted, DICT_STRING, "s");
  Dictionary_Set(dict_, &none, DICT_STRING, "none");
  Dictionary_Set(dict_, &quoted, DICT_UNTYPED, "raw");
  // Entries appear in the order they were set. Quotes inside a string are written as they are,
  // without escaping, and a null string becomes an empty one.
  EXPECT_EQ(WriteBack(),
            "b = FALSE\nl = -3\nd1 = 0.1\nd2 = 1e+20\nt0 = DEFAULT\nt1 = TRUE\nt2 = FALSE\nt3 = FALSE\n"
            "s = \"say \"hi\"\"\nnone = \"\"\nraw = \"say \"hi\"\"\n");
}

// With origin DICT_SET the included entry counts as set but has no line of its own in the top
// file, so it is appended, quoted. The entry "own" has a line and keeps it unchanged.
TEST_F(DictFileTest, EntriesLoadedAsSetFromIncludesAreWritten) {
  std::string inc = dir_.File("inc");
  zt::WriteFile(inc, "from.inc = 1\n");
  Load("main", "include " + inc + "\nown = 2\n", DICT_SET);
  EXPECT_EQ(WriteBack(), "include " + inc + "\nown = 2\n\nfrom.inc = \"1\"\n");
}

TEST_F(DictFileTest, RemovedEntriesTakeTheirLines) {
  Load("prefs", "hint.a = FALSE\nhint.b = TRUE\n# c\nhint.c = no\n");
  // The last argument picks the truth value to remove: FALSE and no both go, TRUE stays.
  Dictionary_RemoveByPrefix(dict_, "hint.", false);
  EXPECT_EQ(WriteBack(), "hint.b = TRUE\n# c\n");
  bool yes = true;
  Dictionary_Set(dict_, &yes, DICT_BOOL, "z");
  EXPECT_EQ(WriteBack(), "hint.b = TRUE\n# c\n\nz = TRUE\n");
}

TEST_F(DictFileTest, HeaderNamesTheProgramAndMakesFileExecutable) {
  // Fixes the permission bits that a new file gets, so the mode check below does not depend on the
  // caller's umask. The mask is process-wide and is restored at the end.
  mode_t oldMask = umask(022);
  Config_SetString("/opt/zv/zelvar-nbd", "zelvar.fullpath");
  Load("script", "a = 1\n");
  std::string out = dir_.File("written");
  EXPECT_EQ(WriteBack(true), "#!/opt/zv/zelvar-nbd\na = 1\n");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file that has its own "#!" line keeps it, and its mode.
  Load("script", "#!/bin/other\na = 1\n");
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  EXPECT_EQ(WriteBack(true), "#!/bin/other\na = 1\n");
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No program path known: no header, no mode change.
  Config_SetString("", "zelvar.fullpath");
  Load("script", "a = 1\n");
  EXPECT_EQ(WriteBack(true), "a = 1\n");
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(oldMask);
}

TEST_F(DictFileTest, HeaderPrefersTheRegisteredProgramName) {
  struct Case {
    const char *program;
    std::string expected;
  };
  char *cwd = getcwd(nullptr, 0);
  // An absolute program name is used as it is, and a relative one with a slash gets the current
  // directory in front. A bare name says nothing about its directory, so the configured full path
  // is used instead.
  const Case cases[] = {
      {"/usr/sbin/zelvar-nbd", "#!/usr/sbin/zelvar-nbd\n"},
      {"bin/zelvar-nbd", "#!" + std::string(cwd) + "/bin/zelvar-nbd\n"},
      {"zelvar-nbd", "#!/from/config\n"},
  };
  free(cwd);
  for (const Case &c : cases) {
    std::string out = dir_.File("written");
    // The program-name slot is filled once per process.
    zt::ChildResult r = zt::RunInChild([&] {
      Hostinfo_ProgramName(c.program);
      Config_SetString("/from/config", "zelvar.fullpath");
      Dictionary_Write(dict_, out.c_str(), true);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(zt::ReadFile(out), c.expected) << c.program;
  }
}

TEST_F(DictFileTest, StandardInputIsNamedInMessages) {
  // The child reads the text given as its standard input. Its dictionary and posted list are its
  // own copies, so the results must come back through printf.
  zt::ChildResult r = zt::RunInChild(
      [this] {
        Dictionary_Load(dict_, "-", DICT_LOADED);
        const char *none = nullptr;
        printf("%s|%s\n", *static_cast<char **>(Dictionary_Get(dict_, &none, DICT_STRING, "a")),
               posted.empty() ? "" : posted[0].c_str());
      },
      "a = from stdin\nbad\n");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "from stdin|Dictionary Error\nFile: <stdin>   Line: 2\nMalformed assignment\n");
}

TEST_F(DictFileTest, UnreadableFileLeavesDictionaryAsItWas) {
  Load("good", "kept = 1\n");
  struct Case {
    std::string name;
    std::string detail;
  };
  const Case cases[] = {
      {dir_.File("missing"), "Cannot stat dictionary file " + dir_.File("missing") + " (No such file or directory)"},
      {dir_.Path(), "File " + dir_.Path() + " is a directory"},
  };
  for (const Case &c : cases) {
    posted.clear();
    Dictionary_Load(dict_, c.name.c_str(), DICT_LOADED);
    EXPECT_STREQ(Text("kept"), "1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "Dictionary Error\n" + c.detail);
  }
  // A null name is not a failure: it empties the dictionary, entries and lines alike, where the
  // failed loads above left "kept" in place.
  Dictionary_Load(dict_, nullptr, DICT_LOADED);
  EXPECT_EQ(dict_->firstEntry, nullptr);
  EXPECT_EQ(dict_->firstLine, nullptr);
}

TEST_F(DictFileTest, WriteFailuresAreReported) {
  std::string bad = dir_.File("no/such/dir/file");
  EXPECT_FALSE(Dictionary_Write(dict_, bad.c_str(), false));
  EXPECT_EQ(Pending(), "Cannot open dictionary file " + bad);

  // A full disk is not success.
  bool yes = true;
  // Gives the writer something to write: /dev/full opens normally and fails on writing, which
  // reaches the error path after a successful open.
  Dictionary_Set(dict_, &yes, DICT_BOOL, "x");
  EXPECT_FALSE(Dictionary_Write(dict_, "/dev/full", false));
  EXPECT_EQ(Pending(), "Cannot write dictionary file /dev/full (No space left on device)");
}

}  // namespace
