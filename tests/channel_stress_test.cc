// Channels polled every 2 ms beside a writer that writes as fast as it
// can, as the commonest writers do: a file truncated and written anew in
// one write of more than a page (fopen "w"), and whole lines appended
// (O_APPEND). Whatever the scheduler does, no channel delivers a line that
// was never the last line, nor a cut one, but where the README admits it:
// a write stalled half-way for longer than a poll interval (the writer
// measures its writes, and such a write excuses what the polls during it
// delivered); and each channel ends on the writer's last line. The test
// asserts nothing of how many values came: that is the benchmark's.
// QEL_STRESS_SECONDS sets how long each writer runs (default 1.5).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

constexpr int kChannels = 8;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Polls of each channel after the writer stopped: far more than the file
// system's time resolution takes to pass at one poll every 2 ms.
constexpr int kFinalPolls = 50;
// The appended file stops growing at this size.
constexpr long kAppendLimit = 64L << 20;
// Lines of a rewritten version: kVersionLines of 16 characters, more than
// a page.
constexpr int kVersionLines = 300;

// A write that lasts this long was stalled half-way for a poll interval.
std::int64_t StallNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count(); }

// The deliveries of this thread's polls.
thread_local std::vector<double> tDelivered;

double StressSeconds() {
  const char* text = std::getenv("QEL_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 1.5;
}

// Version k of the rewritten file: lines that hold k + 0.25, then the last
// one, k + 0.5.
std::string Version(long k) {
  char line[17];
  std::snprintf(line, sizeof line, "%15.2f\n", k + 0.25);
  std::string s;
  for (int i = 1; i < kVersionLines; ++i) s += line;
  std::snprintf(line, sizeof line, "%15.2f\n", k + 0.5);
  return s + line;
}

// Line k of the appended file, k + 0.5 after 0 to 36 spaces, so that lines
// cross pages at every place.
std::string AppendedLine(long k) { return std::string(k % 37, ' ') + std::to_string(k) + ".5\n"; }

// Writes with one write() per call, as the writers of the cases do.
std::FILE* Unbuffered(const std::string& path, const char* mode) {
  std::FILE* f = OpenStream(path, mode);
  if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

class StressTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    qelhost::SetCallObserver([](const qelhost::Call& call) {
      if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr) {
        tDelivered.push_back(call.message->value);
      }
    });
  }
  void TearDown() override {
    qelhost::SetCallObserver(nullptr);
    ChannelTest::TearDown();
  }

  struct Figures {
    long writes = 0;
    long polls = 0;
    long delivered = 0;
    long bad = 0;
    long excused = 0;
    long wrongEnd = 0;
  };

  // Runs `write(k)` for k = 1, 2, ... as fast as it can until the time is
  // up or it returns false, while kChannels channels on `path` poll every
  // kPollInterval on threads of their own. A delivered value is good when
  // it is k + 0.5 for a k whose write had begun by then; `rising` also wants no value
  // below the one before. A bad value is excused when a write that was in
  // progress during this poll or the one before lasted at least a poll
  // interval. After the writer stops, each channel's last value must be
  // that of the last k written.
  Figures Run(const std::string& path, bool (*write)(const std::string&, long), bool rising) {
    std::vector<qel::Channel*> channels;
    for (int i = 0; i < kChannels; ++i) {
      channels.push_back(Watch(path));
      EXPECT_NE(channels.back(), nullptr);
      if (channels.back() == nullptr) return {};
    }
    // The k of the write begun last, and of the one finished last.
    std::atomic<long> begun{0};
    std::atomic<long> written{0};
    std::atomic<bool> stopped{false};
    std::atomic<long> polls{0};
    std::atomic<long> delivered{0};
    std::atomic<long> bad{0};
    std::atomic<long> excused{0};
    std::atomic<long> wrongEnd{0};
    // The k of the writes that lasted a poll interval or more, and of the
    // one in progress since.
    std::mutex slowLock;
    std::set<long> slow;
    std::atomic<std::int64_t> begunAt{0};
    const auto nanosNow = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    // Whether a write k with first <= k <= last lasted a poll interval, or
    // the one in progress has so far.
    const auto stalled = [&](long first, long last) {
      const long current = begun;
      if (current >= first && current <= last && nanosNow() - begunAt >= StallNanos()) return true;
      std::lock_guard<std::mutex> hold(slowLock);
      const auto it = slow.lower_bound(first);
      return it != slow.end() && *it <= last;
    };
    std::vector<std::thread> pollers;
    for (qel::Channel* ch : channels) {
      pollers.emplace_back([&, ch] {
        double last = -1;
        int after = 0;
        long previousBefore = written;
        while (after < kFinalPolls) {
          if (stopped) ++after;
          const long before = written;
          tDelivered.clear();
          qelhost::SendEvent(ch, qel::EVT_POLL);
          ++polls;
          const long now = begun;
          for (const double v : tDelivered) {
            ++delivered;
            const double k = v - 0.5;
            const bool known = k == std::floor(k) && k >= 0 && k <= now;
            if (!known || (rising && v < last) || tDelivered.size() > 1) {
              if (tDelivered.size() == 1 && stalled(previousBefore + 1, now)) {
                ++excused;
              } else if (bad++ < 5) {
                ADD_FAILURE() << "delivered " << v << " with " << before << " to " << now << " written";
              }
            }
            last = v;
          }
          previousBefore = before;
          std::this_thread::sleep_for(kPollInterval);
        }
        if (last != written + 0.5) {
          ++wrongEnd;
          ADD_FAILURE() << "the channel ended on " << last << ", the writer on " << written + 0.5;
        }
      });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(StressSeconds());
    for (long k = 1; std::chrono::steady_clock::now() < end; ++k) {
      const std::int64_t start = nanosNow();
      begunAt = start;
      begun = k;
      if (!write(path, k)) break;
      written = k;
      if (nanosNow() - start >= StallNanos()) {
        std::lock_guard<std::mutex> hold(slowLock);
        slow.insert(k);
      }
    }
    stopped = true;
    for (std::thread& t : pollers) t.join();
    for (qel::Channel* ch : channels) Destroy(ch);
    Figures f;
    f.writes = written;
    f.polls = polls;
    f.delivered = delivered;
    f.bad = bad;
    f.excused = excused;
    f.wrongEnd = wrongEnd;
    std::printf("%ld writes (%zu stalled for a poll interval), %ld polls, %ld values delivered, %ld never last or "
                "cut, %ld of them during a stalled write, %ld channels ending elsewhere\n",
                f.writes, slow.size(), f.polls, f.delivered, f.bad + f.excused, f.excused, f.wrongEnd);
    return f;
  }
};

TEST_F(StressTest, TruncatedAndWrittenAnewInOneWrite) {
  const std::string path = PathFor("rewritten");
  Write(path, Version(0), kT0);
  const Figures f = Run(
      path,
      [](const std::string& p, long k) {
        std::FILE* file = Unbuffered(p, "wb");
        if (file == nullptr) return false;
        const std::string bytes = Version(k);
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        return std::fclose(file) == 0 && ok;
      },
      false);
  EXPECT_EQ(f.bad, 0);
  EXPECT_EQ(f.wrongEnd, 0);
}

TEST_F(StressTest, WholeLinesAppended) {
  const std::string path = PathFor("appended");
  Write(path, "0.5\n", kT0);
  static std::FILE* file = nullptr;
  static long size = 0;
  file = Unbuffered(path, "ab");
  ASSERT_NE(file, nullptr);
  size = 4;
  const Figures f = Run(
      path,
      [](const std::string&, long k) {
        const std::string line = AppendedLine(k);
        if (size + static_cast<long>(line.size()) > kAppendLimit) return false;
        size += static_cast<long>(line.size());
        return std::fwrite(line.data(), 1, line.size(), file) == line.size();
      },
      true);
  std::fclose(file);
  EXPECT_EQ(f.bad, 0);
  EXPECT_EQ(f.wrongEnd, 0);
}

}  // namespace
}  // namespace qeltest
