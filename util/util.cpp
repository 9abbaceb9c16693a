/*
 * Builds strings in buffers of known size, opens temporary files and the running executable,
 * strips a keyword, subtracts times and computes checksums. The string functions test the length
 * and report a misfit through Overflow, which panics with a number identifying the check and the
 * caller's address. The CRC functions share a table filled on first use; the other helpers do not
 * depend on one another.
 */
#include "util/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/hostinfo.h"
#include "loop/stub.h"
#include "msg/msg.h"

namespace {

constexpr const char kFileId[] = "F(586)";

[[noreturn]] void Overflow(int check, const void *returnAddress) {
  Panic("%s:%d buf ovflow 0x%lx\n", kFileId, check,
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(returnAddress)));
}

}  // namespace

// Must stay out of line: inlined, __builtin_return_address(0) would give the return address of the
// function around the call, not the place that called this one.
__attribute__((noinline)) int Str_Sprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // With size 8, six characters pass and seven panic, although seven and the terminator would fit.
  if (n < 0 || static_cast<size_t>(n) + 1 >= size) {
    Overflow(471, __builtin_return_address(0));
  }
  return n;
}

__attribute__((noinline)) char *Str_Strcpy(char *dst, const char *src, size_t size) {
  size_t len = strlen(src);
  if (size <= len) {
    Overflow(496, __builtin_return_address(0));
  }
  memcpy(dst, src, len + 1);
  return dst;
}

__attribute__((noinline)) char *Str_Strcat(char *dst, const char *src, size_t size) {
  size_t dlen = strlen(dst);
  size_t slen = strlen(src);
  // With size 8 and 3 characters in dst, 4 more fit along with the terminator; 5 more panic.
  if (size <= dlen + slen) {
    Overflow(520, __builtin_return_address(0));
  }
  memcpy(dst + dlen, src, slen + 1);
  return dst;
}

int Util_MakeTempFile(const char *prefix, char **nameOut) {
  char *dir = Hostinfo_GetTmpDir(true);
  if (dir == nullptr) {
    return -1;
  }
  // The 1 is for the slash; the 11 covers ten digits, enough for 4294967295, and the terminator.
  size_t size = strlen(dir) + 1 + strlen(prefix) + 11;
  char *name = static_cast<char *>(malloc(size));
  if (name == nullptr) {
    free(dir);
    return -1;
  }
  int base = snprintf(name, size, "%s%s%s", dir, "/", prefix);
  free(dir);
  for (unsigned n = 0;; n++) {
    // Only the digits after base are rewritten on each try.
    snprintf(name + base, size - static_cast<size_t>(base), "%u", n);
    // O_EXCL makes the existence test and the creation one step, so a name already taken gives
    // EEXIST and the loop tries the next number.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Log("Created the %s temporary file.\n", name);
      *nameOut = name;
      return fd;
    }
    if (errno != EEXIST) {
      Msg_Append("msg.util.maketempfile.openFailed", "Failed to create temporary file \"%s\": %s.\n",
                 name, Msg_ErrString());
      // Freed only after the message has used the name.
      free(name);
      return -1;
    }
  }
}

int Util_OpenSelfExe() {
  bool wasRoot = geteuid() == 0;
  char path[80];
  snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(getpid()));
  // Raising works only where the saved user id is 0; elsewhere it fails quietly.
  if (seteuid(0) != 0) {
    errno = 0;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Kept because the seteuid below can overwrite the reason open failed.
  int saved = errno;
  if (seteuid(wasRoot ? 0 : getuid()) != 0) {
    errno = saved;
  }
  return fd;
}

void Util_StripNameKeyword(const char *src, char *dst) {
  static constexpr char kKeyword[] = "$Name:";
  char *out = dst;
  bool inKeyword = false;
  while (*src != '\0') {
    if (!inKeyword && strncmp(src, kKeyword, sizeof kKeyword - 1) == 0) {
      src += sizeof kKeyword - 1;
      while (*src == ' ') {
        src++;
      }
      inKeyword = true;
      continue;
    }
    if (inKeyword && *src == '$') {
      // Drops the blanks before the closing dollar: "$Name: v1 $" has put "v1 " in dst, which
      // becomes "v1". With no closing dollar, the text is kept to its end, blanks included.
      while (out > dst && out[-1] == ' ') {
        out--;
      }
      inKeyword = false;
      src++;
      continue;
    }
    *out++ = *src++;
  }
  *out = '\0';
}

int32_t Util_TimevalDiff(const UtilTimeval *a, const UtilTimeval *b) {
  // Wrapping arithmetic as the 32-bit original: differences beyond ~35 minutes do not fit.
  uint32_t secs = static_cast<uint32_t>(a->sec) - static_cast<uint32_t>(b->sec);
  uint32_t usecs = static_cast<uint32_t>(a->usec) - static_cast<uint32_t>(b->usec);
  // The microsecond part may wrap below zero and the sum still comes out right: 5 s 100 us minus 4
  // s 900000 us is 1000000 - 899900 = 100100.
  return static_cast<int32_t>(secs * 1000000u + usecs);
}

namespace {

uint32_t crcTable[256];
bool crcTableFilled = false;

// Each entry is the effect of eight single-bit steps on one byte value, so Update can take a whole
// byte per lookup. Entry 128 shifts down to 1 in seven steps, and the eighth makes it 0xEDB88320.
void FillCrcTable() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    crcTable[i] = c;
  }
  crcTableFilled = true;
}

}  // namespace

uint32_t Util_Crc32Update(uint32_t crc, const void *buf, size_t len) {
  if (!crcTableFilled) {
    FillCrcTable();
  }
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  for (size_t i = 0; i < len; i++) {
    crc = crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

// For data in pieces, start Update with 0xFFFFFFFF, pass each result into the next call, and
// complement once after the last.
uint32_t Util_Crc32(const void *buf, size_t len) {
  return Util_Crc32Update(0xFFFFFFFFu, buf, len) ^ 0xFFFFFFFFu;
}

uint32_t Util_XorChecksum(const void *buf, size_t len) {
  if (len % 4 != 0) {
    Panic("NOT_IMPLEMENTED %s:%d\n", kFileId, 537);
  }
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i += 4) {
    uint32_t w;
    // memcpy lets buf start at any address, with no need for 4-byte alignment.
    memcpy(&w, p + i, sizeof w);
    sum ^= w;
  }
  return sum;
}
