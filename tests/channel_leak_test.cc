// Channels by the ten thousand, created, polled and destroyed: the heap
// must stay flat. The count is 10,000; the environment variable
// QEL_LEAK_CHANNELS sets another (100000 for the full run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel_file/line_reader.h"
#include "tests/channel_test_base.h"
#include "tests/heap_usage.h"
#include "tests/leak_check.h"

namespace qeltest {
namespace {

constexpr long kDefaultChannels = 10000;
constexpr const char kCountVariable[] = "QEL_LEAK_CHANNELS";
// Channels alive at once.
constexpr long kBatch = 500;
// Growth allowed per channel of the second half: less than any block the
// module takes from its heap, with the heap's own overhead.
constexpr std::size_t kBytesPerChannel = 16;

long ChannelCount() {
  const char* text = std::getenv(kCountVariable);
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 ? n : kDefaultChannels;
}

class LeakTest : public ChannelTest {
 protected:
  // One way of using a channel: its config, shared by all channels of the
  // kind, and what its first poll delivers.
  struct Kind {
    const char* label;
    std::unique_ptr<qelhost::Config> config;
    Values first;
  };

  void SetUp() override {
    ChannelTest::SetUp();
    const std::string small = PathFor("small");
    Write(small, "1.5\n2.5\n", kT0);
    // Larger than the reader's stack block, so its last line is read
    // through the heap buffer.
    std::string large;
    while (large.size() <= qel::LineReader::kStackBlock + 1000) large += "0.25\n";
    Write(PathFor("large"), large + "4.5\n", kT0);
    const std::string dir = PathFor("dir");
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "3.5\n", kT0 + 1);
    Write(dir + "/T_0.csv", "9.5\n", kT0);

    AddKind("last line", {{"File", small}}, {2.5});
    AddKind("first line", {{"File", small}, {"FirstLine", ""}}, {1.5});
    AddKind("large file", {{"File", PathFor("large")}}, {4.5});
    AddKind("pattern", {{"File", dir + "/T_*.csv"}}, {3.5});
    AddKind("rejected file and format", {{"File", dir + "*/x"}, {"ScanFormat", "%d"}}, {});
    AddKind("missing file", {{"File", PathFor("missing")}}, {});
  }

  void AddKind(const char* label, const std::vector<std::pair<std::string, std::string>>& params, Values first) {
    auto config = std::make_unique<qelhost::Config>();
    config->Set("Type", "FILE").Set("Name", label);
    for (const auto& kv : params) config->Set(kv.first, kv.second);
    kinds_.push_back(Kind{label, std::move(config), std::move(first)});
  }

  // Creates `count` channels, kBatch at a time, the kinds in turn; polls
  // each twice and describes it; destroys the batch. Stops at the first
  // wrong answer.
  void Cycle(long count) {
    std::vector<std::pair<qel::Channel*, const Kind*>> live;
    live.reserve(kBatch);
    for (long made = 0; made < count;) {
      live.clear();
      for (long i = 0; i < kBatch && made < count; ++i, ++made) {
        const Kind& kind = kinds_[static_cast<std::size_t>(made) % kinds_.size()];
        qel::Channel* ch = target().AddChannel(*kind.config);
        ASSERT_NE(ch, nullptr) << kind.label;
        live.emplace_back(ch, &kind);
      }
      for (const auto& entry : live) {
        ASSERT_EQ(Poll(entry.first), entry.second->first) << entry.second->label;
        ASSERT_EQ(Poll(entry.first), Values{}) << entry.second->label;
        ASSERT_EQ(qelhost::SendEvent(entry.first, qel::EVT_DESCRIBE), 1);
      }
      for (const auto& entry : live) qelhost::DestroyChannel(entry.first);
      qelhost::ClearCalls();
    }
  }

  std::vector<Kind> kinds_;
};

TEST_F(LeakTest, ChannelsCreatedPolledAndDestroyedLeaveTheHeapFlat) {
  const long half = ChannelCount() / 2;
  // The first half brings the process's own buffers to their size.
  Cycle(half);
  if (HasFatalFailure()) return;
  std::size_t afterFirst = 0;
  ASSERT_TRUE(HeapBytesInUse(&afterFirst));
  Cycle(half);
  if (HasFatalFailure()) return;
  std::size_t afterSecond = 0;
  ASSERT_TRUE(HeapBytesInUse(&afterSecond));
  EXPECT_EQ(qelhost::LiveChannels(), 0);
  EXPECT_FALSE(LeaksFound());

  const long long bound = static_cast<long long>(half * kBytesPerChannel);
  const long long growth = static_cast<long long>(afterSecond) - static_cast<long long>(afterFirst);
  EXPECT_LT(growth, bound) << "after " << half << " more channels";

  // The measure does see a leak of that size: one small block per channel.
  std::vector<std::unique_ptr<char[]>> leak;
  for (long i = 0; i < half; ++i) leak.emplace_back(new char[kBytesPerChannel]);
  std::size_t withLeak = 0;
  ASSERT_TRUE(HeapBytesInUse(&withLeak));
  EXPECT_GE(static_cast<long long>(withLeak) - static_cast<long long>(afterSecond), bound);
}

// The read buffer that the channels share stays while any of them lives,
// and goes with the last, so that a host which unloads the module then
// loses nothing.
TEST_F(LeakTest, TheLastChannelTakesTheSharedReadBufferWithIt) {
  const Kind& large = kinds_[2];
  ASSERT_EQ(large.first, Values{4.5});
  // One round first brings the process's own buffers to their size.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first round" : "second round");
    std::size_t before = 0;
    ASSERT_TRUE(HeapBytesInUse(&before));
    qel::Channel* first = target().AddChannel(*large.config);
    qel::Channel* second = target().AddChannel(*large.config);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Poll(first), large.first);
    EXPECT_EQ(Poll(second), large.first);
    qelhost::DestroyChannel(first);
    qelhost::ClearCalls();
    std::size_t oneLeft = 0;
    ASSERT_TRUE(HeapBytesInUse(&oneLeft));
    qelhost::DestroyChannel(second);
    qelhost::ClearCalls();
    std::size_t after = 0;
    ASSERT_TRUE(HeapBytesInUse(&after));
    const long long buffer = static_cast<long long>(qel::LineReader::kHeapBlock);
    EXPECT_GE(static_cast<long long>(oneLeft) - static_cast<long long>(before), buffer);
    EXPECT_LT(static_cast<long long>(after) - static_cast<long long>(before), buffer / 8);
  }
}

}  // namespace
}  // namespace qeltest
