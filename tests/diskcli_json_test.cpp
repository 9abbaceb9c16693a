// zelvar-disk's --json output: the string escaping every name from a header goes
// through, the writer's nesting, and the documents info and check print for sound and
// broken chains.
#include "diskcli/diskcli_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/disk.h"
#include "support/diskclirun.h"
#include "support/testsupport.h"

namespace {

TEST(DiskCliJson, StringsComeOutValidWhateverBytesTheyHold) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"", R"("")"},
      {"plain name.cow", R"("plain name.cow")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\x01\n\x1f\x7f\t\r\b\f\v", R"("\u0001\n\u001f\u007f\t\r\b\f\u000b")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // valid UTF-8 passes
      {"\xff", R"("\u00ff")"},
      {"\xc0\x80", R"("\u00c0\u0080")"},                  // overlong
      {"\xe0\x80\xaf", R"("\u00e0\u0080\u00af")"},        // overlong "/"
      {"\xf0\x80\x80\x80", R"("\u00f0\u0080\u0080\u0080")"},  // overlong NUL
      {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},        // a surrogate
      {"x\xe2\x82", R"("x\u00e2\u0082")"},                // cut short by the end
      {"\xe2\x82y", R"("\u00e2\u0082y")"},                // cut short by a plain byte
      {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // past U+10FFFF
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DiskCliJson_String(c.in), c.out) << c.out;
  }
}

// Elements of an array are passed a null name. Close ends whichever object or array is innermost,
// so the calls must nest properly, and whatever follows it needs a comma again. A null string is
// written as null, not as "".
TEST(DiskCliJson, MembersAndElementsGetTheirCommas) {
  DiskCliJson j;
  // The second number is the largest 64-bit value, which would lose digits if it went through a
  // double.
  j.Open().Str("a", "x").Array("b").Num(nullptr, 1).Num(nullptr, 18446744073709551615u).Open().Close().Array().Close();
  j.Close().Null("c").Bool("d", false).Str("e", nullptr).Open("f").Bool("g", true).Close().Close();
  EXPECT_EQ(j.Text(), R"({"a":"x","b":[1,18446744073709551615,{},[]],"c":null,"d":false,"e":null,"f":{"g":true}})");
}

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678.
uint32_t Word(const std::string &path, size_t offset) {
  std::vector<unsigned char> b = zt::ReadBytes(path);
  EXPECT_GE(b.size(), offset + 4) << path;
  // EXPECT_GE does not end the function, so a short file must be caught again here before its
  // bytes are indexed.
  return b.size() < offset + 4 ? 0
                               : b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 |
                                     static_cast<uint32_t>(b[offset + 3]) << 24;
}

// The generation is at byte 1060. It is read from the file each time because writing to a disk
// changes it, so expected texts cannot contain a fixed number.
std::string Gen(const std::string &path) {
  return std::to_string(Word(path, 1060));
}

// A 1 MiB root disk (4/16/32, empty: five sectors) and a child over it that stores one
// grain (a table and a grain behind its root directory: 41 sectors).
class DiskCliJsonReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zt::RunDiskCli({"create", root_, "1M"}).exitStatus, 0);
    MakeChild(root_);
  }
  // Creates the child with the tool and then writes one sector in a separate process. Sector 40
  // lies in the grain covering sectors 32-63, and the whole grain is stored: 4 sectors of table
  // and 32 of grain make the 36 stored sectors expected below.
  void MakeChild(const std::string &parent) {
    ASSERT_EQ(zt::RunDiskCli({"child", parent, child_}).exitStatus, 0);
    zt::ChildResult w = zt::RunInChild([&] {
      Disk *d = Disk_Open(child_.c_str(), true, true);
      std::vector<uint8_t> data(512, 0x5a);
      // _exit runs no destructors, so the disk is closed explicitly first. A failed open or write
      // gives status 1, which the ASSERT below turns into a test failure.
      _exit(d != nullptr && d->write(d, 40, 1, data.data()) == 0 ? (d->close(d), 0) : 1);
    });
    ASSERT_EQ(w.exitStatus, 0) << w.err;
  }
  // The expected chain entry of the empty root: five sectors are 2,560 bytes. The extra text goes
  // in before the closing brace, where check adds its counts.
  std::string RootEntry(const std::string &root, const std::string &extra) const {
    return R"({"file":")" + root + R"(","type":"root","parent":null,"generation":)" + Gen(root) +
           R"(,"parentGeneration":null,"capacity":2048,"storedSectors":0,"fileSize":2560)" + extra + "}";
  }
  // Expects 41 sectors, 20,992 bytes. The parent generation is read from the root file at the time
  // of the call, so this fits only while the root has not been rewritten since the child was made.
  std::string ChildEntry(const std::string &root, const std::string &extra) const {
    return R"({"file":")" + child_ + R"(","type":"child","parent":")" + root + R"(","generation":)" + Gen(child_) +
           R"(,"parentGeneration":)" + Gen(root) + R"(,"capacity":2048,"storedSectors":36,"fileSize":20992)" + extra +
           "}";
  }
  // The members before the chain describe the child, but the geometry comes from the root: 4 * 16
  // * 32 = 2,048 sectors, or 1,048,576 bytes.
  std::string Top() const {
    return R"({"file":")" + child_ + R"(","type":"child","capacity":2048,"capacityBytes":1048576,)" +
           R"("geometry":{"cylinders":4,"heads":16,"sectors":32},"storedSectors":36,"fileSize":20992,)";
  }

  // Must stay ahead of the two paths, since members are initialized in the order of declaration
  // and both paths are built from it.
  zt::TempDir dir_;
  std::string root_ = dir_.File("p.cow");
  std::string child_ = dir_.File("c.cow");
};

TEST_F(DiskCliJsonReport, InfoOfAChainIsOneObject) {
  zt::ChildResult r = zt::RunDiskCli({"info", "--json", child_});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // The chain runs from the named disk to its root, so the child comes first.
  EXPECT_EQ(r.out, Top() + R"("chain":[)" + ChildEntry(root_, "") + "," + RootEntry(root_, "") +
                       R"(],"problems":[]})" + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DiskCliJsonReport, CheckOfASoundChainIsOneObject) {
  zt::ChildResult r = zt::RunDiskCli({"check", child_, "--json"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string counts = R"(,"tables":%,"grains":%,"unreferencedSectors":0,"problems":[])";
  // Each replace removes the first remaining %, so the second call lands on the grains.
  auto with = [&](const char *tables, const char *grains) {
    std::string s = counts;
    s.replace(s.find('%'), 1, tables);
    s.replace(s.find('%'), 1, grains);
    return s;
  };
  std::string child = ChildEntry(root_, with("1", "1"));
  std::string root = RootEntry(root_, with("0", "0"));
  // Entries of check differ from those of info in this member too; it belongs between the file
  // name and the type.
  child.insert(child.find(R"(,"type")"), R"(,"checked":true)");
  root.insert(root.find(R"(,"type")"), R"(,"checked":true)");
  EXPECT_EQ(r.out, Top() + R"("chain":[)" + child + "," + root + R"(],"problems":[],"problemCount":0,"sound":true})" +
                       "\n")
      << "no progress line or text report on standard output";
}

TEST_F(DiskCliJsonReport, ProblemsAreNamedWithTheirFile) {
  // With the root gone, check still reports on the child and names the root as the problem, while
  // info has nothing to show because opening the child needs its parent.
  unlink(root_.c_str());
  zt::ChildResult check = zt::RunDiskCli({"check", "--json", child_});
  EXPECT_EQ(check.exitStatus, 1);
  EXPECT_NE(check.out.find(R"("geometry":null)"), std::string::npos) << "no root reached: " << check.out;
  EXPECT_NE(check.out.find(R"({"file":")" + root_ + R"(","checked":false,"problems":["cannot be opened: No such file )"
                                                    "or directory\"]}"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(R"("problems":[{"file":")" + root_ +
                           R"(","text":"cannot be opened: No such file or directory"}],"problemCount":1,"sound":false})"),
            std::string::npos)
      << check.out;

  // info cannot open the child at all: an object with no chain, and why.
  zt::ChildResult info = zt::RunDiskCli({"info", child_, "--json"});
  EXPECT_EQ(info.exitStatus, 1);
  // Only the start is compared, up to where the message text begins; the pieces of that text are
  // looked for separately.
  EXPECT_EQ(info.out.rfind(R"({"file":")" + child_ + R"(","type":null,"capacity":null,"capacityBytes":null,)" +
                               R"("geometry":null,"storedSectors":null,"fileSize":null,"chain":[],)" +
                               R"("problems":[{"file":")" + child_ + R"(","text":")",
                           0),
            0u)
      << info.out;
  EXPECT_NE(info.out.find("Failure opening parent disk " + root_ + " of " + child_), std::string::npos) << info.out;
  // A line break inside the message must appear as the two characters \n, so that the output
  // remains one line.
  EXPECT_NE(info.out.find("\\nUnable to read the virtual disk " + child_ + "\"}]}\n"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find('\n'), info.out.size() - 1) << "one line";
  EXPECT_NE(info.err.find("Warning: Unable to read the virtual disk"), std::string::npos) << info.err;
}

TEST_F(DiskCliJsonReport, AChildOverARewrittenParentIsNamedInTheProblems) {
  // Taken before the write: this is the generation the child recorded when it was made.
  std::string before = Gen(root_);
  zt::ChildResult w = zt::RunInChild([&] {
    Disk *d = Disk_Open(root_.c_str(), true, true);
    std::vector<uint8_t> data(512, 0x11);
    _exit(d != nullptr && d->write(d, 0, 1, data.data()) == 0 ? (d->close(d), 0) : 1);
  });
  ASSERT_EQ(w.exitStatus, 0) << w.err;
  zt::ChildResult r = zt::RunDiskCli({"check", "--json", child_});
  EXPECT_EQ(r.exitStatus, 1);
  // Built after the write, so the second generation is the new one that no longer matches the
  // child's record.
  std::string text = "records parent generation " + before + ", but " + root_ + " has generation " + Gen(root_);
  EXPECT_NE(r.out.find(R"("problems":[")" + text + R"("]})"), std::string::npos) << "in the child's entry: " << r.out;
  // The same problem stands in the child's entry and in the list for the whole chain, but it
  // counts once.
  EXPECT_NE(r.out.find(R"("problems":[{"file":")" + child_ + R"(","text":")" + text +
                       R"("}],"problemCount":1,"sound":false})"),
            std::string::npos)
      << r.out;
}

TEST_F(DiskCliJsonReport, NamesFromHeadersAreEscaped) {
  // Holds a quote, a control character and a byte that is not UTF-8, so each way of escaping is
  // needed in a single name.
  std::string odd = dir_.File("p\"\x01\xff.cow");
  std::string escaped = dir_.File(R"(p\"\u0001\u00ff.cow)");
  ASSERT_EQ(zt::RunDiskCli({"create", odd, "1M"}).exitStatus, 0);
  // SetUp has already made this child over the plain root; it is removed so that it can be made
  // again over the oddly named one.
  unlink(child_.c_str());
  MakeChild(odd);
  for (const char *command : {"info", "check"}) {
    zt::ChildResult r = zt::RunDiskCli({command, "--json", child_});
    EXPECT_EQ(r.exitStatus, 0) << command << r.err;
    // The name is printed in two places, as the child's parent and as the file of the parent's own
    // entry, and both must be escaped.
    EXPECT_NE(r.out.find(R"("parent":")" + escaped + R"(")"), std::string::npos) << command << r.out;
    EXPECT_NE(r.out.find(R"({"file":")" + escaped + R"(")"), std::string::npos) << command << r.out;
    EXPECT_EQ(r.out.find('\x01'), std::string::npos) << command;
  }
}

}  // namespace
