// The DecimalSeparator parameter through the module's real boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using qelhost::Op;

// Reads numbers from real files through channels whose DecimalSeparator is a comma, a full stop,
// missing or unusable. ValueOf puts the tested line after a line holding 0 and polls once, so a
// result from the wrong line would show as 0. Each expected list holds exactly one value.
class DecimalTest : public ChannelTest {
 protected:
  // What a channel on `config` delivers from a file whose last line is
  // `line`.
  Values ValueOf(const std::string& line, qelhost::Config& config) { return PollOnce("0\n" + line + "\n", config); }
};

TEST_F(DecimalTest, CommaSeparatorReadsCommaNumbers) {
  struct Case {
    const char* line;
    const char* format;
    double value;
  };
  // Under a comma the full stop is an ordinary character: "21.5" stops after the digits and gives
  // 21. Each "%*[^;];" skips one field and its semicolon, so the last case takes the third field.
  const Case cases[] = {
      {"21,5", "%g", 21.5},
      {"x;21,5;7", "%*[^;];%g", 21.5},
      {"21.5", "%g", 21.0},
      {"-1,5e3", "%g", -1500.0},
      {"2026-12-22;boiler;21,75", "%*[^;];%*[^;];%g", 21.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " with " + c.format);
    qelhost::Config config;
    config.Set("ScanFormat", c.format).Set("DecimalSeparator", ",");
    EXPECT_EQ(ValueOf(c.line, config), Values{c.value});
  }
}

TEST_F(DecimalTest, FullStopWhenAbsentNullAllOnesOrGiven) {
  enum Answer { kAbsent, kNull, kAllOnes, kFullStop };
  for (const Answer answer : {kAbsent, kNull, kAllOnes, kFullStop}) {
    SCOPED_TRACE(answer);
    // The two lines tell the separators apart: with a full stop, "21.5" gives 21.5 and "21,5" ends
    // at the comma with 21.
    for (const auto& lineValue : {std::make_pair("21.5", 21.5), std::make_pair("21,5", 21.0)}) {
      qelhost::Config config;
      if (answer == kNull) config.SetNull("DecimalSeparator");
      if (answer == kAllOnes) config.SetAllOnes("DecimalSeparator");
      if (answer == kFullStop) config.Set("DecimalSeparator", ".");
      qelhost::ClearCalls();
      EXPECT_EQ(ValueOf(lineValue.first, config), Values{lineValue.second}) << lineValue.first;
    }
  }
}

TEST_F(DecimalTest, RejectionLinesFollowTheLookupOrder) {
  qel::Channel* ch = AddFile({{"File", "d*/x"}, {"ScanFormat", "%d"}, {"DecimalSeparator", ";"}, {"Name", "D"}});
  // Unusable parameters do not refuse the channel; it is created, and each gets its own log line.
  ASSERT_NE(ch, nullptr);
  const auto logs = CallsOf(Op::kWriteLog);
  // The creation line comes first, followed by one line for each of the three rejections.
  ASSERT_EQ(logs.size(), 4u);
  // Finding the prefix at position 0 is a test for how the line starts; the reason after it is
  // left open.
  EXPECT_EQ(logs[1].text.rfind("[D] File 'd*/x' rejected: ", 0), 0u) << logs[1].text;
  EXPECT_EQ(logs[2].text.rfind("[D] ScanFormat '%d' rejected: ", 0), 0u) << logs[2].text;
  EXPECT_EQ(logs[3].text.rfind("[D] DecimalSeparator ';' rejected: ", 0), 0u) << logs[3].text;
}

}  // namespace
}  // namespace qeltest
