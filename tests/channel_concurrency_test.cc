// Many channels polled from several threads at once while writer threads
// rewrite, append to and replace their files, and channels come and go.
// Built, besides the usual builds, with ThreadSanitizer (the tsan preset),
// which must report nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using qelhost::Call;
using qelhost::Config;

// 48,000 polls and 448 channel creations in all, while the writers change
// the files some 60,000 times (about a second under ThreadSanitizer).
constexpr int kPollers = 4;
constexpr int kChannelsPerPoller = 12;
constexpr int kRounds = 1000;
// Every this many rounds a poller replaces one of its channels.
constexpr int kReplaceEvery = 10;
// An appended file starts again once it is this large (whole lines).
constexpr std::size_t kAppendLimit = 3072 * 16;

// What the writers have put in one watched file, or in the folder a
// pattern watches: every value any version held.
struct Written {
  std::mutex mu;
  std::set<double> values;
  void Add(double v) {
    std::lock_guard<std::mutex> lock(mu);
    values.insert(v);
  }
  bool Has(double v) {
    std::lock_guard<std::mutex> lock(mu);
    return values.count(v) != 0;
  }
};

// A value no writer has used yet; each is exact in a float.
double NextValue() {
  static std::atomic<long> next{1};
  return static_cast<double>(next++) + 0.25;
}

// `count` lines that hold `value`, each of kLineSize characters: a file
// system shows a writer's data a page at a time, so that only lines that
// never cross a page boundary are whole at every moment a reader can see.
constexpr int kLineSize = 16;
std::string Lines(double value, int count) {
  char line[kLineSize + 1];
  std::snprintf(line, sizeof line, "%15.2f\n", value);
  std::string s;
  for (int i = 0; i < count; ++i) s += line;
  return s;
}

// RenameOver, tried again while it fails: Windows refuses to replace a file
// that a poll holds open at that moment.
bool RenameOverRetrying(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (RenameOver(from, to)) return true;
    std::this_thread::yield();
  }
  return false;
}

// Deliveries recorded on this thread, through the host's call observer.
thread_local std::vector<std::pair<qel::Channel*, double>> tDelivered;

class ConcurrencyTest : public ChannelTest {
 protected:
  // The watched targets: plain files by the way they are written, then the
  // folder of a pattern.
  enum Target { kRewritten0, kRewritten1, kAppended0, kAppended1, kRenamed0, kRenamed1, kPattern, kTargets };

  void SetUp() override {
    ChannelTest::SetUp();
    for (int t = 0; t < kPattern; ++t) paths_[t] = PathFor("file" + std::to_string(t));
    dir_ = PathFor("dir");
    ASSERT_TRUE(MakeDir(dir_));
    paths_[kPattern] = dir_ + "/T_*.csv";
    for (int t = 0; t < kPattern; ++t) {
      const double v = NextValue();
      written_[t].Add(v);
      Write(paths_[t], Lines(v, 1), kT0);
    }
    qelhost::SetCallObserver([](const Call& call) {
      if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr) {
        tDelivered.emplace_back(call.channel, call.message->value);
      }
    });
  }
  void TearDown() override {
    qelhost::SetCallObserver(nullptr);
    ChannelTest::TearDown();
  }

  // A channel of one poller, with the config it owns.
  struct Watcher {
    std::unique_ptr<Config> config;
    qel::Channel* channel = nullptr;
    int target = 0;
  };

  Watcher NewWatcher(int watched, bool firstLine) {
    Watcher w;
    w.config = std::make_unique<Config>();
    w.config->Set("Type", "FILE").Set("File", paths_[watched]);
    if (firstLine) w.config->Set("FirstLine", "1");
    w.channel = target().AddChannel(*w.config);
    w.target = watched;
    return w;
  }

  // Rewrites the two rewritten files in place, and replaces the renamed
  // ones and the newest file of the pattern folder by renames, until told
  // to stop. Counts what failed.
  void RewriteAndRename(const std::atomic<bool>& stop, std::atomic<int>* failures) {
    for (long n = 0; !stop; ++n) {
      const double v = NextValue();
      const int t = static_cast<int>(n % 5);
      if (t < 2) {
        written_[kRewritten0 + t].Add(v);
        if (!RewriteFile(paths_[kRewritten0 + t], Lines(v, 20))) ++*failures;
        continue;
      }
      const std::string staging = PathFor("staging");
      if (!RewriteFile(staging, Lines(v, 20))) ++*failures;
      if (t < 4) {
        written_[kRenamed0 + t - 2].Add(v);
        if (!RenameOverRetrying(staging, paths_[kRenamed0 + t - 2])) ++*failures;
      } else {
        // A new newest file in the pattern's folder; the oldest goes.
        written_[kPattern].Add(v);
        if (!RenameOverRetrying(staging, dir_ + "/T_" + std::to_string(n) + ".csv")) ++*failures;
        if (n >= 20 && !RemoveFile(dir_ + "/T_" + std::to_string(n - 20) + ".csv")) ++*failures;
      }
    }
  }

  // Appends one line at a time to the appended files, starting them again
  // when they grow large, until told to stop.
  void Append(const std::atomic<bool>& stop, std::atomic<int>* failures) {
    std::size_t sizes[2] = {0, 0};
    for (long n = 0; !stop; ++n) {
      const int i = static_cast<int>(n % 2);
      const double v = NextValue();
      const std::string line = Lines(v, 1);
      written_[kAppended0 + i].Add(v);
      if (sizes[i] > kAppendLimit) {
        sizes[i] = 0;
        if (!RewriteFile(paths_[kAppended0 + i], "")) ++*failures;
      }
      std::FILE* f = std::fopen(paths_[kAppended0 + i].c_str(), "ab");
      if (f == nullptr || std::fwrite(line.data(), 1, line.size(), f) != line.size()) ++*failures;
      if (f != nullptr) std::fclose(f);
      sizes[i] += line.size();
    }
  }

  // Polls its channels for kRounds rounds, replacing one now and then, and
  // checks every value delivered against what the writers wrote.
  void PollRounds(std::vector<Watcher>* watchers, std::atomic<int>* bad, std::atomic<int>* delivered) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % kReplaceEvery == kReplaceEvery - 1) {
        Watcher& old = (*watchers)[static_cast<std::size_t>(round / kReplaceEvery) % watchers->size()];
        const int watched = old.target;
        const bool firstLine = (old.channel->flags & qel::FLAG_FIRST_LINE) != 0;
        qelhost::DestroyChannel(old.channel);
        old = NewWatcher(watched, firstLine);
        if (old.channel == nullptr) {
          ++*bad;
          return;
        }
      }
      for (Watcher& w : *watchers) {
        tDelivered.clear();
        qelhost::SendEvent(w.channel, qel::EVT_POLL);
        for (const auto& d : tDelivered) {
          ++*delivered;
          if (d.first != w.channel || !written_[w.target].Has(d.second)) ++*bad;
        }
        if (tDelivered.size() > 1) ++*bad;
      }
    }
  }

  std::string paths_[kTargets];
  std::string dir_;
  Written written_[kTargets];
};

TEST_F(ConcurrencyTest, ChannelsPolledFromThreadsWhileFilesChange) {
  std::vector<std::vector<Watcher>> watchers(kPollers);
  for (int p = 0; p < kPollers; ++p) {
    for (int i = 0; i < kChannelsPerPoller; ++i) {
      watchers[p].push_back(NewWatcher((p * kChannelsPerPoller + i) % kTargets, i % 3 == 2));
      ASSERT_NE(watchers[p].back().channel, nullptr);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> writeFailures{0};
  std::atomic<int> bad{0};
  std::atomic<int> delivered{0};
  std::thread rewriter([&] { RewriteAndRename(stop, &writeFailures); });
  std::thread appender([&] { Append(stop, &writeFailures); });
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) pollers.emplace_back([&, p] { PollRounds(&watchers[p], &bad, &delivered); });
  for (std::thread& t : pollers) t.join();
  stop = true;
  rewriter.join();
  appender.join();
  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "values delivered that no version held, or by the wrong channel";
  EXPECT_GT(delivered.load(), 0);

  // With the writers gone, each file gets a last version: every channel
  // ends on its value, after at most one reading that waited when the
  // writers stopped, which arrives first (one the writers wrote).
  double last[kTargets];
  for (int t = 0; t < kTargets; ++t) {
    last[t] = 1e6 + t + 0.5;
    const std::string path = t == kPattern ? dir_ + "/T_last.csv" : paths_[t];
    Write(path, Lines(last[t], 1), t == kPattern ? 4102444800 : kT0 + t);
  }
  for (std::vector<Watcher>& mine : watchers) {
    for (Watcher& w : mine) {
      // The pattern's last file is dated 2100, ahead of the clock: racy,
      // its reading waits for the look of the poll after.
      const Values got = PollTwice(w.channel);
      ASSERT_FALSE(got.empty()) << paths_[w.target];
      EXPECT_EQ(got.back(), last[w.target]) << paths_[w.target];
      EXPECT_LE(got.size(), 2u) << paths_[w.target];
      if (got.size() == 2) EXPECT_TRUE(written_[w.target].Has(got.front())) << paths_[w.target];
      qelhost::DestroyChannel(w.channel);
    }
  }
}

}  // namespace
}  // namespace qeltest
