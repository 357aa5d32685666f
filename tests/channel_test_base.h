// What the channel event tests share: a fixture that makes files in the
// scratch folder, watches them with channels and polls them.
#ifndef QEL_TESTS_CHANNEL_TEST_BASE_H_
#define QEL_TESTS_CHANNEL_TEST_BASE_H_

#include <gtest/gtest.h>

#include <atomic>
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

class ChannelTest : public HostTest {
 protected:
  // A path in the scratch folder unique to this test.
  static std::string PathFor(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ScratchDir() + info->test_suite_name() + "." + info->name() + "." + name;
  }
  static void Write(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos = 0) {
    ASSERT_TRUE(WriteFileAt(path, bytes, mtime, nanos)) << path;
  }
  // A channel on `path` with `extra` parameters.
  qel::Channel* Watch(const std::string& path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("File", path);
    return AddFile(extra);
  }
  // Sends one poll and returns the values it delivered.
  static Values Poll(qel::Channel* ch) {
    qelhost::ClearCalls();
    EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_POLL), 0);
    return DeliveredValues();
  }
};

// A writer thread that rewrites `path` in place (truncate, then write) with
// each of `versions` in turn until stopped.
class RewriteLoop {
 public:
  RewriteLoop(std::string path, std::vector<std::string> versions)
      : path_(std::move(path)), versions_(std::move(versions)), thread_([this] { Run(); }) {}
  ~RewriteLoop() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    for (std::size_t i = 0; !stop_; ++i) RewriteFile(path_, versions_[i % versions_.size()]);
  }
  std::string path_;
  std::vector<std::string> versions_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_CHANNEL_TEST_BASE_H_
