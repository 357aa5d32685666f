// Opt-in parameters for loggers that write lines in pieces or stop:
// CompleteLines reads only lines that the writer finished, and StaleAfter
// says in the log when a channel has delivered nothing for that long.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr long long kSecond = 1000;

// One poll of a StaleAfter script: when it comes, what happens to the file
// before it, and what it delivers and logs.
struct StaleStep {
  const char* label;
  long long at;       // milliseconds on the test's clock
  const char* bytes;  // the file's new contents, or null: unchanged;
  bool remove;        //   or the file removed
  Values values;
  std::string log;  // the log line after the channel's name, or empty
};

class QuietTest : public FaultTest {
 protected:
  // The log lines of the last poll or creation.
  static std::vector<std::string> Logs() {
    std::vector<std::string> lines;
    for (const qelhost::Call& call : CallsOf(qelhost::Op::kWriteLog)) lines.push_back(call.text);
    return lines;
  }
  // Makes a channel on `path` with StaleAfter 10 at 100 s on the test's
  // clock, and runs `steps` on it.
  void RunStale(const std::string& path, const std::vector<StaleStep>& steps) {
    setClock_(100 * kSecond);
    qel::Channel* ch = Watch(path, {{"StaleAfter", "10"}});
    ASSERT_NE(ch, nullptr);
    const std::string name = "[" + std::string(ch->name) + "] ";
    for (const StaleStep& step : steps) {
      SCOPED_TRACE(step.label);
      setClock_(step.at);
      if (step.bytes != nullptr) {
        Write(path, step.bytes, kT0 + step.at / kSecond, static_cast<std::int32_t>(step.at % kSecond) * 1000000);
      }
      if (step.remove) {
        ASSERT_TRUE(RemoveFile(path));
      }
      EXPECT_EQ(Poll(ch), step.values);
      const std::vector<std::string> logs = Logs();
      if (step.log.empty()) {
        EXPECT_TRUE(logs.empty()) << (logs.empty() ? "" : logs[0]);
      } else {
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0], name + step.log);
      }
    }
    Destroy(ch);
  }
};

TEST_F(QuietTest, CompleteLinesNeverDeliversAHalfWrittenLine) {
  // A logger that writes "T=21.5\n" in two pieces, as a C library that
  // flushes a full buffer does.
  const std::string path = PathFor("log");
  std::string big;
  while (big.size() < 3 * qel::LineReader::kStackBlock) big += "T=10.5\n";
  for (const bool large : {false, true}) {
    for (const bool firstLine : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (large ? "large file" : "small file") << (firstLine ? ", first line" : ""));
      Params params = {{"ScanFormat", "T=%g"}, {"CompleteLines", "1"}};
      if (firstLine) params.emplace_back("FirstLine", "1");
      const std::string start = firstLine ? "" : large ? big : "T=10.5\n";
      Write(path, start + "T=2", kT0);
      qel::Channel* ch = Watch(path, params);
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(Poll(ch), firstLine ? Values{} : Values{10.5}) << "the half line is left for later";
      ASSERT_TRUE(AppendFileAt(path, "1.5\nT=2", kT0 + 1));
      EXPECT_EQ(Poll(ch), Values{21.5});
      ASSERT_TRUE(AppendFileAt(path, "2.5\n", kT0 + 2));
      EXPECT_EQ(Poll(ch), firstLine ? Values{} : Values{22.5}) << "a first line is delivered once";
      Destroy(ch);
    }
  }
}

TEST_F(QuietTest, StaleAfterSaysOnceWhenTheFileStopsAndOnceWhenItResumes) {
  const std::string path = PathFor("log");
  Write(path, "1.5\n", kT0);
  RunStale(path, {
      {"a value", 101 * kSecond, "1.5\n2.5\n", false, {2.5}, ""},
      {"quiet, not yet for long", 110 * kSecond, nullptr, false, {}, ""},
      {"quiet for 10 s", 111 * kSecond, nullptr, false, {}, "no new value for 10 s (the file did not change)"},
      {"once only", 150 * kSecond, nullptr, false, {}, ""},
      {"values again", 160 * kSecond, "3.5\n", false, {3.5}, "values again after 59 s"},
      {"a header only", 161 * kSecond, "time;T\n", false, {}, "no number in 'time;T\\n' with ScanFormat '%g'"},
      {"quiet, with the reason", 175 * kSecond, nullptr, false, {}, "no new value for 15 s (the line holds no number)"},
      {"values again", 176 * kSecond, "4.5\n", false, {4.5}, "values again after 16 s"},
      {"removed", 177 * kSecond, nullptr, true, {}, ""},
      {"missing for long", 186 * kSecond, nullptr, false, {}, "no new value for 10 s (the file is missing)"},
  });
}

TEST_F(QuietTest, StaleAfterCountsFromCreationWhenTheFileNeverComes) {
  RunStale(PathFor("never"), {
      {"the first poll, 5 s after the creation", 105 * kSecond, nullptr, false, {}, ""},
      {"missing, not yet for long", 110 * kSecond - 1, nullptr, false, {}, ""},
      {"10 s after the creation", 110 * kSecond, nullptr, false, {}, "no new value for 10 s (the file is missing)"},
      {"it comes", 125 * kSecond, "1.5\n", false, {1.5}, "values again after 25 s"},
      // The reason is that of the polls since the last value, not of the
      // polls before it.
      {"quiet, unchanged", 135 * kSecond, nullptr, false, {}, "no new value for 10 s (the file did not change)"},
      {"a value", 136 * kSecond, "2.5\n", false, {2.5}, "values again after 11 s"},
      {"removed", 137 * kSecond, nullptr, true, {}, ""},
      {"missing for long", 146 * kSecond, nullptr, false, {}, "no new value for 10 s (the file is missing)"},
  });
}

// A file that grew by a begun line only has changed, but holds no new
// reading: the quiet line says so, not that the file did not change.
TEST_F(QuietTest, StaleAfterTellsALineBegunButNotFinished) {
  const std::string path = PathFor("log");
  constexpr long long kSecond = 1000;
  setClock_(100 * kSecond);
  Write(path, "T=20\n", kT0);
  qel::Channel* ch = Watch(path, {{"StaleAfter", "10"}, {"CompleteLines", "1"}, {"ScanFormat", "T=%g"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{20});
  setClock_(105 * kSecond);
  ASSERT_TRUE(AppendFileAt(path, "T=2", kT0 + 1));
  EXPECT_EQ(Poll(ch), Values{});
  setClock_(110 * kSecond);
  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0], "[" + std::string(ch->name) + "] no new value for 10 s (no line was finished since the last value)");
  Destroy(ch);
}

// The silence is summed from poll to poll, so that it is told right past
// the 2^32 ms (49.7 days) after which the millisecond clock wraps.
TEST_F(QuietTest, StaleAfterMeasuresSilencesLongerThanTheClocksWrap) {
  const std::string path = PathFor("log");
  constexpr long long kSecond = 1000;
  constexpr long long kPollEvery = 3 * 3600 * kSecond;
  // The value comes shortly before the clock wraps; the next one 60 days
  // (5,184,000 s) later, more than 2^32 ms.
  const long long start = (1LL << 32) - 5000 * kSecond;
  const long long silence = 60LL * 86400 * kSecond;
  setClock_(start);
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path, {{"StaleAfter", "60"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  const std::string name = "[" + std::string(ch->name) + "] ";
  std::vector<std::string> logs;
  for (long long at = start + kPollEvery; at < start + silence; at += kPollEvery) {
    setClock_(at);
    EXPECT_EQ(Poll(ch), Values{});
    for (const std::string& line : Logs()) logs.push_back(line);
  }
  setClock_(start + silence);
  Write(path, "2.5\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{2.5});
  for (const std::string& line : Logs()) logs.push_back(line);
  const std::vector<std::string> expected = {name + "no new value for 10800 s (the file did not change)",
                                             name + "values again after 5184000 s"};
  EXPECT_EQ(logs, expected);
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
