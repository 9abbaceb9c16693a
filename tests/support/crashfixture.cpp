/*
 * Replays an operation against a folder of disk files and works out what a crash would leave
 * behind. ForEachCrashPoint takes one snapshot, then loops: restore, run the operation in a child
 * with a FileSpy armed for write n, hand the result to the check. WriteLog works apart from that:
 * it hooks the COW file layer's table, and PowerCut replays its entries in memory over a snapshot.
 * The hook state is static, so only one WriteLog may live at a time.
 */
#include "support/crashfixture.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cowdisk/cowfile.h"
#include "diskcli/diskcli_check.h"
#include "support/cowfixture.h"
#include "support/testsupport.h"

namespace zt {

namespace {

// The exit status tells a crash from a finished run, so the two values must differ and the
// operation must not exit with either itself.
constexpr int kCrashStatus = 77;
constexpr int kFinishedStatus = 78;
// No operation of the tests comes near this; a bound keeps a loop that never ends finite.
constexpr int kMaxWrites = 100000;

std::vector<std::string> RegularFiles(const std::string &dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (d == nullptr) {
    return names;
  }
  while (const dirent *e = readdir(d.get())) {
    struct stat st {};
    std::string path = dir + "/" + e->d_name;
    // lstat does not follow links, so a symbolic link is not listed and Restore does not delete
    // it.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  return names;
}

}  // namespace

FolderSnapshot::FolderSnapshot(const std::string &dir) : dir_(dir) {
  for (const std::string &name : RegularFiles(dir)) {
    std::vector<unsigned char> bytes = ReadBytes(dir + "/" + name);
    files_[name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
}

void FolderSnapshot::Restore() const {
  for (const std::string &name : RegularFiles(dir_)) {
    if (files_.count(name) == 0) {
      unlink((dir_ + "/" + name).c_str());
    }
  }
  for (const auto &[name, bytes] : files_) {
    WriteFile(dir_ + "/" + name, std::string(bytes.begin(), bytes.end()));
  }
}

int ForEachCrashPoint(const std::string &dir, const std::function<void()> &op,
                      const std::function<void(const CrashPoint &)> &check) {
  FolderSnapshot before(dir);
  // With three writes, n = 1 to 3 end in a crash, n = 4 finishes and the result is 3. The folder
  // is then left in the finished state.
  for (int n = 1; n <= kMaxWrites; n++) {
    before.Restore();
    ChildResult r = RunInChild([&] {
      FileSpy spy;
      spy.CrashAfterWrite(n, kCrashStatus);
      op();
      fflush(stdout);
      _exit(kFinishedStatus);
    });
    bool finished = r.exitStatus == kFinishedStatus;
    if (!finished && r.exitStatus != kCrashStatus) {
      ADD_FAILURE() << "crash point " << n << ": the run ended with status " << r.exitStatus << ", signal "
                    << r.signal << "\n"
                    << r.err;
      return n;
    }
    SCOPED_TRACE(finished ? "after the operation" : "crash after write " + std::to_string(n));
    check(CrashPoint{n, finished, r.out, r.err});
    if (finished) {
      return n - 1;
    }
  }
  ADD_FAILURE() << "the operation made more than " << kMaxWrites << " writes";
  return kMaxWrites;
}

bool CheckChain(const std::string &path, std::string *report) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  bool sound = DiskCliCheck_Chain(path.c_str(), out);
  // Closing the stream flushes it and makes text valid to read; the buffer must then be freed
  // here.
  fclose(out);
  *report = text != nullptr ? text : "";
  free(text);
  return sound;
}

namespace {

WriteLog *activeLog = nullptr;
const COWFileOps *logPrevious = nullptr;

std::string PathOf(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

ssize_t LogPwrite(int fd, const void *buf, size_t len, off_t offset) {
  ssize_t n = logPrevious->pwrite(fd, buf, len, offset);
  // Only the bytes that went out are logged, so a short write is replayed short.
  if (n > 0) {
    const auto *p = static_cast<const uint8_t *>(buf);
    activeLog->entries.push_back(
        {WriteLog::Entry::WRITE, PathOf(fd), static_cast<uint64_t>(offset), std::vector<uint8_t>(p, p + n)});
  }
  return n;
}

int LogSync(int fd) {
  int rc = logPrevious->fdatasync(fd);
  // A failed sync is left out, since PowerCut takes a SYNC entry to mean that earlier writes to
  // the file are durable.
  if (rc == 0) {
    activeLog->entries.push_back({WriteLog::Entry::SYNC, PathOf(fd), 0, {}});
  }
  return rc;
}

COWFileOps logOps;

}  // namespace

WriteLog::WriteLog() {
  activeLog = this;
  // Setting a table returns the one before it, so this pair of calls reads the current table and
  // puts it back.
  logPrevious = COWFile_SetOps(nullptr);
  COWFile_SetOps(logPrevious);
  logOps = *logPrevious;
  logOps.pwrite = LogPwrite;
  logOps.fdatasync = LogSync;
  COWFile_SetOps(&logOps);
}

WriteLog::~WriteLog() {
  COWFile_SetOps(logPrevious);
  activeLog = nullptr;
}

std::map<std::string, std::vector<uint8_t>> PowerCut(const FolderSnapshot &before, const std::string &dir,
                                                     const std::vector<WriteLog::Entry> &log, size_t cut,
                                                     const std::function<bool(size_t piece)> &keep) {
  std::map<std::string, std::vector<uint8_t>> files;
  std::map<std::string, size_t> lastSync;
  for (size_t i = 0; i < cut && i < log.size(); i++) {
    if (log[i].kind == WriteLog::Entry::SYNC) {
      lastSync[log[i].path] = i + 1;
    }
  }
  size_t piece = 0;
  for (size_t i = 0; i < cut && i < log.size(); i++) {
    const WriteLog::Entry &e = log[i];
    if (e.kind != WriteLog::Entry::WRITE) {
      continue;
    }
    if (files.count(e.path) == 0) {
      std::string name = e.path.substr(e.path.rfind('/') + 1);
      // The path comes from /proc, so dir must be absolute, without links or a final slash: for
      // /tmp/a and /tmp/a/d the last slash is at 6, the length of dir. Files elsewhere start
      // empty.
      files[e.path] = e.path.rfind('/') == dir.size() && e.path.compare(0, dir.size(), dir) == 0
                          ? before.Bytes(name)
                          : std::vector<uint8_t>{};
    }
    std::vector<uint8_t> &bytes = files[e.path];
    // A path with no sync gets 0 here, so none of its writes count as synced.
    bool synced = i < lastSync[e.path];
    // Cuts the write at sector boundaries: 600 bytes at 1000 become 1000-1023, 1024-1535 and
    // 1536-1599.
    for (uint64_t at = e.offset; at < e.offset + e.data.size();) {
      uint64_t end = std::min<uint64_t>(e.offset + e.data.size(), (at / 512 + 1) * 512);
      // keep is asked only about unsynced pieces, so synced ones take no piece number.
      if (synced || keep(piece++)) {
        if (bytes.size() < end) {
          bytes.resize(end, 0);
        }
        std::copy(e.data.begin() + static_cast<long>(at - e.offset),
                  e.data.begin() + static_cast<long>(end - e.offset), bytes.begin() + static_cast<long>(at));
      }
      at = end;
    }
  }
  return files;
}

}  // namespace zt
