// Files that other programs change under the channel, through the module's
// real boundary in both builds: which changes a poll sees (written, deleted,
// renamed, within a second, after 2038), files growing while they are read,
// and whole lines up to the bound on their length.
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

#include "qel_file/line_reader.h"
#include "tests/channel_test_base.h"
#include "tests/unit_files.h"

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

// A CSV line of exactly `length` characters (its newline not counted)
// whose third field is `value`: "2026-12-22 09:00;boiler;<value>;", then
// fields of filler up to the length. A piece of it that did not start at
// its start would give another field's number.
std::string CsvLine(std::size_t length, const std::string& value = "21.25") {
  std::string line = "2026-12-22 09:00;boiler;" + value + ";";
  for (int i = 0; line.size() < length; ++i) line += std::to_string(100 + i % 900) + ".5;";
  line.resize(length);
  return line;
}

// Filler lines of a file larger than the reader's stack block, ending in a
// line with a value of its own.
std::string LargeHead() {
  std::string s;
  while (s.size() < qel::LineReader::kStackBlock + 3000) s += "2026-12-22 08:00;boiler;1.5;\n";
  return s;
}

constexpr char kCsvFormat[] = "%*[^;];%*[^;];%g";

TEST_F(ChangesTest, WholeLinesUpToTheBound) {
  constexpr std::size_t kBound = 65536;  // the README's "up to 65,536 characters"
  const std::size_t lengths[] = {254, 255, 256, 309, 4096, 65535, kBound, kBound + 1};
  const std::string head = "2026-12-22 08:00;boiler;1.5;";
  const std::string eof(1, '\x1a');
  for (const std::size_t length : lengths) {
    const std::string line = CsvLine(length);
    const bool fits = length <= kBound;
    const Values value = fits ? Values{21.25} : Values{};
    struct Layout {
      const char* label;
      bool firstLine;
      std::string bytes;
    };
    // The line with CRs among its characters: they are dropped before the
    // length counts, so the line still has `length` characters.
    std::string withCrs = line;
    withCrs.insert(length / 2, "\r\r");
    const Layout layouts[] = {
        {"last line", false, head + "\n" + line + "\n"},
        {"last line, CRLF", false, head + "\r\n" + withCrs + "\r\n"},
        {"last line without a newline", false, head + "\n" + line},
        {"last line ended by character 26", false, head + "\n" + line + eof + "9;9;9\n"},
        {"last line, character 26 after its newline", false, head + "\n" + line + "\r\n" + eof + "9;9;9"},
        {"first line", true, line + "\n" + head + "\n"},
        {"first line, CRLF", true, withCrs + "\r\n" + head + "\r\n"},
        {"first line alone, no newline", true, line},
        {"first line ended by character 26", true, line + eof + "\n" + head + "\n"},
        {"last line in UTF-16LE", false, Utf16(head + "\r\n" + line + "\r\n")},
        {"first line in UTF-16BE", true, Utf16(line + "\n" + head + "\n", true)},
        {"last line of a large file", false, LargeHead() + line + "\n"},
    };
    for (const Layout& layout : layouts) {
      SCOPED_TRACE(::testing::Message() << length << " characters, " << layout.label);
      Params params = {{"ScanFormat", kCsvFormat}};
      if (layout.firstLine) params.emplace_back("FirstLine", "");
      EXPECT_EQ(PollOnce(layout.bytes, params), value);
    }
  }
}

TEST_F(ChangesTest, WholeLinesAppendedToALargeFileThatResumes) {
  // A file over one stack block that the channel goes on reading from where
  // it stopped: the long line is appended in two writes, the first of
  // them (but for the shortest line) longer than the 4 KiB that a resumed
  // read checks again, so that the line starts before the bytes the next
  // read begins with.
  constexpr std::size_t kBound = 65536;  // the README's "up to 65,536 characters"
  const std::size_t lengths[] = {309, 4096 + 700, 65535, kBound, kBound + 1};
  for (const bool crlf : {false, true}) {
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(::testing::Message() << length << " characters" << (crlf ? ", CRLF" : ""));
      const std::string line = CsvLine(length);
      const std::size_t split = length - 200;
      const std::string path = PathFor("grown" + std::to_string(length) + (crlf ? "crlf" : ""));
      Write(path, LargeHead(), kT0);
      qel::Channel* ch = Watch(path, {{"ScanFormat", kCsvFormat}});
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(Poll(ch), Values{1.5});
      ASSERT_TRUE(AppendFileAt(path, line.substr(0, split), kT0 + 1));
      // The unfinished line is the last line: its part so far gives its
      // value, or waits for a later look since the writer may not have
      // finished it.
      const Values partial = Poll(ch);
      EXPECT_TRUE(partial.empty() || partial == Values{21.25});
      ASSERT_TRUE(AppendFileAt(path, line.substr(split) + (crlf ? "\r\n" : "\n"), kT0 + 2));
      EXPECT_EQ(Poll(ch), length <= kBound ? Values{21.25} : Values{});
      // A short line after it is read from the resumed point too.
      ASSERT_TRUE(AppendFileAt(path, "2026-12-22 09:05;boiler;22.5;\n", kT0 + 3));
      EXPECT_EQ(Poll(ch), Values{22.5});
      Destroy(ch);
    }
  }
}

TEST_F(ChangesTest, ALineOverTheBoundIsLoggedOncePerRunOfSuchPolls) {
  constexpr std::size_t kBound = 65536;  // the README's "up to 65,536 characters"
  const std::string path = PathFor("long");
  const std::string text = "[" + std::string("long") + "] the last line has more than " + std::to_string(kBound) +
                           " characters: nothing scanned";
  Write(path, "1.5;\n" + CsvLine(kBound + 1) + "\n", kT0);
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", path).Set("ScanFormat", kCsvFormat).Set("Name", "long");
  qel::Channel* ch = Add(config);
  ASSERT_NE(ch, nullptr);
  const auto logsOfPoll = [ch] {
    const Values values = Poll(ch);
    std::vector<std::string> texts;
    for (const qelhost::Call& call : CallsOf(qelhost::Op::kWriteLog)) texts.push_back(call.text);
    EXPECT_EQ(values, Values{});
    return texts;
  };
  EXPECT_EQ(logsOfPoll(), std::vector<std::string>{text});
  Write(path, "1.5;\n" + CsvLine(kBound + 2) + "\n", kT0 + 1);
  EXPECT_EQ(logsOfPoll(), std::vector<std::string>{});
  // A value in between: the next such line is logged again.
  Write(path, CsvLine(kBound) + "\n", kT0 + 2);
  EXPECT_EQ(Poll(ch), Values{21.25});
  Write(path, CsvLine(kBound + 1) + "\n", kT0 + 3);
  EXPECT_EQ(logsOfPoll(), std::vector<std::string>{text});
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
