// The time resolution that a file's modification time shows, from which a
// channel learns how long after a change its readings are racy.
#include <gtest/gtest.h>

#include <cstdint>

#include "qel_file/settling.h"

namespace qeltest {
namespace {

constexpr std::int64_t kT = 1700000000;  // an even second
constexpr std::int64_t kSecond = qel::platform::kNanosPerSecond;

TEST(SettlingRules, ResolutionShownByATime) {
  struct Case {
    std::int64_t mtime;
    std::int32_t nanos;
    std::int64_t resolution;
  };
  const Case cases[] = {
      {kT, 1, 1},
      {kT, 999999999, 1},
      {kT + 1, 500000000, 1},
      {kT + 1, 0, kSecond},
      {kT, 0, 2 * kSecond},
      {-1, 0, kSecond},
      {0, 0, 2 * kSecond},
  };
  for (const Case& c : cases) {
    qel::platform::FileStatus status{};
    status.mtime = c.mtime;
    status.mtimeNanos = c.nanos;
    EXPECT_EQ(qel::ResolutionShownBy(status), c.resolution) << c.mtime << " s " << c.nanos << " ns";
  }
}

}  // namespace
}  // namespace qeltest

namespace qeltest {
namespace {

// A whole reading of one finished line, read at one poll from a file whose
// status is `seen`, as the channel hands it to Settling.
qel::Verdict ReadOnce(qel::Settling* settling, std::int64_t at, const qel::platform::FileStatus& seen) {
  settling->Probed(seen);
  settling->ChangeSeen(at, seen, true);
  qel::ReadShown shown{};
  shown.seen = seen;
  shown.text = true;
  shown.finished = true;
  shown.end = seen.size;
  shown.bytes = qel::LineReader::Checked{0, seen.size, 1};
  shown.converted = true;
  shown.value = 1.5f;
  settling->Found(at, shown, false);
  return settling->Judge(shown);
}

qel::platform::FileStatus StatusAt(std::int64_t nanos, std::uint64_t size) {
  qel::platform::FileStatus status{};
  status.regular = true;
  status.mtime = nanos / kSecond;
  status.mtimeNanos = static_cast<std::int32_t>(nanos % kSecond);
  status.size = size;
  return status;
}

// A new time up to kOtherClockReach before the last poll that read comes
// from a slow clock: its reading waits. An older one was set after its
// write and is delivered at once.
TEST(SettlingRules, TimesBehindTheLastReadAsFarAsTheReach) {
  for (const std::int64_t extra : {std::int64_t{0}, kSecond}) {
    SCOPED_TRACE(::testing::Message() << "behind by the reach and " << extra << " ns");
    qel::Settling settling;
    settling.Start();
    const std::int64_t first = (kT + 1) * kSecond + 5000 * kSecond;
    // Whole odd seconds: a resolution of a second.
    EXPECT_TRUE(ReadOnce(&settling, first, StatusAt((kT + 1) * kSecond, 4)).deliver);
    const std::int64_t next = first + kSecond;
    const qel::Verdict verdict = ReadOnce(&settling, next, StatusAt(first - qel::kOtherClockReach - extra, 5));
    EXPECT_EQ(verdict.deliver, extra != 0);
    EXPECT_EQ(verdict.waits, extra == 0);
  }
}

// A time ahead of the host's clock keeps its reading racy only until the
// resolution has passed since the poll that first saw it, on the host's
// clock: the look then delivers it, and looks stop.
TEST(SettlingRules, TimesAheadSettleAResolutionAfterTheirFirstPoll) {
  qel::Settling settling;
  settling.Start();
  const std::int64_t at = (kT + 1) * kSecond;
  const qel::Verdict first = ReadOnce(&settling, at, StatusAt(at + 3600 * kSecond, 4));
  EXPECT_FALSE(first.deliver);
  EXPECT_TRUE(first.waits);
  settling.Probed(StatusAt(at + 3600 * kSecond, 4));
  EXPECT_TRUE(settling.Looked(at + kSecond - 1, qel::LookResult::kSame).deliver);
  EXPECT_TRUE(settling.WantsLook());
  settling.Probed(StatusAt(at + 3600 * kSecond, 4));
  EXPECT_FALSE(settling.Looked(at + kSecond, qel::LookResult::kSame).deliver);
  EXPECT_FALSE(settling.WantsLook());
}

}  // namespace
}  // namespace qeltest
