// CompleteLines delivers each reading once: a poll that finds again the
// line whose value it delivered last, in the same file grown since by no
// finished line, delivers nothing and counts the change as seen; a rewrite
// is a new reading, as it is without CompleteLines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

enum class Change { kAppend, kRewrite };

struct Step {
  const char* label;
  Change change;
  // With '~' standing for the filler lines of the file's size.
  const char* bytes;
  Values values;
};

struct Case {
  const char* label;
  bool firstLine;
  const char* start;
  Values first;
  std::vector<Step> steps;
};

// Lines that make a file small, or larger than one read block, so that its
// last line is read on from where the read before stopped.
std::string Filler(bool large) {
  std::string filler = "T=10.5\n";
  while (large && filler.size() < 2 * qel::LineReader::kStackBlock) filler += "T=10.5\n";
  return filler;
}

std::string Expand(const char* bytes, const std::string& filler) {
  std::string out;
  for (const char* p = bytes; *p != '\0'; ++p) {
    if (*p == '~') {
      out += filler;
    } else {
      out += *p;
    }
  }
  return out;
}

class CompleteLinesTest : public FaultTest {};

TEST_F(CompleteLinesTest, AReadingIsDeliveredOnce) {
  const Case cases[] = {
      {"a line begun after the one delivered",
       false,
       "~T=20\n",
       {20},
       {{"begun", Change::kAppend, "T=2", {}},
        {"finished", Change::kAppend, "1.5\n", {21.5}},
        {"the next begun", Change::kAppend, "T=2", {}},
        {"the next finished", Change::kAppend, "2.5\n", {22.5}}}},
      {"the same line appended again",
       false,
       "~T=20\n",
       {20},
       {{"a second T=20", Change::kAppend, "T=20\n", {20}}}},
      {"the same text rewritten with a new time",
       false,
       "~T=20\n",
       {20},
       {{"rewritten", Change::kRewrite, "~T=20\n", {20}},
        {"begun", Change::kAppend, "T=2", {}},
        {"rewritten with the begun line", Change::kRewrite, "~T=20\nT=2", {20}}}},
      {"rewritten in place to another value, with a begun line",
       false,
       "~T=20\n",
       {20},
       {{"rewritten", Change::kRewrite, "~T=30\nT=2", {30}}}},
      {"cut to a begun line, then grown back",
       false,
       "~T=20\n",
       {20},
       {{"cut", Change::kRewrite, "~T=2", {10.5}}, {"grown back", Change::kAppend, "0\nT=2", {20}}}},
      {"rewritten to a line without a number, then to the one delivered",
       false,
       "~T=20\n",
       {20},
       {{"no number", Change::kRewrite, "~T=\n", {}},
        {"the line delivered and a begun one", Change::kRewrite, "~T=20\nT=2", {20}}}},
      {"a last line ended by character 26",
       false,
       "~T=20\x1a",
       {20},
       {{"lines after it", Change::kAppend, "T=21\n", {}}}},
      {"lines appended after the first",
       true,
       "T=20\n~",
       {20},
       {{"a finished line", Change::kAppend, "T=21\n", {}},
        {"a begun line", Change::kAppend, "T=2", {}},
        {"the same text rewritten", Change::kRewrite, "T=20\n~T=21\nT=2", {20}},
        {"rewritten to another first line", Change::kRewrite, "T=30\n~T=21\nT=2", {30}}}},
      {"a first line cut to a begun one, then finished again",
       true,
       "T=20\n~",
       {20},
       {{"cut", Change::kRewrite, "T=2", {}}, {"finished again", Change::kAppend, "0\n~T=2", {20}}}},
      {"a first line finished later",
       true,
       "T=2",
       {},
       {{"finished", Change::kAppend, "1.5\n~", {21.5}}, {"a line after it", Change::kAppend, "T=22\n", {}}}},
  };
  const std::string path = PathFor("log");
  for (const Case& c : cases) {
    for (const bool large : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.label << (large ? ", large file" : ", small file"));
      const std::string filler = Filler(large);
      std::int64_t mtime = kT0;
      Write(path, Expand(c.start, filler), mtime);
      Params params = {{"ScanFormat", "T=%g"}, {"CompleteLines", "1"}};
      if (c.firstLine) params.emplace_back("FirstLine", "1");
      qel::Channel* ch = Watch(path, params);
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(Poll(ch), c.first);
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.label);
        const std::string bytes = Expand(step.bytes, filler);
        ++mtime;
        if (step.change == Change::kAppend) {
          ASSERT_TRUE(AppendFileAt(path, bytes, mtime));
        } else {
          Write(path, bytes, mtime);
        }
        EXPECT_EQ(Poll(ch), step.values);
        // Whatever it delivered, the change counts as seen: the next poll
        // does not read the file again (after a value it opens it once, for
        // the second look at that value's bytes).
        const long opens = count_(qel::kFaultOpen);
        EXPECT_EQ(Poll(ch), Values{});
        EXPECT_EQ(count_(qel::kFaultOpen), opens + (step.values.empty() ? 0 : 1));
      }
      Destroy(ch);
    }
  }
}

// A changed pick of a pattern is another file, even where statuses cannot
// tell files apart (Win32): its reading is delivered.
TEST_F(CompleteLinesTest, AnotherPickIsANewReading) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "T=20\n", kT0);
  qel::Channel* ch = Watch(dir + "/T_*.csv", {{"ScanFormat", "T=%g"}, {"CompleteLines", "1"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{20});
  Write(dir + "/T_2.csv", "T=20\nT=2", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{20});
  ASSERT_TRUE(AppendFileAt(dir + "/T_2.csv", "1", kT0 + 2));
  EXPECT_EQ(Poll(ch), Values{});
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
