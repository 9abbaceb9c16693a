// The input is the content of a lock file. The first byte chooses where it goes: only
// to the line parser, or planted as the write lock, the read list or the guard of a
// disk file that is then locked and unlocked for reading and for writing. Every
// operation must end with a result of the protocol, never crash or hang, and leave no
// guard behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/hostlock.h"
#include "msg/msg.h"

namespace {

void Quiet(MsgSeverity, const char *, const char *) {}

struct Sandbox {
  std::string dir;
  std::string disk;
};

void RemoveAll(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') {
      unlink((dir + "/" + e->d_name).c_str());
    }
  }
  closedir(d);
}

// Made once and kept to the end (the exit handler still needs it).
const Sandbox &Box() {
  static const Sandbox *box = [] {
    MsgCallbacks cb;
    Msg_GetCallbacks(&cb);
    cb.post = Quiet;
    Msg_SetCallbacks(&cb);
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zvlockfuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      abort();
    }
    atexit([] {
      RemoveAll(Box().dir);
      rmdir(Box().dir.c_str());
    });
    return new Sandbox{tmpl, tmpl + "/disk"};
  }();
  return *box;
}

void Plant(const std::string &path, const uint8_t *data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
    abort();
  }
  close(fd);
}

void Expect(int result, int lowest, int highest) {
  if (result < lowest || result > highest) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const char *text = reinterpret_cast<const char *>(data + 1);
  int pid = 0;
  char host[LOCK_PATH_SIZE];
  char small[3];
  int fields = Hostinfo_ParseLockLine(text, size - 1, &pid, host, sizeof host);
  Expect(fields, 0, 2);
  Expect(Hostinfo_ParseLockLine(text, size - 1, &pid, small, sizeof small), 0, 2);
  if (strlen(host) >= LOCK_PATH_SIZE || strlen(small) >= sizeof small) {
    abort();
  }
  static const char *const kTargets[] = {".WRITELOCK", ".READLOCK", ".MULTILOCK"};
  unsigned choice = data[0] % 4;
  // A guard held by a live process (or one of another host) means half a second of
  // waiting: correct, but it would stall the fuzzer.
  bool liveHolder = fields == 2 || (fields == 1 && pid > 0 && (kill(pid, 0) == 0 || errno == EPERM));
  if (choice == 3 || (choice == 2 && liveHolder)) {
    return 0;
  }
  const Sandbox &box = Box();
  RemoveAll(box.dir);
  Plant(box.disk, data, 0);
  std::string planted = box.disk + kTargets[choice];
  for (bool reader : {true, false}) {
    Plant(planted, data + 1, size - 1);
    Msg_Clear();
    int locked = Hostinfo_LockFile(box.disk.c_str(), reader, nullptr, 0);
    Expect(locked, -1, 1);
    if (locked == 1) {
      Expect(Hostinfo_UnlockFile(box.disk.c_str(), reader, nullptr, 0), -1, 1);
    }
    struct stat st {};
    if (choice != 2 && lstat((box.disk + ".MULTILOCK").c_str(), &st) == 0) {
      abort();  // the guard outlived the operation
    }
    unlink(planted.c_str());
  }
  return 0;
}
