// The yardstick of the NBD benchmarks: the least a server can do. It serves one raw file
// over the fixed newstyle protocol on the connected socket it is given as standard
// input, one request at a time: one read for the header (and, for a write, its data
// when it has arrived with it), one pread or pwrite, one send of the reply. No checks
// beyond what keeps it inside its buffer and the file; not a server for real use.
//
//   nbd_rawserver FILE      (standard input: a connected stream socket)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/bytes.h"
#include "util/fileio.h"

namespace {

constexpr uint64_t kNbdMagic = 0x4e42444d41474943;
constexpr uint64_t kOptMagic = 0x49484156454F5054;
constexpr uint64_t kOptReplyMagic = 0x3e889045565a9;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kReplyMagic = 0x67446698;
constexpr uint32_t kOptExportName = 1;
constexpr uint32_t kOptAbort = 2;
constexpr uint32_t kRepErrUnsup = 0x80000001;
constexpr uint16_t kFlagFixedNewstyle = 1;
constexpr uint16_t kFlagNoZeroes = 2;
constexpr uint16_t kTransHasFlags = 1;
constexpr uint16_t kTransSendFlush = 4;
constexpr uint16_t kTransSendFua = 8;
constexpr uint32_t kCmdFlagFua = 1u << 16;
constexpr uint32_t kMaxRequest = 32u << 20;
constexpr int kIn = 0;

[[noreturn]] void RawFail(const char *what) {
  fprintf(stderr, "nbd_rawserver: %s\n", what);
  exit(1);
}

void RawRecv(void *buf, size_t len) {
  if (FileIO_ReadFull(kIn, buf, len) != len) {
    exit(0);  // the client has gone
  }
}

void RawSend(const void *buf, size_t len) {
  if (!FileIO_WriteFull(kIn, buf, len)) {
    exit(0);
  }
}

// The handshake up to NBD_OPT_EXPORT_NAME, which every client of the benchmarks sends.
void RawHandshake(uint64_t size) {
  uint8_t greet[18];
  Bytes_PutBe64(greet, kNbdMagic);
  Bytes_PutBe64(greet + 8, kOptMagic);
  greet[16] = 0;
  greet[17] = kFlagFixedNewstyle | kFlagNoZeroes;
  RawSend(greet, sizeof greet);
  uint8_t clientFlags[4];
  RawRecv(clientFlags, sizeof clientFlags);
  bool noZeroes = (clientFlags[3] & kFlagNoZeroes) != 0;
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t opt[16];
    RawRecv(opt, sizeof opt);
    uint32_t type = Bytes_Be32(opt + 8);
    uint32_t len = Bytes_Be32(opt + 12);
    if (Bytes_Be64(opt) != kOptMagic || len > 4096) {
      RawFail("bad option");
    }
    data.resize(len);
    RawRecv(data.data(), len);
    if (type == kOptExportName) {
      uint8_t info[8 + 2 + 124] = {};
      Bytes_PutBe64(info, size);
      info[9] = kTransHasFlags | kTransSendFlush | kTransSendFua;
      RawSend(info, noZeroes ? 10 : sizeof info);
      return;
    }
    if (type == kOptAbort) {
      exit(0);
    }
    uint8_t rep[20];
    Bytes_PutBe64(rep, kOptReplyMagic);
    Bytes_PutBe32(rep + 8, type);
    Bytes_PutBe32(rep + 12, kRepErrUnsup);
    Bytes_PutBe32(rep + 16, 0);
    RawSend(rep, sizeof rep);
  }
}

// Requests as they arrive: each read takes all that is waiting, so pipelined requests
// and a write's data usually come in one call, and a write is served from here.
struct RawInput {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4u << 20);
  size_t pos = 0;
  size_t end = 0;

  // At least n bytes from pos; false when the client has gone.
  bool Need(size_t n) {
    if (end - pos >= n) {
      return true;
    }
    if (pos + n > bytes.size()) {
      memmove(bytes.data(), bytes.data() + pos, end - pos);
      end -= pos;
      pos = 0;
    }
    while (end - pos < n) {
      ssize_t got = read(kIn, bytes.data() + end, bytes.size() - end);
      if (got <= 0) {
        return false;
      }
      end += static_cast<size_t>(got);
    }
    return true;
  }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    RawFail("usage: nbd_rawserver FILE");
  }
  int file = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    RawFail("cannot open the file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  RawHandshake(size);
  // The reply header sits right before the data, so a read's reply goes out in one send.
  std::vector<uint8_t> buf(16 + size_t{kMaxRequest});
  uint8_t *reply = buf.data();
  uint8_t *data = reply + 16;
  Bytes_PutBe32(reply, kReplyMagic);
  RawInput in;
  while (in.Need(28)) {
    const uint8_t *req = in.bytes.data() + in.pos;
    uint32_t type = Bytes_Be32(req + 4) & 0xFFFF;
    bool fua = (Bytes_Be32(req + 4) & kCmdFlagFua) != 0;
    uint64_t from = Bytes_Be64(req + 16);
    uint32_t len = Bytes_Be32(req + 24);
    if (Bytes_Be32(req) != kRequestMagic || len > kMaxRequest || from > size || len > size - from) {
      RawFail("bad request");
    }
    memcpy(reply + 8, req + 8, 8);
    Bytes_PutBe32(reply + 4, 0);
    in.pos += 28;
    switch (type) {
      case 0:  // read
        if (FileIO_PreadFull(file, data, len, static_cast<off_t>(from)) != len) {
          Bytes_PutBe32(reply + 4, 5);
          len = 0;
        }
        RawSend(reply, 16 + size_t{len});
        break;
      case 1: {  // write
        const uint8_t *src = data;
        if (len <= in.bytes.size()) {
          if (!in.Need(len)) {
            return 0;
          }
          src = in.bytes.data() + in.pos;
          in.pos += len;
        } else {
          size_t early = in.end - in.pos;
          memcpy(data, in.bytes.data() + in.pos, early);
          in.pos = in.end;
          RawRecv(data + early, len - early);
        }
        // Forced unit access: durable before the reply, as the flag asks.
        if (!FileIO_PwriteFull(file, src, len, static_cast<off_t>(from)) ||
            (fua && fdatasync(file) != 0)) {
          Bytes_PutBe32(reply + 4, 5);
        }
        RawSend(reply, 16);
        break;
      }
      case 2:  // disconnect
        return 0;
      case 3:  // flush
        if (fdatasync(file) != 0) {
          Bytes_PutBe32(reply + 4, 5);
        }
        RawSend(reply, 16);
        break;
      default:
        RawFail("request type not served");
    }
  }
  return 0;
}
