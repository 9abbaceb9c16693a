#include "cowdisk/cowmap.h"

#include "util/bytes.h"

#include <algorithm>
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

struct Walker {
  const COWMapSource *src;
  const COWMapLayout *layout;
  const COWMapSink *sink;
  COWMapCounts *counts;
};

void Report(Walker *w, COWMapProblemKind kind, const COWMapExtent &e, const COWMapExtent *other = nullptr,
            bool unreadable = false) {
  w->counts->problems++;
  if (w->sink->problem == nullptr) {
    return;
  }
  COWMapProblem p{kind, e, other != nullptr ? *other : COWMapExtent{}, unreadable};
  w->sink->problem(w->sink->ctx, &p);
}

void Progress(Walker *w, uint32_t done) {
  if (w->sink->progress != nullptr) {
    w->sink->progress(w->sink->ctx, done, w->layout->numRootEntries);
  }
}

uint64_t DataSectors(const COWMapLayout *l) {
  return l->fileSectors > l->rootEnd ? l->fileSectors - l->rootEnd : 0;
}

// The root directory into table extents, a chunk at a time. At most room extents are
// kept: more tables than the data area holds can only be tables sharing sectors.
bool CollectTables(Walker *w, std::vector<COWMapExtent> *tables) {
  const COWMapLayout *l = w->layout;
  const uint64_t room = DataSectors(l) / COWDISK_TABLE_SECTORS;
  std::vector<uint8_t> chunk(std::min<size_t>(kRootChunk, std::max<size_t>(size_t{l->numRootEntries} * 4, 4)));
  const uint32_t perChunk = static_cast<uint32_t>(chunk.size() / 4);
  bool complete = true;
  const uint64_t base = uint64_t{l->rootDirOffset} * kSector;
  for (uint32_t first = 0; first < l->numRootEntries; first += perChunk) {
    if (w->src->dataFrom != nullptr) {
      // Entries in a hole are 0: go on at the first entry that may not be.
      uint64_t data = w->src->dataFrom(w->src->ctx, base + uint64_t{first} * 4);
      uint64_t skip = data > base ? (data - base) / 4 : 0;
      if (skip >= l->numRootEntries) {
        break;
      }
      first = std::max(first, static_cast<uint32_t>(skip));
    }
    uint32_t n = std::min(perChunk, l->numRootEntries - first);
    if (!ReadAt(w->src, base + uint64_t{first} * 4, chunk.data(), size_t{n} * 4)) {
      return false;
    }
    if (Bytes_AllZero(chunk.data(), size_t{n} * 4)) {
      continue;
    }
    for (uint32_t i = 0; i < n; i++) {
      uint32_t table = COWDisk_GetEntry(chunk.data(), i);
      if (table == 0) {
        continue;
      }
      uint32_t r = first + i;
      if (w->sink->rootEntry != nullptr && !w->sink->rootEntry(w->sink->ctx, r, table)) {
        return false;
      }
      COWMapExtent e{table, COWDISK_TABLE_SECTORS, r, COWMAP_TABLE};
      if (!COWMap_InDataArea(l, table, COWDISK_TABLE_SECTORS)) {
        Report(w, COWMAP_ROOT_ENTRY, e);
        continue;
      }
      if (tables->size() > room) {
        // Not kept, so a directory full of one sector costs no more than the file holds.
        Report(w, COWMAP_TOO_MANY, e);
        complete = false;
        continue;
      }
      tables->push_back(e);
    }
    Progress(w, first);
  }
  w->counts->complete = complete;
  return true;
}

// The grains of every table that does not share sectors with an earlier one.
void CollectGrains(Walker *w, const std::vector<COWMapExtent> &tables, std::vector<COWMapExtent> *extents) {
  const COWMapLayout *l = w->layout;
  std::vector<COWMapExtent> sorted = tables;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const COWMapExtent &a, const COWMapExtent &b) { return a.start < b.start; });
  std::vector<uint32_t> skipped;  // root entries of tables over an earlier table
  uint64_t maxEnd = 0;
  for (const COWMapExtent &e : sorted) {
    if (e.start < maxEnd) {
      skipped.push_back(e.rootEntry);
    }
    maxEnd = std::max(maxEnd, e.start + e.length);
  }
  std::sort(skipped.begin(), skipped.end());
  // Valid grains each take their own granularity sectors of the data area.
  const uint64_t room = DataSectors(l) / l->granularity + 1;
  uint64_t grains = 0;
  uint8_t table[COWDISK_TABLE_BYTES];
  const uint32_t g = l->granularity;
  for (const COWMapExtent &te : tables) {
    Progress(w, te.rootEntry);
    if (std::binary_search(skipped.begin(), skipped.end(), te.rootEntry)) {
      continue;
    }
    if (!ReadAt(w->src, te.start * kSector, table, sizeof table)) {
      Report(w, COWMAP_ROOT_ENTRY, te, nullptr, true);
      continue;
    }
    for (uint32_t t = 0; t < COWDISK_TABLE_ENTRIES; t++) {
      uint32_t grain = COWDisk_GetEntry(table, t);
      if (grain == 0) {
        continue;
      }
      COWMapExtent e{grain, g, te.rootEntry, t};
      uint64_t firstVirtual = (uint64_t{te.rootEntry} * COWDISK_TABLE_ENTRIES + t) * g;
      if (firstVirtual >= l->capacity || !COWMap_InDataArea(l, grain, g)) {
        Report(w, COWMAP_TABLE_ENTRY, e);
        continue;
      }
      if (++grains > room) {
        Report(w, COWMAP_TOO_MANY, e);
        w->counts->complete = false;
        return;
      }
      extents->push_back(e);
    }
  }
}

// Reports entries that share file sectors and counts the sectors no entry reaches.
void Sweep(Walker *w, std::vector<COWMapExtent> *extents) {
  // Ties broken by the map position, so the report names the later entry of a pair.
  std::sort(extents->begin(), extents->end(), [](const COWMapExtent &a, const COWMapExtent &b) {
    if (a.start != b.start) {
      return a.start < b.start;
    }
    if (a.length != b.length) {
      return a.length > b.length;
    }
    return a.rootEntry != b.rootEntry ? a.rootEntry < b.rootEntry : a.entry < b.entry;
  });
  uint64_t covered = 0;
  uint64_t maxEnd = 0;
  size_t owner = 0;
  for (size_t i = 0; i < extents->size(); i++) {
    const COWMapExtent &e = (*extents)[i];
    uint64_t end = e.start + e.length;
    if (e.start < maxEnd) {
      Report(w, COWMAP_OVERLAP, e, &(*extents)[owner]);
    }
    if (end > maxEnd) {
      covered += end - std::max(maxEnd, e.start);
      maxEnd = end;
      owner = i;
    }
  }
  w->counts->unreferencedSectors = DataSectors(w->layout) - covered;
  for (const COWMapExtent &e : *extents) {
    (e.entry == COWMAP_TABLE ? w->counts->tables : w->counts->grains)++;
  }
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
  Walker w{source, layout, sink, counts};
  std::vector<COWMapExtent> tables;
  if (!CollectTables(&w, &tables)) {
    return false;
  }
  std::vector<COWMapExtent> extents = tables;
  CollectGrains(&w, tables, &extents);
  Sweep(&w, &extents);
  Progress(&w, layout->numRootEntries);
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
