// The raw-image side of import and export: runs of zero sectors, holes skipped on reading
// and made on writing, sequential output to pipes, and the overwrite question.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diskcli/diskcli_raw.h"
#include "support/testsupport.h"
#include "util/fileio.h"

namespace {

constexpr size_t S = DISKCLI_RAW_SECTOR;

// Sectors from a pattern: '0' an all-zero sector, 'x' a full one, 'e' zero but its last byte.
std::vector<uint8_t> Sectors(const std::string &pattern) {
  std::vector<uint8_t> buf(pattern.size() * S, 0);
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] == 'x') {
      memset(&buf[i * S], 0xa5, S);
    } else if (pattern[i] == 'e') {
      buf[i * S + S - 1] = 1;
    }
  }
  return buf;
}

TEST(DiskCliRaw, SplitsSectorsIntoZeroAndDataRuns) {
  struct Case {
    const char *pattern;
    size_t from;
    size_t length;
    bool zero;
  } cases[] = {
      {"000xx0", 0, 3, true}, {"000xx0", 3, 2, false}, {"000xx0", 5, 1, true},
      {"e00", 0, 1, false},   {"x", 0, 1, false},      {"0000", 1, 3, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> buf = Sectors(c.pattern);
    bool zero = !c.zero;
    EXPECT_EQ(DiskCliRaw_Run(buf.data(), strlen(c.pattern), c.from, &zero), c.length) << c.pattern << " " << c.from;
    EXPECT_EQ(zero, c.zero) << c.pattern << " " << c.from;
  }
  bool zero = false;
  EXPECT_EQ(DiskCliRaw_Run(nullptr, 2, 2, &zero), 0u);
}

// Writes pieces through the writer into a new file.
void WriteImage(const std::string &path, const std::vector<uint8_t> &data, size_t piece, uint64_t finalSize) {
  DiskCliRaw raw{};
  ASSERT_TRUE(DiskCliRaw_Create(path.c_str(), &raw));
  for (size_t off = 0; off < data.size(); off += piece) {
    size_t len = std::min(piece, data.size() - off);
    ASSERT_TRUE(DiskCliRaw_Write(&raw, off, data.data() + off, len));
  }
  ASSERT_TRUE(DiskCliRaw_Finish(&raw, finalSize));
  ASSERT_TRUE(DiskCliRaw_Publish(&raw));
  DiskCliRaw_Close(&raw, false);
}

TEST(DiskCliRaw, WritesRegularFilesWithHolesForZeroSectors) {
  zt::TempDir dir;
  std::string path = dir.File("out.raw");
  // 64 KiB of data, 1 MiB of zeros, 64 KiB of data, and 1 MiB of zeros left to the length.
  std::string pattern = std::string(128, 'x') + std::string(2048, '0') + "e" + std::string(127, 'x');
  std::vector<uint8_t> data = Sectors(pattern);
  uint64_t finalSize = data.size() + 2048 * S;
  WriteImage(path, data, 300 * S, finalSize);

  std::vector<unsigned char> back = zt::ReadBytes(path);
  ASSERT_EQ(back.size(), finalSize);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(data.size()), back.end(), [](unsigned char b) { return b == 0; }));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The zero megabytes take no blocks (allowing one file-system block around each edge).
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 256u * S + 4 * 4096);
}

TEST(DiskCliRaw, WritesZeroSectorsToAPipeInOrder) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string path = "/proc/self/fd/" + std::to_string(p[1]);
  std::vector<uint8_t> data = Sectors("x00e0x");
  DiskCliRaw raw{};
  ASSERT_TRUE(DiskCliRaw_Create(path.c_str(), &raw));
  EXPECT_FALSE(raw.regular);
  ASSERT_TRUE(DiskCliRaw_Write(&raw, 0, data.data(), 2 * S));
  ASSERT_TRUE(DiskCliRaw_Write(&raw, 2 * S, data.data() + 2 * S, 4 * S));
  ASSERT_TRUE(DiskCliRaw_Finish(&raw, data.size()));
  DiskCliRaw_Close(&raw, true);
  close(p[1]);
  std::vector<uint8_t> got(data.size() + 1);
  size_t n = 0;
  for (ssize_t r; (r = read(p[0], got.data() + n, got.size() - n)) > 0;) {
    n += static_cast<size_t>(r);
  }
  close(p[0]);
  ASSERT_EQ(n, data.size());
  got.resize(n);
  EXPECT_EQ(got, data);
}

// Zeros the caller knows of (sectors a disk stores nowhere) are a hole in a regular file
// and bytes on a pipe, in order between the data around them; more of them than the
// writer's zero buffer holds.
TEST(DiskCliRaw, KnownZerosAreAHoleInAFileAndWrittenOutToAPipe) {
  std::vector<uint8_t> head = Sectors("x");
  std::vector<uint8_t> tail = Sectors("ex");
  const uint64_t zeros = uint64_t{5} << 19;  // 2.5 MiB
  std::vector<uint8_t> expected = head;
  expected.resize(head.size() + zeros, 0);
  expected.insert(expected.end(), tail.begin(), tail.end());
  auto writeAll = [&](DiskCliRaw *raw) {
    ASSERT_TRUE(DiskCliRaw_Write(raw, 0, head.data(), head.size()));
    ASSERT_TRUE(DiskCliRaw_WriteZeros(raw, head.size(), zeros));
    ASSERT_TRUE(DiskCliRaw_Write(raw, head.size() + zeros, tail.data(), tail.size()));
    ASSERT_TRUE(DiskCliRaw_Finish(raw, expected.size()));
  };

  zt::TempDir dir;
  std::string path = dir.File("out.raw");
  DiskCliRaw file{};
  ASSERT_TRUE(DiskCliRaw_Create(path.c_str(), &file));
  writeAll(&file);
  ASSERT_TRUE(DiskCliRaw_Publish(&file));
  ASSERT_TRUE(DiskCliRaw_Close(&file, false));
  std::vector<unsigned char> back = zt::ReadBytes(path);
  EXPECT_TRUE(back == std::vector<unsigned char>(expected.begin(), expected.end()));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 3 * S + 4 * 4096) << "the zeros take no blocks";

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t chunk[65536];
    for (ssize_t r; (r = read(p[0], chunk, sizeof chunk)) > 0;) {
      got.insert(got.end(), chunk, chunk + r);
    }
  });
  DiskCliRaw pipeOut{};
  std::string pipePath = "/proc/self/fd/" + std::to_string(p[1]);
  bool created = DiskCliRaw_Create(pipePath.c_str(), &pipeOut);
  close(p[1]);
  if (created) {
    writeAll(&pipeOut);
    DiskCliRaw_Close(&pipeOut, false);
  }
  reader.join();
  close(p[0]);
  ASSERT_TRUE(created);
  EXPECT_TRUE(got == expected);
}

TEST(DiskCliRaw, ReadsDataRangesAroundHolesAndPadsTheLastSector) {
  zt::TempDir dir;
  std::string path = dir.File("in.raw");
  // data at 0..4 KiB, a hole up to 2 MiB, data again, and a length that ends mid-sector.
  std::vector<uint8_t> head(4096, 7);
  std::string tail(700, 'z');
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 4096);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 2 << 20), 700);
    close(fd);
  }
  DiskCliRaw raw{};
  ASSERT_TRUE(DiskCliRaw_OpenRead(path.c_str(), &raw));
  EXPECT_EQ(raw.size, (2u << 20) + 700);
  // Every byte that is not zero lies inside a range; ranges are whole sectors, in order.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t start = 0, end = 0;
  for (uint64_t off = 0; DiskCliRaw_NextData(&raw, off, &start, &end); off = end) {
    ASSERT_GE(start, off);
    ASSERT_EQ(start % S, 0u);
    ASSERT_EQ(end % S, 0u);
    ranges.emplace_back(start, end);
  }
  ASSERT_FALSE(ranges.empty());
  auto covered = [&](uint64_t b) {
    return std::any_of(ranges.begin(), ranges.end(), [&](auto &r) { return b >= r.first && b < r.second; });
  };
  EXPECT_TRUE(covered(0));
  EXPECT_TRUE(covered(4095));
  EXPECT_TRUE(covered((2u << 20) + 699));
  EXPECT_EQ(ranges.back().second, (2u << 20) + 1024);

  std::vector<uint8_t> last(S, 0xff);
  ASSERT_TRUE(DiskCliRaw_Read(&raw, (2u << 20) + 512, last.data(), S));
  EXPECT_EQ(last[187], 'z');
  EXPECT_EQ(last[188], 0);
  EXPECT_EQ(last[511], 0);
  DiskCliRaw_Close(&raw, false);
}

TEST(DiskCliRaw, RefusesWhatIsNeitherFileNorBlockDevice) {
  zt::TempDir dir;
  DiskCliRaw raw{};
  zt::ChildResult r = zt::RunInChild([&] {
    EXPECT_FALSE(DiskCliRaw_OpenRead(dir.Path().c_str(), &raw));
    EXPECT_FALSE(DiskCliRaw_OpenRead(dir.File("missing").c_str(), &raw));
  });
  EXPECT_NE(r.err.find("Warning: " + dir.Path() + " is neither a regular file nor a block device"), std::string::npos);
  EXPECT_NE(r.err.find("Warning: Unable to open " + dir.File("missing")), std::string::npos);
}

// An existing file is replaced only after a yes, and only by the complete image: one
// closed before it was published (an abort) leaves the old file, and a new name that
// was never published holds nothing.
TEST(DiskCliRaw, ReplacesAnExistingFileOnlyWhenTheAnswerIsYesAndTheImageComplete) {
  zt::TempDir dir;
  std::string path = dir.File("old.raw");
  struct Case {
    const char *answer;
    bool publish;
    const char *left;
  } cases[] = {{"1\n", true, "precious"}, {"0\n", true, "x"}, {"0\n", false, "precious"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.publish ? "published" : "aborted"));
    zt::WriteFile(path, "precious");
    zt::ChildResult r = zt::RunInChild([&] {
      DiskCliRaw raw{};
      if (DiskCliRaw_Create(path.c_str(), &raw)) {
        bool ok = raw.unnamed && FileIO_PwriteFull(raw.fd, "x", 1, 0) && zt::ReadFile(path) == "precious" &&
                  (!c.publish || DiskCliRaw_Publish(&raw));
        DiskCliRaw_Close(&raw, !c.publish);
        exit(ok ? 3 : 4);
      }
    }, c.answer);
    EXPECT_NE(r.out.find(path + " exists, overwrite it?"), std::string::npos);
    EXPECT_EQ(r.exitStatus, c.answer[0] == '1' ? 0 : 3) << r.err;
    EXPECT_EQ(zt::ReadFile(path), c.left);
    if (c.answer[0] == '1') {
      EXPECT_NE(r.err.find("not overwritten"), std::string::npos);
    }
  }
  std::string fresh = dir.File("new.raw");
  DiskCliRaw raw{};
  ASSERT_TRUE(DiskCliRaw_Create(fresh.c_str(), &raw));
  EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the name before the image is complete";
  EXPECT_TRUE(DiskCliRaw_Close(&raw, true));
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
}

// A close that fails may have lost writes (a network file system reports them there):
// the image is not taken for complete, and the file the writer made goes.
TEST(DiskCliRaw, AFailedCloseIsAFailureAndRemovesTheFileItMade) {
  zt::TempDir dir;
  std::string path = dir.File("new.raw");
  std::vector<uint8_t> data = Sectors("xx");
  DiskCliRaw raw{};
  ASSERT_TRUE(DiskCliRaw_Create(path.c_str(), &raw));
  ASSERT_TRUE(DiskCliRaw_Write(&raw, 0, data.data(), data.size()));
  ASSERT_TRUE(DiskCliRaw_Finish(&raw, data.size()));
  ASSERT_EQ(close(raw.fd), 0);  // the writer's own close now fails
  EXPECT_FALSE(DiskCliRaw_Close(&raw, false));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
