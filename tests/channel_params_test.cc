// The parameter rules on their own: every key's answers at and past their
// bounds, as GetParam gives them (a text, null or all ones).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/qel_host.h"
#include "qel_file/channel_params.h"
#include "qel_file/file_pattern.h"
#include "qel_file/scan_format.h"

namespace qeltest {
namespace {

using qel::Param;

// Picks the shape of the answer that a row feeds to ReadParam. AnswerOf turns it into the pointer,
// so a row with kNull or kAllOnes leaves its text null.
enum Answer { kText, kNull, kAllOnes };

// One row of the table in EveryKeyAtItsBounds: the key and the host's answer go in, and the last
// three fields are what ReadParam must make of them.
struct ParamCase {
  Param param;
  Answer answer;
  const char* text;  // for kText
  // Whether the key counts as present, which is apart from whether its text is accepted: "0" for
  // kStaleAfter is given and rejected, while null is not given and has no problem. The all-ones
  // answer counts as given for kFirstLine alone.
  bool given;
  // The text in effect (null: none); the reason it is rejected (null:
  // accepted), as the rule states it.
  const char* effective;
  const char* problem;
};

// Returns the row's own pointer for a text, not a copy, so it stays valid as long as the table
// does. The order of the tests matters little to the result, but c.text is handed out for kText
// only.
const char* AnswerOf(const ParamCase& c) {
  return c.answer == kText ? c.text : c.answer == kNull ? nullptr : qel::AllOnesText();
}

TEST(ChannelParamsTest, EveryKeyAtItsBounds) {
  // Short names for the module's own rule texts. Rows refer to these constants instead of spelling
  // the words out, so rewording a rule needs no change here, while a row that gets another key's
  // rule still fails.
  const char* stale = qel::kStaleAfterRule;
  const char* complete = qel::kCompleteLinesRule;
  const char* decimal = qel::kDecimalSeparatorRule;
  const char* folder = qel::kWildcardInFolder;
  const char* column = qel::kColumnRule;
  const char* separator = qel::kSeparatorRule;
  // A marker recognised by its address, not by its content. Rows must use this variable: a
  // separate "" literal in the effective column need not have the same address, and would then
  // mean that the empty text itself is expected.
  const char* const kSame = "";  // the answer itself
  // Rejected texts also expect kSame: ReadParam keeps the text as given and reports the problem
  // beside it. The large numbers catch a value cut to fewer bits: 4294967297 would become 1 in 32
  // bits, 4295053696 would become 86400 and 18446744073709551617 would become 1 in 64 bits, each
  // inside the range of kStaleAfter. For kColumn, 4294967299 would become 3. A kColumn text that
  // looks like a number but breaks the range or has a sign is rejected, while "3a" is a column
  // name.
  const ParamCase cases[] = {
      {Param::kStaleAfter, kText, "1", true, kSame, nullptr},
      {Param::kStaleAfter, kText, "86400", true, kSame, nullptr},
      {Param::kStaleAfter, kText, "0001", true, kSame, nullptr},
      {Param::kStaleAfter, kText, "086400", true, kSame, nullptr},
      {Param::kStaleAfter, kText, "0", true, kSame, stale},
      {Param::kStaleAfter, kText, "000", true, kSame, stale},
      {Param::kStaleAfter, kText, "86401", true, kSame, stale},
      {Param::kStaleAfter, kText, "4294967297", true, kSame, stale},  // 2^32 + 1
      {Param::kStaleAfter, kText, "4294967296", true, kSame, stale},
      {Param::kStaleAfter, kText, "4295053696", true, kSame, stale},  // 2^32 + 86400
      {Param::kStaleAfter, kText, "18446744073709551617", true, kSame, stale},
      {Param::kStaleAfter, kText, "", true, kSame, stale},
      {Param::kStaleAfter, kText, "+1", true, kSame, stale},
      {Param::kStaleAfter, kText, "-1", true, kSame, stale},
      {Param::kStaleAfter, kText, " 1", true, kSame, stale},
      {Param::kStaleAfter, kText, "1 ", true, kSame, stale},
      {Param::kStaleAfter, kText, "1.5", true, kSame, stale},
      {Param::kStaleAfter, kText, "10s", true, kSame, stale},
      {Param::kStaleAfter, kText, "1e3", true, kSame, stale},
      {Param::kStaleAfter, kText, "0x10", true, kSame, stale},
      {Param::kStaleAfter, kNull, nullptr, false, nullptr, nullptr},
      {Param::kStaleAfter, kAllOnes, nullptr, false, nullptr, nullptr},
      {Param::kCompleteLines, kText, "1", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "yes", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "YES", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "True", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "0", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "No", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "FALSE", true, kSame, nullptr},
      {Param::kCompleteLines, kText, "", true, kSame, complete},
      {Param::kCompleteLines, kText, "ye", true, kSame, complete},
      {Param::kCompleteLines, kText, "yess", true, kSame, complete},
      {Param::kCompleteLines, kText, "yes ", true, kSame, complete},
      {Param::kCompleteLines, kText, "01", true, kSame, complete},
      {Param::kCompleteLines, kText, "2", true, kSame, complete},
      {Param::kCompleteLines, kText, "on", true, kSame, complete},
      {Param::kCompleteLines, kNull, nullptr, false, nullptr, nullptr},
      {Param::kCompleteLines, kAllOnes, nullptr, false, nullptr, nullptr},
      {Param::kDecimalSeparator, kText, ".", true, kSame, nullptr},
      {Param::kDecimalSeparator, kText, ",", true, kSame, nullptr},
      {Param::kDecimalSeparator, kText, "", true, kSame, decimal},
      {Param::kDecimalSeparator, kText, ";", true, kSame, decimal},
      {Param::kDecimalSeparator, kText, ",,", true, kSame, decimal},
      {Param::kDecimalSeparator, kText, ". ", true, kSame, decimal},
      {Param::kDecimalSeparator, kNull, nullptr, false, qel::kDefaultDecimalSeparator, nullptr},
      {Param::kDecimalSeparator, kAllOnes, nullptr, false, qel::kDefaultDecimalSeparator, nullptr},
      {Param::kColumn, kText, "1", true, kSame, nullptr},
      {Param::kColumn, kText, "65535", true, kSame, nullptr},
      {Param::kColumn, kText, "001", true, kSame, nullptr},
      {Param::kColumn, kText, "0", true, kSame, column},
      {Param::kColumn, kText, "00", true, kSame, column},
      {Param::kColumn, kText, "65536", true, kSame, column},
      {Param::kColumn, kText, "4294967299", true, kSame, column},  // 2^32 + 3
      {Param::kColumn, kText, "", true, kSame, column},
      {Param::kColumn, kText, "-1", true, kSame, column},
      {Param::kColumn, kText, "+3", true, kSame, column},
      {Param::kColumn, kText, " 3", true, kSame, column},
      {Param::kColumn, kText, "\"3\"", true, kSame, column},
      {Param::kColumn, kText, " ", true, kSame, column},
      {Param::kColumn, kText, "\"\"", true, kSame, column},
      {Param::kColumn, kText, "celsius", true, kSame, nullptr},
      {Param::kColumn, kText, "\"Temp C\"", true, kSame, nullptr},
      {Param::kColumn, kText, "3a", true, kSame, nullptr},
      {Param::kColumn, kText, "x", true, kSame, nullptr},
      {Param::kColumn, kNull, nullptr, false, nullptr, nullptr},
      {Param::kColumn, kAllOnes, nullptr, false, nullptr, nullptr},
      {Param::kSeparator, kText, ";", true, kSame, nullptr},
      {Param::kSeparator, kText, "|", true, kSame, nullptr},
      {Param::kSeparator, kText, " ", true, kSame, nullptr},
      {Param::kSeparator, kText, "tab", true, kSame, nullptr},
      {Param::kSeparator, kText, "TAB", true, kSame, nullptr},
      {Param::kSeparator, kText, "\t", true, kSame, nullptr},
      {Param::kSeparator, kText, "", true, kSame, separator},
      {Param::kSeparator, kText, ";;", true, kSame, separator},
      {Param::kSeparator, kText, "; ", true, kSame, separator},
      {Param::kSeparator, kText, "\"", true, kSame, separator},
      {Param::kSeparator, kText, "ta", true, kSame, separator},
      {Param::kSeparator, kText, "tabs", true, kSame, separator},
      {Param::kSeparator, kText, "\\t", true, kSame, separator},
      {Param::kSeparator, kNull, nullptr, false, nullptr, nullptr},
      {Param::kSeparator, kAllOnes, nullptr, false, nullptr, nullptr},
      {Param::kEncoding, kText, "utf-8", true, kSame, nullptr},
      {Param::kEncoding, kText, "UTF-16LE", true, kSame, nullptr},
      {Param::kEncoding, kText, "utf-16be", true, kSame, nullptr},
      {Param::kEncoding, kText, "Ansi", true, kSame, nullptr},
      {Param::kEncoding, kText, "utf8", true, kSame, qel::kEncodingRule},
      {Param::kEncoding, kText, "utf-16", true, kSame, qel::kEncodingRule},
      {Param::kEncoding, kText, "latin1", true, kSame, qel::kEncodingRule},
      {Param::kEncoding, kText, "", true, kSame, qel::kEncodingRule},
      {Param::kEncoding, kText, "utf-8 ", true, kSame, qel::kEncodingRule},
      {Param::kEncoding, kNull, nullptr, false, nullptr, nullptr},
      {Param::kEncoding, kAllOnes, nullptr, false, nullptr, nullptr},
      {Param::kFile, kText, "a/b*.txt", true, kSame, nullptr},
      {Param::kFile, kText, "a*/b.txt", true, kSame, folder},
      {Param::kFile, kText, "", true, kSame, nullptr},
      {Param::kFile, kNull, nullptr, false, qel::kDefaultPath, nullptr},
      {Param::kFile, kAllOnes, nullptr, false, qel::kDefaultPath, nullptr},
      {Param::kScanFormat, kText, "T=%g", true, kSame, nullptr},
      {Param::kScanFormat, kNull, nullptr, false, qel::kDefaultScanFormat, nullptr},
      {Param::kScanFormat, kAllOnes, nullptr, false, qel::kDefaultScanFormat, nullptr},
      {Param::kId, kText, "T.1/0001", true, kSame, nullptr},
      {Param::kId, kNull, nullptr, false, nullptr, nullptr},
      {Param::kId, kAllOnes, nullptr, false, nullptr, nullptr},
      // A flag: any text, and the all-ones answer, set it.
      {Param::kFirstLine, kText, "0", true, nullptr, nullptr},
      {Param::kFirstLine, kText, "", true, nullptr, nullptr},
      {Param::kFirstLine, kAllOnes, nullptr, true, nullptr, nullptr},
      {Param::kFirstLine, kNull, nullptr, false, nullptr, nullptr},
  };
  for (const ParamCase& c : cases) {
    const char* answer = AnswerOf(c);
    // The text is made into a std::string only for kText. The other rows hold a null there, from
    // which a std::string must not be built.
    SCOPED_TRACE(::testing::Message() << qel::RuleOf(c.param).key << " "
                                      << (c.answer == kText ? "'" + std::string(c.text) + "'"
                                                            : c.answer == kNull ? "null" : "all ones"));
    const qel::ParamValue value = qel::ReadParam(c.param, answer);
    EXPECT_EQ(value.given, c.given);
    // Resolves the marker to the answer. For "0001" the text in effect is "0001", zeros kept; for
    // a null kDecimalSeparator it is the default named in the row; for kFirstLine it is null even
    // when a text was given, since only its presence counts.
    const char* effective = c.effective == kSame ? answer : c.effective;
    if (effective == nullptr) {
      EXPECT_EQ(value.text, nullptr);
    } else {
      // Stops the whole test at this row, so the rows after it are not run once a text that should
      // be there is missing.
      ASSERT_NE(value.text, nullptr);
      EXPECT_STREQ(value.text, effective);
    }
    if (c.problem == nullptr) {
      // The message is evaluated only when the check fails, and then the problem is not null, so
      // it can be printed.
      EXPECT_EQ(value.problem, nullptr) << value.problem;
    } else {
      // EXPECT_STREQ accepts a null, so a text that was wrongly accepted shows up as a failure of
      // this row and the loop goes on.
      EXPECT_STREQ(value.problem, c.problem);
    }
  }
}

// Every key tells in words what it takes, and either has a default text
// or says in words what applies without it; ID's words name the default.
TEST(ChannelParamsTest, EveryKeyHasItsWords) {
  // Walks the keys by number, which relies on the values of Param running from 0 to kParamCount -
  // 1 without a gap. A new key is covered here as soon as the count includes it.
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::ParamRule& rule = qel::RuleOf(static_cast<Param>(i));
    SCOPED_TRACE(rule.key);
    // Must come before the std::string below, which cannot be built from a null.
    ASSERT_NE(rule.words, nullptr);
    const std::string words = rule.words;
    EXPECT_FALSE(words.empty());
    EXPECT_NE(words.back(), '.');
    // The two sides must differ, so exactly one of the pointers is null. A key with both a default
    // text and words for its absence fails, as does a key with neither.
    EXPECT_NE(rule.defaultText == nullptr, rule.absentWords == nullptr);
  }
  char shown[16];
  // Unpacks the id as the lowest byte, then the next byte, each as a character, then the upper
  // half as four hex digits. An id of 0x00013154 would give "T.1/0001": 0x54 is 'T', 0x31 is '1'
  // and the rest is 1.
  std::snprintf(shown, sizeof shown, "%c.%c/%04X", static_cast<char>(qel::kDefaultId & 0xFF),
                static_cast<char>((qel::kDefaultId >> 8) & 0xFF), static_cast<unsigned>(qel::kDefaultId >> 16));
  // Ties the words to the constant, so that kDefaultId cannot change without the words that tell
  // of it.
  EXPECT_STREQ(qel::RuleOf(Param::kId).absentWords, shown);
}

// The expected reason is not written out but asked of CheckScanFormat, so ReadParam has to pass on
// the scanner's verdict and not one of its own.
TEST(ChannelParamsTest, ScanFormatsAreJudgedByTheScanner) {
  for (const char* format : {"%d", "%lf", "%g%g", "", "%"}) {
    const qel::ParamValue value = qel::ReadParam(Param::kScanFormat, format);
    // This is what proves the format is rejected. EXPECT_STREQ holds two nulls to be equal, so
    // without this line a format that both functions accept would pass.
    ASSERT_NE(value.problem, nullptr) << format;
    EXPECT_STREQ(value.problem, qel::CheckScanFormat(format)) << format;
  }
}

TEST(ChannelParamsTest, WhatTheSwitchesAndSecondsSay) {
  struct Case {
    const char* text;  // null: absent
    bool on;
  };
  // A rejected text such as "2" gives the same as an absent one: off.
  const Case switches[] = {{"1", true},   {"yes", true},    {"TRUE", true}, {"0", false},
                           {"no", false}, {"false", false}, {"2", false},   {nullptr, false}};
  for (const Case& c : switches) {
    EXPECT_EQ(qel::CompleteLinesOn(qel::ReadParam(Param::kCompleteLines, c.text)), c.on)
        << (c.text != nullptr ? c.text : "absent");
  }
  struct Seconds {
    const char* text;
    unsigned seconds;
  };
  // Zero means that no usable value was given, and cannot be mistaken for one because the accepted
  // range starts at 1. "0030" must give 30, so a leading zero does not make the number octal
  // (which would be 24).
  const Seconds seconds[] = {{"1", 1},  {"86400", 86400},   {"0030", 30},  {"86401", 0},
                             {"0", 0},  {"4294967297", 0},  {"4294967296", 0}, {nullptr, 0}};
  for (const Seconds& s : seconds) {
    EXPECT_EQ(qel::StaleAfterSeconds(qel::ReadParam(Param::kStaleAfter, s.text)), s.seconds)
        << (s.text != nullptr ? s.text : "absent");
  }
}

// The rule between Separator and DecimalSeparator, and what Encoding
// says.
TEST(ChannelParamsTest, RulesBetweenParametersAndEncoding) {
  struct Clash {
    const char* separator;  // null: absent
    const char* decimal;    // null: absent
    bool rejected;
  };
  // An absent DecimalSeparator counts as its default, so "." clashes with it although only one key
  // was given. In the last two rows the decimal "x" is already rejected, and the Separator is then
  // not blamed as well, even where both texts are equal.
  const Clash clashes[] = {
      {",", ",", true},      {".", nullptr, true},  {".", ".", true},   {".", ",", false}, {",", nullptr, false},
      {";", ",", false},     {"tab", ",", false},   {nullptr, ",", false}, {nullptr, nullptr, false},
      {",", "x", false},  // the DecimalSeparator is rejected itself
      {"x", "x", false},
  };
  for (const Clash& c : clashes) {
    SCOPED_TRACE(::testing::Message() << (c.separator ? c.separator : "absent") << " and "
                                      << (c.decimal ? c.decimal : "absent"));
    // Indexed by Param, as CheckTogether expects. Only the two keys under test are read; the
    // others stay value-initialized.
    qel::ParamValue values[qel::kParamCount] = {};
    values[static_cast<int>(Param::kSeparator)] = qel::ReadParam(Param::kSeparator, c.separator);
    values[static_cast<int>(Param::kDecimalSeparator)] = qel::ReadParam(Param::kDecimalSeparator, c.decimal);
    // Taken before CheckTogether, which may write to the array, so that the last check of the loop
    // can show that the DecimalSeparator's own verdict is left as it was.
    const char* before = values[static_cast<int>(Param::kDecimalSeparator)].problem;
    qel::CheckTogether(values);
    const char* problem = values[static_cast<int>(Param::kSeparator)].problem;
    // Each separator in the table is acceptable by itself, so a problem found here can come only
    // from the comparison of the two keys.
    EXPECT_STREQ(problem != nullptr ? problem : "", c.rejected ? qel::kSeparatorClash : "");
    EXPECT_EQ(values[static_cast<int>(Param::kDecimalSeparator)].problem, before);
  }
  struct Named {
    const char* text;  // null: absent
    qel::EncodingChoice choice;
  };
  // "cp1252" is no accepted name, and falls back to kByMark just as an absent key does. The mixed
  // case of the others shows that case is ignored.
  const Named names[] = {{"utf-8", qel::EncodingChoice::kUtf8},       {"UTF-16le", qel::EncodingChoice::kUtf16Le},
                         {"utf-16BE", qel::EncodingChoice::kUtf16Be}, {"ANSI", qel::EncodingChoice::kAnsi},
                         {"cp1252", qel::EncodingChoice::kByMark},   {nullptr, qel::EncodingChoice::kByMark}};
  for (const Named& n : names) {
    EXPECT_EQ(qel::EncodingOf(qel::ReadParam(Param::kEncoding, n.text)), n.choice) << (n.text ? n.text : "absent");
  }
}

TEST(ChannelParamsTest, WhatColumnAndSeparatorSay) {
  // The expected choice has either a number or a name. Number 0 with a null name means that no
  // column is chosen.
  struct Case {
    const char* column;     // null: absent
    const char* separator;  // null: absent
    char decimal;
    unsigned number;
    const char* name;
    char field;
  };
  // With the separator absent or rejected (";;"), the default follows the decimal character: ','
  // beside '.', but ';' beside ','. A separator that is given is kept even when it equals the
  // decimal character, as in the third row, because that clash is judged by CheckTogether and not
  // here.
  const Case cases[] = {
      {"3", nullptr, '.', 3, nullptr, ','},
      {"3", nullptr, ',', 3, nullptr, ';'},
      {"3", ",", ',', 3, nullptr, ','},
      {"3", "tab", '.', 3, nullptr, '\t'},
      {"3", "Tab", ',', 3, nullptr, '\t'},
      {"3", "|", '.', 3, nullptr, '|'},
      {"3", ";;", '.', 3, nullptr, ','},
      {"3", ";;", ',', 3, nullptr, ';'},
      {"07", nullptr, '.', 7, nullptr, ','},
      {"celsius", nullptr, '.', 0, "celsius", ','},
      {"0", nullptr, '.', 0, nullptr, ','},
      {"-1", nullptr, '.', 0, nullptr, ','},
      {nullptr, nullptr, '.', 0, nullptr, ','},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.column != nullptr ? c.column : "absent") << " "
                                      << (c.separator != nullptr ? c.separator : "absent") << " " << c.decimal);
    const qel::ColumnChoice choice = qel::ColumnChoiceOf(qel::ReadParam(Param::kColumn, c.column),
                                                         qel::ReadParam(Param::kSeparator, c.separator), c.decimal);
    EXPECT_EQ(choice.number, c.number);
    if (c.name == nullptr) {
      EXPECT_EQ(choice.name, nullptr);
    } else {
      EXPECT_STREQ(choice.name, c.name);
    }
    // The row's own number and name decide what active() must say, so the rejected columns "0" and
    // "-1" have to come out inactive, like an absent one.
    EXPECT_EQ(choice.active(), c.number != 0 || c.name != nullptr);
    EXPECT_EQ(choice.separator, c.field);
  }
}

// Unlike the words of Encoding or CompleteLines, the type is compared with its case, and blanks
// around it are not trimmed.
TEST(ChannelParamsTest, TheTypeIsFileExactly) {
  EXPECT_TRUE(qel::IsChannelType("FILE"));
  for (const char* other : {"file", "File", "FILE ", " FILE", "FILES", "FIL", ""}) {
    EXPECT_FALSE(qel::IsChannelType(other)) << other;
  }
  // A missing answer, and the all-ones answer below, must give false rather than be taken for a
  // type.
  EXPECT_FALSE(qel::IsChannelType(nullptr));
  EXPECT_FALSE(qel::IsChannelType(qel::AllOnesText()));
}

}  // namespace
}  // namespace qeltest
