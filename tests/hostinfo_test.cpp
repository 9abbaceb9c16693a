/*
 * Checks queries about the host: path joining, free space, group membership, directory
 * permissions, temporary directory, log file name, memory figures, program name and host name.
 * Where a check changes process-wide state such as the current directory, user, environment or
 * settings, it runs in a forked child that prints its findings for the parent to compare. A child
 * that lacks a privilege prints a text starting with skip:, which the parent turns into a skipped
 * test. Directories of other owners are prepared by root before the child drops its rights.
 */
#include "host/hostinfo.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "support/testsupport.h"

namespace {

// Takes over a string allocated with malloc: copies it, frees it, and turns null into a marker
// text so that a failure can be compared like a result.
std::string Take(char *s) {
  std::string out = s != nullptr ? s : "<none>";
  free(s);
  return out;
}

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

class HostInfoTest : public ::testing::Test {
 protected:
  zt::TempDir dir_;
};

TEST_F(HostInfoTest, FullpathJoinsWithoutNormalising) {
  EXPECT_EQ(Take(Hostinfo_Cwd()), Cwd());
  EXPECT_EQ(Take(Hostinfo_Fullpath("")), Cwd());
  EXPECT_EQ(Take(Hostinfo_Fullpath(nullptr)), Cwd());
  EXPECT_EQ(Take(Hostinfo_Fullpath("a/../b")), Cwd() + "/a/../b");
  EXPECT_EQ(Take(Hostinfo_Fullpath("/x/./y/../z")), "/x/./y/../z");
}

// In a directory that no longer exists the current directory is unknown: relative
// names fail, absolute ones come back without a look at it.
TEST_F(HostInfoTest, FullpathWithoutCurrentDirectory) {
  zt::ChildResult r = zt::RunInChild([&] {
    std::string gone = dir_.File("gone");
    mkdir(gone.c_str(), 0755);
    // If the directory cannot be entered or removed, nothing is printed and the comparison below
    // fails instead of passing by chance.
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) {
      return;
    }
    printf("%s|%s", Take(Hostinfo_Fullpath("/abs/name")).c_str(), Take(Hostinfo_Fullpath("rel")).c_str());
  });
  EXPECT_EQ(r.out, "/abs/name|<none>");
  EXPECT_EQ(r.err, "Warning: Hostinfo_Cwd: Couldn't getcwd");
}

TEST_F(HostInfoTest, FullpathThatDoesNotFitFails) {
  zt::ChildResult r = zt::RunInChild([&] {
    // With a current directory of 10 characters the name gets 1013, and 10 + 1 + 1013 makes 1024,
    // which leaves no room for the terminating zero in 1024 bytes. Dropping the first character
    // gives 1023, the longest path that fits.
    std::string name(1024 - Cwd().size() - 1, 'n');
    size_t fits = Take(Hostinfo_Fullpath(name.c_str() + 1)).size();
    printf("%zu %s", fits, Take(Hostinfo_Fullpath(name.c_str())).c_str());
  });
  EXPECT_EQ(r.out, "1023 <none>");
  EXPECT_EQ(r.err, "Warning: Hostinfo_Fullpath: Couldn't snprintf");
}

// Computes the expected free space independently of the tested function. A failed statfs gives -2,
// which cannot be mistaken for the -1 that Hostinfo_GetFreeSpace reports.
int64_t Available(const std::string &path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) {
    return -2;
  }
  // Block counts are in units of f_frsize; f_bsize stands in when that field is zero.
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

// On a tmpfs of its own, with part of it taken, the free space is exact: a missing path
// is measured at its nearest existing ancestor there, not on the file system above.
TEST_F(HostInfoTest, FreeSpaceOfMissingPathMeasuresNearestAncestor) {
  zt::SmallTmpfs fs(dir_.File("small"), "size=1m");
  if (!fs.Mounted()) {
    GTEST_SKIP() << fs.Reason();
  }
  zt::WriteFile(fs.Path() + "/taken", std::string(256 << 10, 'x'));
  int64_t room = Available(fs.Path());
  // 1024 KiB less the 256 KiB file leaves 768 KiB, or 786432 bytes. Another figure means the file
  // system is not in the state the comparisons need.
  ASSERT_EQ(room, 768 << 10);
  EXPECT_EQ(Hostinfo_GetFreeSpace(fs.Path().c_str()), room);
  EXPECT_EQ(Hostinfo_GetFreeSpace((fs.Path() + "/not/yet/there").c_str()), room);
  EXPECT_EQ(Hostinfo_GetFreeSpace("/proc/zelvar/none"), 0);
}

TEST_F(HostInfoTest, FreeSpaceBelowAPlainFileFails) {
  zt::WriteFile(dir_.File("file"), "x");
  // The parent component is a plain file, so statfs fails with ENOTDIR rather than ENOENT, and the
  // result is -1 instead of an ancestor's free space.
  zt::ChildResult r = zt::RunInChild([&] { printf("%lld", (long long)Hostinfo_GetFreeSpace(dir_.File("file/x").c_str())); });
  EXPECT_EQ(r.out, "-1");
  EXPECT_EQ(r.err, "Warning: Hostinfo_GetFreeSpace: Couldn't statfs");
}

TEST_F(HostInfoTest, LocalAndMissingPathsAreNotNetworkFileSystems) {
  EXPECT_FALSE(Hostinfo_IsNetworkFileSystem(dir_.Path().c_str()));
  EXPECT_FALSE(Hostinfo_IsNetworkFileSystem(dir_.File("missing").c_str()));
}

TEST_F(HostInfoTest, GroupMembershipFollowsSupplementaryGroups) {
  zt::ChildResult r = zt::RunInChild([] {
    gid_t groups[] = {1234, 5678, 42};
    if (setgroups(3, groups) != 0) {
      printf("skip: cannot set groups");
      return;
    }
    printf("%d%d%d ", IsGroupMember(5678), IsGroupMember(42), IsGroupMember(999));
    setgroups(0, nullptr);
    // With the supplementary list empty, even the effective group is reported as no membership,
    // hence 00 in the second half.
    printf("%d%d", IsGroupMember(5678), IsGroupMember(getegid()));
  });
  if (r.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << r.out;
  }
  EXPECT_EQ(r.out, "110 00");
}

// Runs as the unprivileged user 65534 (no supplementary groups) against directories
// made by root with the given owner, group and mode; prints one digit per case.
TEST_F(HostInfoTest, WritableDirFollowsTheClassOfTheUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make directories of other owners";
  }
  // The unprivileged child must be able to search the temporary directory, or the cases would fail
  // on the way to their own directory.
  chmod(dir_.Path().c_str(), 0755);
  struct Case {
    const char *name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool writable;
  };
  // The first class that matches the user decides. Mode 0707 with the user's own group refuses,
  // since the group digit is 0, though others have full access. Mode 0600 refuses its owner
  // because creating entries needs search permission too.
  const Case cases[] = {
      {"own rwx", 65534, 0, 0700, true},
      {"own r-x", 65534, 0, 0500, false},
      {"own -wx", 65534, 0, 0300, true},
      {"own rw-", 65534, 0, 0600, false},
      {"effective group rwx", 0, 65534, 0070, true},
      {"effective group, others only", 0, 65534, 0707, false},
      {"others rwx", 0, 0, 0707, true},
      {"others r-x", 0, 0, 0775, false},
  };
  std::string expected;
  for (const Case &c : cases) {
    std::string path = dir_.File(c.name);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // The digits must follow the order in which the child prints them; this table gives 10101010.
    expected += c.writable ? '1' : '0';
  }
  zt::WriteFile(dir_.File("plain"), "x");
  zt::ChildResult r = zt::RunInChild([&] {
    if (!zt::DropRoot()) {
      return;
    }
    for (const Case &c : cases) {
      printf("%d", Hostinfo_IsWritableDir(dir_.File(c.name).c_str()));
    }
    printf(" %d%d", Hostinfo_IsWritableDir(dir_.File("missing").c_str()),
           Hostinfo_IsWritableDir(dir_.File("plain").c_str()));
  });
  EXPECT_EQ(r.out, expected + " 00");
  EXPECT_EQ(r.err, "Warning: Hostinfo_IsWritableDir: Not a directory name");
}

TEST_F(HostInfoTest, SuperuserMayWriteEveryDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "runs as root only";
  }
  std::string closed = dir_.File("closed");
  // Mode 0 grants nothing to owner, group or others, so a true result comes from the superuser's
  // exemption.
  ASSERT_EQ(mkdir(closed.c_str(), 0), 0);
  EXPECT_TRUE(Hostinfo_IsWritableDir(closed.c_str()));
}

// The temporary directory for an unprivileged user: the first candidate it may
// write and search.
TEST_F(HostInfoTest, TmpDirSkipsUnsuitableCandidates) {
  chmod(dir_.Path().c_str(), 0777);
  std::string plain = dir_.File("plain");
  std::string noSearch = dir_.File("nosearch");
  std::string good = dir_.File("good");
  zt::WriteFile(plain, "x");
  mkdir(noSearch.c_str(), 0777);
  chmod(noSearch.c_str(), 0666);
  mkdir(good.c_str(), 0777);
  chmod(good.c_str(), 0777);
  struct Case {
    std::string tmpdir;
    const char *setting;
    bool useConfig;
    std::string result;
    std::string err;
  };
  // The setting wins when it is used and suitable, then TMPDIR, then /tmp. A plain file is
  // rejected with a warning, a directory without search permission silently, and a missing setting
  // directory falls through to TMPDIR.
  const Case cases[] = {
      {good, nullptr, true, good, ""},
      {plain, nullptr, true, "/tmp", "Warning: Hostinfo_IsWritableDir: Not a directory name"},
      {noSearch, nullptr, true, "/tmp", ""},
      {"", nullptr, true, "/tmp", ""},
      {good, "/tmp", true, "/tmp", ""},
      {good, "/tmp", false, good, ""},
      {good, "/zelvar-missing", true, good, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpdir + " " + (c.setting != nullptr ? c.setting : "-") + (c.useConfig ? " config" : ""));
    zt::ChildResult r = zt::RunInChild([&] {
      // A parent of the test directory may bar the unprivileged user; the candidates would then
      // fail for a reason the table does not describe.
      if (!zt::DropRoot() || access(dir_.Path().c_str(), X_OK) != 0) {
        printf("skip: no unprivileged user that may reach the test directory");
        return;
      }
      // An empty entry stands for an unset TMPDIR, not for an empty value.
      if (c.tmpdir.empty()) {
        unsetenv("TMPDIR");
      } else {
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
      }
      if (c.setting != nullptr) {
        Config_SetString(c.setting, "tmpDirectory");
      }
      printf("%s", Take(Hostinfo_GetTmpDir(c.useConfig)).c_str());
    });
    if (r.out.rfind("skip:", 0) == 0) {
      GTEST_SKIP() << r.out;
    }
    EXPECT_EQ(r.out, c.result);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(HostInfoTest, LogFileNameFromSettingOrTemporaryDirectory) {
  zt::ChildResult r = zt::RunInChild([&] {
    setenv("TMPDIR", dir_.Path().c_str(), 1);
    printf("%s|", Take(Hostinfo_GetLogFileName(true)).c_str());
    // The setting is made after the first call, so the three results show the default, the
    // expanded setting, and the setting ignored when the argument is false.
    Config_SetString("$HOME/zelvar.log", "log.filename");
    printf("%s|%s", Take(Hostinfo_GetLogFileName(true)).c_str(), Take(Hostinfo_GetLogFileName(false)).c_str());
  });
  EXPECT_EQ(r.out, dir_.File("zelvar-log") + "|" + getenv("HOME") + "/zelvar.log|" + dir_.File("zelvar-log"));
}

TEST_F(HostInfoTest, MemoryInfoFromFixtures) {
  struct Case {
    const char *name;
    std::string text;
    uint32_t memoryMB;
    uint32_t swapMB;
  };
  // Figures are kB divided by 1024 and rounded down: 24680680 gives 24102 and 2097148 gives 2047,
  // while 1023 gives 0. A label followed by something other than a number counts as 0.
  const Case cases[] = {
      {"usual", "MemTotal:       24680680 kB\nMemFree:  100 kB\nSwapTotal:      2097148 kB\n", 24102, 2047},
      {"no swap line", "MemTotal: 2048 kB\nMemFree: 1 kB\n", 2, 0},
      {"tabs, truncation", "SwapTotal:\t \t1023 kB\nMemTotal:\t1048575 kB\n", 1023, 0},
      {"label without number", "MemTotal: kB\nSwapTotal: x 5\n", 0, 0},
      {"first label counts", "MemTotal: 4096\nMemTotal: 8192\n", 4, 0},
      {"labels far into the file", std::string(5000, '#') + "\nMemTotal: 10240\nSwapTotal: 20480\n", 10, 20},
      {"huge number saturates", "MemTotal: 99999999999999999999999999\n", UINT32_MAX, 0},
      {"empty", "", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File("meminfo");
    zt::WriteFile(path, c.text);
    // Nonzero start values show that absent or unreadable entries are set to 0 rather than left as
    // they were.
    uint32_t memory = 77;
    uint32_t swap = 77;
    ASSERT_TRUE(Hostinfo_ReadMemoryInfo(path.c_str(), &memory, &swap));
    EXPECT_EQ(memory, c.memoryMB);
    EXPECT_EQ(swap, c.swapMB);
  }
  uint32_t memory = 0;
  uint32_t swap = 0;
  EXPECT_FALSE(Hostinfo_ReadMemoryInfo(dir_.File("missing").c_str(), &memory, &swap));
  ASSERT_TRUE(Hostinfo_GetMemoryInfo(&memory, &swap));
  EXPECT_GT(memory, 0u);
}

TEST_F(HostInfoTest, ProgramNameKeepsTheFirstName) {
  zt::ChildResult r = zt::RunInChild([] {
    const char *empty = Hostinfo_ProgramName(nullptr);
    // The null call before this one does not fix the name; the first real path does, and the
    // second path is ignored.
    const char *first = Hostinfo_ProgramName("/usr/bin/first");
    const char *second = Hostinfo_ProgramName("/usr/bin/second");
    printf("%s|%s|%s|%s", empty != nullptr ? empty : "<none>", first, second, Hostinfo_ProgramName(nullptr));
  });
  EXPECT_EQ(r.out, "<none>|/usr/bin/first|/usr/bin/first|/usr/bin/first");
}

// The official name is a copy: later lookups by other modules do not change it.
TEST_F(HostInfoTest, HostNameSurvivesOtherLookups) {
  const char *name = Hostinfo_HostName();
  if (name == nullptr) {
    GTEST_SKIP() << "this host's node name does not resolve";
  }
  std::string first = name;
  // gethostbyname fills static storage, so this lookup would change the text behind a pointer into
  // it.
  ASSERT_NE(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(std::string(Hostinfo_HostName()), first);
}

// With a node name of our own in a private UTS namespace: an unresolvable name gives
// none, and the resolver is not asked again after the node name becomes resolvable.
TEST_F(HostInfoTest, HostNameIsLookedUpOnce) {
  auto withNodeName = [](const char *first, const char *second) {
    return zt::RunInChild([=] {
      // A UTS namespace needs privilege; asking for a user namespace along with it gives an
      // unprivileged process that privilege inside.
      if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
        printf("skip: no UTS namespace");
        return;
      }
      if (sethostname(first, strlen(first)) != 0) {
        printf("skip: cannot set the node name");
        return;
      }
      const char *a = Hostinfo_HostName();
      std::string got = a != nullptr ? a : "<none>";
      sethostname(second, strlen(second));
      const char *b = Hostinfo_HostName();
      printf("%s|%s", got.c_str(), b != nullptr ? b : "<none>");
    });
  };
  zt::ChildResult unresolvable = withNodeName("zelvar-unresolvable.invalid", "localhost");
  if (unresolvable.out.rfind("skip:", 0) == 0) {
    GTEST_SKIP() << unresolvable.out;
  }
  zt::ChildResult resolvable = withNodeName("localhost", "zelvar-unresolvable.invalid");
  // Another text, such as a skip or a name remembered from before the fork, proves nothing about
  // repeated lookups.
  if (resolvable.out.find("localhost") == std::string::npos) {
    GTEST_SKIP() << "the host name was looked up before the fork (run this test on its own)";
  }
  EXPECT_EQ(unresolvable.out, "<none>|<none>");
  EXPECT_EQ(resolvable.out, "localhost|localhost");
}

}  // namespace
