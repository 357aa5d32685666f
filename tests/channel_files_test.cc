// Files as real writers make them, through the module's real boundary:
// byte-order marks and UTF-16, wildcard file names, and files that are not
// regular or keep growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "qel_file/line_reader.h"
#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using qelhost::Op;

// UTF-16 bytes of an 8-bit text, each character one code unit.
std::string Utf16(const std::string& text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : text) {
    const char units[2] = {'\0', c};
    out.push_back(units[bigEndian ? 0 : 1]);
    out.push_back(units[bigEndian ? 1 : 0]);
  }
  return out;
}

class FilesTest : public ChannelTest {};

struct EncodingCase {
  const char* label;
  std::string bytes;
  bool firstLine;
  bool delivers;
  double value;
};

TEST_F(FilesTest, ByteOrderMarksAndUtf16) {
  const std::string lines = "T=1.5\r\nT=2.25\r\nT=3.75\r\n";
  std::string nonLatin = Utf16("T=4", false);
  nonLatin += std::string("\x2C\x20", 2);  // U+202C, not an 8-bit character
  nonLatin += Utf16("5", false).substr(2);
  std::string nul = Utf16("1.5\n", false);
  nul += std::string("\0\0", 2);  // U+0000 is a character: the scan stops there
  nul += Utf16("7\n", false).substr(2);
  const EncodingCase cases[] = {
      {"UTF-16LE, CRLF, last line", Utf16(lines, false), false, true, 3.75},
      {"UTF-16LE, CRLF, first line", Utf16(lines, false), true, true, 1.5},
      {"UTF-16BE, CRLF, last line", Utf16(lines, true), false, true, 3.75},
      {"UTF-16BE, CRLF, first line", Utf16(lines, true), true, true, 1.5},
      {"UTF-16LE, final odd byte dropped", Utf16("T=8.5\nT=9.5", false) + "7", false, true, 9.5},
      {"UTF-16LE, unit 0x1A ends the file", Utf16("T=1.5\n\x1aT=6.5\n", false), false, true, 1.5},
      {"UTF-16LE, unit above 0xFF is '?'", nonLatin, false, true, 4.0},
      {"UTF-16LE, U+0000 ends what the scan sees", nul, false, false, 0},
      {"lone FF FE", "\xFF\xFE", false, false, 0},
      {"lone FE FF, first line", "\xFE\xFF", true, false, 0},
      {"UTF-8 mark, first line", "\xEF\xBB\xBFT=21.5\nT=22.5\n", true, true, 21.5},
      {"UTF-8 mark, last line", "\xEF\xBB\xBFT=21.5\nT=22.5\n", false, true, 22.5},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", false, false, 0},
      {"mark only at the very start", "T=1\n\xEF\xBB\xBFT=2\n", false, false, 0},
      {"two bytes of a UTF-8 mark are text", "\xEF\xBBT=3\n", true, false, 0},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.label);
    Params params = {{"ScanFormat", "T=%g"}};
    if (c.firstLine) params.emplace_back("FirstLine", "");
    EXPECT_EQ(PollOnce(c.bytes, params), c.delivers ? Values{c.value} : Values{});
  }
}

TEST_F(FilesTest, Utf16LastLineLongerThanAPiece) {
  // 300 characters in UTF-16 are 600 bytes: the piece still counts
  // characters, so the last 45 are scanned.
  const std::string line = std::string(255, '9') + std::string(40, ' ') + "12.25";
  const std::string path = PathFor("long");
  Write(path, Utf16("1\r\n" + line + "\r\n", false), kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{12.25});
}

TEST_F(FilesTest, UnchangedPollMakesNoOtherHostCall) {
  const std::string path = PathFor("data");
  Write(path, "1\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.0});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_TRUE(qelhost::Calls().empty());
  }
}

class PatternTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    dir_ = PathFor("dir");
    ASSERT_TRUE(MakeDir(dir_));
    dir_ += Separator();
  }
  static std::string Separator() { return "/"; }
  std::string dir_;
};

TEST_F(PatternTest, PicksTheNewestMatchingFileAndFollowsIt) {
  Write(dir_ + "T_20261221.csv", "1.5\n", kT0 - 86400);
  Write(dir_ + "T_20261222.csv", "2.5\n", kT0);
  Write(dir_ + "other.csv", "9.5\n", kT0 + 100);
  qel::Channel* ch = Watch(dir_ + "T_*.csv", {{"Name", "daily"}});
  ASSERT_NE(ch, nullptr);
  const auto info = CallsOf(Op::kSetInfoText);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text, "File '" + dir_ + "T_*.csv' -> 0.0/0001") << "shown as configured";
  EXPECT_EQ(CallsOf(Op::kWriteLog).size(), 1u);

  EXPECT_EQ(Poll(ch), Values{2.5});
  EXPECT_EQ(Poll(ch), Values{});

  // A new day's file.
  Write(dir_ + "T_20261223.csv", "3.5\n", kT0 + 86400);
  EXPECT_EQ(Poll(ch), Values{3.5});
  EXPECT_EQ(Poll(ch), Values{});

  // The picked file changes.
  Write(dir_ + "T_20261223.csv", "3.5\n4.5\n", kT0 + 86401);
  EXPECT_EQ(Poll(ch), Values{4.5});

  // It goes away: the one before it is now the newest, a different file.
  ASSERT_TRUE(RemoveFile(dir_ + "T_20261223.csv"));
  EXPECT_EQ(Poll(ch), Values{2.5});
}

TEST_F(PatternTest, MatchingRules) {
  struct Case {
    const char* pattern;
    const char* file;
    bool matches;
  };
  const Case cases[] = {
      {"t_*.CSV", "T_1.csv", true},      {"T_?.csv", "T_1.csv", true},   {"T_?.csv", "T_12.csv", false},
      {"*", "T_1.csv", true},            {"*1*", "T_1.csv", true},       {"T*.txt", "T_1.csv", false},
      {"??????", "abcdef", true},        {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbYcZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.file);
    const std::string dir = PathFor(std::string("m") + std::to_string(&c - cases)) + Separator();
    ASSERT_TRUE(MakeDir(dir.substr(0, dir.size() - 1)));
    Write(dir + c.file, "5.5\n", kT0);
    qel::Channel* ch = Watch(dir + c.pattern);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), c.matches ? Values{5.5} : Values{});
    Destroy(ch);
  }
}

TEST_F(PatternTest, EqualTimesGoToTheGreaterName) {
  Write(dir_ + "log_a.txt", "1\n", kT0);
  Write(dir_ + "log_b.txt", "2\n", kT0);
  Write(dir_ + "LOG_C.txt", "3\n", kT0);  // 'L' < 'l' in byte order
  qel::Channel* ch = Watch(dir_ + "log_?.txt");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{2.0});
}

TEST_F(PatternTest, OnlyRegularFilesMatch) {
  ASSERT_TRUE(MakeDir(dir_ + "T_folder"));
  ASSERT_TRUE(SetModificationTime(dir_ + "T_folder", kT0 + 10));
  qel::Channel* ch = Watch(dir_ + "T_*");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{});

  Write(dir_ + "T_file", "7.25\n", kT0);
  EXPECT_EQ(Poll(ch), Values{7.25}) << "the older regular file, not the newer folder";
}

TEST_F(PatternTest, NoMatchOrNoFolderDeliversNothing) {
  Write(dir_ + "other.txt", "1\n", kT0);
  qel::Channel* none = Watch(dir_ + "T_*.csv");
  qel::Channel* missing = Watch(dir_ + "absent" + Separator() + "T_*.csv");
  ASSERT_NE(none, nullptr);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(Poll(none), Values{});
  EXPECT_EQ(Poll(missing), Values{});
  Write(dir_ + "T_1.csv", "8.5\n", kT0);
  EXPECT_EQ(Poll(none), Values{8.5});
}

TEST_F(PatternTest, PatternInTheCurrentFolder) {
  // A pattern without a folder lists the host's current folder.
  const std::string name = "qel_pattern_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  Write(name + ".cwd", "9.75\n", kT0);
  qel::Channel* ch = Watch(name + ".c?d");
  ASSERT_NE(ch, nullptr);
  const Values got = Poll(ch);
  ASSERT_TRUE(RemoveFile(name + ".cwd"));
  EXPECT_EQ(got, Values{9.75});
}

TEST_F(FilesTest, SparseFileLargerThan4GiB) {
  // A file past 4 GiB, nearly all of it a hole: its size, the bound of its
  // read and the length of its one line need more than 32 bits, in the
  // 32-bit Win32 build too. The hole is a whole number of pieces, so the
  // line's last piece is the "7.25\n" that ends it; a count cut to 32 bits
  // would stop the read within the hole or end the piece elsewhere.
  constexpr std::uint64_t kPiece = qel::LineReader::kPieceMax;
  constexpr std::uint64_t kHole = ((std::uint64_t{1} << 32) / kPiece + 1) * kPiece;
  const std::string path = PathFor("sparse");
  std::string whyNot;
  if (!WriteSparseFile(path, kHole, "7.25\n", kT0, &whyNot)) GTEST_SKIP() << whyNot;
  qel::Channel* ch = Watch(path);
  const Values got = ch != nullptr ? Poll(ch) : Values{};
  if (ch != nullptr) Destroy(ch);
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_EQ(got, Values{7.25});
}

TEST_F(FilesTest, ConcurrentRewritesNeverMixVersions) {
  // A writer rewrites a file of many blocks in place while the channel
  // polls it without a pause: polls deliver values while it writes, and
  // every value is one that the file held at some moment, never one that
  // mixes two versions. A rewrite in place passes through prefixes of the
  // new version, as the file system shows it to a reader (a page at a time):
  // a poll while the writer is held up reads a whole prefix, which may end
  // in a piece of a line. The first two versions have the same size, and
  // the writer puts one over the other without truncating the file: only
  // the modification time tells them apart. Their lines cross pages and
  // read blocks, so that a read which spans a rewrite can mix them, but
  // each file ends on a page boundary, so that its last line is never half
  // old and half new in the file itself.
  constexpr std::size_t kPage = 4096;
  const auto fileOf = [](const std::string& line, std::size_t pages) {
    const std::size_t size = pages * kPage;
    const std::size_t lines = (size - 1) / line.size();
    std::string s(size - lines * line.size() - 1, ' ');
    s += '\n';
    for (std::size_t i = 0; i < lines; ++i) s += line;
    return s;
  };
  const std::string versions[] = {fileOf("123.25\n", 147), fileOf("456.75\n", 147), fileOf("2000.75\n", 150)};
  const double values[] = {123.25, 456.75, 2000.75};
  ASSERT_EQ(versions[0].size(), versions[1].size());
  ASSERT_NE(versions[0].size(), versions[2].size());
  // The values of the prefixes of the three lines.
  const float held[] = {1, 12, 123, 123.2f, 123.25f, 4, 45, 456, 456.7f, 456.75f, 2, 20, 200, 2000, 2000.7f, 2000.75f};
  const std::string path = PathFor("rewritten");
  Write(path, versions[0], kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  // A poll that overlaps a rewrite may deliver nothing; the writer holds each
  // version for a moment, in which the next poll reads it.
  RewriteLoop writer(path, {std::begin(versions), std::end(versions)}, std::chrono::milliseconds(1));
  constexpr long kRewrites = 200;
  Values got;
  long polls = 0;
  for (; writer.rewrites() < kRewrites; ++polls) {
    const Values v = Poll(ch);
    got.insert(got.end(), v.begin(), v.end());
  }
  const int last = writer.Stop();
  EXPECT_FALSE(got.empty()) << "no value in " << polls << " polls while the writer ran";
  for (double v : got) {
    EXPECT_NE(std::find(std::begin(held), std::end(held), static_cast<float>(v)), std::end(held)) << v;
  }
  // Once the writer has stopped, its last version is read whole. The file
  // is given a time of its own first: the system's clock may have given the
  // last two rewrites one time.
  ASSERT_TRUE(SetModificationTime(path, kT0 + 1));
  EXPECT_EQ(Poll(ch), Values{values[last]});
}

}  // namespace
}  // namespace qeltest
