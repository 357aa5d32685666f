// Files that other programs change under the channel, through the module's
// real boundary in both builds: deleted or replaced between polls, growing
// while they are read, and lines around the 255-character piece size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using ChangesTest = ChannelTest;

TEST_F(ChangesTest, DeletedBetweenPollsAndMadeAgain) {
  const std::string path = PathFor("data");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  ASSERT_TRUE(RemoveFile(path));
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(Poll(ch), Values{});
  // (Made again with the time and size seen last, it is a change natively
  // only when it got another inode, which the file system decides.)
  Write(path, "2.5\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{2.5});
}

TEST_F(ChangesTest, ReplacedByARename) {
  const std::string path = PathFor("data");
  const std::string next = PathFor("next");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});

  Write(next, "1.5\n2.5\n", kT0 + 10);
  ASSERT_TRUE(RenameOver(next, path));
  EXPECT_EQ(Poll(ch), Values{2.5});
  EXPECT_EQ(Poll(ch), Values{});

  // An older file moved over it is a change too.
  Write(next, "3.5\n", kT0 - 100);
  ASSERT_TRUE(RenameOver(next, path));
  EXPECT_EQ(Poll(ch), Values{3.5});

  // Renamed away: the path names nothing.
  ASSERT_TRUE(RenameOver(path, next));
  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(RenameOver(next, path));
  EXPECT_EQ(Poll(ch), Values{}) << "back with the status seen last";
}

TEST_F(ChangesTest, PatternFollowsAFileRenamedIntoItsFolder) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  const std::string staging = PathFor("staging");
  Write(dir + "/T_1.csv", "1.5\n", kT0);
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  Write(staging, "2.5\n", kT0 + 60);
  ASSERT_TRUE(RenameOver(staging, dir + "/T_2.csv"));
  EXPECT_EQ(Poll(ch), Values{2.5});
  // The newer file is replaced by an older one: the first is newest again.
  Write(staging, "3.5\n", kT0 - 60);
  ASSERT_TRUE(RenameOver(staging, dir + "/T_2.csv"));
  EXPECT_EQ(Poll(ch), Values{1.5});
}

TEST_F(ChangesTest, FileGrowingWhileReadDeliversOnlyLinesItHeld) {
  // A writer appends "T=<k>.5", k counting up, one whole line per write,
  // in bursts. Each value delivered must be one of those lines, and the
  // values never go back: the file only grows. (k stays below 2^22, where
  // every k.5 is a float.) The lines are 16 characters, so that none
  // crosses a page boundary: a file system shows a write a page at a time.
  constexpr long kMaxLines = 2000000;
  const std::string path = PathFor("growing");
  Write(path, "", kT0);
  std::atomic<long> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    for (long k = 0; f != nullptr && !stop && k < kMaxLines; ++k) {
      char line[17];
      std::snprintf(line, sizeof line, "T=%011ld.5\n", k);
      if (std::fwrite(line, 1, 16, f) != 16 || std::fflush(f) != 0) break;
      written = k + 1;
      if (k % 2000 == 1999) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (f != nullptr) std::fclose(f);
  });
  qel::Channel* ch = Watch(path, {{"ScanFormat", "T=%g"}});
  ASSERT_NE(ch, nullptr);
  // Polls start once the file spans several read blocks.
  while (written < 100000) std::this_thread::yield();
  Values got;
  for (int i = 0; i < 100; ++i) {
    const Values v = Poll(ch);
    got.insert(got.end(), v.begin(), v.end());
  }
  stop = true;
  writer.join();
  const long total = written;
  double last = -1;
  for (double v : got) {
    EXPECT_EQ(v - std::floor(v), 0.5) << v;
    EXPECT_LT(v, total) << "never written";
    EXPECT_GE(v, last) << "an older line after a newer one";
    last = v;
  }
  // Once the writer has stopped, a change is read whole.
  ASSERT_TRUE(SetModificationTime(path, kT0));
  EXPECT_EQ(Poll(ch), Values{total - 0.5});
}

// Lines of these lengths around the piece size of 255 characters, in the
// files the table below describes; the values scanned with "%g".
struct LongLineCase {
  std::size_t length;
  // First-line mode, the long line first: its first piece.
  double firstLine;
  // Last-line mode, the long line last and ending in a newline: its last
  // piece, which may be the newline alone (0: no value).
  double lastLineWithNewline;
  // Last-line mode, the long line last without a newline.
  double lastLineUnended;
};

// 250 spaces, then digits 1234567890 repeated up to `length`: the first
// piece ends in the middle of the digits.
std::string DigitsFrom250(std::size_t length) {
  std::string line(250, ' ');
  for (std::size_t i = 0; line.size() < length; ++i) line.push_back(static_cast<char>('0' + (i + 1) % 10));
  return line;
}
// Spaces, then "12345" as the last five characters.
std::string DigitsAtTheEnd(std::size_t length) { return std::string(length - 5, ' ') + "12345"; }

TEST_F(ChangesTest, LinesAroundThePieceSizeAtTheStartAndTheEnd) {
  const LongLineCase cases[] = {
      {254, 1234, 12345, 12345}, {255, 12345, 0, 12345}, {256, 12345, 5, 5},
      {510, 12345, 0, 12345},    {511, 12345, 5, 5},
  };
  struct Layout {
    const char* label;
    bool firstLine;
    std::string bytes;
    double value;
  };
  for (const LongLineCase& c : cases) {
    const std::string head = DigitsFrom250(c.length);
    const std::string tail = DigitsAtTheEnd(c.length);
    const Layout layouts[] = {
        {"first line, long line first", true, head + "\n2.5\n", c.firstLine},
        {"first line, long line alone without a newline", true, head, c.firstLine},
        {"first line, long line last", true, "2.5\n" + head + "\n", 2.5},
        {"last line, long line last", false, "2.5\n" + tail + "\n", c.lastLineWithNewline},
        {"last line, long line last, CRLF", false, "2.5\r\n" + tail + "\r\n", c.lastLineWithNewline},
        {"last line, long line last without a newline", false, "2.5\n" + tail, c.lastLineUnended},
        {"last line, long line first", false, tail + "\n2.5\n", 2.5},
    };
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(::testing::Message() << c.length << " characters, " << layout.label);
      Params params;
      if (layout.firstLine) params.emplace_back("FirstLine", "");
      // The newline alone holds no number: nothing is delivered.
      EXPECT_EQ(PollOnce(layout.bytes, params), layout.value == 0 ? Values{} : Values{layout.value});
    }
  }
}

}  // namespace
}  // namespace qeltest
