// The stand-in host's configuration reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qelhost/advice.h"
#include "qelhost/config_file.h"

namespace {

using qelhost::ChannelSection;
using qelhost::ConfigError;

// Parses under the source name "c.ini", which the expected sources and messages below rely on.
// Without `errors` the text must be faultless: each error found becomes a test failure, though the
// sections are still returned. With `errors` the caller gets them to check and nothing fails here.
std::vector<ChannelSection> Parse(const std::string& text, std::vector<ConfigError>* errors = nullptr) {
  std::vector<ChannelSection> sections;
  std::vector<ConfigError> found = qelhost::ParseConfig(text, "c.ini", &sections);
  if (errors != nullptr) {
    *errors = found;
  } else {
    for (const ConfigError& e : found) ADD_FAILURE() << qelhost::ToString(e);
  }
  return sections;
}

// Blanks around a key, a value or a name are dropped (Type = FILE with
// blanks after it is FILE), all others kept.
TEST(ConfigReaderTest, KeepsSectionsKeysAndValuesAsWritten) {
  const std::vector<ChannelSection> sections = Parse(
      "\xEF\xBB\xBF; comment\r\n"
      "  # another comment\n"
      "\n"
      "[ Boiler temperature ]\r\n"
      "Type = FILE \t\r\n"
      "\tScanFormat=T=%g ; not a comment\n"
      "Any Key =   \n"
      "lower = Mixed Case\\path\n"
      "[a]b]\n"
      "Empty=\n");
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "Boiler temperature");
  EXPECT_EQ(sections[0].line, 4);
  EXPECT_EQ(sections[0].source, "c.ini");
  // Only the first '=' divides key from value, so "ScanFormat=T=%g ; not a comment" keeps its
  // second '=' and its ';'. A key with nothing but blanks after the '=' stays, with an empty
  // value.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Type", "FILE"}, {"ScanFormat", "T=%g ; not a comment"}, {"Any Key", ""}, {"lower", "Mixed Case\\path"}};
  // Fatal on a mismatch, since the loop indexes both lists by the same `i`.
  ASSERT_EQ(sections[0].entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sections[0].entries[i].key, expected[i].first);
    EXPECT_EQ(sections[0].entries[i].value, expected[i].second);
    EXPECT_EQ(sections[0].entries[i].line, static_cast<int>(5 + i));
  }
  // The last ']' of the line closes a header, so an earlier one belongs to the name.
  EXPECT_EQ(sections[1].name, "a]b");
  ASSERT_EQ(sections[1].entries.size(), 1u);
  EXPECT_EQ(sections[1].entries[0].key, "Empty");
  EXPECT_EQ(sections[1].entries[0].value, "");
}

TEST(ConfigReaderTest, ReportsEachSyntaxErrorWithItsLine) {
  struct Case {
    // A std::string rather than a literal pointer, because one case holds a NUL byte and needs its
    // length of 15 given.
    std::string text;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"Type = FILE\n", 1, "'Type = ...' comes before the first [name] section"},
      {"[a]\nType FILE\n", 2, "expected '[name]', 'Key = value' or a comment, found 'Type FILE'"},
      {"[a]\n = FILE\n", 2, "no key before '='"},
      {"[a\n", 1, "section header lacks its closing ']'"},
      {"[a] x\n", 1, "text after the section header's closing ']'"},
      {"; c\n[ ]\n", 2, "empty channel name in '[]'"},
      {"[a]\nFile = x\nFile = y\n", 3, "key 'File' given twice in [a] (first on line 2)"},
      {std::string("[a]\nFile = x\0y\n", 15), 2, "line holds a NUL byte"},
      {"; only comments\n\n", 1, "no [name] section: the configuration names no channel"},
      {"", 1, "no [name] section: the configuration names no channel"},
  };
  for (const Case& c : cases) {
    std::vector<ConfigError> errors;
    Parse(c.text, &errors);
    // Exactly one error also means that a broken header, or a key before the first section, does
    // not bring the "no [name] section" error along.
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(qelhost::ToString(errors[0]), "c.ini:" + std::to_string(c.line) + ": " + c.message);
  }
}

TEST(ConfigReaderTest, GoesOnAfterAnErrorToReportTheNextOnes) {
  std::vector<ConfigError> errors;
  Parse("[a]\nbad\nFile = x\n[\nworse\n", &errors);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_EQ(errors[1].line, 4);
  EXPECT_EQ(errors[2].line, 5);
}

// ParseConfig appends to `sections`, so names are compared across all three texts. The long names
// have 80 and 72 characters and differ only from the 72nd on; cut to 71 they are the same.
TEST(ConfigReaderTest, ChannelNamesAreUniqueOnceCutAndLongOnesAreWarnedAbout) {
  std::vector<ChannelSection> sections;
  const std::string longName(80, 'n');
  qelhost::ParseConfig("[A]\n[B]\n", "one.ini", &sections);
  qelhost::ParseConfig("[B]\n", "two.ini", &sections);
  qelhost::ParseConfig("[" + longName + "]\n[" + longName.substr(0, 71) + "x]\n", "three.ini", &sections);

  const qelhost::NameProblems problems = qelhost::CheckChannelNames(sections, 71);
  // Errors follow the order of the sections, and each points to the first use, which may be in
  // another source.
  ASSERT_EQ(problems.errors.size(), 2u);
  EXPECT_EQ(qelhost::ToString(problems.errors[0]), "two.ini:1: duplicate channel name 'B' (first used at one.ini:2)");
  EXPECT_EQ(qelhost::ToString(problems.errors[1]),
            "three.ini:2: duplicate channel name '" + longName.substr(0, 71) + "' (first used at three.ini:1)");
  // Both long names are warned about, the second one although it is a duplicate too.
  ASSERT_EQ(problems.warnings.size(), 2u);
  EXPECT_EQ(qelhost::ToString(problems.warnings[0]), "three.ini:1: channel name '" + longName +
                                                        "' is longer than 71 characters; the channel is named '" +
                                                        longName.substr(0, 71) + "'");
}

// Configuration bytes as Windows tools save them, and the text read.
TEST(ConfigReaderTest, DecodesUtf16AndUtf8AndKeepsOtherBytes) {
  using qelhost::ConfigEncoding;
  struct Case {
    const char* label;
    // UTF-16 cases hold NUL bytes, hence the explicit lengths, which include the two bytes of the
    // mark.
    std::string bytes;
    ConfigEncoding encoding;
    std::string text;
  };
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. A lone
  // surrogate becomes U+FFFD, and an odd last byte is dropped. Bytes that are not valid UTF-8 make
  // the whole text kOther and pass unchanged: DF before 'e' lacks a continuation byte, C0 AF is
  // '/' in two bytes, ED A0 80 is the surrogate D800. Literals are split before "en.txt" because
  // 'e' would otherwise extend the hex escape.
  const Case cases[] = {
      {"UTF-16LE", std::string("\xFF\xFE" "[\0\xDF\0]\0\n\0", 10), ConfigEncoding::kUtf16Le, "[\xC3\x9F]\n"},
      {"UTF-16BE", std::string("\xFE\xFF\0[\x20\xAC\0]", 8), ConfigEncoding::kUtf16Be, "[\xE2\x82\xAC]"},
      {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), ConfigEncoding::kUtf16Le, "\xF0\x9F\x98\x80"},
      {"lone surrogate, odd byte", std::string("\xFF\xFE\x00\xDCx\0y", 7), ConfigEncoding::kUtf16Le,
       "\xEF\xBF\xBDx"},
      {"UTF-8 mark", "\xEF\xBB\xBF[a]", ConfigEncoding::kUtf8, "[a]"},
      {"UTF-8 without a mark", "File = Au\xC3\x9F" "en.txt", ConfigEncoding::kUtf8, "File = Au\xC3\x9F" "en.txt"},
      {"ASCII", "[a]\r\n", ConfigEncoding::kAscii, "[a]\r\n"},
      {"cp1252", "File = Au\xDF" "en.txt", ConfigEncoding::kOther, "File = Au\xDF" "en.txt"},
      {"overlong UTF-8", "a\xC0\xAF", ConfigEncoding::kOther, "a\xC0\xAF"},
      {"UTF-8 surrogate", "a\xED\xA0\x80", ConfigEncoding::kOther, "a\xED\xA0\x80"},
      {"cut UTF-8", "a\xC3", ConfigEncoding::kOther, "a\xC3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const qelhost::DecodedConfig decoded = qelhost::DecodeConfig(c.bytes);
    EXPECT_EQ(decoded.encoding, c.encoding);
    EXPECT_EQ(decoded.text, c.text);
  }
}

TEST(ConfigAdviceTest, SuggestsOnlyKeysThatAreFewEditsAway) {
  const std::vector<std::string> lookedUp = {"Type",       "ID",       "FirstLine",     "File",
                                             "ScanFormat", "DecimalSeparator", "CompleteLines", "StaleAfter"};
  // An empty second text means no suggestion, as for "File", which is already a key. "IP" is one
  // edit from "ID" yet gets none, while "Id" differs in case only and does. "DecimalSep" lacks six
  // letters and the missing part is no whole word. "FileName" is "File" and one word more, but
  // "TheFileName" has two more, and "filename" shows no division into words.
  const std::pair<const char*, const char*> cases[] = {
      {"file", "File"},           {"Fiel", "File"},           {"Files", "File"},     {"FristLine", "FirstLine"},
      {"Scan Format", "ScanFormat"}, {"Id", "ID"},           {"IP", ""},            {"Colour", ""},
      {"File", ""},               {"DecimalSep", ""},         {"SCANFORMAT", "ScanFormat"},
      {"CompleteLine", "CompleteLines"},
      // A word more or less, in any case and however the words are divided.
      {"FileName", "File"},       {"file_name", "File"},      {"Format", "ScanFormat"}, {"scan-format-text", "ScanFormat"},
      {"StaleAfterSeconds", "StaleAfter"}, {"Line", "FirstLine"}, {"TheFileName", ""}, {"FileNameText", ""},
      {"filename", ""},           {"Name", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qelhost::SuggestKey(c.first, lookedUp), c.second) << c.first;
  }
}

// A '#' ID with other than 8 hexadecimal digits is warned about, naming
// how many it has and the layout; 8 digits and other forms are not.
TEST(ConfigAdviceTest, WarnsOfAPackedIdWithoutItsEightDigits) {
  // The part the three warnings share. In the example 0001 is the number, 31 the code of '1' and
  // 54 that of 'T'.
  const std::string layout =
      " hexadecimal digits where the packed identifier has 8 (#NNNNSSFF: the number, then the codes of the second and "
      "of the first character, as in #00013154 for T.1/0001): ";
  // The count of digits decides, not the value: "#000131540" would fit 32 bits without its leading
  // zeros but still has nine digits. A '#' with no digits, or with a character that is not
  // hexadecimal, gets no warning.
  const std::pair<const char*, std::string> cases[] = {
      {"#1F", "ID '#1F' has 2" + layout + "it reads as R; write all 8 digits, or the form c.c/hhhh"},
      {"#0013154", "ID '#0013154' has 7" + layout + "it reads as R; write all 8 digits, or the form c.c/hhhh"},
      {"#000131540", "ID '#000131540' has 9" + layout + "the host cannot read it, so it reads as 0"},
      {"#00013154", ""},
      {"#abcdef01", ""},
      {"#", ""},
      {"#1G", ""},
      {"T.1/1F", ""},
  };
  // "R" stands for the reading of the ID that the caller passes in; the warning repeats it for too
  // few digits and leaves it out for too many.
  for (const auto& c : cases) EXPECT_EQ(qelhost::PackedIdWarning(c.first, "R"), c.second) << c.first;
}

}  // namespace
