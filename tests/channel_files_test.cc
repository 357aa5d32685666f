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
#include "tests/test_files.h"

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

// The UTF-16 bytes, with their mark, of UTF-8 text (well formed, as the
// literals below are).
std::string Utf16OfUtf8(const std::string& utf8, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  const auto put = [&](unsigned unit) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? std::string{high, low} : std::string{low, high};
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned lead = static_cast<unsigned char>(utf8[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    unsigned c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    if (c >= 0x10000) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

TEST_F(FilesTest, TextWithAByteOrderMarkIsReadAsCharacters) {
  // A literal outside ASCII in the format, as the host hands it over (the
  // ANSI code page on Win32), matches the same characters in a file with a
  // UTF-8 or UTF-16 mark; without a mark the file's bytes are the text.
  struct Literal {
    const char* line;    // UTF-8
    const char* format;  // UTF-8
    double value;
  };
  const Literal literals[] = {
      {"Au\xC3\x9F" "en=6.5", "Au\xC3\x9F" "en=%g", 6.5},
      {"\xC2\xB0" "C=21.5", "\xC2\xB0" "C=%g", 21.5},
      {"\xE2\x82\xAC 12.25", "\xE2\x82\xAC %g", 12.25},
      {"\xF0\x9D\x84\x9E=3.5", "\xF0\x9D\x84\x9E=%g", 3.5},
  };
  for (const Literal& l : literals) {
    const std::string line = l.line;
    const std::string text = "x=1\r\n" + line + "\r\n";
    const std::string first = line + "\n" + "x=1\n";
    struct Encoded {
      const char* label;
      std::string bytes;
      bool firstLine;
      bool delivers;
    };
    const Encoded files[] = {
        {"UTF-8 with mark", "\xEF\xBB\xBF" + text, false, true},
        {"UTF-8 with mark, first line", "\xEF\xBB\xBF" + first, true, true},
        {"UTF-16LE", Utf16OfUtf8(text, false), false, true},
        {"UTF-16BE", Utf16OfUtf8(text, true), false, true},
        {"UTF-16BE, first line", Utf16OfUtf8(first, true), true, true},
        // Bytes as they are: they match only where the format's bytes are
        // the same (natively, or with UTF-8 as the ANSI code page).
        {"UTF-8 without mark", text, false, HostText(l.format) == l.format},
    };
    for (const Encoded& f : files) {
      SCOPED_TRACE(::testing::Message() << l.line << ", " << f.label);
      Params params = {{"ScanFormat", HostText(l.format)}};
      if (f.firstLine) params.emplace_back("FirstLine", "");
      EXPECT_EQ(PollOnce(f.bytes, params), f.delivers ? Values{l.value} : Values{});
    }
  }
}

TEST_F(FilesTest, ACharacterThatTheCodePageCannotHoldBecomesAQuestionMark) {
  // On Win32 (code page 1252 in the test prefix) "Ж" has no character and
  // "ł" only a look-alike ("l"), which is never taken: both become '?'.
  // Natively both are UTF-8 and match neither format.
  for (const char* c : {"\xD0\x96", "\xC5\x82"}) {
    SCOPED_TRACE(c);
    const bool unheld = HostText(c) == "?";
    const std::string bytes = Utf16OfUtf8(std::string(c) + "=4.5\n", false);
    EXPECT_EQ(PollOnce(bytes, {{"ScanFormat", "?=%g"}}), unheld ? Values{4.5} : Values{});
    EXPECT_EQ(PollOnce(bytes, {{"ScanFormat", "l=%g"}}), Values{});
  }
}

// The UTF-16 bytes, with their mark, of code units as they stand, well
// formed or not.
std::string Utf16OfUnits(const std::vector<unsigned>& units, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const unsigned unit : units) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

// What a code unit that is no character (an unpaired surrogate) becomes in
// the text the scan reads: natively '?'; on Win32 the system's replacement
// character U+FFFD in the ANSI code page, '?' where it has none.
std::string Replacement() {
#ifdef _WIN32
  return HostText("\xEF\xBF\xBD");
#else
  return "?";
#endif
}

TEST_F(FilesTest, AnUnpairedSurrogateIsReplacedAndTheUnitAfterItIsKept) {
  // A writer that cuts a string between the units of a pair leaves a lone
  // surrogate before the next character. It becomes one replacement; the
  // digit after it stays a digit, so the number is the one written.
  struct Case {
    const char* label;
    std::vector<unsigned> before;  // the units between "T=" and "7.5"
    std::string format;
  };
  const std::string r = Replacement();
  const Case cases[] = {
      {"a high surrogate before a digit", {0xD800}, "T=" + r + "%g"},
      {"the last high surrogate before a digit", {0xDBFF}, "T=" + r + "%g"},
      {"a low surrogate alone before a digit", {0xDC00}, "T=" + r + "%g"},
      {"two high surrogates before a digit", {0xD800, 0xDBFF}, "T=" + r + r + "%g"},
      {"a low then a high surrogate before a digit", {0xDFFF, 0xD800}, "T=" + r + r + "%g"},
      {"a pair before a digit", {0xD834, 0xDD1E}, HostText("T=\xF0\x9D\x84\x9E%g")},
  };
  const auto units = [](const std::string& ascii) { return std::vector<unsigned>(ascii.begin(), ascii.end()); };
  for (const Case& c : cases) {
    std::vector<unsigned> line = units("T=");
    line.insert(line.end(), c.before.begin(), c.before.end());
    for (const unsigned u : units("7.5\r\n")) line.push_back(u);
    std::vector<unsigned> last = units("x=1\r\n");
    last.insert(last.end(), line.begin(), line.end());
    std::vector<unsigned> first = line;
    for (const unsigned u : units("x=1\r\n")) first.push_back(u);
    for (const bool bigEndian : {false, true}) {
      for (const bool firstLine : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.label << (bigEndian ? ", UTF-16BE" : ", UTF-16LE")
                                          << (firstLine ? ", first line" : ", last line"));
        Params params = {{"ScanFormat", c.format}};
        if (firstLine) params.emplace_back("FirstLine", "");
        EXPECT_EQ(PollOnce(Utf16OfUnits(firstLine ? first : last, bigEndian), params), Values{7.5});
      }
    }
  }
}

TEST_F(FilesTest, CharactersSplitAcrossTheResumePoint) {
  // A file over one stack block, followed from where its read stopped: the
  // new line is appended in two writes that split a character (inside the
  // UTF-8 bytes of "ß", between the bytes of a UTF-16 unit, between the
  // units of a surrogate pair). The first part alone is no line with a
  // number; the whole line, read on from the point, is.
  std::string filler;
  while (filler.size() < qel::LineReader::kStackBlock + 1000) filler += "x=1\n";
  const std::string line = "Au\xC3\x9F" "en \xF0\x9D\x84\x9E=7.5\n";
  const std::string format = "Au\xC3\x9F" "en \xF0\x9D\x84\x9E=%g";
  struct Split {
    const char* label;
    std::string bytes;
    std::size_t at;  // where the first write stops
  };
  const std::string utf8 = "\xEF\xBB\xBF" + filler + line;
  const std::string le = Utf16OfUtf8(filler + line, false);
  const std::size_t lineAt16 = le.size() - (Utf16OfUtf8(line, false).size() - 2);
  const Split splits[] = {
      {"UTF-8 inside a character", utf8, utf8.size() - line.size() + 3},
      {"UTF-16 inside a unit", le, lineAt16 + 5},
      {"UTF-16 inside a surrogate pair", le, lineAt16 + 14},
  };
  for (const Split& sp : splits) {
    SCOPED_TRACE(sp.label);
    const std::string path = PathFor("split" + std::to_string(&sp - splits));
    Write(path, sp.bytes.substr(0, sp.at), kT0);
    qel::Channel* ch = Watch(path, {{"ScanFormat", HostText(format)}});
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{});
    ASSERT_TRUE(AppendFileAt(path, sp.bytes.substr(sp.at), kT0 + 1));
    EXPECT_EQ(Poll(ch), Values{7.5});
    Destroy(ch);
  }
}

TEST_F(FilesTest, Utf16LastLineIsScannedWhole) {
  // 300 characters in UTF-16 are 600 bytes: the whole line is scanned, so
  // the number at its start is the one read.
  const std::string line = "12.25" + std::string(40, ' ') + std::string(255, '9');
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
  // read and the positions of its last line need more than 32 bits, in the
  // 32-bit Win32 build too. A newline after the hole starts the line
  // "7.25\n"; without it the hole is part of one line of 2^32 + 4
  // characters, too long to scan, which a length cut to 32 bits would take
  // for 4.
  constexpr std::uint64_t kHole = std::uint64_t{1} << 32;
  struct SparseCase {
    const char* tail;
    Values values;
  };
  const SparseCase cases[] = {{"\n7.25\n", Values{7.25}}, {"7.25\n", Values{}}};
  for (const SparseCase& c : cases) {
    SCOPED_TRACE(c.tail);
    const std::string path = PathFor("sparse");
    std::string whyNot;
    if (!WriteSparseFile(path, kHole, c.tail, kT0, &whyNot)) GTEST_SKIP() << whyNot;
    qel::Channel* ch = Watch(path);
    const Values got = ch != nullptr ? Poll(ch) : Values{};
    if (ch != nullptr) Destroy(ch);
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_EQ(got, c.values);
  }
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
