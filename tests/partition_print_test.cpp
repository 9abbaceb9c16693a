/*
 * Checks the table that Part_Print writes to a descriptor and the type names shown in it. The
 * print tests load the process-wide partition list through SetList, then compare the text that
 * Printed collects from a pipe. Since that list outlives a test, SetList has to come before
 * Printed. The name tests call the lookups directly and then inspect the two tables of names
 * themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "partition/partition.h"
#include "partition/parttypes.h"
#include "support/partfixture.h"

namespace {

// Output is compared byte for byte, so spelling, column widths and trailing blanks here must match
// the printer exactly.
const char kHeader[] =
    "Nr      Start       Size Type Id Sytem                   \n"
    "-- ---------- ---------- ---- -- ------------------------\n";

// Empties the partition list through the reader and fills it with the given records.
void SetList(const std::vector<PartitionEntry> &entries) {
  zt::PartDisk empty;
  // An empty table still carries a valid signature, so the read succeeds and leaves no records.
  empty.PutTable(0, {});
  ASSERT_EQ(Part_ReadAll(zt::PartDisk::Read, empty.Handle()), 1);
  for (const PartitionEntry &e : entries) {
    ASSERT_EQ(Part_Add(&e), 1);
  }
}

std::string Printed(bool hideContainers) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Nothing drains the pipe until this call returns, so the whole table has to fit in the pipe's
  // buffer.
  Part_Print(fds[1], hideContainers);
  // The read loop ends only at end of file, which needs the write end closed first.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return out;
}

TEST(PartPrint, RowsInListOrderWithContainersHidden) {
  // Fields are number, container flag, kind, type id, start and size.
  SetList({
      {1, 0, PART_KIND_BIOS, 0x83, 63, 1937},
      {2, 1, PART_KIND_BIOS, 0x05, 2000, 6000},
      {5, 0, PART_KIND_BIOS, 0x99, 2063, 937},
      {3, 1, PART_KIND_BIOS, 0xA5, 8000, 4000},
      {7, 0, PART_KIND_BSD, 7, 8016, 3000},
      {8, 0, PART_KIND_BSD, 10, 11016, 984},
      {9, 0, PART_KIND_BSD, 15, 12000, 5},
      {12, 0, PART_KIND_BIOS, 0x0C, 4294967295u, 2147483648u},
  });
  // Type ids appear in hex without padding, so 10 becomes A. Start and size print as signed 32-bit
  // values: 4294967295 shows as -1, and 2147483648 as -2147483648, which is one character wider
  // than its column.
  std::string want = std::string(kHeader) +
                     " 1         63       1937 BIOS 83 Linux\n"
                     " 5       2063        937 BIOS 99 Unknown\n"
                     " 7       8016       3000  BSD  7 4.2BSD\n"
                     " 8      11016        984  BSD  A Unknown\n"
                     " 9      12000          5  BSD  F Unknown\n"
                     "12         -1 -2147483648 BIOS  C Win95 FAT32 (LBA)\n";
  EXPECT_EQ(Printed(true), want);

  std::string all = Printed(false);
  // The search text includes the line break before the row and the start of the next row, which
  // proves that container 2 sits directly before 5.
  EXPECT_NE(all.find("\n 2       2000       6000 BIOS  5 Extended\n 5 "), std::string::npos)
      << all;
  EXPECT_NE(all.find("\n 3       8000       4000 BIOS A5 BSD/386\n 7 "), std::string::npos)
      << all;
}

TEST(PartPrint, OnlyTheHeaderWhenNothingIsShown) {
  SetList({});
  EXPECT_EQ(Printed(true), kHeader);
  // A list holding nothing but containers must look the same as an empty one when they are hidden.
  SetList({{2, 1, PART_KIND_BIOS, 0x05, 100, 10}, {3, 1, PART_KIND_BIOS, 0xA9, 200, 10}});
  EXPECT_EQ(Printed(true), kHeader);
  EXPECT_EQ(Printed(false), std::string(kHeader) +
                                " 2        100         10 BIOS  5 Extended\n"
                                " 3        200         10 BIOS A9 Unknown\n");
}

TEST(PartTypeNames, Lookups) {
  struct Case {
    int kind;
    int id;
    const char *name;
  };
  // Ids are not cut to a byte: 256 would otherwise give "Empty" and -1 would give "BBT". An
  // unknown id gives "Unknown", whereas an unknown kind gives "Bug!".
  const Case cases[] = {
      {PART_KIND_BIOS, 0x00, "Empty"},
      {PART_KIND_BIOS, 0x0F, "Win95 Ext'd (LBA)"},
      {PART_KIND_BIOS, 0x61, "SpeedStor"},
      {PART_KIND_BIOS, 0xE4, "SpeedStor"},
      {PART_KIND_BIOS, 0xF2, "DOS secondary"},  // listed after 0xF4
      {PART_KIND_BIOS, 0xFF, "BBT"},
      {PART_KIND_BIOS, 0x99, "Unknown"},
      {PART_KIND_BIOS, 0xA9, "Unknown"},
      {PART_KIND_BIOS, 256, "Unknown"},
      {PART_KIND_BIOS, -1, "Unknown"},
      {PART_KIND_BSD, 0, "Empty"},
      {PART_KIND_BSD, 7, "4.2BSD"},
      {PART_KIND_BSD, 10, "Unknown"},
      {PART_KIND_BSD, 14, "Vinum"},
      {PART_KIND_BSD, 15, "Unknown"},
      {PART_KIND_BSD, 17, "Linux"},
      {PART_KIND_BSD, 0x83, "Unknown"},
      {2, 7, "Bug!"},
      {-1, 0x83, "Bug!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.id));
    EXPECT_STREQ(Part_TypeName(c.kind, c.id), c.name);
    // The lookup for one kind must agree with the general one; the rows with kinds 2 and -1 have
    // no such counterpart.
    if (c.kind == PART_KIND_BIOS) {
      EXPECT_STREQ(Part_BiosTypeName(c.id), c.name);
    } else if (c.kind == PART_KIND_BSD) {
      EXPECT_STREQ(Part_BsdTypeName(c.id), c.name);
    }
  }
  EXPECT_STREQ(Part_KindName(PART_KIND_BIOS), "BIOS");
  EXPECT_STREQ(Part_KindName(PART_KIND_BSD), "BSD");
  EXPECT_STREQ(Part_KindName(2), "Bug!");
}

// Each table ends with its one null name, holds its documented number of rows and no
// id twice (a repeated id would hide the later row from every lookup).
TEST(PartTypeNames, TablesAreWellFormed) {
  struct Table {
    const PartTypeName *rows;
    size_t size;
    // Counts the named rows without the end marker, so 74 goes with an array of 75.
    size_t want;
  };
  const Table tables[] = {{biosPartitionTypes, std::size(biosPartitionTypes), 74},
                          {bsdPartitionTypes, std::size(bsdPartitionTypes), 16}};
  for (const Table &t : tables) {
    // This stops the test on a mismatch because the indexing below relies on the size.
    ASSERT_EQ(t.size, t.want + 1);
    EXPECT_EQ(t.rows[t.want].name, nullptr);
    std::set<int> ids;
    for (size_t i = 0; i < t.want; i++) {
      ASSERT_NE(t.rows[i].name, nullptr) << i;
      EXPECT_TRUE(ids.insert(t.rows[i].id).second) << "id " << t.rows[i].id << " repeated";
    }
  }
}

}  // namespace
