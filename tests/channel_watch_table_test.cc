// The module's shared table of folder watches (natively one inotify
// instance, one record per folder) when channels poll it from several
// threads: the fault-injection build's probes of the table's steps place
// another channel's poll exactly inside this one's (about to take the
// table's lock, inside a change's write into the ring, while the instance
// is made, while the last channel removes a folder's watch), and threads
// poll channels that share folders while the folders change. Each case
// tells what every channel delivers and that no channel lists its folder
// while its watch holds. Built, besides the native build, with
// ThreadSanitizer (the tsan preset). POSIX only.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/channel_test_base.h"
#include "tests/fault_test_base.h"
#include "tests/inotify_instances.h"
#include "tests/leak_check.h"

namespace qeltest {
namespace {

using qelhost::Call;

unsigned long InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// A flag that one thread raises and another waits for. The wait is bounded
// only so that a module that never raises it fails the test instead of
// hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The values that the host was handed, by channel, from any thread.
class Deliveries {
 public:
  void Add(const qel::Channel* channel, double value) {
    std::lock_guard<std::mutex> lock(mu_);
    got_.emplace_back(channel, value);
  }
  // What `channel` was handed since the last Take for it.
  Values Take(const qel::Channel* channel) {
    std::lock_guard<std::mutex> lock(mu_);
    Values values;
    std::vector<std::pair<const qel::Channel*, double>> rest;
    for (const auto& d : got_) {
      if (d.first == channel) {
        values.push_back(d.second);
      } else {
        rest.push_back(d);
      }
    }
    got_.swap(rest);
    return values;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<const qel::Channel*, double>> got_;
};

Deliveries& Delivered() {
  static Deliveries* deliveries = new Deliveries;
  return *deliveries;
}

// Polls `ch` once, from any thread; returns what that poll delivered.
Values PollFromAnyThread(qel::Channel* ch) {
  Delivered().Take(ch);
  EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_POLL), 0);
  return Delivered().Take(ch);
}

// Another channel's poll, started by a hook that runs while this thread's
// poll holds the table's lock: it runs in a thread of its own, and the
// hook returns once that poll is about to take the lock, for which it then
// waits. `first`, when set, runs in the hook before it.
struct PollBeside {
  PollBeside(qel::FaultBeforeFn before, qel::Channel* channel) : before(before), channel(channel) {}
  qel::FaultBeforeFn before;
  qel::Channel* channel;
  void (*first)(void*) = nullptr;
  void* firstContext = nullptr;
  std::thread thread;
  Gate atLock;
  bool reachedLock = false;
  Values got;

  static void AtLock(void* self) { static_cast<PollBeside*>(self)->atLock.Open(); }
  static void Run(void* self) {
    auto* p = static_cast<PollBeside*>(self);
    if (p->first != nullptr) p->first(p->firstContext);
    p->before(qel::kFaultWatchLock, 1, &AtLock, p);
    p->thread = std::thread([p] { p->got = PollFromAnyThread(p->channel); });
    p->reachedLock = p->atLock.Wait();
  }
  // Waits for the poll; returns what it delivered.
  Values Join() {
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(reachedLock) << "the other poll never came to the table's lock";
    return got;
  }
};

// Another channel's poll, run by a hook in the hook's thread (before this
// thread's poll takes the table's lock).
struct PollWithin {
  explicit PollWithin(qel::Channel* channel) : channel(channel) {}
  qel::Channel* channel;
  bool ran = false;
  Values got;
  static void Run(void* self) {
    auto* p = static_cast<PollWithin*>(self);
    p->ran = true;
    p->got = PollFromAnyThread(p->channel);
  }
};

// Makes the changes of a folder that a hook or a test calls for: the
// first `modes` files other_<i> in it given a new mode (one change each),
// then, when `newest` is set, a match renamed into it (one change) that is
// the newest, with `value`.
struct FolderChanges {
  std::string dir;
  std::string staging;
  int modes = 0;
  std::string newest;
  double value = 0;
  std::int64_t mtime = 0;
  static void Run(void* self) { static_cast<FolderChanges*>(self)->Make(); }
  void Make() const {
    for (int i = 0; i < modes; ++i) {
      const std::string path = dir + "/other_" + std::to_string(i);
      struct stat st;
      EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(::chmod(path.c_str(), (st.st_mode & 0777) ^ 0040), 0) << path;
    }
    if (newest.empty()) return;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f\n", value);
    EXPECT_TRUE(WriteFileAt(staging, text, mtime));
    EXPECT_TRUE(RenameOver(staging, dir + "/" + newest));
  }
};

class WatchTableTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    instancesBefore_ = InotifyInstances().size();
    qelhost::SetCallObserver([](const Call& call) {
      if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr) {
        Delivered().Add(call.channel, call.message->value);
      }
    });
  }
  void TearDown() override {
    qelhost::SetCallObserver(nullptr);
    FaultTest::TearDown();
  }

  // A folder `name` with T_1.csv (1.5) and `others` files that match no
  // pattern here, to be given new modes.
  std::string MakeFolder(const std::string& name, int others = 0) {
    const std::string dir = PathFor(name);
    EXPECT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "1.5\n", kT0);
    for (int i = 0; i < others; ++i) Write(dir + "/other_" + std::to_string(i), "0\n", kT0);
    return dir;
  }
  FolderChanges ChangesOf(const std::string& dir, int modes, const std::string& newest, double value,
                          std::int64_t mtime) {
    FolderChanges c;
    c.dir = dir;
    c.staging = PathFor("staging");
    c.modes = modes;
    c.newest = newest;
    c.value = value;
    c.mtime = mtime;
    return c;
  }
  // The module's instance: the one inotify instance more than the process
  // had before the test.
  std::vector<InotifyWatch> ModuleWatches() {
    const auto now = InotifyInstances();
    EXPECT_EQ(now.size(), instancesBefore_ + 1) << "the module holds one instance";
    return now.empty() ? std::vector<InotifyWatch>{} : now.back();
  }
  bool ModuleHoldsNoInstance() { return InotifyInstances().size() == instancesBefore_; }

  std::size_t instancesBefore_ = 0;
};

TEST_F(WatchTableTest, PollsInsideAnotherPollsRingWriteSeeEveryChangeWhole) {
  // X's poll is inside its write of a change into the folder's ring when
  // the folder gets more changes and a new match, Y polls and Z (a new
  // channel) joins the folder: both wait for the table's lock, Y then sees
  // the new match by its name, Z lists at its first poll, and afterwards
  // all three follow a ring's worth of changes by name, listing nothing.
  const std::string dir = MakeFolder("dir", 16);
  qel::Channel* x = Watch(dir + "/T_*.csv");
  qel::Channel* y = Watch(dir + "/*.csv");
  qel::Channel* z = Watch(dir + "/T_?*.csv");
  ASSERT_TRUE(x && y && z);
  EXPECT_EQ(PollFromAnyThread(x), Values{1.5});
  EXPECT_EQ(PollFromAnyThread(y), Values{1.5});
  // One change for X's poll to write; inside that write, 13 more and the
  // new match: Y is then 15 changes behind, within the ring.
  FolderChanges first = ChangesOf(dir, 1, "", 0, 0);
  first.Make();
  FolderChanges inside = ChangesOf(dir, 13, "T_2.csv", 2.5, kT0 + 1);
  PollBeside yPolls(before_, y);
  yPolls.first = &FolderChanges::Run;
  yPolls.firstContext = &inside;
  PollBeside zJoins(before_, z);
  struct Both {
    PollBeside* a;
    PollBeside* b;
    static void Run(void* self) {
      PollBeside::Run(static_cast<Both*>(self)->a);
      PollBeside::Run(static_cast<Both*>(self)->b);
    }
  } both{&yPolls, &zJoins};
  reset_();
  before_(qel::kFaultWatchRingWrite, 1, &Both::Run, &both);
  EXPECT_EQ(PollFromAnyThread(x), Values{}) << "X's poll read only the first change";
  EXPECT_EQ(yPolls.Join(), Values{2.5});
  EXPECT_EQ(zJoins.Join(), Values{2.5});
  EXPECT_EQ(count_(qel::kFaultList), 1) << "Z's first poll alone lists";
  reset_();
  EXPECT_EQ(PollFromAnyThread(x), Values{2.5});
  EXPECT_EQ(count_(qel::kFaultList), 0);
  // A whole ring of changes, the new match last: each channel, Z
  // included, is exactly a ring behind and reads every name.
  ChangesOf(dir, static_cast<int>(qel::platform::kFolderChangesKept) - 1, "T_3.csv", 3.5, kT0 + 2).Make();
  reset_();
  for (qel::Channel* ch : {x, y, z}) EXPECT_EQ(PollFromAnyThread(ch), Values{3.5});
  EXPECT_EQ(count_(qel::kFaultList), 0) << "no channel lists while its watch holds";
}

TEST_F(WatchTableTest, ChangesBetweenTwoPollsWhileAnotherChannelReadsThem) {
  // X and Y share the folder's record. Between two polls of X the folder
  // gets `changes` changes, the new match last; Y's poll reads them from
  // the instance either just before X's poll takes the table's lock or
  // while X's poll holds it, writing them into the ring. A ring holds 16:
  // with 16 neither lists, with 17 each lists once; both deliver the match.
  struct Case {
    int changes;
    bool insideRingWrite;
    long listings;
  };
  const int kept = static_cast<int>(qel::platform::kFolderChangesKept);
  const Case cases[] = {{kept, false, 0}, {kept + 1, false, 2}, {kept, true, 0}, {kept + 1, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.changes << " changes, Y reads "
                                      << (c.insideRingWrite ? "inside X's ring write" : "before X's lock"));
    const std::string dir = MakeFolder("case" + std::to_string(&c - cases), kept + 1);
    qel::Channel* x = Watch(dir + "/T_*.csv");
    qel::Channel* y = Watch(dir + "/T_*");
    ASSERT_TRUE(x && y);
    EXPECT_EQ(PollFromAnyThread(x), Values{1.5});
    EXPECT_EQ(PollFromAnyThread(y), Values{1.5});
    EXPECT_EQ(PollFromAnyThread(x), Values{});
    ChangesOf(dir, c.changes - 1, "T_2.csv", 2.5, kT0 + 1).Make();
    reset_();
    Values yGot;
    if (c.insideRingWrite) {
      PollBeside yPolls(before_, y);
      before_(qel::kFaultWatchRingWrite, 1, &PollBeside::Run, &yPolls);
      EXPECT_EQ(PollFromAnyThread(x), Values{2.5});
      yGot = yPolls.Join();
    } else {
      PollWithin yPolls(y);
      before_(qel::kFaultWatchLock, 1, &PollWithin::Run, &yPolls);
      EXPECT_EQ(PollFromAnyThread(x), Values{2.5});
      EXPECT_TRUE(yPolls.ran);
      yGot = yPolls.got;
    }
    EXPECT_EQ(yGot, Values{2.5});
    EXPECT_EQ(count_(qel::kFaultList), c.listings);
    reset_();
    EXPECT_EQ(PollFromAnyThread(x), Values{});
    EXPECT_EQ(PollFromAnyThread(y), Values{});
    EXPECT_EQ(count_(qel::kFaultList), 0);
    Destroy(x);
    Destroy(y);
  }
  EXPECT_TRUE(ModuleHoldsNoInstance());
}

TEST_F(WatchTableTest, FolderRemovedAndMadeAgainEndsItsDescriptorAndGetsANewOne) {
  // The kernel ends the folder's watch when the folder goes (IN_IGNORED):
  // its descriptor leaves the table, and no channel removes it again, not
  // even the last one to leave the ended record. The folder made again
  // gets a watch of its own, with another descriptor, which both channels
  // share and follow without listing.
  const std::string dir = MakeFolder("gone");
  qel::Channel* x = Watch(dir + "/T_*.csv");
  qel::Channel* y = Watch(dir + "/*.csv");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(PollFromAnyThread(x), Values{1.5});
  EXPECT_EQ(PollFromAnyThread(y), Values{1.5});
  const std::vector<InotifyWatch> old = ModuleWatches();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].inode, InodeOf(dir));
  reset_();
  ASSERT_EQ(std::system(("rm -r '" + dir + "'").c_str()), 0);
  EXPECT_EQ(PollFromAnyThread(x), Values{});
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_2.csv", "2.5\n", kT0 + 1);
  EXPECT_EQ(PollFromAnyThread(x), Values{2.5});
  EXPECT_EQ(PollFromAnyThread(y), Values{2.5}) << "Y left the ended record and joined the new one";
  EXPECT_EQ(count_(qel::kFaultWatchRemove), 0) << "an ended descriptor is not removed";
  const std::vector<InotifyWatch> now = ModuleWatches();
  ASSERT_EQ(now.size(), 1u) << "one watch, shared";
  EXPECT_NE(now[0].wd, old[0].wd);
  EXPECT_EQ(now[0].inode, InodeOf(dir));
  Write(dir + "/T_3.csv", "3.5\n", kT0 + 2);
  reset_();
  EXPECT_EQ(PollFromAnyThread(x), Values{3.5});
  EXPECT_EQ(PollFromAnyThread(y), Values{3.5});
  EXPECT_EQ(count_(qel::kFaultList), 0) << "the new folder is watched";
  Destroy(x);
  EXPECT_EQ(count_(qel::kFaultWatchRemove), 0) << "Y still holds the watch";
  Destroy(y);
  EXPECT_EQ(count_(qel::kFaultWatchRemove), 1) << "the last channel removes a live watch";
  EXPECT_TRUE(ModuleHoldsNoInstance());

  // Channels destroyed after their folder went, with no poll between: the
  // system's IN_IGNORED, still unread, ends the record before the last of
  // them lets go.
  const std::string again = MakeFolder("gone_unpolled");
  qel::Channel* channels[] = {Watch(again + "/T_*.csv"), Watch(again + "/*.csv")};
  for (qel::Channel* ch : channels) {
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(PollFromAnyThread(ch), Values{1.5});
  }
  ASSERT_EQ(std::system(("rm -r '" + again + "'").c_str()), 0);
  reset_();
  for (qel::Channel* ch : channels) Destroy(ch);
  EXPECT_EQ(count_(qel::kFaultWatchRemove), 0) << "an ended descriptor is not removed";
  EXPECT_TRUE(ModuleHoldsNoInstance());
}

TEST_F(WatchTableTest, LastChannelLeavingWhileAnotherJoins) {
  // X is the only channel on the folder and is destroyed while Y's first
  // poll makes Y's watch of it: Y joins X's watch before X lets go (Y's
  // poll runs just before X's close takes the table's lock), or comes in
  // after X removed it (Y waits for the lock while X is about to remove
  // it) and gets a new one. Either way Y then follows the folder without
  // listing, with one watch of it.
  // A channel on another folder keeps the instance.
  const std::string other = MakeFolder("other");
  qel::Channel* keeper = Watch(other + "/T_*.csv");
  ASSERT_NE(keeper, nullptr);
  EXPECT_EQ(PollFromAnyThread(keeper), Values{1.5});
  for (const bool joinsFirst : {true, false}) {
    SCOPED_TRACE(joinsFirst ? "Y joins before X lets go" : "Y comes in while X removes the watch");
    const std::string dir = MakeFolder(joinsFirst ? "joins" : "after");
    qel::Channel* x = Watch(dir + "/T_*.csv");
    qel::Channel* y = Watch(dir + "/*.csv");
    ASSERT_TRUE(x && y);
    EXPECT_EQ(PollFromAnyThread(x), Values{1.5});
    reset_();
    Values yGot;
    if (joinsFirst) {
      PollWithin yPolls(y);
      before_(qel::kFaultWatchLock, 1, &PollWithin::Run, &yPolls);
      Destroy(x);
      EXPECT_TRUE(yPolls.ran);
      yGot = yPolls.got;
    } else {
      PollBeside yPolls(before_, y);
      before_(qel::kFaultWatchRemove, 1, &PollBeside::Run, &yPolls);
      Destroy(x);
      yGot = yPolls.Join();
    }
    EXPECT_EQ(yGot, Values{1.5});
    EXPECT_EQ(count_(qel::kFaultWatchRemove), joinsFirst ? 0 : 1);
    EXPECT_EQ(count_(qel::kFaultWatchInstance), 0) << "the keeper's instance serves";
    const std::vector<InotifyWatch> watches = ModuleWatches();
    ASSERT_EQ(watches.size(), 2u) << "the keeper's folder and this one";
    EXPECT_EQ(watches[0].inode == InodeOf(dir) || watches[1].inode == InodeOf(dir), true);
    Write(dir + "/T_2.csv", "2.5\n", kT0 + 1);
    reset_();
    EXPECT_EQ(PollFromAnyThread(y), Values{2.5});
    EXPECT_EQ(PollFromAnyThread(keeper), Values{});
    EXPECT_EQ(count_(qel::kFaultList), 0) << "the watches hold";
    Destroy(y);
    EXPECT_EQ(ModuleWatches().size(), 1u);
  }
  Destroy(keeper);
  EXPECT_TRUE(ModuleHoldsNoInstance());
}

TEST_F(WatchTableTest, TwoFirstPollsAtOnceOnAFreshInstanceShareIt) {
  // No channel holds a watch, so the module has no instance: X's first
  // poll makes it while Y's first poll waits for the table's lock. Both
  // get a watch in that one instance (one watch for one folder, two for
  // two), follow their folders without listing, and when both are gone so
  // is the instance, with nothing leaked.
  for (const bool oneFolder : {true, false}) {
    SCOPED_TRACE(oneFolder ? "one folder" : "two folders");
    ASSERT_TRUE(ModuleHoldsNoInstance());
    const std::string a = MakeFolder(oneFolder ? "one" : "a");
    const std::string b = oneFolder ? a : MakeFolder("b");
    qel::Channel* x = Watch(a + "/T_*.csv");
    qel::Channel* y = Watch(b + "/*.csv");
    ASSERT_TRUE(x && y);
    reset_();
    PollBeside yPolls(before_, y);
    before_(qel::kFaultWatchInstance, 1, &PollBeside::Run, &yPolls);
    EXPECT_EQ(PollFromAnyThread(x), Values{1.5});
    EXPECT_EQ(yPolls.Join(), Values{1.5});
    EXPECT_EQ(count_(qel::kFaultWatchInstance), 1) << "one instance made";
    EXPECT_EQ(ModuleWatches().size(), oneFolder ? 1u : 2u);
    Write(a + "/T_2.csv", "2.5\n", kT0 + 1);
    if (!oneFolder) Write(b + "/T_2.csv", "2.5\n", kT0 + 1);
    reset_();
    EXPECT_EQ(PollFromAnyThread(x), Values{2.5});
    EXPECT_EQ(PollFromAnyThread(y), Values{2.5});
    EXPECT_EQ(count_(qel::kFaultList), 0) << "both watches hold";
    Destroy(x);
    Destroy(y);
    EXPECT_TRUE(ModuleHoldsNoInstance()) << "the instance went with the last watch";
  }
  EXPECT_FALSE(LeaksFound());
}

TEST_F(WatchTableTest, WatchThatFailedOnceIsTriedAgainAtTheNextPoll) {
  // The first poll's watch fails with a failure that may pass (one call
  // failed, not every call): that poll delivers from its listing, the next
  // lists again and gets the watch, where the folder's unchanged status
  // would have listed nothing; from then on a match written in place, which
  // leaves the folder's status alone, is seen without a listing.
  const std::string dir = MakeFolder("once");
  Write(dir + "/T_0.csv", "0.5\n", kT0 - 10);
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  reset_();
  fail_(qel::kFaultWatch, 1);
  EXPECT_EQ(PollFromAnyThread(ch), Values{1.5});
  EXPECT_EQ(count_(qel::kFaultList), 1);
  EXPECT_TRUE(ModuleHoldsNoInstance()) << "no watch was had";
  reset_();
  EXPECT_EQ(PollFromAnyThread(ch), Values{});
  EXPECT_EQ(count_(qel::kFaultList), 1) << "listed again, with the watch tried again";
  EXPECT_EQ(ModuleWatches().size(), 1u);
  Write(dir + "/T_0.csv", "0.75\n", kT0 + 10);
  reset_();
  EXPECT_EQ(PollFromAnyThread(ch), Values{0.75});
  EXPECT_EQ(count_(qel::kFaultList), 0) << "the watch tells";
  Destroy(ch);
}

// 8 threads poll pattern channels on 4 shared folders, each thread 6 of
// them, while a writer renames new newest files into the folders, gives
// other files new modes (at times more than a ring's worth between two
// polls), and now and then removes a folder and makes it again; the
// pollers replace a channel now and then. About a second under
// ThreadSanitizer.
constexpr int kFolders = 4;
constexpr int kPollThreads = 8;
constexpr int kChannelsPerThread = 6;
constexpr int kRounds = 300;
constexpr int kReplaceEvery = 25;

TEST_F(WatchTableTest, ThreadsPollingChannelsThatShareFolders) {
  const char* const patterns[] = {"T_*.csv", "*.csv", "T_*", "T_?*.csv"};
  std::string dirs[kFolders];
  std::mutex writtenMu;
  std::set<double> written[kFolders];
  for (int f = 0; f < kFolders; ++f) {
    dirs[f] = MakeFolder("shared" + std::to_string(f), 4);
    written[f].insert(1.5);
  }
  const auto wasWritten = [&](int f, double v) {
    std::lock_guard<std::mutex> lock(writtenMu);
    return written[f].count(v) != 0;
  };
  struct Poller {
    qel::Channel* ch;
    int folder;
    std::unique_ptr<qelhost::Config> config;
  };
  const auto make = [&](int folder, int pattern) {
    Poller p{nullptr, folder, std::make_unique<qelhost::Config>()};
    p.config->Set("Type", "FILE").Set("File", dirs[folder] + "/" + patterns[pattern % 4]);
    p.ch = target().AddChannel(*p.config);
    return p;
  };
  std::vector<std::vector<Poller>> pollers(kPollThreads);
  for (int t = 0; t < kPollThreads; ++t) {
    for (int i = 0; i < kChannelsPerThread; ++i) {
      pollers[t].push_back(make((t + i) % kFolders, t + i));
      ASSERT_NE(pollers[t].back().ch, nullptr);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> failures{0};
  std::atomic<long> delivered{0};
  std::thread writer([&] {
    const std::string staging = PathFor("staging");
    for (long n = 2; !stop; ++n) {
      const int f = static_cast<int>(n % kFolders);
      const double v = static_cast<double>(n) + 0.25;
      if (n % 97 == 0) {
        // The folder removed and made again, with the newest file.
        if (std::system(("rm -r '" + dirs[f] + "'").c_str()) != 0 || !MakeDir(dirs[f])) ++failures;
        for (int i = 0; i < 4; ++i) {
          if (!WriteFileAt(dirs[f] + "/other_" + std::to_string(i), "0\n", kT0)) ++failures;
        }
      }
      {
        std::lock_guard<std::mutex> lock(writtenMu);
        written[f].insert(v);
      }
      FolderChanges c;
      c.dir = dirs[f];
      c.staging = staging;
      c.modes = n % 7 == 0 ? 4 : 1;
      c.newest = "T_" + std::to_string(n) + ".csv";
      c.value = v;
      c.mtime = kT0 + n;
      for (int i = 0; i < (n % 11 == 0 ? 5 : 1); ++i) c.Make();
      if (n >= 2 + 4 * kFolders) RemoveFile(dirs[f] + "/T_" + std::to_string(n - 4 * kFolders) + ".csv");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kPollThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (round % kReplaceEvery == kReplaceEvery - 1) {
          Poller& old = pollers[t][static_cast<std::size_t>(round / kReplaceEvery) % kChannelsPerThread];
          qelhost::DestroyChannel(old.ch);
          old = make(old.folder, t + round);
          if (old.ch == nullptr) {
            ++bad;
            return;
          }
        }
        for (Poller& p : pollers[t]) {
          const Values got = PollFromAnyThread(p.ch);
          delivered += static_cast<long>(got.size());
          if (got.size() > 1) ++bad;
          for (const double v : got) bad += !wasWritten(p.folder, v);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "values delivered that were never written in the channel's folder";
  EXPECT_GT(delivered.load(), 0);

  // With the writer gone, a last newest file in each folder: every channel
  // delivers it, and then its unchanged poll lists nothing.
  for (int f = 0; f < kFolders; ++f) {
    ChangesOf(dirs[f], 0, "T_last.csv", 1e6 + f + 0.5, kT0 + 100000000).Make();
  }
  for (std::vector<Poller>& mine : pollers) {
    for (Poller& p : mine) {
      Values got = PollFromAnyThread(p.ch);
      const Values look = PollFromAnyThread(p.ch);
      got.insert(got.end(), look.begin(), look.end());
      EXPECT_EQ(got, Values{1e6 + p.folder + 0.5}) << dirs[p.folder];
    }
  }
  reset_();
  for (std::vector<Poller>& mine : pollers) {
    for (Poller& p : mine) EXPECT_EQ(PollFromAnyThread(p.ch), Values{});
  }
  EXPECT_EQ(count_(qel::kFaultList), 0) << "every watch holds";
  for (std::vector<Poller>& mine : pollers) {
    for (Poller& p : mine) qelhost::DestroyChannel(p.ch);
  }
  EXPECT_TRUE(ModuleHoldsNoInstance());
}

}  // namespace
}  // namespace qeltest
