#include "util/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/msg.h"
#include "support/testsupport.h"
#include "util/bytes.h"
#include "util/fileio.h"

namespace {

void ExpectOverflow(const std::function<void()> &fn, int check) {
  zt::ChildResult r = zt::RunInChild(fn);
  EXPECT_EQ(r.exitStatus, 255);
  std::string want = "Panic: F(586):" + std::to_string(check) + " buf ovflow 0x";
  EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
}

TEST(BoundedStrings, SprintfAcceptsAtMostSizeMinusTwo) {
  char buf[10];
  EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%s", "12345678"), 8);
  EXPECT_STREQ(buf, "12345678");
  ExpectOverflow([] {
    char b[10];
    Str_Sprintf(b, sizeof b, "%s", "123456789");
  }, 471);
}

TEST(BoundedStrings, SprintfOverflowNamesCallerAddress) {
  zt::ChildResult r = zt::RunInChild([] {
    char b[4];
    Str_Sprintf(b, sizeof b, "%s", "toolong");
  });
  size_t at = r.err.find("0x");
  ASSERT_NE(at, std::string::npos);
  unsigned long addr = strtoul(r.err.c_str() + at + 2, nullptr, 16);
  EXPECT_NE(addr, 0ul);
}

TEST(BoundedStrings, StrcpyFitsSizeMinusOne) {
  char buf[10];
  EXPECT_STREQ(Str_Strcpy(buf, "123456789", sizeof buf), "123456789");
  ExpectOverflow([] {
    char b[10];
    Str_Strcpy(b, "1234567890", sizeof b);
  }, 496);
}

TEST(BoundedStrings, StrcatLimit) {
  char buf[10] = "abcd";
  EXPECT_STREQ(Str_Strcat(buf, "12345", sizeof buf), "abcd12345");
  ExpectOverflow([] {
    char b[10] = "abcd";
    Str_Strcat(b, "123456", sizeof b);
  }, 520);
}

TEST(MakeTempFile, TakesFirstFreeNumber) {
  zt::TempDir dir;
  zt::WriteFile(dir.File("vm0"), "");
  zt::WriteFile(dir.File("vm1"), "");
  setenv("TMPDIR", dir.Path().c_str(), 1);
  char *name = nullptr;
  int fd = Util_MakeTempFile("vm", &name);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(name), dir.File("vm2"));
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
  free(name);
  unsetenv("TMPDIR");
}

TEST(MakeTempFile, FailureIsPending) {
  zt::TempDir dir;
  setenv("TMPDIR", dir.Path().c_str(), 1);
  Msg_Clear();
  char *name = nullptr;
  // A prefix naming a missing folder fails with ENOENT, not EEXIST: no endless search.
  int fd = Util_MakeTempFile("missing/vm", &name);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(name, nullptr);
  ASSERT_TRUE(Msg_Present());
  std::string pending;
  MsgCallbacks saved;
  Msg_GetCallbacks(&saved);
  MsgCallbacks cb = saved;
  static std::string *out;
  out = &pending;
  cb.post = [](MsgSeverity, const char *, const char *text) { *out = text; };
  Msg_SetCallbacks(&cb);
  Msg_Post(MSG_ERROR, nullptr, "-");
  Msg_SetCallbacks(&saved);
  EXPECT_NE(pending.find("Failed to create temporary file \""), std::string::npos) << pending;
  EXPECT_NE(pending.find("missing/vm0\": No such file or directory."), std::string::npos) << pending;
  unsetenv("TMPDIR");
}

TEST(StripNameKeyword, Cases) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"$Name: release-1 $", "release-1"},
      {"$Name: $", ""},
      {"$Id: foo $ and $Revision: 2 $", "$Id: foo $ and $Revision: 2 $"},
      {"v=$Name:  build-7   $!", "v=build-7!"},
  };
  for (const auto &c : cases) {
    char out[64];
    Util_StripNameKeyword(c.in, out);
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

TEST(TimevalDiff, MicrosecondsAndWrap) {
  UtilTimeval a{10, 500};
  UtilTimeval b{8, 700};
  EXPECT_EQ(Util_TimevalDiff(&a, &b), 1999800);
  UtilTimeval far{3000, 0};
  UtilTimeval zero{0, 0};
  // 3000 s does not fit 32 bits in microseconds: it wraps as the 32-bit original did.
  EXPECT_EQ(Util_TimevalDiff(&far, &zero), static_cast<int32_t>(3000u * 1000000u));
}

TEST(Checksums, Crc32AndXor) {
  EXPECT_EQ(Util_Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Util_Crc32("", 0), 0u);
  uint32_t inc = Util_Crc32Update(0xFFFFFFFFu, "1234", 4);
  inc = Util_Crc32Update(inc, "56789", 5);
  EXPECT_EQ(inc ^ 0xFFFFFFFFu, 0xCBF43926u);

  uint32_t words[2] = {0x12345678u, 0x0F0F0F0Fu};
  EXPECT_EQ(Util_XorChecksum(words, 8), 0x12345678u ^ 0x0F0F0F0Fu);
  EXPECT_EQ(Util_XorChecksum(words, 0), 0u);
  zt::ChildResult r = zt::RunInChild([] {
    char six[6] = {};
    Util_XorChecksum(six, 6);
  });
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.err, "Panic: NOT_IMPLEMENTED F(586):537\n");
}

TEST(Bytes, LittleAndBigEndianFields) {
  uint8_t b[8];
  Bytes_PutLe32(b, 0x44434241u);
  EXPECT_EQ(memcmp(b, "ABCD", 4), 0);
  EXPECT_EQ(Bytes_Le32(b), 0x44434241u);
  Bytes_PutBe64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(Bytes_Be64(b), 0x0102030405060708ull);
}

// Large transfer buffers start on a page (the kernel copies into a misaligned one more
// slowly), hold zeros, and move without a copy.
TEST(PageBuffer, StartsOnAPageHoldsZerosAndMoves) {
  PageBuffer none;
  EXPECT_EQ(none.Data(), nullptr);
  for (size_t bytes : {size_t{512}, size_t{128} << 10, size_t{1} << 20}) {
    PageBuffer b(bytes);
    ASSERT_NE(b.Data(), nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % 4096, 0u) << bytes;
    EXPECT_EQ(b.Size(), bytes);
    EXPECT_TRUE(Bytes_AllZero(b.Data(), bytes));
    unsigned char *at = b.Data();
    PageBuffer moved(std::move(b));
    EXPECT_EQ(moved.Data(), at);
    EXPECT_EQ(b.Data(), nullptr);
    none = std::move(moved);
    EXPECT_EQ(none.Data(), at);
    EXPECT_EQ(none.Size(), bytes);
  }
}

// The zero test looks at its first bytes on their own and compares the rest with itself
// shifted: a single set bit anywhere, in particular just before, at and after the
// border of the first part and in the last byte, must show for every length.
TEST(Bytes, AllZeroFindsASingleSetBitAnywhere) {
  EXPECT_TRUE(Bytes_AllZero(nullptr, 0));
  std::vector<uint8_t> buf(1200);
  for (size_t len : {1, 2, 8, 15, 16, 17, 31, 32, 33, 48, 511, 512, 513, 1024, 1100}) {
    uint8_t *p = buf.data() + buf.size() - len;  // the end of the buffer is the end of the range
    memset(buf.data(), 0, buf.size());
    EXPECT_TRUE(Bytes_AllZero(p, len)) << len;
    for (size_t at = 0; at < len; at++) {
      for (uint8_t bit : {uint8_t{1}, uint8_t{0x80}}) {
        p[at] = bit;
        EXPECT_FALSE(Bytes_AllZero(p, len)) << "length " << len << ", byte " << at;
        p[at] = 0;
      }
    }
    // Set bytes just outside the range do not count.
    p[-1] = 1;
    EXPECT_TRUE(Bytes_AllZero(p, len)) << len;
  }
}

}  // namespace
