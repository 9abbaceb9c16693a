/*
 * Tests the dictionary of named, typed settings and the text files it is loaded from and written
 * to. The base fixture gives each test a new dictionary and swaps the message callback, so posted
 * complaints land in one shared vector that the tests compare word for word. The derived fixture
 * adds a temporary folder and helpers that write a file, load it and write the dictionary back, so
 * a test can compare bytes in with bytes out. Failed writes take another path: their text waits in
 * the message module until a helper posts it. Cases that touch limits, standard input or a
 * set-once program name run in a child process, which keeps those changes out of later tests.
 */
#include "config/dictionary.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dictfile.h"
#include "host/hostinfo.h"
#include "msg/msg.h"
#include "support/testsupport.h"

namespace {

// Message texts are looked up in the configuration; keep it off the real /etc and home.
class ConfigSandbox : public ::testing::Environment {
 public:
  // Both paths must be set before a test posts a message. The last argument of setenv replaces a
  // HOME that is already there.
  void SetUp() override {
    setenv("HOME", dir_.Path().c_str(), 1);
    Config_SetFixedPaths(dir_.File("host-config").c_str(), dir_.File("lib").c_str());
  }

 private:
  // Lives as long as the environment object, which googletest owns and deletes, so the folder
  // outlasts the individual tests.
  zt::TempDir dir_;
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS, which is when
// googletest needs to know its environments. Nothing reads the pointer; it exists to give the call
// a place to run.
[[maybe_unused]] ::testing::Environment *const sandbox =
    ::testing::AddGlobalTestEnvironment(new ConfigSandbox);

// Message texts in the order they were posted. It is global because the callback is a plain
// function with no context argument; SetUp empties it, and tests with several cases clear it
// between them.
std::vector<std::string> posted;

// Copies the text, so an entry stays valid after the poster's buffer is gone. Severity and the
// middle argument are ignored.
void RecordPost(MsgSeverity, const char *, const char *text) {
  posted.emplace_back(text);
}

// Starts from the callbacks in force and replaces just the post function, then puts the saved set
// back in TearDown. Msg_Clear in SetUp keeps text left pending by an earlier test out of this
// one's messages.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Msg_GetCallbacks(&saved_);
    MsgCallbacks cb = saved_;
    cb.post = RecordPost;
    Msg_SetCallbacks(&cb);
    Msg_Clear();
    posted.clear();
    dict_ = Dictionary_Create();
  }
  void TearDown() override {
    Dictionary_Free(dict_);
    Msg_SetCallbacks(&saved_);
  }

  // An untyped entry as a file would give it.
  DictEntry *AddText(const char *name, const char *text) {
    // Hands over heap copies and does not free them here, so string literals can be passed in.
    return DictAddEntry(dict_, strdup(name), strdup(text), DICT_LOADED);
  }

  // Walks the list directly and compares case exactly, unlike Dictionary_Get, which ignores case,
  // may give the entry a type and stores a default for a missing name. Use it to inspect an entry
  // without changing it. With duplicates it returns the first.
  DictEntry *Find(const char *name) {
    for (DictEntry *e = dict_->firstEntry; e != nullptr; e = e->next) {
      if (strcmp(e->name, name) == 0) {
        return e;
      }
    }
    return nullptr;
  }

  Dictionary *dict_ = nullptr;
  MsgCallbacks saved_{};
};

// The two failure marks differ because -1 is a real tri-state value: "default" is no boolean but
// is a valid tri-state of -1.
struct WordCase {
  const char *text;
  int boolValue;  // -1: not a boolean word
  int triValue;   // -2: not a tri-state word
};

// Letter case is ignored, but the whole text must match: " yes" with a leading space and "01" are
// both refused. An empty text counts as true.
TEST(DictWords, BooleanAndTriStateWords) {
  const WordCase cases[] = {
      {"", 1, 1},    {"true", 1, 1},      {"T", 1, 1},          {"YES", 1, 1},    {"y", 1, 1},
      {"On", 1, 1},  {"1", 1, 1},         {"false", 0, 0},      {"F", 0, 0},      {"No", 0, 0},
      {"n", 0, 0},   {"OFF", 0, 0},       {"0", 0, 0},          {"01", -1, -2},   {" yes", -1, -2},
      {"2", -1, -2}, {"default", -1, -1}, {"DontCare", -1, -1}, {"AUTO", -1, -1}, {"maybe", -1, -2},
  };
  for (const WordCase &c : cases) {
    // One flag serves both parsers, so each must write it on success too. For "default" the
    // boolean parser sets it to true and the tri-state parser has to set it back to false.
    bool error = false;
    bool b = DictParseBool(c.text, &error);
    EXPECT_EQ(error, c.boolValue < 0) << '"' << c.text << '"';
    // A refused word yields false here and 0 from the tri-state parser, so "maybe" expects an
    // error together with those values.
    EXPECT_EQ(b, c.boolValue == 1) << '"' << c.text << '"';
    int32_t t = DictParseTriState(c.text, &error);
    EXPECT_EQ(error, c.triValue == -2) << '"' << c.text << '"';
    EXPECT_EQ(t, c.triValue == -2 ? 0 : c.triValue) << '"' << c.text << '"';
  }
  // The error pointer is optional; a caller that passes null just gets false for a bad word.
  EXPECT_FALSE(DictParseBool("junk", nullptr));
}

// One double holds the expected result of every type; each int32_t value fits in it exactly, so
// comparing with EXPECT_EQ is sound.
struct ConvertCase {
  const char *text;
  DictType type;
  double value;          // expected number (booleans and tri-states as 1/0/-1)
  const char *typeWord;  // word of the posted complaint, or none when the text is valid
};

// Numbers follow C prefixes, so 0x10 is 16 and 010 is 8. Trailing junk is reported but the leading
// number is kept: "12abc" gives 12 and a complaint. Values out of range are clamped to the int32_t
// limits with no complaint.
TEST_F(DictionaryTest, UntypedTextTakesTypeOnFirstLookup) {
  const ConvertCase cases[] = {
      {"Yes", DICT_BOOL, 1, nullptr},
      {"2", DICT_BOOL, 0, "boolean"},
      {"", DICT_BOOL, 1, nullptr},
      {"0x10", DICT_LONG, 16, nullptr},
      {"010", DICT_LONG, 8, nullptr},
      {"  -42", DICT_LONG, -42, nullptr},
      {"12abc", DICT_LONG, 12, "integer"},
      {"", DICT_LONG, 0, nullptr},
      {"99999999999", DICT_LONG, INT32_MAX, nullptr},
      {"-99999999999", DICT_LONG, INT32_MIN, nullptr},
      {"1.5e3", DICT_DOUBLE, 1500, nullptr},
      {"2.5x", DICT_DOUBLE, 2.5, "floating-point"},
      {"AUTO", DICT_TRISTATE, -1, nullptr},
      {"off", DICT_TRISTATE, 0, nullptr},
      {"perhaps", DICT_TRISTATE, 0, "tri-state"},
  };
  for (const ConvertCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    // Without this the entry from the previous case would come first in the list and keep
    // answering for "v".
    Dictionary_Clear(dict_);
    posted.clear();
    AddText("v", c.text);
    DictValue def{};
    auto *v = static_cast<DictValue *>(Dictionary_Get(dict_, &def, c.type, "v"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Find("v")->type, c.type);
    // Dictionary_Get returns a pointer to the stored value, so the member to read depends on the
    // type asked for. Integers and tri-states share the l member.
    double got = c.type == DICT_BOOL ? (v->b ? 1 : 0) : c.type == DICT_DOUBLE ? v->d : v->l;
    EXPECT_EQ(got, c.value);
    if (c.typeWord == nullptr) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::string("Dictionary Error\nValue `") + c.text +
                             "' for variable `v'\nis not a valid " + c.typeWord + " value");
  }
}

// The first lookup stores its default, so the second gets true although it passes false. The name
// is a printf-style format, "Flag.%s" with "One" giving Flag.One, and later lookups match it in
// any letter case.
TEST_F(DictionaryTest, MissingNameStoresFirstDefaultAndKeepsIt) {
  bool yes = true;
  bool no = false;
  EXPECT_TRUE(*static_cast<bool *>(Dictionary_Get(dict_, &yes, DICT_BOOL, "Flag.%s", "One")));
  EXPECT_TRUE(*static_cast<bool *>(Dictionary_Get(dict_, &no, DICT_BOOL, "flag.one")));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "FLAG.ONE"));
  DictEntry *e = Find("Flag.One");
  ASSERT_NE(e, nullptr);
  // A stored default is neither marked modified nor counted as a change to the dictionary, which
  // is what keeps it out of the written file.
  EXPECT_EQ(e->origin, DICT_DEFAULT);
  EXPECT_FALSE(e->modified);
  EXPECT_FALSE(Dictionary_IsModified(dict_));

  // A null string is a legal default and is stored as null, not as an empty string.
  const char *none = nullptr;
  EXPECT_EQ(*static_cast<char **>(Dictionary_Get(dict_, &none, DICT_STRING, "s")), nullptr);
  const char *text = "abc";
  char **stored = static_cast<char **>(Dictionary_Get(dict_, &text, DICT_STRING, "t"));
  EXPECT_STREQ(*stored, "abc");
  EXPECT_NE(*stored, text);  // a copy
  // The entry t exists, so the null answer comes from the type value 6 alone.
  EXPECT_EQ(Dictionary_Get(dict_, &text, static_cast<DictType>(6), "t"), nullptr);
}

// A text without '=' and one with nothing after it both get the value "true". Spaces around the
// name and value are kept, unlike in a file, and an empty name is accepted.
TEST_F(DictionaryTest, SetFromStringSplitsAtFirstEquals) {
  struct Case {
    const char *text;
    const char *name;
    const char *value;
  };
  const Case cases[] = {
      {"flag", "flag", "true"}, {"flag=", "flag", "true"},   {"a=b=c", "a", "b=c"},
      {"=x", "", "x"},          {" sp = v ", " sp ", " v "},
  };
  for (const Case &c : cases) {
    DictEntry *e = Dictionary_SetFromString(dict_, c.text);
    EXPECT_STREQ(e->name, c.name) << c.text;
    EXPECT_STREQ(e->value.str, c.value) << c.text;
    EXPECT_EQ(e->type, DICT_UNTYPED);
    EXPECT_EQ(e->origin, DICT_LOADED);
  }
  // A second entry of one name is added, but the first keeps answering.
  Dictionary_SetFromString(dict_, "a=second");
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "A"), "b=c");
}

// The lookup first turns the loaded text into the number 5, so the assignment really does store an
// equal value. It must still change the origin to DICT_SET and set the modified mark.
TEST_F(DictionaryTest, AssignmentMarksEvenWhenValueIsUnchanged) {
  AddText("count", "5");
  int32_t def = 0;
  EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(dict_, &def, DICT_LONG, "count")), 5);
  EXPECT_FALSE(Dictionary_IsModified(dict_));
  int32_t five = 5;
  Dictionary_Set(dict_, &five, DICT_LONG, "COUNT");
  EXPECT_TRUE(Dictionary_IsModified(dict_));
  EXPECT_EQ(Find("count")->origin, DICT_SET);

  Dictionary_Set(dict_, &five, DICT_LONG, "new");
  EXPECT_EQ(Find("new")->origin, DICT_SET);
  EXPECT_TRUE(Find("new")->modified);
}

// Text passed as DICT_UNTYPED to a boolean entry is parsed and the entry keeps its type: "no"
// becomes false and is not stored as a string.
TEST_F(DictionaryTest, AssignedTextIsParsedAsTheEntrysType) {
  bool yes = true;
  Dictionary_Set(dict_, &yes, DICT_BOOL, "b");
  const char *no = "no";
  Dictionary_Set(dict_, &no, DICT_UNTYPED, "b");
  DictEntry *b = Find("b");
  EXPECT_EQ(b->type, DICT_BOOL);
  EXPECT_FALSE(b->value.b);

  // An untyped entry assigned a typed value is typed first, so its old text is judged.
  AddText("old", "junk");
  int32_t seven = 7;
  Dictionary_Set(dict_, &seven, DICT_LONG, "old");
  EXPECT_EQ(Find("old")->value.l, 7);
  // The assignment itself succeeds with 7; the single complaint concerns the text it replaced.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("Value `junk' for variable `old'"), std::string::npos);
}

// A caller may hold the char pointer of a stored string, so assigning equal text must not
// reallocate it. Different text and null do replace the value.
TEST_F(DictionaryTest, EqualStringKeepsTheStoredObject) {
  const char *first = "same";
  Dictionary_Set(dict_, &first, DICT_STRING, "s");
  char *before = Find("s")->value.str;
  // A std::string puts the same characters at another address, so this passes only if contents are
  // compared, not pointers.
  std::string copy = "same";
  const char *again = copy.c_str();
  Dictionary_Set(dict_, &again, DICT_STRING, "s");
  EXPECT_EQ(Find("s")->value.str, before);
  const char *other = "other";
  Dictionary_Set(dict_, &other, DICT_STRING, "s");
  EXPECT_STREQ(Find("s")->value.str, "other");
  const char *none = nullptr;
  Dictionary_Set(dict_, &none, DICT_STRING, "s");
  EXPECT_EQ(Find("s")->value.str, nullptr);
}

// A tri-state outside -1, 0 and 1 has no text here and gives null, the same answer as for a
// missing name. Asking for a missing name this way must not create an entry, unlike
// Dictionary_Get.
TEST_F(DictionaryTest, RenderedAsText) {
  bool no = false;
  int32_t tri = -1;
  int32_t weird = 7;
  int32_t number = -12;
  double half = 0.5;
  const char *text = "x y";
  Dictionary_Set(dict_, &no, DICT_BOOL, "b");
  Dictionary_Set(dict_, &tri, DICT_TRISTATE, "t");
  Dictionary_Set(dict_, &weird, DICT_TRISTATE, "w");
  Dictionary_Set(dict_, &number, DICT_LONG, "n");
  Dictionary_Set(dict_, &half, DICT_DOUBLE, "d");
  Dictionary_Set(dict_, &text, DICT_STRING, "s");
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "b"), "false");
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "t"), "default");
  EXPECT_EQ(Dictionary_GetAsString(dict_, "w"), nullptr);
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "n"), "-12");
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "d"), "0.5");
  EXPECT_STREQ(Dictionary_GetAsString(dict_, "s"), "x y");
  EXPECT_EQ(Dictionary_GetAsString(dict_, "missing"), nullptr);
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "missing"));
}

TEST_F(DictionaryTest, OtherTypeAskedForReadsTheValueAsText) {
  // Never done by the system; it must not read a number as a string pointer.
  bool yes = true;
  Dictionary_Set(dict_, &yes, DICT_BOOL, "flag");
  const char *def = "x";
  char **s = static_cast<char **>(Dictionary_Get(dict_, &def, DICT_STRING, "flag"));
  EXPECT_STREQ(*s, "true");
  int32_t zero = 0;
  // The default is 0, so an answer of 1 shows that the stored true was carried over.
  int32_t *tri = static_cast<int32_t *>(Dictionary_Get(dict_, &zero, DICT_TRISTATE, "flag"));
  EXPECT_EQ(*tri, 1);
}

// Marking lets a value that came from a default count as set. The name is matched in any letter
// case, and an absent name is ignored.
TEST_F(DictionaryTest, MarkSetOnlyTouchesExistingEntries) {
  int32_t def = 3;
  Dictionary_Get(dict_, &def, DICT_LONG, "stored");
  Dictionary_MarkSet(dict_, "STORED");
  Dictionary_MarkSet(dict_, "absent");
  EXPECT_EQ(Find("stored")->origin, DICT_SET);
  EXPECT_TRUE(Find("stored")->modified);
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "absent"));
}

// An entry goes if its name has the prefix, in any letter case, and it is the boolean given.
// Untyped "no" and "off" are judged as booleans and removed, while the integer 0 in hint.n stays
// because its type differs.
TEST_F(DictionaryTest, RemoveByPrefixDropsMatchingBooleans) {
  bool no = false;
  bool yes = true;
  DictionaryAddEntry(dict_, DICT_LOADED, &no, DICT_BOOL, "hint.a");
  AddText("HINT.b", "no");
  DictionaryAddEntry(dict_, DICT_LOADED, &yes, DICT_BOOL, "hint.c");
  DictionaryAddEntry(dict_, DICT_LOADED, &no, DICT_BOOL, "other.x");
  int32_t number = 0;
  DictionaryAddEntry(dict_, DICT_LOADED, &number, DICT_LONG, "hint.n");
  AddText("hint.last", "off");

  Dictionary_RemoveByPrefix(dict_, "hint", false);
  std::vector<std::string> names;
  for (DictEntry *e = dict_->firstEntry; e != nullptr; e = e->next) {
    names.emplace_back(e->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"hint.c", "other.x", "hint.n"}));
  // hint.last was the tail and is gone, so lastEntry has to move back to the last survivor; a
  // stale pointer would break the next append.
  EXPECT_STREQ(dict_->lastEntry->name, "hint.n");
  EXPECT_FALSE(Dictionary_IsModified(dict_));

  // Appending after the removal of the last entry still works.
  Dictionary_SetFromString(dict_, "tail=1");
  EXPECT_STREQ(dict_->lastEntry->name, "tail");
  // Three entries survived, so the new one must be the fourth, reached from the front by three
  // steps.
  EXPECT_EQ(dict_->lastEntry, dict_->firstEntry->next->next->next);
}

// The location line appears only when a dictionary with a current file name is passed. The final
// newline of the detail is dropped, and the detail is cut to 199 characters, so 300 x's come out
// as 199.
TEST_F(DictionaryTest, ErrorsArePostedWithFileAndLineWhileReading) {
  DictError(nullptr, "plain %d\n", 1);
  dict_->fileName = "some.cfg";
  dict_->lineNumber = 12;
  DictError(dict_, "bad %s\n", "thing");
  std::string longDetail(300, 'x');
  DictError(nullptr, "%s", longDetail.c_str());
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0], "Dictionary Error\nplain 1");
  EXPECT_EQ(posted[1], "Dictionary Error\nFile: some.cfg   Line: 12\nbad thing");
  EXPECT_EQ(posted[2], "Dictionary Error\n" + std::string(199, 'x'));
  // The name was set by hand to a literal, so it is taken out again before TearDown frees the
  // dictionary.
  dict_->fileName = nullptr;
}

// The text form: files read into the dictionary and written back.
class DictFileTest : public DictionaryTest {
 protected:
  // Each load replaces what the dictionary held before, so tests can call this in a loop. The
  // returned path is what error messages are expected to name.
  std::string Load(const std::string &name, const std::string &content, DictOrigin origin = DICT_LOADED) {
    std::string path = dir_.File(name);
    zt::WriteFile(path, content);
    Dictionary_Load(dict_, path.c_str(), origin);
    return path;
  }

  // Writes to a file other than the loaded one. The output path is the same on each call, so a
  // second call in one test replaces an existing file, which the mode checks rely on.
  std::string WriteBack(bool withHeader = false) {
    std::string out = dir_.File("written");
    EXPECT_TRUE(Dictionary_Write(dict_, out.c_str(), withHeader));
    return zt::ReadFile(out);
  }

  // A null default makes an undefined name answer null. The name is passed through "%s" so that a
  // percent sign in it is not read as a format.
  const char *Text(const char *name) {
    const char *none = nullptr;
    return *static_cast<char **>(Dictionary_Get(dict_, &none, DICT_UNTYPED, "%s", name));
  }

  // Dictionary_Write leaves its failure text pending instead of posting it. Posting "-" brings
  // that text out through RecordPost without the dash, and taking it off the vector again keeps
  // later counts of posted messages right.
  std::string Pending() {
    Msg_Post(MSG_INFO, nullptr, "-");
    std::string text = posted.back();
    posted.pop_back();
    return text;
  }

  zt::TempDir dir_;
};

struct LineCase {
  const char *line;
  const char *name;   // name expected to be defined
  const char *value;  // its text; none when the line defines nothing
  const char *error;  // posted detail, or none
  bool stops;         // the error ends the reading of the file
};

// Quoting errors are mild: they are reported, a value is still stored and reading goes on. The
// value is what remains without the first and last character, so 'b'c gives b' and a lone quote
// gives an empty text. The other errors listed end the file.
TEST_F(DictFileTest, LinesParse) {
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
    std::string detail(c.error);
    // The table keeps the newline of the original message, but the posted text has lost it.
    detail.pop_back();
    EXPECT_EQ(posted[0], "Dictionary Error\nFile: " + path + "   Line: 2\n" + detail);
  }
}

// Names are compared without regard to case, so A repeats a. The message shows the name as written
// on the offending line, and reading continues to b.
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
  // The three are the include, "after" and "oops". The malformed line that ended the reading is
  // kept as well, so that writing the file back does not lose it.
  for (DictLine *l = dict_->firstLine; l != nullptr; l = l->next) {
    lines++;
  }
  EXPECT_EQ(lines, 3);
}

TEST_F(DictFileTest, RelativeIncludeNameIsRelativeToCurrentDirectory) {
  zt::WriteFile(dir_.File("other"), "o = 1\n");
  // With a null buffer glibc allocates the result, so it has to be freed below.
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  Load("main", "include other\n");
  // The working directory belongs to the whole process, so it is restored before the test goes on.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_STREQ(Text("o"), "1");
  EXPECT_TRUE(posted.empty());
}

// Unlike a bad line inside an included file, an include that cannot be opened ends the including
// file: "a" is kept and "b" is not read. The three targets are a missing file, a device and a
// folder.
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
    EXPECT_NE(posted[0].find("Cannot open dict include file " + target), std::string::npos);
  }
}

// Any set of files loads in bounded time: a file that includes itself is left out and
// reported once, a fan-out of includes stops at the limit of included files, and depth
// still has its own limit. (Two lines including the file itself made 2^30 opens.)
TEST_F(DictFileTest, IncludesAreBoundedPerLoad) {
  auto count = [](const std::string &what) {
    int n = 0;
    for (const std::string &p : posted) {
      n += p.find(what) != std::string::npos ? 1 : 0;
    }
    return n;
  };
  struct Case {
    const char *what;
    int files;  // f0 .. f<files-1>; f<i> includes f<i+1> `fanOut` times, the last includes f0 when cyclic
    int fanOut;
    bool cyclic;
    const char *message;
  };
  // Without a limit, twelve levels with two includes each would mean 1 + 2 + 4 + ... + 2048 = 4095
  // file reads.
  const Case cases[] = {
      {"a file that includes itself twice", 1, 2, true, "includes itself; the include is left out"},
      {"a cycle through three files", 3, 1, true, "includes itself; the include is left out"},
      {"twelve levels that each include the next twice", 12, 2, false, "More than 64 included files"},
      {"a chain deeper than thirty", 40, 1, false, "Too many include levels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    posted.clear();
    auto name = [&](int i) { return dir_.File("f" + std::to_string(i)); };
    for (int i = 0; i < c.files; i++) {
      std::string text;
      bool last = i == c.files - 1;
      // The last file includes something only in a cyclic case, where it points back to f0. With a
      // single file, f0 is also the last one and so includes itself.
      for (int k = 0; k < c.fanOut && (!last || c.cyclic); k++) {
        text += "include " + name(last ? 0 : i + 1) + "\n";
      }
      // The setting follows the includes, so finding v0 defined shows that f0 was read to its end
      // after the includes were cut short.
      text += "v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      zt::WriteFile(name(i), text);
    }
    Dictionary_Load(dict_, name(0).c_str(), DICT_LOADED);
    EXPECT_EQ(count(c.message), 1);
    EXPECT_STREQ(Text("v0"), "0");
    // Besides, a file read twice reports its settings as defined already.
    EXPECT_LE(posted.size(), 2u + (c.fanOut > 1 ? DICT_MAX_INCLUDED_FILES : 0)) << posted.back();
  }
}

// The bytes read in one load are bounded, its includes counted in; the file loaded still
// keeps every line, so writing it back loses nothing.
TEST_F(DictFileTest, ByteBoundOfALoadKeepsTheLinesOfTheFile) {
  std::string big = dir_.File("big");
  // Each file has a little over 614400 bytes, which is under the limit of 1048576 alone; the two
  // together, about 1228800, go over it.
  zt::WriteFile(big, "inner = 1\n" + std::string(600 * 1024, '#') + "\n");
  std::string text = "include " + big + "\n" + std::string(600 * 1024, '#') + "\nlast = 2\n";
  Load("main", text);
  EXPECT_STREQ(Text("inner"), "1");
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "last"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("More than 1048576 bytes of dictionary files"), std::string::npos) << posted[0];
  EXPECT_EQ(WriteBack(), text);
}

// The user's own files get the include rule: only regular files, opened without
// blocking, of a bounded size. (A pipe hung the program; a link to /dev/zero grew
// without end.)
TEST_F(DictFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  std::string fifo = dir_.File("fifo");
  // Nothing opens the pipe for writing, so an ordinary blocking open for reading would wait here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir_.File("zero");
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  std::string big = dir_.File("big");
  // The setting takes 6 bytes, so the file is 6 bytes over the limit. It comes first, so "a"
  // staying undefined shows that no part of the file was used.
  zt::WriteFile(big, "a = 1\n" + std::string(DICT_MAX_FILE_BYTES, '#'));
  struct Case {
    std::string name;
    std::string detail;
  };
  const Case cases[] = {
      {fifo, "File " + fifo + " is not a regular file"},
      {zero, "File " + zero + " is not a regular file"},
      {big, "File " + big + " is larger than 1048576 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    posted.clear();
    Dictionary_Load(dict_, c.name.c_str(), DICT_LOADED);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "Dictionary Error\n" + c.detail);
    EXPECT_FALSE(Dictionary_IsDefined(dict_, "a"));
  }
  posted.clear();
  // The same size rule applies through an include, with a message that calls it an include file.
  Load("main", "include " + big + "\nb = 2\n");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("Dict include file " + big + " is larger than 1048576 bytes"), std::string::npos);
}

// Nothing is assigned after loading, so the kept lines must come out as they were read: comments,
// blank lines, either line ending, a missing final newline, duplicates, bad lines and failed
// includes.
TEST_F(DictFileTest, UnchangedFilesRoundTripByteForByte) {
  const std::string longWord(5000, 'w');
  // The text with a nul needs an explicit length, since the constructor would otherwise stop at
  // it: 6 bytes for the first line and 15 for the second make 21. The 5000-character word is
  // longer than one read piece, so its pieces must be joined again.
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

  // "k = " takes 4 bytes and the value 2043, filling the 2047 bytes of a piece exactly, so "tail"
  // starts the next one.
  std::string value(DICT_LINE_SIZE - 5, 'v');
  Load("long", "k = " + value + "tail\nok = 1\n");
  EXPECT_EQ(strlen(Text("k")), value.size());
  EXPECT_STREQ(Text("tail"), nullptr);  // "tail" alone is a malformed line
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "ok"));
}

// A rewritten line keeps its place but loses its trailing comment, and text is written in double
// quotes. Lines not assigned stay as they were, new entries go to the end, and the stored default
// is left out.
TEST_F(DictFileTest, AssignedEntriesAreRewrittenAndNewOnesAppended) {
  Load("cfg", "# settings\na = 1 # old comment\nb = keep\nc = x\n");
  int32_t five = 5;
  Dictionary_Set(dict_, &five, DICT_LONG, "a");
  const char *added = "new value";
  Dictionary_Set(dict_, &added, DICT_STRING, "added");
  bool def = true;
  Dictionary_Get(dict_, &def, DICT_BOOL, "stored.default");
  Dictionary_MarkSet(dict_, "c");  // marked but holds no new value: rewritten anyway
  EXPECT_EQ(WriteBack(), "# settings\na = 5\nb = keep\nc = \"x\"\n\nadded = \"new value\"\n");

  struct Case {
    const char *content;
    const char *expected;
  };
  // Appended entries are set off by one blank line. A missing final newline is added first, a
  // blank line already at the end is reused, with \r\n too, and an empty file gets none.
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

// A tri-state of 9 is written as FALSE, though Dictionary_GetAsString gives null for such a value.
// Quotes inside a string are not escaped, and a null string is written as an empty one.
TEST_F(DictFileTest, CanonicalFormOfEachType) {
  bool no = false;
  int32_t negative = -3;
  double tenth = 0.1;
  double big = 1e20;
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
  EXPECT_EQ(WriteBack(),
            "b = FALSE\nl = -3\nd1 = 0.1\nd2 = 1e+20\nt0 = DEFAULT\nt1 = TRUE\nt2 = FALSE\nt3 = FALSE\n"
            "s = \"say \"hi\"\"\nnone = \"\"\nraw = \"say \"hi\"\"\n");
}

// The included setting has no line in the main file, so with origin DICT_SET it is appended there
// in quoted form. The setting "own" has a line and keeps its original spelling.
TEST_F(DictFileTest, EntriesLoadedAsSetFromIncludesAreWritten) {
  std::string inc = dir_.File("inc");
  zt::WriteFile(inc, "from.inc = 1\n");
  Load("main", "include " + inc + "\nown = 2\n", DICT_SET);
  EXPECT_EQ(WriteBack(), "include " + inc + "\nown = 2\n\nfrom.inc = \"1\"\n");
}

// Removing an entry must also drop its kept line, or writing would bring the setting back. The
// comment between the removed lines stays.
TEST_F(DictFileTest, RemovedEntriesTakeTheirLines) {
  Load("prefs", "hint.a = FALSE\nhint.b = TRUE\n# c\nhint.c = no\n");
  Dictionary_RemoveByPrefix(dict_, "hint.", false);
  EXPECT_EQ(WriteBack(), "hint.b = TRUE\n# c\n");
  bool yes = true;
  Dictionary_Set(dict_, &yes, DICT_BOOL, "z");
  EXPECT_EQ(WriteBack(), "hint.b = TRUE\n# c\n\nz = TRUE\n");
}

TEST_F(DictFileTest, HeaderNamesTheProgramAndMakesFileExecutable) {
  // The expected mode 0755 depends on the umask, so it is fixed here and restored at the end; it
  // applies to the whole process.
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
  // The file now exists with a mode that differs from 0755, so a mode change made without adding a
  // header would show up.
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

// A registered name with a slash is used, made absolute with the current directory if needed. A
// bare name gives no path, so the configured one is taken.
TEST_F(DictFileTest, HeaderPrefersTheRegisteredProgramName) {
  struct Case {
    const char *program;
    std::string expected;
  };
  char *cwd = getcwd(nullptr, 0);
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
      // The child writes into the shared temporary folder, which is how the parent gets to see the
      // result.
      Dictionary_Write(dict_, out.c_str(), true);
    });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(zt::ReadFile(out), c.expected) << c.program;
  }
}

// The name "-" reads standard input, which the last argument of RunInChild supplies. The child's
// dictionary and vector are copies, so it prints its findings for the parent to compare.
TEST_F(DictFileTest, StandardInputIsNamedInMessages) {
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

// A load that fails at its own file must not empty the dictionary, so "kept" survives both cases.
// A null name is different: it is no error and leaves no entries and no lines.
TEST_F(DictFileTest, UnreadableFileLeavesDictionaryAsItWas) {
  Load("good", "kept = 1\n");
  struct Case {
    std::string name;
    std::string detail;
  };
  const Case cases[] = {
      {dir_.File("missing"),
       "Cannot stat dictionary file " + dir_.File("missing") + " (No such file or directory)"},
      {dir_.Path(), "File " + dir_.Path() + " is a directory"},
  };
  for (const Case &c : cases) {
    posted.clear();
    Dictionary_Load(dict_, c.name.c_str(), DICT_LOADED);
    EXPECT_STREQ(Text("kept"), "1");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], "Dictionary Error\n" + c.detail);
  }
  Dictionary_Load(dict_, nullptr, DICT_LOADED);
  EXPECT_EQ(dict_->firstEntry, nullptr);
  EXPECT_EQ(dict_->firstLine, nullptr);
}

// Both failures return false and leave their text pending, so the test fetches it with Pending
// instead of looking at the posted vector.
TEST_F(DictFileTest, WriteFailuresAreReported) {
  std::string bad = dir_.File("no/such/dir/file");
  EXPECT_FALSE(Dictionary_Write(dict_, bad.c_str(), false));
  EXPECT_EQ(Pending(), "Cannot open dictionary file " + bad);

  // A device is not replaced by a file.
  bool yes = true;
  Dictionary_Set(dict_, &yes, DICT_BOOL, "x");
  EXPECT_FALSE(Dictionary_Write(dict_, "/dev/full", false));
  EXPECT_EQ(Pending(), "Cannot write dictionary file /dev/full (not a regular file)");
}

// Counts names with a leading dot, apart from the folder's own "." and "..". A folder that cannot
// be opened counts as 0.
int DotFiles(const std::string &folder) {
  int n = 0;
  DIR *d = opendir(folder.c_str());
  for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    n += e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 ? 1 : 0;
  }
  if (d != nullptr) {
    closedir(d);
  }
  return n;
}

// The file is replaced by a complete copy, so a failed write (a full disk, a quota:
// here a file size limit) leaves the old file whole; it truncated the file first. The
// copy keeps the old file's mode and owner, and a link stays a link.
TEST_F(DictFileTest, WriteReplacesTheFileWholeOrNotAtAll) {
  std::string old;
  // The old content must be longer than the 4096-byte limit set below, so that rewriting it in
  // place would visibly cut it short.
  for (int i = 0; old.size() < 6611; i++) {
    old += "setting" + std::to_string(i) + " = \"" + std::string(40, 'v') + "\"\n";
  }
  std::string path = Load("prefs", old);
  std::string bigger(1500, 'w');
  for (int i = 0; i < 6; i++) {
    const char *v = bigger.c_str();
    Dictionary_Set(dict_, &v, DICT_STRING, "extra%d", i);
  }
  zt::ChildResult r = zt::RunInChild([&] {
    // Going over the limit raises SIGXFSZ, which would kill the child; when it is ignored, the
    // write returns an error that Dictionary_Write can report.
    signal(SIGXFSZ, SIG_IGN);
    // This also lowers the hard limit, which an ordinary process cannot raise again, so it is done
    // in the child.
    rlimit rl{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    bool ok = Dictionary_Write(dict_, path.c_str(), false);
    printf("ok=%d\n", ok ? 1 : 0);
    // _exit skips the flushing of stdio buffers, so the result would be lost without this call.
    fflush(stdout);
    _exit(0);
  });
  EXPECT_NE(r.out.find("ok=0"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(zt::ReadFile(path), old);
  EXPECT_EQ(DotFiles(dir_.Path()), 0) << "no temporary file is left behind";

  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Giving a file to another user needs privileges, so this test has to run as root or with an
  // equivalent right.
  ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
  std::string link = dir_.File("link");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Dictionary_Write(dict_, link.c_str(), false)) << Pending();
  struct stat st {};
  // lstat looks at the link itself, whereas the stat below follows it to the file that was
  // replaced.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_NE(zt::ReadFile(path).find("extra5 = \"" + bigger + "\""), std::string::npos);
}

// A value is written only when reading the file gives it back unchanged; otherwise the
// write fails and the file stays as it was. (A long value smuggled in a setting of its
// own, a line end defined another, a quote cut the value.)
TEST_F(DictFileTest, ValuesThatWouldNotReadBackAreRefused) {
  // The values with quotes are refused because a '#' comes somewhere after an inner quote. The
  // last value is one byte too long: 16 + 2032 = 2048, where a line holds 2047. The line ends
  // would begin a second setting.
  const std::string refused[] = {
      std::string(2030, 'x') + "host.useFlock = TRUE #",
      "x\ny = 2",
      "x\ry = 2",
      "cut\" here # and there",
      "say \"#1\"",
      "x \"y\" #z",
      std::string(3000, 'x'),
      std::string(2031 + 1, 'x'),
  };
  std::string path = Load("prefs", "kept = 1\n");
  for (const std::string &value : refused) {
    SCOPED_TRACE(value.substr(0, 40));
    const char *v = value.c_str();
    // The dictionary accepts the value; the refusal comes when it is written, and must leave the
    // file's one old line alone.
    Dictionary_Set(dict_, &v, DICT_STRING, "pref.value");
    EXPECT_FALSE(Dictionary_Write(dict_, path.c_str(), false));
    EXPECT_EQ(Pending(), "Cannot write pref.value to dictionary file " + path +
                             ": its value would not read back as it is");
    EXPECT_EQ(zt::ReadFile(path), "kept = 1\n");
  }
  // What does read back is written: quotes, a '#' before the first, the longest value
  // whose line fits.
  // "pref.value = \"\"\n" takes 16 of the 2047 bytes of a line.
  const std::string written[] = {"it's", "a 'b' c", "#1 \"x\"", "", std::string(2031, 'x')};
  for (const std::string &value : written) {
    SCOPED_TRACE(value.substr(0, 40));
    const char *v = value.c_str();
    Dictionary_Set(dict_, &v, DICT_STRING, "pref.value");
    ASSERT_TRUE(Dictionary_Write(dict_, path.c_str(), false)) << Pending();
    // Loading the file again replaces the value in memory, so the comparison below tests what was
    // written and not what was assigned.
    Dictionary_Load(dict_, path.c_str(), DICT_LOADED);
    EXPECT_EQ(posted.size(), 0u) << posted.back();
    EXPECT_STREQ(Text("pref.value"), value.c_str());
  }
}

}  // namespace
