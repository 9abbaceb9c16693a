// Bounded string operations that stop the program instead of overflowing, the unique
// temporary file, and small stand-alone helpers.
#pragma once

#include <cstddef>
#include <cstdint>

// Formats into buf (size bytes). At most size - 2 characters are accepted: a longer
// text, or a formatting error, panics with "buf ovflow" and the caller's address.
int Str_Sprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies src into dst (size bytes); panics when src does not fit with its terminator.
char *Str_Strcpy(char *dst, const char *src, size_t size);

// Appends src to dst (size bytes); panics when the result does not fit.
char *Str_Strcat(char *dst, const char *src, size_t size);

// Creates "<tmpdir>/<prefix><n>" exclusively (mode 0600) for the first free n.
// Returns the descriptor and hands the heap name to *nameOut (caller frees), or -1 with
// the reason pending.
int Util_MakeTempFile(const char *prefix, char **nameOut);

// Opens the running program's executable read-only, or -1.
int Util_OpenSelfExe();

// Copies src to dst, turning a "$Name: text $" keyword into "text". dst needs at most
// strlen(src) + 1 bytes.
void Util_StripNameKeyword(const char *src, char *dst);

struct UtilTimeval {
  int32_t sec;
  int32_t usec;
};

// (a - b) in microseconds, in wrapping signed 32-bit arithmetic.
int32_t Util_TimevalDiff(const UtilTimeval *a, const UtilTimeval *b);

// Standard reflected CRC-32 (IEEE 802.3). Update runs without the complements.
uint32_t Util_Crc32Update(uint32_t crc, const void *buf, size_t len);
uint32_t Util_Crc32(const void *buf, size_t len);

// XOR of the buffer's native-order 32-bit words; len must be a multiple of 4.
uint32_t Util_XorChecksum(const void *buf, size_t len);
