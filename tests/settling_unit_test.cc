// The time resolution that a file's modification time shows, from which a
// channel learns how long after a change its readings are racy.
#include <gtest/gtest.h>

#include <cstdint>

#include "qel_file/settling.h"

namespace qeltest {
namespace {

constexpr std::int64_t kT = 1700000000;  // an even second
constexpr std::int64_t kSecond = qel::kNanosPerSecond;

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
