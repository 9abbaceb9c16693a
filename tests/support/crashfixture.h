// Crash points for operations on COW files: the operation runs again and again in a
// child process that ends right after its nth write through the COW file layer (the
// state a killed process leaves: every write before it reached the page cache), with the
// folder put back before each run, and a check of what it left after each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zt {

// The regular files of a folder (not its subfolders) as they are now.
class FolderSnapshot {
 public:
  explicit FolderSnapshot(const std::string &dir);
  // Puts every recorded file back as it was and deletes the files made since.
  void Restore() const;
  const std::vector<uint8_t> &Bytes(const std::string &name) const { return files_.at(name); }

 private:
  std::string dir_;
  std::map<std::string, std::vector<uint8_t>> files_;
};

struct CrashPoint {
  int write;        // the process ended right after this write (counted from 1)
  bool finished;    // the operation ran to its end before that write: the state after it
  std::string out;  // what the run printed
  std::string err;
};

// Runs op in a child process once for every write it makes through the COW file layer,
// ending the child right after that write, and once more letting it finish; before each
// run the folder is put back as it is now. check sees each outcome, in order. Returns the
// number of writes op makes. A run that ends otherwise (a signal, another status) fails
// the test.
int ForEachCrashPoint(const std::string &dir, const std::function<void()> &op,
                      const std::function<void(const CrashPoint &)> &check);

// The report of the structural check of a disk and its parents, and whether it found
// every file sound.
bool CheckChain(const std::string &path, std::string *report);

// Records every write and sync through the COW file layer while it lives (they still
// happen), with the file each went to; Mark() notes a point of the caller's own, such as
// an acknowledged flush.
class WriteLog {
 public:
  struct Entry {
    enum Kind { WRITE, SYNC, MARK } kind;
    std::string path;
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  WriteLog();
  ~WriteLog();
  WriteLog(const WriteLog &) = delete;
  WriteLog &operator=(const WriteLog &) = delete;
  void Mark() { entries.push_back({Entry::MARK, "", 0, {}}); }
  std::vector<Entry> entries;
};

// The files of a power cut after the first `cut` entries of the log, starting from the
// snapshot: each file keeps every write up to its last sync, and of the writes after it
// each sector piece survives or not as keep decides (piece index in order), so they are
// lost in any order at sector granularity.
std::map<std::string, std::vector<uint8_t>> PowerCut(const FolderSnapshot &before, const std::string &dir,
                                                     const std::vector<WriteLog::Entry> &log, size_t cut,
                                                     const std::function<bool(size_t piece)> &keep);

}  // namespace zt
