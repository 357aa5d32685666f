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

enum Answer { kText, kNull, kAllOnes };

struct ParamCase {
  Param param;
  Answer answer;
  const char* text;  // for kText
  bool given;
  // The text in effect (null: none); the reason it is rejected (null:
  // accepted), as the rule states it.
  const char* effective;
  const char* problem;
};

const char* AnswerOf(const ParamCase& c) {
  return c.answer == kText ? c.text : c.answer == kNull ? nullptr : qel::AllOnesText();
}

TEST(ChannelParamsTest, EveryKeyAtItsBounds) {
  const char* stale = qel::kStaleAfterRule;
  const char* complete = qel::kCompleteLinesRule;
  const char* decimal = qel::kDecimalSeparatorRule;
  const char* folder = qel::kWildcardInFolder;
  const char* const kSame = "";  // the answer itself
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
    SCOPED_TRACE(::testing::Message() << qel::RuleOf(c.param).key << " "
                                      << (c.answer == kText ? "'" + std::string(c.text) + "'"
                                                            : c.answer == kNull ? "null" : "all ones"));
    const qel::ParamValue value = qel::ReadParam(c.param, answer);
    EXPECT_EQ(value.given, c.given);
    const char* effective = c.effective == kSame ? answer : c.effective;
    if (effective == nullptr) {
      EXPECT_EQ(value.text, nullptr);
    } else {
      ASSERT_NE(value.text, nullptr);
      EXPECT_STREQ(value.text, effective);
    }
    if (c.problem == nullptr) {
      EXPECT_EQ(value.problem, nullptr) << value.problem;
    } else {
      EXPECT_STREQ(value.problem, c.problem);
    }
  }
}

// Every key tells in words what it takes, and either has a default text
// or says in words what applies without it; ID's words name the default.
TEST(ChannelParamsTest, EveryKeyHasItsWords) {
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::ParamRule& rule = qel::RuleOf(static_cast<Param>(i));
    SCOPED_TRACE(rule.key);
    ASSERT_NE(rule.words, nullptr);
    const std::string words = rule.words;
    EXPECT_FALSE(words.empty());
    EXPECT_NE(words.back(), '.');
    EXPECT_NE(rule.defaultText == nullptr, rule.absentWords == nullptr);
  }
  char shown[16];
  std::snprintf(shown, sizeof shown, "%c.%c/%04X", static_cast<char>(qel::kDefaultId & 0xFF),
                static_cast<char>((qel::kDefaultId >> 8) & 0xFF), static_cast<unsigned>(qel::kDefaultId >> 16));
  EXPECT_STREQ(qel::RuleOf(Param::kId).absentWords, shown);
}

TEST(ChannelParamsTest, ScanFormatsAreJudgedByTheScanner) {
  for (const char* format : {"%d", "%lf", "%g%g", "", "%"}) {
    const qel::ParamValue value = qel::ReadParam(Param::kScanFormat, format);
    ASSERT_NE(value.problem, nullptr) << format;
    EXPECT_STREQ(value.problem, qel::CheckScanFormat(format)) << format;
  }
}

TEST(ChannelParamsTest, WhatTheSwitchesAndSecondsSay) {
  struct Case {
    const char* text;  // null: absent
    bool on;
  };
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
  const Seconds seconds[] = {{"1", 1},  {"86400", 86400},   {"0030", 30},  {"86401", 0},
                             {"0", 0},  {"4294967297", 0},  {"4294967296", 0}, {nullptr, 0}};
  for (const Seconds& s : seconds) {
    EXPECT_EQ(qel::StaleAfterSeconds(qel::ReadParam(Param::kStaleAfter, s.text)), s.seconds)
        << (s.text != nullptr ? s.text : "absent");
  }
}

TEST(ChannelParamsTest, TheTypeIsFileExactly) {
  EXPECT_TRUE(qel::IsChannelType("FILE"));
  for (const char* other : {"file", "File", "FILE ", " FILE", "FILES", "FIL", ""}) {
    EXPECT_FALSE(qel::IsChannelType(other)) << other;
  }
  EXPECT_FALSE(qel::IsChannelType(nullptr));
  EXPECT_FALSE(qel::IsChannelType(qel::AllOnesText()));
}

}  // namespace
}  // namespace qeltest
