// Little-endian fields of on-disk structures, read and written at their offsets.
// No structure is ever cast over file bytes.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t Bytes_Le16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Bytes_Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t Bytes_Le64(const uint8_t *p) {
  return static_cast<uint64_t>(Bytes_Le32(p)) | (static_cast<uint64_t>(Bytes_Le32(p + 4)) << 32);
}

inline void Bytes_PutLe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Bytes_PutLe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

inline void Bytes_PutLe64(uint8_t *p, uint64_t v) {
  Bytes_PutLe32(p, static_cast<uint32_t>(v));
  Bytes_PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Network byte order, for the wire protocol of the export.
inline uint32_t Bytes_Be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t Bytes_Be64(const uint8_t *p) {
  return (static_cast<uint64_t>(Bytes_Be32(p)) << 32) | Bytes_Be32(p + 4);
}

inline void Bytes_PutBe32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

inline void Bytes_PutBe64(uint8_t *p, uint64_t v) {
  Bytes_PutBe32(p, static_cast<uint32_t>(v >> 32));
  Bytes_PutBe32(p + 4, static_cast<uint32_t>(v));
}

// True when every byte of the buffer is zero.
inline bool Bytes_AllZero(const void *buf, size_t len) {
  // It runs on every write of a root disk and on every sector an import or export
  // moves. Data mostly shows in its first bytes; for the rest, with the first 16 bytes
  // zero, each byte equals the one 16 before it only when all are zero, and the
  // library's vectorised memcmp tells that several times faster than a loop of words.
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  constexpr size_t kHead = 16;
  if (len < kHead) {
    for (size_t i = 0; i < len; i++) {
      if (p[i] != 0) {
        return false;
      }
    }
    return true;
  }
  uint64_t w[2];
  memcpy(w, p, sizeof w);
  return (w[0] | w[1]) == 0 && memcmp(p, p + kHead, len - kHead) == 0;
}
