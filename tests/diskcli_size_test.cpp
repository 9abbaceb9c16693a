// Sizes and geometries of new disks: what the user may write, and the exact C/H/S chosen.
#include <gtest/gtest.h>

#include <cstdint>

#include "diskcli/diskcli_size.h"

namespace {

struct SizeCase {
  const char *text;
  uint32_t sectors;  // 0: refused
};

TEST(DiskCliSize, ParsesBytesAndBinarySuffixes) {
  const SizeCase cases[] = {
      {"512", 1},
      {"1024", 2},
      {"1k", 2},
      {"1K", 2},
      {"16KiB", 32},
      {"504M", 1032192},
      {"100MB", 204800},
      {"1G", 2097152},
      {"2047m", 4192256},
      {"2047G", 4292870144u},
      // refused
      {"", 0},
      {"0", 0},
      {"0K", 0},
      {"100", 0},          // not a whole sector
      {"1.5G", 0},
      {"-1G", 0},
      {" 1G", 0},
      {"1G ", 0},
      {"1GG", 0},
      {"1Gb2", 0},
      {"1T", 0},
      {"2048G", 0},        // 2^32 sectors
      {"99999999999999999999", 0},
      {"17179869185G", 0},     // (2^34 + 1) GiB: wraps to 1 GiB in 64 bits
      {"4398046511104K", 0},   // 2^42 KiB
  };
  for (const SizeCase &c : cases) {
    uint32_t sectors = 12345;
    bool ok = DiskCli_ParseSize(c.text, &sectors);
    EXPECT_EQ(ok, c.sectors != 0) << c.text;
    if (ok) {
      EXPECT_EQ(sectors, c.sectors) << c.text;
    }
  }
}

TEST(DiskCliSize, ParsesGeometry) {
  DiskCliGeometry g{};
  ASSERT_TRUE(DiskCli_ParseGeometry("1024/16/63", &g));
  EXPECT_EQ(g.cylinders, 1024u);
  EXPECT_EQ(g.heads, 16u);
  EXPECT_EQ(g.sectors, 63u);
  ASSERT_TRUE(DiskCli_ParseGeometry("1511/111/25", &g));  // heads beyond 16 may be given
  EXPECT_EQ(g.heads, 111u);
  for (const char *bad : {"", "1024/16", "1024/16/63/1", "0/16/63", "1024/0/63", "1024/16/0", "a/b/c",
                          "1024/16/63x", "1024//63", "/16/63", "65536/65536/2", "4294967296/1/1"}) {
    EXPECT_FALSE(DiskCli_ParseGeometry(bad, &g)) << bad;
  }
}

struct GeometryCase {
  uint32_t capacity;
  DiskCliGeometry expected;  // cylinders 0: none
};

TEST(DiskCliSize, ChoosesTheExactGeometryWithMostSectorsThenHeads) {
  const GeometryCase cases[] = {
      {1032192, {1024, 16, 63}},  // the classic geometry comes back
      {2097152, {4096, 16, 32}},  // 1 GiB
      {1, {1, 1, 1}},
      {2, {1, 1, 2}},
      {63 * 16 * 65535u, {65535, 16, 63}},
      {4193025, {7555, 15, 37}},  // the largest COW disk, 1511 * 111 * 25
      {65537, {0, 0, 0}},         // a prime above the cylinder limit
      {2 * 65537, {0, 0, 0}},
      {63 * 16 * 65536u, {0, 0, 0}},  // one cylinder too many, and no other split fits
  };
  for (const GeometryCase &c : cases) {
    DiskCliGeometry g{};
    bool ok = DiskCli_GeometryFor(c.capacity, &g);
    EXPECT_EQ(ok, c.expected.cylinders != 0) << c.capacity;
    if (ok && c.expected.cylinders != 0) {
      EXPECT_EQ(g.cylinders, c.expected.cylinders) << c.capacity;
      EXPECT_EQ(g.heads, c.expected.heads) << c.capacity;
      EXPECT_EQ(g.sectors, c.expected.sectors) << c.capacity;
    }
  }
}

// Whatever the capacity: a geometry is found exactly when one within the limits exists,
// and it multiplies out to the capacity.
TEST(DiskCliSize, FindsAGeometryExactlyWhenOneExists) {
  uint32_t x = 12345;
  for (int i = 0; i < 4000; i++) {
    x = x * 1103515245u + 12345u;
    uint32_t capacity = i < 2000 ? static_cast<uint32_t>(i + 1) : 1 + (x >> 8) % 4193025u;
    bool exists = false;
    for (uint32_t s = 1; s <= 63 && !exists; s++) {
      for (uint32_t h = 1; h <= 16 && !exists; h++) {
        exists = capacity % (s * h) == 0 && capacity / (s * h) <= 65535;
      }
    }
    DiskCliGeometry g{};
    ASSERT_EQ(DiskCli_GeometryFor(capacity, &g), exists) << capacity;
    if (exists) {
      ASSERT_EQ(uint64_t{g.cylinders} * g.heads * g.sectors, capacity);
      ASSERT_LE(g.cylinders, 65535u);
      ASSERT_LE(g.heads, 16u);
      ASSERT_LE(g.sectors, 63u);
    }
  }
}

}  // namespace
