// A pattern's folder watch against what happens to the folder's path: a
// symbolic link retargeted, an ancestor renamed and made again, a file
// system mounted over the folder; and many pattern channels in a process
// whose descriptors are few. POSIX only: these are made with POSIX calls.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using PatternWatchTest = ChannelTest;

// Exit code of a child that could not make what its check needs.
constexpr int kCannotSetUp = 77;

// Runs `check` in a child process and returns its exit code: 0 when it
// passed, kCannotSetUp when it said so, anything else when it failed.
int RunInChild(const std::function<void()>& check) {
  // Output still buffered would be written twice, by both processes.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    check();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? EXIT_FAILURE : EXIT_SUCCESS);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Mounts an empty file system over `dir` in a mount namespace of this
// process's own. Returns false when the process may not.
bool MountOver(const std::string& dir) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("qel_test", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST_F(PatternWatchTest, FolderPathThatNamesAnotherFolderIsListedAndWatchedAgain) {
  // Each case watches `<base>/<folder>/T_*.csv`, where the folder holds
  // T_0.csv with 0.5 and T_1.csv with 1.5; then makes the path name another
  // folder, and writes 2.5 into a match there that is the newest. Only a
  // watch of the folder that the path names now sees it.
  struct Case {
    const char* label;
    const char* folder;
    // Makes <base>/<folder>, a folder or a link to one.
    void (*make)(const std::string& base);
    // Makes the path <base>/<folder> name another folder. Returns false
    // when that cannot be done here.
    bool (*move)(const std::string& base);
    // Whether the case needs a process of its own (a mount namespace).
    bool child;
    // What the poll after the move delivers, and the match then written.
    Values moved;
    const char* written;
  };
  const auto days = [](const std::string& base) {
    ASSERT_TRUE(MakeDir(base + "/day1"));
    ASSERT_TRUE(MakeDir(base + "/day2"));
    ASSERT_EQ(::symlink("day1", (base + "/cur").c_str()), 0);
  };
  const Case cases[] = {
      {"a symbolic link retargeted (ln -sfn day2 cur)", "cur", days,
       [](const std::string& base) { return Shell("cd '" + base + "' && ln -sfn day2 cur"); }, false, {}, "T_2.csv"},
      // The copy has the folder's time and names: only its inode tells it
      // from the folder watched, and a match rewritten in place changes
      // neither.
      {"retargeted to a copy made with cp -a", "cur", days,
       [](const std::string& base) {
         return Shell("cd '" + base + "' && rmdir day2 && cp -a day1 day2 && ln -sfn day2 cur");
       },
       false, {1.5}, "T_0.csv"},
      {"an ancestor renamed and made again", "a/logs",
       [](const std::string& base) {
         ASSERT_TRUE(MakeDir(base + "/a"));
         ASSERT_TRUE(MakeDir(base + "/a/logs"));
       },
       [](const std::string& base) {
         return RenameOver(base + "/a", base + "/a.old") && MakeDir(base + "/a") && MakeDir(base + "/a/logs");
       },
       false, {}, "T_2.csv"},
      {"a file system mounted over the folder", "cur",
       [](const std::string& base) { ASSERT_TRUE(MakeDir(base + "/cur")); },
       [](const std::string& base) { return MountOver(base + "/cur"); }, true, {}, "T_2.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = PathFor(std::to_string(&c - cases));
    ASSERT_TRUE(MakeDir(base));
    const std::string dir = base + "/" + c.folder + "/";
    const auto check = [&] {
      c.make(base);
      Write(dir + "T_0.csv", "0.5\n", kT0 - 10);
      Write(dir + "T_1.csv", "1.5\n", kT0);
      qel::Channel* ch = Watch(dir + "T_*.csv");
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(Poll(ch), Values{1.5});
      EXPECT_EQ(Poll(ch), Values{});
      if (!c.move(base)) {
        if (c.child) ::_exit(kCannotSetUp);
        FAIL() << "cannot move the folder";
      }
      EXPECT_EQ(Poll(ch), c.moved);
      Write(dir + c.written, "2.5\n", kT0 + 100);
      EXPECT_EQ(Poll(ch), Values{2.5});
      Write(dir + "T_3.csv", "3.5\n", kT0 + 200);
      EXPECT_EQ(Poll(ch), Values{3.5}) << "the new folder is watched";
      EXPECT_EQ(Poll(ch), Values{});
    };
    if (!c.child) {
      check();
      continue;
    }
    const int code = RunInChild(check);
    if (code == kCannotSetUp) {
      std::printf("note: %s: not possible here (no mount namespace); skipped\n", c.label);
    } else {
      EXPECT_EQ(code, EXIT_SUCCESS) << "the check failed in the child";
    }
  }
}

TEST_F(PatternWatchTest, EmptyMountPointMountedLater) {
  const std::string dir = PathFor("mnt");
  ASSERT_TRUE(MakeDir(dir));
  const int code = RunInChild([&] {
    qel::Channel* ch = Watch(dir + "/T_*.csv");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{});
    if (!MountOver(dir)) ::_exit(kCannotSetUp);
    EXPECT_EQ(Poll(ch), Values{});
    Write(dir + "/T_1.csv", "1.5\n", kT0);
    EXPECT_EQ(Poll(ch), Values{1.5});
  });
  if (code == kCannotSetUp) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(code, EXIT_SUCCESS) << "the check failed in the child";
}

TEST_F(PatternWatchTest, ManyPatternChannelsLeaveTheDescriptorsToFileOpens) {
  // More pattern channels on folders of their own than the process may
  // open descriptors: each still delivers the reading appended to its
  // file, which takes a descriptor to open.
  constexpr int kChannels = 1100;
  constexpr rlim_t kDescriptors = 1024;
  const std::string base = PathFor("folders");
  ASSERT_TRUE(MakeDir(base));
  const int code = RunInChild([&] {
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = kDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<qel::Channel*> channels;
    for (int i = 0; i < kChannels; ++i) {
      const std::string dir = base + "/" + std::to_string(i);
      ASSERT_TRUE(MakeDir(dir));
      Write(dir + "/T_1.csv", "1.5\n", kT0);
      channels.push_back(Watch(dir + "/T_*.csv"));
      ASSERT_NE(channels.back(), nullptr);
      ASSERT_EQ(Poll(channels.back()), Values{1.5}) << "channel " << i;
    }
    int delivered = 0;
    for (int i = 0; i < kChannels; ++i) {
      ASSERT_TRUE(AppendFileAt(base + "/" + std::to_string(i) + "/T_1.csv", "2.5\n", kT0 + 1));
      delivered += Poll(channels[static_cast<std::size_t>(i)]) == Values{2.5};
    }
    EXPECT_EQ(delivered, kChannels);
    for (qel::Channel* ch : channels) Destroy(ch);
  });
  EXPECT_EQ(code, EXIT_SUCCESS) << "the check failed in the child";
}

}  // namespace
}  // namespace qeltest
