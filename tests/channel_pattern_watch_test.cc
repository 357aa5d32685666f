// A pattern's folder watch against what happens to the folder's path: a
// symbolic link retargeted, an ancestor renamed and made again, a file
// system mounted over the folder; many pattern channels in a process whose
// descriptors are few; the module's one inotify instance with one watch
// per folder, seen from outside in /proc, and host processes under a
// per-user limit of instances. POSIX only: these are made with POSIX calls.
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qel_file/platform.h"
#include "tests/channel_test_base.h"
#include "tests/fault_test_base.h"
#include "tests/inotify_instances.h"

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

// The inotify instances that this process holds: for each, the number of
// its watches.
std::vector<int> InotifyWatchCounts() {
  std::vector<int> counts;
  for (const auto& watches : InotifyInstances()) counts.push_back(static_cast<int>(watches.size()));
  return counts;
}

int Sum(const std::vector<int>& counts) {
  int sum = 0;
  for (const int c : counts) sum += c;
  return sum;
}

// Writes `text` to the file `path`, as echo does. Returns false on failure.
bool WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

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

TEST_F(PatternWatchTest, ChannelsOnOneFolderShareOneWatchInTheModulesOneInstance) {
  // Three channels on one folder, two on another, one of them through a
  // symbolic link to it: one inotify instance with two watches; each
  // channel sees the new match of its folder; the watch goes with the last
  // channel on its folder, the instance with the last watch.
  const std::vector<int> before = InotifyWatchCounts();
  const std::string a = PathFor("a");
  const std::string b = PathFor("b");
  ASSERT_TRUE(MakeDir(a));
  ASSERT_TRUE(MakeDir(b));
  ASSERT_EQ(::symlink(b.c_str(), PathFor("b_link").c_str()), 0);
  Write(a + "/T_1.csv", "1.5\n", kT0);
  Write(b + "/T_1.csv", "1.5\n", kT0);
  const std::string paths[] = {a + "/T_*.csv", a + "/*.csv", a + "/T_?.csv", b + "/T_*.csv",
                               PathFor("b_link") + "/T_*.csv"};
  std::vector<qel::Channel*> channels;
  for (const std::string& path : paths) {
    channels.push_back(Watch(path));
    ASSERT_NE(channels.back(), nullptr);
    EXPECT_EQ(Poll(channels.back()), Values{1.5}) << path;
  }
  std::vector<int> now = InotifyWatchCounts();
  EXPECT_EQ(now.size(), before.size() + 1);
  EXPECT_EQ(Sum(now) - Sum(before), 2) << "one watch per folder";
  Write(a + "/T_2.csv", "2.5\n", kT0 + 1);
  Write(b + "/T_2.csv", "2.5\n", kT0 + 1);
  for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(Poll(channels[i]), Values{2.5}) << paths[i];
  for (std::size_t i = 0; i < 3; ++i) Destroy(channels[i]);
  now = InotifyWatchCounts();
  EXPECT_EQ(now.size(), before.size() + 1);
  EXPECT_EQ(Sum(now) - Sum(before), 1) << "the watch of the folder left";
  Destroy(channels[3]);
  EXPECT_EQ(Sum(InotifyWatchCounts()) - Sum(before), 1) << "a channel is still on the folder";
  Write(b + "/T_3.csv", "3.5\n", kT0 + 2);
  EXPECT_EQ(Poll(channels[4]), Values{3.5}) << "the watch goes on for the channel left";
  Destroy(channels[4]);
  EXPECT_EQ(InotifyWatchCounts().size(), before.size()) << "the last channel closed the instance";
}

TEST_F(PatternWatchTest, ChannelsSharingAWatchOfAFolderRemovedAndMadeAgainWatchTheNewOne) {
  // The system ends the shared watch when its folder goes: each channel
  // finds it lost, and the folder made again at the path gets a watch of
  // its own that both share.
  const int before = Sum(InotifyWatchCounts());
  const std::string dir = PathFor("gone");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "1.5\n", kT0);
  qel::Channel* channels[] = {Watch(dir + "/T_*.csv"), Watch(dir + "/*.csv")};
  for (qel::Channel* ch : channels) {
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{1.5});
  }
  ASSERT_TRUE(Shell("rm -r '" + dir + "'"));
  for (qel::Channel* ch : channels) EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_2.csv", "2.5\n", kT0 + 1);
  for (qel::Channel* ch : channels) EXPECT_EQ(Poll(ch), Values{2.5});
  Write(dir + "/T_3.csv", "3.5\n", kT0 + 2);
  for (qel::Channel* ch : channels) EXPECT_EQ(Poll(ch), Values{3.5}) << "the new folder is watched";
  EXPECT_EQ(Sum(InotifyWatchCounts()) - before, 1) << "one watch, shared";
  for (qel::Channel* ch : channels) Destroy(ch);
}

TEST_F(PatternWatchTest, HostsUnderAPerUserLimitOfInstancesLeaveThemToOtherPrograms) {
  // In a user namespace whose limit is 128 inotify instances, as the
  // default per-user limit: three host processes with 100 pattern channels
  // on folders of their own each, every channel following its folder; then
  // another program can still make all the instances but one per host.
  constexpr int kHosts = 3;
  constexpr int kChannels = 100;
  constexpr int kLimit = 128;
  const std::string base = PathFor("hosts");
  ASSERT_TRUE(MakeDir(base));
  for (int i = 0; i < kHosts * kChannels; ++i) {
    const std::string dir = base + "/" + std::to_string(i);
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "1.5\n", kT0);
  }
  const int code = RunInChild([&] {
    if (::unshare(CLONE_NEWUSER) != 0 || !WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 0 1") || !WriteText("/proc/self/gid_map", "0 0 1") ||
        !WriteText("/proc/sys/user/max_inotify_instances", std::to_string(kLimit))) {
      ::_exit(kCannotSetUp);
    }
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> hosts;
    for (int h = 0; h < kHosts; ++h) {
      const pid_t host = ::fork();
      ASSERT_GE(host, 0);
      if (host != 0) {
        hosts.push_back(host);
        continue;
      }
      // A host: its channels deliver their files and then a new match each.
      std::vector<qel::Channel*> channels;
      int followed = 0;
      for (int i = 0; i < kChannels; ++i) {
        const std::string dir = base + "/" + std::to_string(h * kChannels + i);
        channels.push_back(Watch(dir + "/T_*.csv"));
        if (channels.back() == nullptr || Poll(channels.back()) != Values{1.5}) continue;
        Write(dir + "/T_2.csv", "2.5\n", kT0 + 1);
        followed += Poll(channels.back()) == Values{2.5};
      }
      const char held = static_cast<char>(followed == kChannels && InotifyWatchCounts().size() == 1 ? 'y' : 'n');
      char start;
      const bool synced = ::write(ready[1], &held, 1) == 1 && ::read(go[0], &start, 1) == 1;
      for (qel::Channel* ch : channels) Destroy(ch);
      ::_exit(synced && held == 'y' ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    int hostsHolding = 0;
    for (int h = 0; h < kHosts; ++h) {
      char held = 'n';
      EXPECT_EQ(::read(ready[0], &held, 1), 1);
      hostsHolding += held == 'y';
    }
    EXPECT_EQ(hostsHolding, kHosts) << "each host follows its channels with one instance";
    // Another program, while the hosts run.
    std::vector<int> mine;
    for (int i = 0; i < kLimit; ++i) {
      const int fd = ::inotify_init1(IN_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(errno, EMFILE);
        break;
      }
      mine.push_back(fd);
    }
    EXPECT_EQ(static_cast<int>(mine.size()), kLimit - kHosts);
    for (const int fd : mine) ::close(fd);
    const char start[kHosts] = {};
    EXPECT_EQ(::write(go[1], start, kHosts), kHosts);
    for (const pid_t host : hosts) {
      int status = 0;
      EXPECT_EQ(::waitpid(host, &status, 0), host);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS) << "host " << host;
    }
  });
  if (code == kCannotSetUp) GTEST_SKIP() << "no user namespace with a limit of its own here";
  EXPECT_EQ(code, EXIT_SUCCESS) << "the check failed in the child";
}

using PatternWatchFaultTest = FaultTest;

TEST_F(PatternWatchFaultTest, ChannelThatFellBehindItsFoldersChangesListsIt) {
  // Each file given a new mode is one change of the folder: a poll after
  // 16 changes, as many as the folder's record keeps, lists nothing; one
  // after 17 cannot tell what changed and lists the folder.
  struct Case {
    unsigned changes;
    long listings;
  };
  const Case cases[] = {{16, 0}, {17, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    const std::string dir = PathFor("behind" + std::to_string(c.changes));
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "1.5\n", kT0);
    for (unsigned i = 0; i < c.changes; ++i) Write(dir + "/other_" + std::to_string(i), "0\n", kT0);
    qel::Channel* ch = Watch(dir + "/T_*.csv");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{1.5});
    EXPECT_EQ(Poll(ch), Values{});
    for (unsigned i = 0; i < c.changes; ++i) {
      ASSERT_EQ(::chmod((dir + "/other_" + std::to_string(i)).c_str(), 0600), 0);
    }
    reset_();
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(count_(qel::kFaultList), c.listings);
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
