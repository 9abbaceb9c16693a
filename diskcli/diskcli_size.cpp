#include "diskcli/diskcli_size.h"

#include <cctype>
#include <cstring>

namespace {

// Parses decimal digits at *p into a 64-bit value, stopping before overflow past limit.
bool ParseNumber(const char **p, uint64_t limit, uint64_t *value) {
  const char *s = *p;
  if (!isdigit(static_cast<unsigned char>(*s))) {
    return false;
  }
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); s++) {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    if (v > limit) {
      return false;
    }
  }
  *p = s;
  *value = v;
  return true;
}

// The multiplier of a unit suffix, 0 when the text is not one.
uint64_t UnitMultiplier(const char *suffix) {
  if (*suffix == '\0') {
    return 1;
  }
  uint64_t mult = 0;
  switch (toupper(static_cast<unsigned char>(*suffix))) {
    case 'K':
      mult = uint64_t{1} << 10;
      break;
    case 'M':
      mult = uint64_t{1} << 20;
      break;
    case 'G':
      mult = uint64_t{1} << 30;
      break;
    default:
      return 0;
  }
  const char *rest = suffix + 1;
  if (*rest == '\0' || strcmp(rest, "B") == 0 || strcmp(rest, "b") == 0 || strcmp(rest, "iB") == 0) {
    return mult;
  }
  return 0;
}

}  // namespace

bool DiskCli_ParseSize(const char *text, uint32_t *sectorsOut) {
  const char *p = text;
  uint64_t number = 0;
  // The largest size is 2^32 - 1 sectors, below 2^42 bytes; the limits only stop overflow.
  constexpr uint64_t maxBytes = uint64_t{1} << 42;
  if (!ParseNumber(&p, maxBytes, &number)) {
    return false;
  }
  uint64_t mult = UnitMultiplier(p);
  // A number that would pass the limit once multiplied is refused before the product wraps.
  if (mult == 0 || number > maxBytes / mult) {
    return false;
  }
  uint64_t bytes = number * mult;
  if (bytes == 0 || bytes % 512 != 0 || bytes / 512 > UINT32_MAX) {
    return false;
  }
  *sectorsOut = static_cast<uint32_t>(bytes / 512);
  return true;
}

bool DiskCli_ParseGeometry(const char *text, DiskCliGeometry *geometry) {
  const char *p = text;
  uint64_t v[3];
  for (int i = 0; i < 3; i++) {
    if (i > 0 && *p++ != '/') {
      return false;
    }
    if (!ParseNumber(&p, UINT32_MAX, &v[i]) || v[i] == 0) {
      return false;
    }
  }
  if (*p != '\0' || v[0] * v[1] > UINT32_MAX || v[0] * v[1] * v[2] > UINT32_MAX) {
    return false;
  }
  *geometry = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2])};
  return true;
}

bool DiskCli_GeometryFor(uint32_t capacity, DiskCliGeometry *geometry) {
  if (capacity == 0) {
    return false;
  }
  for (uint32_t s = DISKCLI_MAX_SECTORS; s >= 1; s--) {
    if (capacity % s != 0) {
      continue;
    }
    for (uint32_t h = DISKCLI_MAX_HEADS; h >= 1; h--) {
      uint32_t track = s * h;
      if (capacity % track == 0 && capacity / track <= DISKCLI_MAX_CYLINDERS) {
        *geometry = {capacity / track, h, s};
        return true;
      }
    }
  }
  return false;
}
