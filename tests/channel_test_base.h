// What the channel event tests share: a fixture that makes files in the
// scratch folder, watches them with channels and polls them.
#ifndef QEL_TESTS_CHANNEL_TEST_BASE_H_
#define QEL_TESTS_CHANNEL_TEST_BASE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host_fixture.h"
#include "tests/test_files.h"

namespace qeltest {

constexpr std::int64_t kT0 = 1700000000;  // 2023-11-14

using Values = std::vector<double>;
// Channel parameters as key and text.
using Params = std::vector<std::pair<std::string, std::string>>;

class ChannelTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ++RunNumber();
  }
  // A path in the scratch folder unique to this run of this test, so that
  // a test repeated in one process (--gtest_repeat) makes its folders anew.
  static std::string PathFor(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ScratchDir() + info->test_suite_name() + "." + info->name() + "." + std::to_string(RunNumber()) + "." +
           name;
  }
  // Counts the tests run so far in this process.
  static int& RunNumber() {
    static int number = 0;
    return number;
  }
  static void Write(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos = 0) {
    ASSERT_TRUE(WriteFileAt(path, bytes, mtime, nanos)) << path;
  }
  // A channel on `path` with `extra` parameters.
  qel::Channel* Watch(const std::string& path, Params extra = {}) {
    extra.emplace_back("File", path);
    return AddFile(extra);
  }
  // Sends one poll and returns the values it delivered.
  static Values Poll(qel::Channel* ch) {
    qelhost::ClearCalls();
    EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_POLL), 0);
    return DeliveredValues();
  }
  // Sends two polls, a read and the look after it, and returns what both
  // delivered: a reading that waits for its look (a last line without its
  // newline after lines with one) comes at the second.
  static Values PollTwice(qel::Channel* ch) {
    Values got = Poll(ch);
    const Values look = Poll(ch);
    got.insert(got.end(), look.begin(), look.end());
    return got;
  }
  // Writes `bytes` with the time kT0 to this test's file "data", has a new
  // channel on `config` (whose Type and File are set here) poll it twice,
  // and destroys the channel. Returns what the polls delivered: the first
  // poll's reading, or the second's when the reading waited for its look
  // (a last line without its newline after lines with one).
  Values PollOnce(const std::string& bytes, qelhost::Config& config) {
    const std::string path = PathFor("data");
    Write(path, bytes, kT0);
    config.Set("Type", "FILE").Set("File", path);
    qel::Channel* ch = Add(config);
    EXPECT_NE(ch, nullptr);
    if (ch == nullptr) return {};
    Values got = Poll(ch);
    const Values look = Poll(ch);
    got.insert(got.end(), look.begin(), look.end());
    Destroy(ch);
    return got;
  }
  // Writes `bytes` to this test's file "data", has a new channel on
  // `params` poll it twice (a reading may wait for the look after it), and
  // destroys it. Returns what the polls delivered, and their log lines in
  // *logs.
  Values PollTwiceLogged(const std::string& bytes, const Params& params, std::vector<std::string>* logs) {
    const std::string path = PathFor("data");
    Write(path, bytes, kT0);
    qel::Channel* ch = Watch(path, params);
    EXPECT_NE(ch, nullptr);
    if (ch == nullptr) return {};
    Values got;
    for (int poll = 0; poll < 2; ++poll) {
      const Values values = Poll(ch);
      got.insert(got.end(), values.begin(), values.end());
      for (const qelhost::Call& call : CallsOf(qelhost::Op::kWriteLog)) logs->push_back(call.text);
    }
    Destroy(ch);
    return got;
  }
  Values PollOnce(const std::string& bytes, const Params& params = {}) {
    qelhost::Config config;
    for (const auto& kv : params) config.Set(kv.first, kv.second);
    return PollOnce(bytes, config);
  }
};

// A writer thread that rewrites `path` in place with each of `versions` in
// turn until stopped, holding each for `hold` before the next: it truncates
// the file and writes the new version, or, when that has the size of the
// one before, writes it over the old one, so that the size never changes.
class RewriteLoop {
 public:
  RewriteLoop(std::string path, std::vector<std::string> versions, std::chrono::microseconds hold)
      : path_(std::move(path)), versions_(std::move(versions)), hold_(hold), thread_([this] { Run(); }) {}
  ~RewriteLoop() { Stop(); }
  // Stops the writer. Returns the index in `versions` of the version that
  // its last successful rewrite wrote, or -1 when none succeeded.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return last_;
  }
  // How many rewrites have succeeded so far.
  long rewrites() const { return rewrites_; }

 private:
  void Run() {
    std::size_t size = 0;
    for (std::size_t i = 0; !stop_; ++i) {
      const int at = static_cast<int>(i % versions_.size());
      const std::string& version = versions_[at];
      if (version.size() == size ? !OverwriteFile(path_, version) : !RewriteFile(path_, version)) continue;
      size = version.size();
      last_ = at;
      ++rewrites_;
      std::this_thread::sleep_for(hold_);
    }
  }
  std::string path_;
  std::vector<std::string> versions_;
  std::chrono::microseconds hold_;
  std::atomic<bool> stop_{false};
  std::atomic<int> last_{-1};
  std::atomic<long> rewrites_{0};
  std::thread thread_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_CHANNEL_TEST_BASE_H_
