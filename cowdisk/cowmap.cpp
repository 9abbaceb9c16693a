#include "cowdisk/cowmap.h"

#include "util/bytes.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kSector = COWDISK_SECTOR_SIZE;
// The root directory is read this many bytes at a time.
constexpr size_t kRootChunk = 64 * 1024;

bool ReadAt(const COWMapSource *src, uint64_t offset, void *buf, size_t len) {
  if (len == 0) {
    return true;
  }
  if (offset > src->length || len > src->length - offset) {
    return false;
  }
  return src->read(src->ctx, offset, buf, len);
}

// One bit per sector of a window (or per kept table). calloc'd: pages never set are
// never touched.
class Bits {
 public:
  Bits() = default;
  Bits(const Bits &) = delete;
  Bits &operator=(const Bits &) = delete;
  ~Bits() { free(words_); }

  bool Init(uint64_t bits) {
    n_ = (bits + 63) / 64;
    words_ = static_cast<uint64_t *>(calloc(n_ == 0 ? 1 : n_, sizeof(uint64_t)));
    return words_ != nullptr;
  }
  void Clear() {
    if (dirty_) {
      memset(words_, 0, n_ * sizeof(uint64_t));
      dirty_ = false;
    }
  }
  bool Dirty() const { return dirty_; }
  bool Test(uint64_t i) const { return (words_[i / 64] >> (i % 64) & 1) != 0; }
  void Set(uint64_t i) {
    words_[i / 64] |= uint64_t{1} << (i % 64);
    dirty_ = true;
  }
  void Reset(uint64_t i) { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }
  // Calls fn(word index, mask) for the words of bits [from, to).
  template <typename Fn>
  static void Words(uint64_t from, uint64_t to, Fn fn) {
    while (from < to) {
      uint64_t w = from / 64;
      uint64_t upto = std::min(to, (w + 1) * 64);
      uint64_t span = upto - from;
      uint64_t mask = (span == 64 ? ~uint64_t{0} : ((uint64_t{1} << span) - 1)) << (from % 64);
      fn(w, mask);
      from = upto;
    }
  }
  // Sets [from, to); the bits that were set already are set in twice.
  void SetRange(uint64_t from, uint64_t to, Bits *twice) {
    Words(from, to, [&](uint64_t w, uint64_t mask) {
      if ((words_[w] & mask) != 0) {
        twice->words_[w] |= words_[w] & mask;
        twice->dirty_ = true;
      }
      words_[w] |= mask;
    });
    dirty_ = dirty_ || from < to;
  }
  void SetRange(uint64_t from, uint64_t to) {
    Words(from, to, [&](uint64_t w, uint64_t mask) { words_[w] |= mask; });
    dirty_ = dirty_ || from < to;
  }
  bool Any(uint64_t from, uint64_t to) const {
    bool any = false;
    Words(from, to, [&](uint64_t w, uint64_t mask) { any = any || (words_[w] & mask) != 0; });
    return any;
  }
  uint64_t Count() const {
    uint64_t n = 0;
    for (uint64_t w = 0; dirty_ && w < n_; w++) {
      n += static_cast<uint64_t>(std::popcount(words_[w]));
    }
    return n;
  }
  // Bits set here and not in other.
  uint64_t CountWithout(const Bits &other) const {
    uint64_t n = 0;
    for (uint64_t w = 0; dirty_ && w < n_; w++) {
      n += static_cast<uint64_t>(std::popcount(words_[w] & ~(other.dirty_ ? other.words_[w] : 0)));
    }
    return n;
  }
  // The first bit at or after from set here and in other; limit when none is.
  uint64_t NextBoth(const Bits &other, uint64_t from, uint64_t limit) const {
    for (uint64_t w = from / 64; w * 64 < limit; w++) {
      uint64_t both = words_[w] & other.words_[w];
      if (w == from / 64) {
        both &= ~uint64_t{0} << (from % 64);
      }
      if (both != 0) {
        return std::min(limit, w * 64 + static_cast<uint64_t>(std::countr_zero(both)));
      }
    }
    return limit;
  }

 private:
  uint64_t *words_ = nullptr;
  uint64_t n_ = 0;
  bool dirty_ = false;
};

// The order of the sweep over the data area: by first sector, the longer entry first,
// then by map position.
bool Before(const COWMapExtent &a, const COWMapExtent &b) {
  if (a.start != b.start) {
    return a.start < b.start;
  }
  if (a.length != b.length) {
    return a.length > b.length;
  }
  return a.rootEntry != b.rootEntry ? a.rootEntry < b.rootEntry : a.entry < b.entry;
}

uint64_t End(const COWMapExtent &e) {
  return e.start + e.length;
}

uint64_t DataSectors(const COWMapLayout *l) {
  return l->fileSectors > l->rootEnd ? l->fileSectors - l->rootEnd : 0;
}

// The walk: the tables of the root directory in order, then the grains of each table
// in order, again for every pass, the first pass reporting what it meets. The entries a
// pass yields (the extents) are those the rules keep: each table in the data area up to
// one more than the data area has room for, and the grains in the data area and the
// capacity of each table not skipped, until one more grain than the room. A table is
// skipped when it shares sectors with an earlier table in file order.
struct Walker {
  const COWMapSource *src;
  const COWMapLayout *layout;
  const COWMapSink *sink;
  COWMapCounts *counts;
  uint64_t tableRoom;
  uint64_t grainRoom;
  std::vector<uint8_t> chunk;
  Bits skip;  // per kept table, by its position among them
  bool anySkip = false;
};

void Report(Walker *w, COWMapProblemKind kind, const COWMapExtent &e, const COWMapExtent *other = nullptr,
            bool unreadable = false) {
  if (kind != COWMAP_OVERLAP) {
    w->counts->problems++;  // overlaps are counted apart: not every one is reported
  }
  if (w->sink->problem == nullptr) {
    return;
  }
  COWMapProblem p{kind, e, other != nullptr ? *other : COWMapExtent{}, unreadable};
  w->sink->problem(w->sink->ctx, &p);
}

void Progress(Walker *w, bool first, uint32_t done) {
  if (first && w->sink->progress != nullptr) {
    w->sink->progress(w->sink->ctx, done, w->layout->numRootEntries);
  }
}

enum class Walk { Done, Stopped, Failed };

// fn(table extent, position among the kept tables) for each kept table; false from fn
// ends the walk as Stopped.
template <typename Fn>
Walk ForEachTable(Walker *w, bool first, Fn fn) {
  const COWMapLayout *l = w->layout;
  const uint32_t perChunk = static_cast<uint32_t>(w->chunk.size() / 4);
  const uint64_t base = uint64_t{l->rootDirOffset} * kSector;
  uint64_t kept = 0;
  for (uint32_t at = 0; at < l->numRootEntries; at += perChunk) {
    if (w->src->dataFrom != nullptr) {
      // Entries in a hole are 0: go on at the first entry that may not be.
      uint64_t data = w->src->dataFrom(w->src->ctx, base + uint64_t{at} * 4);
      uint64_t skip = data > base ? (data - base) / 4 : 0;
      if (skip >= l->numRootEntries) {
        break;
      }
      at = std::max(at, static_cast<uint32_t>(skip));
    }
    uint32_t n = std::min(perChunk, l->numRootEntries - at);
    if (!ReadAt(w->src, base + uint64_t{at} * 4, w->chunk.data(), size_t{n} * 4)) {
      return Walk::Failed;
    }
    if (Bytes_AllZero(w->chunk.data(), size_t{n} * 4)) {
      continue;
    }
    for (uint32_t i = 0; i < n; i++) {
      uint32_t table = COWDisk_GetEntry(w->chunk.data(), i);
      if (table == 0) {
        continue;
      }
      uint32_t r = at + i;
      if (first && w->sink->rootEntry != nullptr && !w->sink->rootEntry(w->sink->ctx, r, table)) {
        return Walk::Stopped;
      }
      COWMapExtent e{table, COWDISK_TABLE_SECTORS, r, COWMAP_TABLE};
      if (!COWMap_InDataArea(l, table, COWDISK_TABLE_SECTORS)) {
        if (first) {
          Report(w, COWMAP_ROOT_ENTRY, e);
        }
        continue;
      }
      if (kept > w->tableRoom) {
        // Not kept, so a directory full of one sector costs no more than the file holds.
        if (first) {
          Report(w, COWMAP_TOO_MANY, e);
          w->counts->complete = false;
        }
        continue;
      }
      if (!fn(e, kept++)) {
        return Walk::Stopped;
      }
    }
    Progress(w, first, at);
  }
  return Walk::Done;
}

// fn(extent) for every table kept and every grain of the tables walked.
template <typename Fn>
Walk ForEachExtent(Walker *w, bool first, Fn fn) {
  Walk tables = ForEachTable(w, false, [&](const COWMapExtent &e, uint64_t) {
    fn(e);
    return true;
  });
  if (tables != Walk::Done) {
    return tables;
  }
  const COWMapLayout *l = w->layout;
  const uint32_t g = l->granularity;
  uint64_t grains = 0;
  uint8_t table[COWDISK_TABLE_BYTES];
  Walk walk = ForEachTable(w, false, [&](const COWMapExtent &te, uint64_t k) {
    Progress(w, first, te.rootEntry);
    if (w->anySkip && w->skip.Test(k)) {
      return true;
    }
    if (!ReadAt(w->src, te.start * kSector, table, sizeof table)) {
      if (first) {
        Report(w, COWMAP_ROOT_ENTRY, te, nullptr, true);
      }
      return true;
    }
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint32_t grain = COWDisk_GetEntry(table, t);
      if (grain == 0) {
        continue;
      }
      COWMapExtent e{grain, g, te.rootEntry, t};
      uint64_t firstVirtual = (uint64_t{te.rootEntry} * COWDISK_TABLE_ENTRIES + t) * g;
      if (firstVirtual >= l->capacity || !COWMap_InDataArea(l, grain, g)) {
        if (first) {
          Report(w, COWMAP_TABLE_ENTRY, e);
        }
        continue;
      }
      if (++grains > w->grainRoom) {
        if (first) {
          Report(w, COWMAP_TOO_MANY, e);
          w->counts->complete = false;
        }
        return false;
      }
      fn(e);
    }
    return true;
  });
  return walk == Walk::Failed ? Walk::Failed : Walk::Done;
}

// A window of the data area, in sectors of the file.
struct Window {
  uint64_t from;
  uint64_t to;
  // The extent's sectors in the window, as bit positions; empty when none.
  void Clip(uint64_t start, uint64_t end, uint64_t *a, uint64_t *b) const {
    *a = std::max(start, from) - from;
    *b = std::max(std::min(end, to), std::max(start, from)) - from;
  }
};

// Marks which kept tables share sectors with an earlier table in file order: one whose
// first sector lies in the 3 sectors before, or an earlier root entry's on the same
// sector. Two bits a sector: a table starts here (one), several do (dup, the first of
// them not yet met), several do and the first was met.
bool FindSkippedTables(Walker *w, const Window &win, Bits *one, Bits *dup) {
  const uint64_t lead = COWDISK_TABLE_SECTORS - 1;
  const uint64_t base = win.from >= lead ? win.from - lead : 0;
  one->Clear();
  dup->Clear();
  auto mark = [&](const COWMapExtent &e, uint64_t) {
    if (e.start >= base && e.start < win.to) {
      uint64_t b = e.start - base;
      if (one->Test(b)) {
        dup->Set(b);
      } else {
        one->Set(b);
      }
    }
    return true;
  };
  if (ForEachTable(w, false, mark) != Walk::Done) {
    return false;
  }
  auto decide = [&](const COWMapExtent &e, uint64_t k) {
    if (e.start < win.from || e.start >= win.to) {
      return true;
    }
    uint64_t b = e.start - base;
    uint64_t near = std::min(b, lead);
    bool skipped = one->Any(b - near, b) || dup->Any(b - near, b);
    if (!skipped && dup->Test(b)) {
      skipped = !one->Test(b);  // the first of several clears its bit; the rest follow it
      if (!skipped) {
        one->Reset(b);
      }
    }
    if (skipped) {
      w->skip.Set(k);
      w->anySkip = true;
    }
    return true;
  };
  return ForEachTable(w, false, decide) == Walk::Done;
}

// The first overlaps of the window in the sweep's order, up to what the sink asks for:
// at each sector where an entry starts that another also holds (starts & twice), the
// entries that start there in the sweep's order, after the entry before them that
// reaches furthest. Each is named with the entry that reached furthest before it.
bool ShowOverlaps(Walker *w, const Window &win, const Bits &starts, const Bits &twice, uint32_t *shown) {
  struct Site {
    uint64_t sector;
    bool covered;  // an entry that starts before the sector holds it: cover
    COWMapExtent cover;
    std::vector<COWMapExtent> here;  // the first entries that start on it, in order
  };
  const uint32_t want = w->sink->overlapsShown - *shown;
  const uint64_t bits = win.to - win.from;
  std::vector<Site> sites;
  for (uint64_t b = starts.NextBoth(twice, 0, bits); b < bits && sites.size() < want;
       b = starts.NextBoth(twice, b + 1, bits)) {
    sites.push_back(Site{win.from + b, false, {}, {}});
  }
  Walk walk = ForEachExtent(w, false, [&](const COWMapExtent &e) {
    for (Site &s : sites) {
      if (e.start == s.sector) {
        s.here.insert(std::upper_bound(s.here.begin(), s.here.end(), e, Before), e);
        if (s.here.size() > want + 1) {
          s.here.pop_back();
        }
      } else if (e.start < s.sector && End(e) > s.sector &&
                 (!s.covered || End(e) > End(s.cover) || (End(e) == End(s.cover) && Before(e, s.cover)))) {
        s.covered = true;
        s.cover = e;
      }
    }
  });
  if (walk == Walk::Failed) {
    return false;
  }
  for (const Site &s : sites) {
    uint64_t reach = s.covered ? End(s.cover) : 0;
    COWMapExtent owner = s.cover;
    for (const COWMapExtent &e : s.here) {
      if (reach > s.sector) {
        Report(w, COWMAP_OVERLAP, e, &owner);
        if (++*shown == w->sink->overlapsShown) {
          return true;
        }
      }
      if (End(e) > reach) {
        reach = End(e);
        owner = e;
      }
    }
  }
  return true;
}

std::string_view Where(uint64_t sector, const COWMapLayout *l) {
  return sector < l->rootEnd ? "inside the header or root directory" : "past the end of the file";
}

std::string DescribeExtent(const COWMapExtent &e) {
  char buf[160];
  unsigned long long first = e.start;
  unsigned long long last = e.start + e.length - 1;
  if (e.entry == COWMAP_TABLE) {
    snprintf(buf, sizeof buf, "the table of root entry %u (sectors %llu-%llu)", e.rootEntry, first, last);
  } else {
    snprintf(buf, sizeof buf, "the grain of root entry %u, table entry %u (sectors %llu-%llu)", e.rootEntry, e.entry,
             first, last);
  }
  return buf;
}

}  // namespace

bool COWMap_GranularityValid(uint32_t g) {
  return g != 0 && (g & (g - 1)) == 0 && g <= COWDISK_MAX_GRANULARITY;
}

COWMapLayout COWMap_Layout(const COWDiskHeader &h, uint64_t fileBytes) {
  return COWMapLayout{
      .capacity = h.capacity,
      .granularity = h.granularity,
      .numRootEntries = h.numRootEntries,
      .rootDirOffset = h.rootDirOffset,
      .rootEnd = uint64_t{h.rootDirOffset} + COWDisk_RootDirSectors(h.numRootEntries),
      .fileSectors = fileBytes / kSector,
  };
}

bool COWMap_RootDirFits(const COWMapLayout *l) {
  return l->rootDirOffset >= COWDISK_HEADER_SECTORS && l->rootEnd <= l->fileSectors;
}

bool COWMap_InDataArea(const COWMapLayout *l, uint64_t start, uint32_t length) {
  return start >= l->rootEnd && start + length <= l->fileSectors;
}

void COWMap_Describe(const COWMapProblem *p, const COWMapLayout *l, char *buf, size_t size) {
  const COWMapExtent &e = p->extent;
  switch (p->kind) {
    case COWMAP_ROOT_ENTRY:
      if (p->unreadable) {
        snprintf(buf, size, "the table of root entry %u cannot be read", e.rootEntry);
      } else {
        snprintf(buf, size, "root entry %u points at sector %llu, %s", e.rootEntry,
                 static_cast<unsigned long long>(e.start), Where(e.start, l).data());
      }
      return;
    case COWMAP_TABLE_ENTRY:
      if ((uint64_t{e.rootEntry} * COWDISK_TABLE_ENTRIES + e.entry) * l->granularity >= l->capacity) {
        snprintf(buf, size, "root entry %u, table entry %u maps a grain beyond the capacity", e.rootEntry, e.entry);
      } else {
        snprintf(buf, size, "root entry %u, table entry %u points at sector %llu, %s", e.rootEntry, e.entry,
                 static_cast<unsigned long long>(e.start), Where(e.start, l).data());
      }
      return;
    case COWMAP_OVERLAP:
      snprintf(buf, size, "%s shares file sectors with %s", DescribeExtent(e).c_str(),
               DescribeExtent(p->other).c_str());
      return;
    case COWMAP_TOO_MANY:
    case COWMAP_KIND_COUNT:
      break;
  }
  if (e.entry == COWMAP_TABLE) {
    snprintf(buf, size, "root entry %u points at sector %llu, one table more than the file has room for; not checked",
             e.rootEntry, static_cast<unsigned long long>(e.start));
  } else {
    snprintf(buf, size, "more map entries than the file has sectors; the rest is not checked");
  }
}

bool COWMap_Walk(const COWMapSource *source, const COWMapLayout *layout, const COWMapSink *sink,
                 COWMapCounts *counts) {
  *counts = {};
  const uint64_t data = DataSectors(layout);
  Walker w{source, layout, sink, counts, data / COWDISK_TABLE_SECTORS, data / layout->granularity + 1, {}, {}, false};
  w.chunk.resize(std::min<size_t>(kRootChunk, std::max<size_t>(size_t{layout->numRootEntries} * 4, 4)));
  const uint64_t size = sink->windowSectors != 0 ? sink->windowSectors : COWMAP_WINDOW_SECTORS;
  const uint64_t windows = std::max<uint64_t>(1, (data + size - 1) / size);
  auto window = [&](uint64_t i) {
    uint64_t from = layout->rootEnd + i * size;
    return Window{from, std::max(from, std::min(from + size, uint64_t{layout->fileSectors}))};
  };
  // The sectors of one window, with room before it for the tables' lead.
  const uint64_t bits = std::min(size, data) + COWDISK_TABLE_SECTORS;
  Bits cover;
  Bits twice;
  Bits interior;  // made when a window first has sectors claimed twice
  bool interiorReady = false;
  if (!cover.Init(bits) || !twice.Init(bits)) {
    errno = ENOMEM;
    return false;
  }
  counts->complete = true;
  auto mark = [&](const Window &win, const COWMapExtent &e) {
    uint64_t a = 0;
    uint64_t b = 0;
    win.Clip(e.start, End(e), &a, &b);
    cover.SetRange(a, b, &twice);
  };

  // The tables first: the first pass reports on the root directory; tables that share
  // sectors anywhere make the list of tables not walked.
  bool tablesShare = false;
  for (uint64_t i = 0; i < windows && (i == 0 || !tablesShare); i++) {
    const Window win = window(i);
    cover.Clear();
    twice.Clear();
    Walk walk = ForEachTable(&w, i == 0, [&](const COWMapExtent &e, uint64_t) {
      mark(win, e);
      return true;
    });
    if (walk != Walk::Done) {
      counts->complete = false;
      return false;
    }
    tablesShare = twice.Dirty();
  }
  if (tablesShare) {
    if (!w.skip.Init(w.tableRoom + 1)) {
      errno = ENOMEM;
      return false;
    }
    for (uint64_t i = 0; i < windows; i++) {
      if (!FindSkippedTables(&w, window(i), &cover, &twice)) {
        return false;
      }
    }
  }

  // Then every entry, a window at a time: the sectors each claims, and where some are
  // claimed twice, which entries share them and the overlaps of the sweep in file order.
  uint64_t covered = 0;
  uint32_t shown = 0;
  for (uint64_t i = 0; i < windows; i++) {
    const Window win = window(i);
    const bool first = i == 0;
    cover.Clear();
    twice.Clear();
    Walk walk = ForEachExtent(&w, first, [&](const COWMapExtent &e) {
      if (first) {
        (e.entry == COWMAP_TABLE ? counts->tables : counts->grains)++;
      }
      mark(win, e);
    });
    if (walk == Walk::Failed) {
      return false;
    }
    covered += cover.Count();
    if (!twice.Dirty()) {
      continue;
    }
    if (!interiorReady && !(interiorReady = interior.Init(bits))) {
      errno = ENOMEM;
      return false;
    }
    Bits &starts = cover;
    starts.Clear();
    interior.Clear();
    uint64_t startsHere = 0;
    walk = ForEachExtent(&w, false, [&](const COWMapExtent &e) {
      uint64_t a = 0;
      uint64_t b = 0;
      win.Clip(e.start, End(e), &a, &b);
      if (a == b) {
        return;
      }
      if (e.start >= win.from) {
        starts.Set(a);
        startsHere++;
      }
      interior.SetRange(e.start >= win.from ? a + 1 : a, b);
      if (sink->shared != nullptr && twice.Any(a, b)) {
        sink->shared(sink->ctx, &e);
      }
    });
    if (walk == Walk::Failed) {
      return false;
    }
    // Every entry that starts here is an overlap but the first to start on a sector no
    // earlier entry holds.
    const auto overlaps = static_cast<uint32_t>(startsHere - starts.CountWithout(interior));
    counts->overlaps += overlaps;
    counts->problems += overlaps;
    if (shown < sink->overlapsShown && sink->problem != nullptr && !ShowOverlaps(&w, win, starts, twice, &shown)) {
      return false;
    }
  }
  counts->unreferencedSectors = data - covered;
  Progress(&w, true, layout->numRootEntries);
  return true;
}

uint32_t COWMap_ParentMismatch(uint32_t childParentGeneration, uint32_t childCapacity, uint32_t parentGeneration,
                               uint32_t parentCapacity) {
  uint32_t bits = 0;
  if (childParentGeneration != parentGeneration) {
    bits |= COWMAP_PARENT_GENERATION;
  }
  if (childCapacity != parentCapacity) {
    bits |= COWMAP_PARENT_CAPACITY;
  }
  return bits;
}
