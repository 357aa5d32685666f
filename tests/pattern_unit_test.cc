// Wildcard file names on their own: the matcher, where a path's wildcards
// may stand, and the newest pick among a folder's files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_file/file_pattern.h"
#include "tests/unit_files.h"

namespace qeltest {
namespace {

#ifdef _WIN32
// A constant rather than an #ifdef around the rows, so both platforms compile the whole table and
// skip rows at run time.
constexpr bool kWin32 = true;
#else
constexpr bool kWin32 = false;
#endif

// A pattern has to cover the whole name, not just a part of it.
TEST(PatternUnitTest, Matching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // In "a*b*c" on "aXbYbZc" the second '*' first takes "Y", finds a b where it needs the c, and
  // has to grow to "YbZ". The pairs such as '[' and '{' differ by 0x20 just as the two cases of a
  // letter do, so folding case by that bit alone would wrongly match them; so do the last bytes of
  // the two accented letters.
  const Case cases[] = {
      // '*' matches an empty rest, an empty start and an empty middle.
      {"boiler.csv*", "boiler.csv", true},
      {"boiler.csv*", "boiler.csv.1", true},
      {"*boiler.csv", "boiler.csv", true},
      {"boiler*.csv", "boiler.csv", true},
      {"boiler.csv**", "boiler.csv", true},
      {"*", "x", true},
      {"a*b", "a", false},
      {"boiler.csv?", "boiler.csv", false},
      {"boiler.csv", "boiler.csv.1", false},
      {"boiler.csv", "boiler.cs", false},
      // '?' is one byte, never none.
      {"T_?.csv", "T_1.csv", true},
      {"T_?.csv", "T_.csv", false},
      {"T_?.csv", "T_12.csv", false},
      {"??????", "abcdef", true},
      {"???????", "abcdef", false},
      {"?", "", false},
      // Case: ASCII letters only.
      {"t_*.CSV", "T_1.csv", true},
      {"LOG", "log", true},
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      {"\xC3\xA9", "\xC3\x89", false},  // é and É in UTF-8 are other bytes
      // Names of more than one byte a character: '?' is one byte of them.
      {"T_?.csv", "T_\xC3\xA9.csv", false},
      {"T_??.csv", "T_\xC3\xA9.csv", true},
      {"T_*.csv", "T_\xE4\xB8\xAD.csv", true},
      {"\xE4\xB8\xAD*", "\xE4\xB8\xAD\xE6\x96\x87.txt", true},
      // A '*' that must give back what it took.
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYcZ", false},
      {"a*bc", "abbc", true},
      {"*.csv", "x.csv.csv", true},
      {"*.csv", "x.csv.bak", false},
      {"*a*a", "aaa", true},
      {"*ab", "aab", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel::MatchesPattern(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
  }
}

// Wildcards count only in the last part of a path. One in a folder decides the kind even when the
// name has one too.
TEST(PatternUnitTest, WhereWildcardsMayStand) {
  struct Case {
    const char* path;
    // Rows with backslashes or a drive, or with a prefix whose '?' is no wildcard.
    bool win32Only;
    qel::PathKind kind;
    // Where the last part starts, just past the last separator: 9 for "/var/log/data.txt". A path
    // that ends in a separator gives its full length.
    std::size_t nameOffset;
  };
  using K = qel::PathKind;
  // In the rows with the "\\?\" prefix, 4 bytes of prefix, 3 of drive and 5 of "logs\" put the
  // name at 12.
  const Case cases[] = {
      {"data.txt", false, K::kPlain, 0},
      {"/var/log/data.txt", false, K::kPlain, 9},
      {"T_*.csv", false, K::kPattern, 0},
      {"?", false, K::kPattern, 0},
      {"/var/log/T_?.csv", false, K::kPattern, 9},
      {"/var/lo*/T.csv", false, K::kWildcardInFolder, 9},
      {"/var/lo?/T_*.csv", false, K::kWildcardInFolder, 9},
      {"*/T.csv", false, K::kWildcardInFolder, 2},
      {"/var/log*/", false, K::kWildcardInFolder, 10},
      {"/a/*/b/c", false, K::kWildcardInFolder, 7},
      {"C:\\logs\\T_*.csv", true, K::kPattern, 8},
      {"C:T_*.csv", true, K::kPattern, 2},
      {"C:\\lo*\\T.csv", true, K::kWildcardInFolder, 7},
      {"C:\\logs/T_?.csv", true, K::kPattern, 8},
      {"\\\\?\\C:\\logs\\T.csv", true, K::kPlain, 12},
      {"\\\\?\\C:\\logs\\T_?.csv", true, K::kPattern, 12},
      {"//?/C:/logs/T.csv", true, K::kPlain, 12},
      {"\\\\.\\pipe\\x", true, K::kPlain, 9},
  };
  for (const Case& c : cases) {
    if (c.win32Only && !kWin32) continue;
    // No row expects 99, so an offset that was never set fails the comparison.
    std::size_t offset = 99;
    EXPECT_EQ(qel::ClassifyPath(c.path, &offset), c.kind) << c.path;
    EXPECT_EQ(offset, c.nameOffset) << c.path;
  }
}

// A file in a pick's folder and its modification time.
struct Entry {
  const char* name;
  std::int64_t seconds;
  std::int32_t nanos;
};

TEST(PatternUnitTest, NewestPick) {
  constexpr std::int64_t kT = 1700000000;
  struct Case {
    const char* label;
    std::vector<Entry> files;
    const char* pattern;
    const char* picked;  // null: nothing matches
  };
  const Case cases[] = {
      {"the newest of three", {{"T_1.csv", kT, 0}, {"T_3.csv", kT + 2, 0}, {"T_2.csv", kT + 1, 0}}, "T_*.csv",
       "T_3.csv"},
      {"times that differ below the second",
       {{"T_a.csv", kT, 200000000}, {"T_b.csv", kT, 100000000}, {"T_c.csv", kT - 1, 900000000}}, "T_*.csv",
       "T_a.csv"},
      {"times 100 ns apart", {{"T_b.csv", kT, 500000000}, {"T_a.csv", kT, 500000100}}, "T_*.csv", "T_a.csv"},
      {"a later second beats more nanoseconds", {{"T_b.csv", kT, 999999900}, {"T_a.csv", kT + 1, 0}}, "T_*.csv",
       "T_a.csv"},
      {"equal times: the greater name in byte order",
       {{"log_a.txt", kT, 0}, {"log_b.txt", kT, 0}, {"LOG_C.txt", kT, 0}}, "log_?.txt", "log_b.txt"},
      {"equal times below the second too", {{"log_b.txt", kT, 300}, {"log_a.txt", kT, 300}}, "log_*", "log_b.txt"},
      {"a newer file that does not match", {{"T_1.csv", kT, 0}, {"other.csv", kT + 5, 0}}, "T_*.csv", "T_1.csv"},
      {"'*' that matches an empty rest", {{"boiler.csv", kT + 1, 0}, {"boiler.csv.1", kT, 0}}, "boiler.csv*",
       "boiler.csv"},
      {"the same, the rotated file newer", {{"boiler.csv", kT, 0}, {"boiler.csv.1", kT + 1, 0}}, "boiler.csv*",
       "boiler.csv.1"},
      {"letters in either case", {{"t_1.CSV", kT, 0}}, "T_*.csv", "t_1.CSV"},
      {"nothing matches", {{"other.csv", kT, 0}}, "T_*.csv", nullptr},
      {"an empty folder", {}, "*", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = UnitPath(std::to_string(&c - cases));
    ASSERT_TRUE(MakeDir(dir));
    const std::string folder = dir + "/";
    for (const Entry& e : c.files) ASSERT_TRUE(WriteFileAt(folder + e.name, "1\n", e.seconds, e.nanos)) << e.name;
    // A folder whose name matches and which is newer than every file.
    std::string folderName;
    for (const char* p = c.pattern; *p != '\0'; ++p) {
      folderName += *p == '*' ? "zz" : *p == '?' ? "z" : std::string(1, *p);
    }
    ASSERT_TRUE(MakeDir(folder + folderName));
    ASSERT_TRUE(SetModificationTime(folder + folderName, kT + 100));
    qel::PickedFile picked;
    std::uint32_t error = 0;
    const bool found = qel::PickNewest(folder.c_str(), c.pattern, &picked, &error);
    EXPECT_EQ(error, 0u) << "the folder was listed";
    if (c.picked == nullptr) {
      EXPECT_FALSE(found) << picked.name;
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_STREQ(picked.name, c.picked);
  }
}

TEST(PatternUnitTest, NewestPickAmongNamesOfMoreThanOneByte) {
  if (kWin32) GTEST_SKIP() << "Win32 names pass through the ANSI code page";
  constexpr std::int64_t kT = 1700000000;
  const std::string folder = UnitPath("dir") + "/";
  ASSERT_TRUE(MakeDir(folder.substr(0, folder.size() - 1)));
  ASSERT_TRUE(WriteFileAt(folder + "T_\xC3\xA9.csv", "1\n", kT + 1));
  ASSERT_TRUE(WriteFileAt(folder + "T_e.csv", "1\n", kT));
  qel::PickedFile picked;
  std::uint32_t error = 0;
  ASSERT_TRUE(qel::PickNewest(folder.c_str(), "T_??.csv", &picked, &error));
  EXPECT_STREQ(picked.name, "T_\xC3\xA9.csv");
  ASSERT_TRUE(qel::PickNewest(folder.c_str(), "T_?.csv", &picked, &error));
  EXPECT_STREQ(picked.name, "T_e.csv");
}

TEST(PatternUnitTest, NewestMatchesThatAreNoRegularFileArePassedOverUpToTheBound) {
  // On Win32 a listing shows a FIFO as a file (under Wine), and only the
  // entry picked is opened for its type: FIFOs newer than the regular match
  // are passed over one listing each, up to kMaxPassedOver of them; past
  // that the listing gives up. Natively the listing's status tells a FIFO
  // from a file and never offers one.
  if (!kWin32) GTEST_SKIP() << "a native listing never offers a FIFO";
  constexpr std::int64_t kT = 1700000000;
  for (const int fifos : {qel::kMaxPassedOver, qel::kMaxPassedOver + 1}) {
    SCOPED_TRACE(fifos);
    const std::string dir = UnitPath(std::to_string(fifos));
    ASSERT_TRUE(MakeDir(dir));
    const std::string folder = dir + "/";
    ASSERT_TRUE(WriteFileAt(folder + "T_0.csv", "1\n", kT));
    for (int i = 1; i <= fifos; ++i) {
      const std::string fifo = folder + "T_" + std::to_string(i) + ".csv";
      if (!MakeFifo(fifo)) GTEST_SKIP() << "no FIFO can be made here";
    }
    qel::PickedFile picked;
    std::uint32_t error = 0;
    const bool found = qel::PickNewest(folder.c_str(), "T_*.csv", &picked, &error);
    if (fifos <= qel::kMaxPassedOver) {
      ASSERT_TRUE(found);
      EXPECT_STREQ(picked.name, "T_0.csv");
    } else {
      EXPECT_FALSE(found) << picked.name;
    }
  }
}

}  // namespace
}  // namespace qeltest
