// Helpers shared by the unit tests: temporary folders, files, and running a piece of
// code in a child process to see what it prints and how it exits.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zt {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &Path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs of the test's own, mounted at where (made here) for the object's life:
// nothing else writes there, so its free space moves only with what the test does.
// Mounting needs root; Mounted() is false then and Reason() says why.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string &where, const std::string &options = "size=256k");
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs &) = delete;
  SmallTmpfs &operator=(const SmallTmpfs &) = delete;
  bool Mounted() const { return mounted_; }
  const std::string &Reason() const { return reason_; }
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

struct ChildResult {
  int exitStatus = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;       // the signal that ended it, else 0
  std::string out;      // what it wrote on standard output
  std::string err;      // what it wrote on standard error
};

// Runs fn in a forked child with the given standard input (closed when null) and
// collects its output. The child exits 0 when fn returns.
ChildResult RunInChild(const std::function<void()> &fn, const char *input = "");

// For use inside a child process: when running as root, becomes user and group 65534
// with no supplementary groups. True when the process is not root afterwards.
bool DropRoot();

void WriteFile(const std::string &path, const std::string &data);
std::string ReadFile(const std::string &path);
std::vector<unsigned char> ReadBytes(const std::string &path);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> DirEntries(const std::string &dir);

// The lock files (names holding "LOCK") in a folder, sorted.
std::vector<std::string> LockFilesIn(const std::string &dir);

}  // namespace zt
