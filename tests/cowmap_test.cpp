// The map walk against a plain model of its rules: every extent kept in a list, sorted,
// and swept in file order. Random small maps, dense with entries that overlap, leave the
// data area or repeat one another, walked in windows of every size from one sector up,
// must give the model's findings: the same problems in the same order, the same counts,
// and the same set of entries that share sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "cowdisk/cowmap.h"

namespace {

// One problem as the model or the walk reports it, so that both lists compare element by element.
// The model has no failing reads and leaves unreadable false, so equality also demands that the
// walk marks none.
struct Found {
  COWMapProblemKind kind;
  COWMapExtent extent;
  COWMapExtent other;
  bool unreadable;
};

auto Key(const COWMapExtent &e) {
  return std::make_tuple(e.start, e.length, e.rootEntry, e.entry);
}

// For kinds other than an overlap the model fills other with an empty extent, so that field is
// left out of the comparison.
bool operator==(const Found &a, const Found &b) {
  return a.kind == b.kind && Key(a.extent) == Key(b.extent) && a.unreadable == b.unreadable &&
         (a.kind != COWMAP_OVERLAP || Key(a.other) == Key(b.other));
}

struct Model {
  std::vector<Found> problems;  // overlaps last, every one
  std::set<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>> shared;
  COWMapCounts counts{};
};

// The rules as a list: kept tables, skipped tables, grains, one sorted sweep.
Model RunModel(const std::vector<uint8_t> &file, const COWMapLayout &l) {
  Model m;
  // Has no range check: callers pass offsets in the root directory or in a table that has passed
  // COWMap_InDataArea.
  auto entry = [&](uint64_t byte) -> uint32_t {
    uint32_t v = 0;
    memcpy(&v, file.data() + byte, 4);
    return v;
  };
  auto report = [&](COWMapProblemKind kind, const COWMapExtent &e, const COWMapExtent *other = nullptr,
                    bool unreadable = false) {
    m.problems.push_back(Found{kind, e, other != nullptr ? *other : COWMapExtent{}, unreadable});
    m.counts.problems++;
  };
  const uint64_t data = l.fileSectors > l.rootEnd ? l.fileSectors - l.rootEnd : 0;
  m.counts.complete = true;
  std::vector<COWMapExtent> tables;
  for (uint32_t r = 0; r < l.numRootEntries; r++) {
    uint32_t t = entry(uint64_t{l.rootDirOffset} * 512 + uint64_t{r} * 4);
    if (t == 0) {
      continue;
    }
    COWMapExtent e{t, 4, r, COWMAP_TABLE};
    // With data = 10 the limit is 10 / 4 = 2, so three tables are kept and the fourth is reported.
    // The loop then goes on, so later root entries still get their own reports.
    if (!COWMap_InDataArea(&l, t, 4)) {
      report(COWMAP_ROOT_ENTRY, e);
    } else if (tables.size() > data / 4) {
      report(COWMAP_TOO_MANY, e);
      m.counts.complete = false;
    } else {
      tables.push_back(e);
    }
  }
  std::vector<COWMapExtent> sorted = tables;
  // The sort must be stable: of tables with the same start, the one with the lowest root entry
  // stays first and is the one whose grains are read.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto &a, auto &b) { return a.start < b.start; });
  std::set<uint32_t> skipped;
  uint64_t maxEnd = 0;
  for (const COWMapExtent &e : sorted) {
    // Skipped tables still push maxEnd on. Tables at 10, 12 and 15 end at 14, 16 and 19: 12 is
    // skipped, and so is 15, because it starts before 16.
    if (e.start < maxEnd) {
      skipped.insert(e.rootEntry);
    }
    maxEnd = std::max(maxEnd, e.start + e.length);
  }
  // Skipped tables stay in this list, so the final sweep still counts them and reports their
  // overlaps; only their grains are left out.
  std::vector<COWMapExtent> extents = tables;
  uint64_t grains = 0;
  for (const COWMapExtent &te : tables) {
    if (skipped.count(te.rootEntry) != 0) {
      continue;
    }
    bool stop = false;
    for (uint32_t t = 0; t < 512 && !stop; t++) {
      uint32_t grain = entry(te.start * 512 + t * 4);
      if (grain == 0) {
        continue;
      }
      COWMapExtent e{grain, l.granularity, te.rootEntry, t};
      // The product is the first disk sector the entry maps: root entry 1, entry 3 at granularity
      // 8 gives (512 + 3) * 8 = 4120. A last grain that only partly passes the capacity is
      // accepted.
      if ((uint64_t{te.rootEntry} * 512 + t) * l.granularity >= l.capacity ||
          !COWMap_InDataArea(&l, grain, l.granularity)) {
        // Entries refused above do not reach the increment. With data = 20 and granularity 8, 20 /
        // 8 + 1 = 3 grains are kept; the fourth is reported and ends the reading of this and all
        // later tables.
        report(COWMAP_TABLE_ENTRY, e);
      } else if (++grains > data / l.granularity + 1) {
        report(COWMAP_TOO_MANY, e);
        m.counts.complete = false;
        stop = true;
      } else {
        extents.push_back(e);
      }
    }
    if (stop) {
      break;
    }
  }
  std::sort(extents.begin(), extents.end(), [](const COWMapExtent &a, const COWMapExtent &b) {
    if (a.start != b.start) {
      return a.start < b.start;
    }
    // At equal starts the longer extent comes first, so it becomes the owner and the shorter one
    // is reported against it.
    if (a.length != b.length) {
      return a.length > b.length;
    }
    return std::make_pair(a.rootEntry, a.entry) < std::make_pair(b.rootEntry, b.entry);
  });
  uint64_t covered = 0;
  maxEnd = 0;
  size_t owner = 0;
  for (size_t i = 0; i < extents.size(); i++) {
    const COWMapExtent &e = extents[i];
    // The owner is the extent reaching farthest so far; on an equal end the earlier one stays.
    // Take a grain at 10 of length 8, then tables at 12 and 15: both overlap the grain. The table
    // at 12 adds nothing to covered, the one at 15 adds 19 - 18 = 1 and becomes the owner, leaving
    // covered at 9.
    if (e.start < maxEnd) {
      report(COWMAP_OVERLAP, e, &extents[owner]);
      m.counts.overlaps++;
      m.shared.insert(Key(e));
      m.shared.insert(Key(extents[owner]));
    }
    if (e.start + e.length > maxEnd) {
      covered += e.start + e.length - std::max(maxEnd, e.start);
      maxEnd = e.start + e.length;
      owner = i;
    }
    (e.entry == COWMAP_TABLE ? m.counts.tables : m.counts.grains)++;
  }
  m.counts.unreferencedSectors = data - covered;
  return m;
}

struct Walked {
  std::vector<Found> problems;
  std::set<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>> shared;
};

bool ReadMem(void *ctx, uint64_t offset, void *buf, size_t len) {
  const auto *file = static_cast<const std::vector<uint8_t> *>(ctx);
  memcpy(buf, file->data() + offset, len);
  return true;
}

// A file of the layout whose root directory and data area hold entries drawn near the
// data area (or 0), so that tables and grains land on, over and beside one another.
std::vector<uint8_t> RandomMap(std::mt19937 &rng, COWMapLayout *l) {
  const uint32_t grains[] = {1, 2, 4, 8, 16};
  l->granularity = grains[rng() % 5];
  // Taking off up to 63 sectors can leave the last table with entries past the capacity: at
  // granularity 1, a capacity of 512 - 63 = 449 puts entries 449 to 511 beyond it.
  l->capacity = 512 * l->granularity * (1 + rng() % 24) - rng() % 64;
  l->numRootEntries = COWDisk_RootEntriesFor(l->capacity, l->granularity);
  l->rootDirOffset = 4;
  l->rootEnd = l->rootDirOffset + COWDisk_RootDirSectors(l->numRootEntries);
  // The data area gets 0 to 159 sectors, so it can be empty or too small for a single table.
  l->fileSectors = l->rootEnd + rng() % 160;
  std::vector<uint8_t> file(l->fileSectors * 512);
  const uint32_t zeroShare = 60 + rng() % 39;  // percent of entries that are 0
  auto value = [&]() -> uint32_t {
    if (rng() % 100 < zeroShare) {
      return 0;
    }
    // Values run from 0 to fileSectors + 7, so some point before the data area and some past the
    // end of the file.
    return static_cast<uint32_t>(rng() % (l->fileSectors + 8));
  };
  for (size_t at = 0; at + 4 <= file.size(); at += 4) {
    uint32_t v = at >= l->rootDirOffset * 512 ? value() : 0;
    memcpy(file.data() + at, &v, 4);
  }
  // Some files repeat one table in many root entries.
  if (rng() % 4 == 0 && l->numRootEntries > 1) {
    uint32_t t = static_cast<uint32_t>(l->rootEnd + rng() % 16);
    // The step of 1 or 2 is drawn anew each time, so the entries stepped over keep their random
    // values.
    for (uint32_t r = 0; r < l->numRootEntries; r += 1 + rng() % 2) {
      memcpy(file.data() + l->rootDirOffset * 512 + r * 4, &t, 4);
    }
  }
  return file;
}

TEST(COWMap, WalkInWindowsFindsWhatTheSortedSweepFinds) {
  std::mt19937 rng(20261221);
  const uint64_t windows[] = {1, 2, 3, 5, 7, 16, 61, 0};
  const uint32_t shownCounts[] = {0, 1, 3, 8, 100000};
  int withOverlaps = 0;
  int withSkippedTables = 0;
  for (int round = 0; round < 1500; round++) {
    COWMapLayout l{};
    std::vector<uint8_t> file = RandomMap(rng, &l);
    Model model = RunModel(file, l);
    withOverlaps += model.counts.overlaps > 0 ? 1 : 0;
    withSkippedTables += std::any_of(model.problems.begin(), model.problems.end(), [](const Found &f) {
      // Two overlapping tables mean that the later one was skipped. This may undercount, since a
      // skipped table can be reported against a grain instead.
      return f.kind == COWMAP_OVERLAP && f.extent.entry == COWMAP_TABLE && f.other.entry == COWMAP_TABLE;
    });
    const uint64_t window = windows[round % 8];
    const uint32_t shown = shownCounts[rng() % 5];
    SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(window) + ", shown " +
                 std::to_string(shown));
    Walked walked;
    COWMapSource source{&file, file.size(), ReadMem, nullptr};
    // The callbacks capture nothing, so they convert to plain function pointers and reach walked
    // through ctx.
    COWMapSink sink{&walked,
                    nullptr,
                    [](void *ctx, const COWMapProblem *p) {
                      static_cast<Walked *>(ctx)->problems.push_back(
                          Found{p->kind, p->extent, p->other, p->unreadable});
                    },
                    nullptr,
                    [](void *ctx, const COWMapExtent *e) { static_cast<Walked *>(ctx)->shared.insert(Key(*e)); },
                    shown,
                    window};
    COWMapCounts counts{};
    ASSERT_TRUE(COWMap_Walk(&source, &l, &sink, &counts));
    EXPECT_EQ(counts.tables, model.counts.tables);
    EXPECT_EQ(counts.grains, model.counts.grains);
    EXPECT_EQ(counts.unreferencedSectors, model.counts.unreferencedSectors);
    EXPECT_EQ(counts.problems, model.counts.problems);
    EXPECT_EQ(counts.overlaps, model.counts.overlaps);
    EXPECT_EQ(counts.complete, model.counts.complete);
    // The shared set is compared whole whatever shown is, even when no overlap is to be listed.
    EXPECT_EQ(walked.shared, model.shared);
    // The model's problems with its overlaps cut to the first shown.
    std::vector<Found> expected;
    uint32_t overlaps = 0;
    for (const Found &f : model.problems) {
      // The count moves only for overlaps, since the first test short-circuits: with shown = 3,
      // overlaps 0, 1 and 2 stay, along with every problem of another kind.
      if (f.kind != COWMAP_OVERLAP || overlaps++ < shown) {
        expected.push_back(f);
      }
    }
    // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(walked.problems.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
      EXPECT_TRUE(walked.problems[i] == expected[i]) << "problem " << i;
    }
    if (HasFailure()) {
      break;
    }
  }
  // The maps drawn make the cases that matter often.
  EXPECT_GT(withOverlaps, 400);
  EXPECT_GT(withSkippedTables, 100);
}

}  // namespace
