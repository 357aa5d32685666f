// Files that other programs change under the channel, through the module's
// real boundary in both builds: which changes a poll sees (written, deleted,
// renamed, within a second, after 2038), files growing while they are read,
// and lines around the 255-character piece size.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using ChangesTest = ChannelTest;

#ifdef _WIN32
constexpr bool kWin32 = true;
#else
constexpr bool kWin32 = false;
#endif

// What happens to the file between two polls of a change-detection script.
struct Change {
  enum Kind { kNone, kWrite, kRemove, kRenameIn, kRenameAway, kRenameBack } kind;
  std::string bytes;
  std::int64_t mtime;
  std::int32_t nanos;
};
Change Unchanged() { return {Change::kNone, "", 0, 0}; }
Change WriteAt(std::string bytes, std::int64_t mtime, std::int32_t nanos = 0) {
  return {Change::kWrite, std::move(bytes), mtime, nanos};
}
Change Removed() { return {Change::kRemove, "", 0, 0}; }
// Written beside the file and renamed over it.
Change RenamedIn(std::string bytes, std::int64_t mtime) { return {Change::kRenameIn, std::move(bytes), mtime, 0}; }
Change RenamedAway() { return {Change::kRenameAway, "", 0, 0}; }
Change RenamedBack() { return {Change::kRenameBack, "", 0, 0}; }

struct ChangeStep {
  const char* label;
  Change change;
  Values values;
};

struct ChangeScript {
  const char* label;
  // The file before the channel is made, or null for none.
  const char* bytes;
  std::int64_t mtime;
  std::int32_t nanos;
  // Natively only: Win32 statuses cannot tell these files apart.
  bool nativeOnly;
  std::vector<ChangeStep> steps;
};

TEST_F(ChangesTest, WhatCountsAsAChange) {
  const std::int64_t after2038 = 4102444800;  // 2100-01-01
  const ChangeScript scripts[] = {
      {"first poll, then only changes", "21.5\n", kT0, 0, false,
       {{"first poll", Unchanged(), {21.5}},
        {"unchanged", Unchanged(), {}},
        {"appended, a second later", WriteAt("21.5\n22.75\n", kT0 + 1), {22.75}},
        {"unchanged again", Unchanged(), {}}}},
      {"first poll whatever the time", "6.5\n", 0, 0, false,
       {{"a file of 1970", Unchanged(), {6.5}}, {"unchanged", Unchanged(), {}}}},
      {"missing file", nullptr, 0, 0, false,
       {{"missing", Unchanged(), {}},
        {"still missing", Unchanged(), {}},
        {"created", WriteAt("3.5\n", kT0), {3.5}},
        {"deleted", Removed(), {}},
        {"still deleted", Unchanged(), {}},
        // (Made again with the time and size seen last, it is a change
        // natively only when it got another inode, which the file system
        // decides.)
        {"made again", WriteAt("2.5\n", kT0 + 1), {2.5}}}},
      {"an earlier time", "1.5\n", kT0, 0, false,
       {{"first poll", Unchanged(), {1.5}}, {"an hour earlier", WriteAt("0.5\n", kT0 - 3600), {0.5}}}},
      {"after 2038", "1\n", after2038, 0, false,
       // A time ahead of the clock is racy: each reading waits for the
       // next poll's look.
       {{"first poll", Unchanged(), {}},
        {"its look", Unchanged(), {1.0}},
        // Equal in their low 32 bits: a 32-bit time would miss this change.
        {"2^32 seconds later", WriteAt("2\n", after2038 + (std::int64_t{1} << 32)), {}},
        {"its look too", Unchanged(), {2.0}}}},
      {"within a second", "1.5\n", kT0, 100000000, false,
       {{"first poll", Unchanged(), {1.5}},
        {"the same size, later in the same second", WriteAt("2.5\n", kT0, 600000000), {2.5}},
        {"unchanged", Unchanged(), {}},
        {"another size, the very same time", WriteAt("12.5\n", kT0, 600000000), {12.5}},
        {"unchanged again", Unchanged(), {}},
        {"the same size and time: not a change", WriteAt("13.5\n", kT0, 600000000), {}}}},
      {"renamed", "1.5\n", kT0, 0, false,
       {{"first poll", Unchanged(), {1.5}},
        {"a newer file renamed over it", RenamedIn("1.5\n2.5\n", kT0 + 10), {2.5}},
        {"unchanged", Unchanged(), {}},
        {"an older file renamed over it", RenamedIn("3.5\n", kT0 - 100), {3.5}},
        {"renamed away: the path names nothing", RenamedAway(), {}},
        {"back with the status seen last", RenamedBack(), {}}}},
      // As `cp -p` or `rsync -t` leave it: another file, equal in size and
      // modification time, whose inode differs. (On Win32 the status has
      // only the creation time for this, which Wine derives from the other
      // times.)
      {"renamed over with the same size and time", "1.5\n", kT0, 0, true,
       {{"first poll", Unchanged(), {1.5}},
        {"another file, the same size and time", RenamedIn("2.5\n", kT0), {2.5}},
        {"unchanged", Unchanged(), {}}}},
  };
  for (const ChangeScript& script : scripts) {
    if (script.nativeOnly && kWin32) continue;
    SCOPED_TRACE(script.label);
    const std::string path = PathFor(std::to_string(&script - scripts));
    const std::string beside = path + ".next";
    if (script.bytes != nullptr) Write(path, script.bytes, script.mtime, script.nanos);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    for (const ChangeStep& step : script.steps) {
      SCOPED_TRACE(step.label);
      const Change& c = step.change;
      switch (c.kind) {
        case Change::kNone:
          break;
        case Change::kWrite:
          Write(path, c.bytes, c.mtime, c.nanos);
          break;
        case Change::kRemove:
          ASSERT_TRUE(RemoveFile(path));
          break;
        case Change::kRenameIn:
          Write(beside, c.bytes, c.mtime);
          ASSERT_TRUE(RenameOver(beside, path));
          break;
        case Change::kRenameAway:
          ASSERT_TRUE(RenameOver(path, beside));
          break;
        case Change::kRenameBack:
          ASSERT_TRUE(RenameOver(beside, path));
          break;
      }
      EXPECT_EQ(Poll(ch), step.values);
      // A poll that delivers nothing makes no host call at all.
      if (step.values.empty()) {
        EXPECT_TRUE(qelhost::Calls().empty());
      }
    }
    Destroy(ch);
  }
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
