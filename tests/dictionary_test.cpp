#include "config/dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
    return DictAddEntry(dict_, strdup(name), strdup(text), DICT_LOADED);
  }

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

struct WordCase {
  const char *text;
  int boolValue;  // -1: not a boolean word
  int triValue;   // -2: not a tri-state word
};

TEST(DictWords, BooleanAndTriStateWords) {
  const WordCase cases[] = {
      {"", 1, 1},        {"true", 1, 1},    {"T", 1, 1},      {"YES", 1, 1},     {"y", 1, 1},
      {"On", 1, 1},      {"1", 1, 1},       {"false", 0, 0},  {"F", 0, 0},       {"No", 0, 0},
      {"n", 0, 0},       {"OFF", 0, 0},     {"0", 0, 0},      {"01", -1, -2},    {" yes", -1, -2},
      {"2", -1, -2},     {"default", -1, -1}, {"DontCare", -1, -1}, {"AUTO", -1, -1}, {"maybe", -1, -2},
  };
  for (const WordCase &c : cases) {
    bool error = false;
    bool b = DictParseBool(c.text, &error);
    EXPECT_EQ(error, c.boolValue < 0) << '"' << c.text << '"';
    EXPECT_EQ(b, c.boolValue == 1) << '"' << c.text << '"';
    int32_t t = DictParseTriState(c.text, &error);
    EXPECT_EQ(error, c.triValue == -2) << '"' << c.text << '"';
    EXPECT_EQ(t, c.triValue == -2 ? 0 : c.triValue) << '"' << c.text << '"';
  }
  EXPECT_FALSE(DictParseBool("junk", nullptr));
}

struct ConvertCase {
  const char *text;
  DictType type;
  double value;        // expected number (booleans and tri-states as 1/0/-1)
  const char *typeWord;  // word of the posted complaint, or none when the text is valid
};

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
    Dictionary_Clear(dict_);
    posted.clear();
    AddText("v", c.text);
    DictValue def{};
    auto *v = static_cast<DictValue *>(Dictionary_Get(dict_, &def, c.type, "v"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Find("v")->type, c.type);
    double got = c.type == DICT_BOOL ? (v->b ? 1 : 0) : c.type == DICT_DOUBLE ? v->d : v->l;
    EXPECT_EQ(got, c.value);
    if (c.typeWord == nullptr) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::string("Dictionary Error\nValue `") + c.text + "' for variable `v'\nis not a valid " +
                             c.typeWord + " value");
  }
}

TEST_F(DictionaryTest, MissingNameStoresFirstDefaultAndKeepsIt) {
  bool yes = true;
  bool no = false;
  EXPECT_TRUE(*static_cast<bool *>(Dictionary_Get(dict_, &yes, DICT_BOOL, "Flag.%s", "One")));
  EXPECT_TRUE(*static_cast<bool *>(Dictionary_Get(dict_, &no, DICT_BOOL, "flag.one")));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "FLAG.ONE"));
  DictEntry *e = Find("Flag.One");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->origin, DICT_DEFAULT);
  EXPECT_FALSE(e->modified);
  EXPECT_FALSE(Dictionary_IsModified(dict_));

  const char *none = nullptr;
  EXPECT_EQ(*static_cast<char **>(Dictionary_Get(dict_, &none, DICT_STRING, "s")), nullptr);
  const char *text = "abc";
  char **stored = static_cast<char **>(Dictionary_Get(dict_, &text, DICT_STRING, "t"));
  EXPECT_STREQ(*stored, "abc");
  EXPECT_NE(*stored, text);  // a copy
  EXPECT_EQ(Dictionary_Get(dict_, &text, static_cast<DictType>(6), "t"), nullptr);
}

TEST_F(DictionaryTest, SetFromStringSplitsAtFirstEquals) {
  struct Case {
    const char *text;
    const char *name;
    const char *value;
  };
  const Case cases[] = {
      {"flag", "flag", "true"}, {"flag=", "flag", "true"}, {"a=b=c", "a", "b=c"},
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
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find("Value `junk' for variable `old'"), std::string::npos);
}

TEST_F(DictionaryTest, EqualStringKeepsTheStoredObject) {
  const char *first = "same";
  Dictionary_Set(dict_, &first, DICT_STRING, "s");
  char *before = Find("s")->value.str;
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
  int32_t *tri = static_cast<int32_t *>(Dictionary_Get(dict_, &zero, DICT_TRISTATE, "flag"));
  EXPECT_EQ(*tri, 1);
}

TEST_F(DictionaryTest, MarkSetOnlyTouchesExistingEntries) {
  int32_t def = 3;
  Dictionary_Get(dict_, &def, DICT_LONG, "stored");
  Dictionary_MarkSet(dict_, "STORED");
  Dictionary_MarkSet(dict_, "absent");
  EXPECT_EQ(Find("stored")->origin, DICT_SET);
  EXPECT_TRUE(Find("stored")->modified);
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "absent"));
}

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
  EXPECT_STREQ(dict_->lastEntry->name, "hint.n");
  EXPECT_FALSE(Dictionary_IsModified(dict_));

  // Appending after the removal of the last entry still works.
  Dictionary_SetFromString(dict_, "tail=1");
  EXPECT_STREQ(dict_->lastEntry->name, "tail");
  EXPECT_EQ(dict_->lastEntry, dict_->firstEntry->next->next->next);
}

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
  dict_->fileName = nullptr;
}

}  // namespace
