/*
 * Gives tests scratch folders, file helpers and a way to run code in a forked child with its
 * output captured. RunInChild sets up three pipes, feeds the input, drains both outputs until they
 * close and only then collects the exit status. TempDir and SmallTmpfs tie a folder and a mount to
 * an object's lifetime. Failing to make a pipe or temporary folder throws, while SmallTmpfs keeps
 * a reason instead.
 */
#include "support/testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zt {

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

void DrainPipes(int outFd, int errFd, std::string &out, std::string &err) {
  // Both pipes are polled together, since a child blocked on a full one would never close the
  // other. A hangup also sets revents; read then returns 0 and the entry becomes -1, which poll
  // ignores.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

SmallTmpfs::SmallTmpfs(const std::string &where, const std::string &options) : path_(where) {
  if (mkdir(path_.c_str(), 0700) != 0) {
    reason_ = "cannot make " + path_ + ": " + strerror(errno);
    return;
  }
  if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    reason_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) {
    // A lazy unmount works even while files in it are open; the folder itself stays.
    umount2(path_.c_str(), MNT_DETACH);
  }
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a folder after its contents so remove can succeed, and FTW_PHYS removes links
  // without following them.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ChildResult RunInChild(const std::function<void()> &fn, const char *input) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0 || pipe(errPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Text still buffered at the fork would be printed by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // A child that kept the write end of its own input pipe would never read end of file.
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      close(fd);
    }
    if (input == nullptr) {
      close(0);
    }
    fn();
    fflush(nullptr);
    _exit(0);
  }
  close(inPipe[0]);
  // DrainPipes sees the end only when no process holds the write ends, so the parent's copies must
  // go.
  close(outPipe[1]);
  close(errPipe[1]);
  if (input != nullptr) {
    // A child that ends before it reads its input must not end the test with SIGPIPE:
    // the write fails instead, and the signal it raised is taken back.
    sigset_t pipeSignal, saved;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    size_t len = strlen(input);
    // Small inputs fit the pipe; larger ones are written as the child reads.
    const char *p = input;
    while (len > 0) {
      ssize_t n = write(inPipe[1], p, len);
      if (n <= 0) {
        break;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    const timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  close(inPipe[1]);
  ChildResult r;
  DrainPipes(outPipe[0], errPipe[0], r.out, r.err);
  int status = 0;
  // Waiting comes after draining, or a child stuck on a full pipe would never end.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

bool DropRoot() {
  if (geteuid() == 0) {
    // The user goes last, because without root the groups could no longer be changed. The process
    // cannot get root back this way, so a test that still needs it should call this in a child.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      return false;
    }
  }
  return geteuid() != 0;
}

void WriteFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string ReadFile(const std::string &path) {
  // A file that cannot be opened reads as empty.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<unsigned char> ReadBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list.
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> LockFilesIn(const std::string &dir) {
  std::vector<std::string> names = DirEntries(dir);
  // Matches LOCK anywhere in the name, in capitals only.
  std::erase_if(names, [](const std::string &name) { return name.find("LOCK") == std::string::npos; });
  return names;
}

}  // namespace zt
