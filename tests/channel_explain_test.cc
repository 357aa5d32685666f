// --explain's report is that of the poll it explains: the explainer's own
// channel, built by the module's code, polls right after the host's
// channel (here the fault-injection build), and the report tells that
// poll's steps even where the host's poll went another way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_file/poll_report.h"
#include "qelhost/explain.h"
#include "tests/fault_test_base.h"

namespace {

using nlohmann::json;
using qeltest::kT0;
using qeltest::Values;

class ExplainedPollTest : public qeltest::FaultTest {
 protected:
  // A channel of the fault-injection module on a new file holding `bytes`,
  // and an explainer on the same configuration.
  qel::Channel* Start(const std::string& bytes, const qeltest::Params& extra = {{"ScanFormat", "T=%g"}}) {
    path_ = PathFor("data");
    Write(path_, bytes, kT0);
    config_ = std::make_unique<qelhost::Config>();
    config_->Set("Type", "FILE").Set("File", path_);
    for (const auto& kv : extra) config_->Set(kv.first, kv.second);
    qel::Channel* ch = Add(*config_);
    explainer_ = std::make_unique<qelhost::ChannelExplainer>(*config_);
    return ch;
  }
  // The explainer's poll, right after the host's, and its report.
  json Explain(const Values& delivered) {
    explainer_->Poll();
    qelhost::Explanation report;
    std::vector<std::string> warnings;
    EXPECT_TRUE(explainer_->AfterPoll(1, delivered, &report, &warnings));
    lines_ = report.lines();
    return json::parse(report.fields().dump());
  }
  // Whether the last report has the line `line`.
  bool Told(const std::string& line) const {
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  void TearDown() override {
    explainer_.reset();
    qeltest::FaultTest::TearDown();
  }

  std::string path_;
  std::unique_ptr<qelhost::Config> config_;
  std::unique_ptr<qelhost::ChannelExplainer> explainer_;
  std::vector<std::string> lines_;
};

// The host's poll fails at one step; the explained poll, whose platform
// layer does not fail, reads the value, and the report says so while it
// shows that the host's channel delivered nothing.
TEST_F(ExplainedPollTest, ReportTellsTheExplainedPollWhereTheHostsFailed) {
  for (const qel::FaultOp op : {qel::kFaultStatus, qel::kFaultOpen, qel::kFaultRead}) {
    SCOPED_TRACE("fault " + std::to_string(op));
    reset_();
    qel::Channel* ch = Start("T=21.5\n");
    ASSERT_NE(ch, nullptr);
    fail_(op, 0);
    const Values delivered = Poll(ch);
    EXPECT_GE(count_(op), 1) << "the host's poll met the fault";
    EXPECT_TRUE(delivered.empty());
    const json e = Explain(delivered);
    EXPECT_EQ(e["status_ok"], true) << e.dump();
    EXPECT_EQ(e["opened"], true);
    EXPECT_EQ(e["read"], "text");
    EXPECT_EQ(e["piece"], "T=21.5\n");
    EXPECT_EQ(e["value"], 21.5);
    EXPECT_EQ(e["delivers"], true);
    EXPECT_FALSE(e.contains("no_value_reason"));
    EXPECT_EQ(e["delivered"], json::array());
    Destroy(ch);
  }
}

// The file is rewritten as the host's poll closes it: the host's channel
// delivered the old line's value, the explained poll read the new line,
// which holds no number, and the report tells the new line.
TEST_F(ExplainedPollTest, ReportTellsTheFileThatTheExplainedPollRead) {
  qel::Channel* ch = Start("T=21.5\n");
  ASSERT_NE(ch, nullptr);
  struct Rewrite {
    std::string path;
    static void Run(void* self) {
      qeltest::WriteFileAt(static_cast<Rewrite*>(self)->path, "T=x\n", kT0 + 10);
    }
  } rewrite{path_};
  before_(qel::kFaultClose, 1, &Rewrite::Run, &rewrite);
  const Values delivered = Poll(ch);
  EXPECT_EQ(delivered, Values({21.5}));
  const json e = Explain(delivered);
  EXPECT_EQ(e["piece"], "T=x\n") << e.dump();
  EXPECT_EQ(e["converted"], false);
  EXPECT_EQ(e["delivers"], false);
  EXPECT_EQ(e["no_value_reason"], qel::WordsOf(qel::NoValue::kNoNumber).detail);
  EXPECT_EQ(e["delivered"], json::array({21.5}));
}

// With Column the report tells the header that a name matched and the
// field that the scan was given, or why there was none.
TEST_F(ExplainedPollTest, ReportTellsTheHeaderAndTheField) {
  struct Case {
    const char* what;
    std::string bytes;
    qeltest::Params params;
    std::vector<std::string> lines;
    // The field scanned; empty: none.
    std::string field;
  };
  const std::string header = "time;place;celsius\n";
  const std::vector<Case> cases = {
      {"a name",
       header + "t;boiler;21.25\n",
       {{"Column", "Celsius"}, {"Separator", ";"}},
       {"fields: separated by ';'",
        "header: the first line \"time;place;celsius\\n\" (3 fields): 'Celsius' is column 3",
        "column 3 of 3: \"21.25\"",
        "scan: stopped after 2 bytes of the format (its end) and 5 of the field (its end): the float conversion read a number",
        "value: the conversion matched, giving 21.25"},
       "21.25"},
      {"a name not in the header",
       header + "t;boiler;21.25\n",
       {{"Column", "kelvin"}, {"Separator", ";"}},
       {"header: the first line \"time;place;celsius\\n\" (3 fields) has no field 'kelvin'; its fields are "
        "'time', 'place', 'celsius'",
        "the header has no field 'kelvin', so no field of the line is scanned"},
       ""},
      {"an empty field", "a,,c\n", {{"Column", "2"}}, {"fields: separated by ','", "column 2 of 3 is empty: it holds no number"},
       ""},
      {"a short line", "a\tb\n", {{"Column", "3"}, {"Separator", "tab"}},
       {"fields: separated by a tab", "the line has 2 fields: there is no column 3"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_();
    qel::Channel* ch = Start(c.bytes, c.params);
    ASSERT_NE(ch, nullptr);
    const Values delivered = Poll(ch);
    const json e = Explain(delivered);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(Told(line)) << line << "\n" << e.dump();
    }
    if (c.field.empty()) {
      EXPECT_FALSE(e.contains("field") && e["field"] != "") << e.dump();
      EXPECT_EQ(e["delivers"], false);
    } else {
      EXPECT_EQ(e["field"], c.field);
      EXPECT_EQ(e["delivers"], true);
    }
    explainer_.reset();
    Destroy(ch);
  }
}

}  // namespace

namespace {

// The reason for no value comes from the system's error code, whichever
// call failed: missing, no access and in use apart, any other code the
// caller's own reason.
TEST(NoValueOfErrorTest, TellsTheReasonFromTheCode) {
  struct Case {
    std::uint32_t code;
    qel::NoValue why;
  };
#ifdef _WIN32
  const Case cases[] = {{2, qel::NoValue::kMissing},   {3, qel::NoValue::kMissing},   {123, qel::NoValue::kMissing},
                        {5, qel::NoValue::kNoAccess},  {32, qel::NoValue::kInUse},    {33, qel::NoValue::kInUse},
                        {23, qel::NoValue::kNotOpened}, {0, qel::NoValue::kNotOpened}};
#else
  const Case cases[] = {{2, qel::NoValue::kMissing},   {20, qel::NoValue::kMissing},  {13, qel::NoValue::kNoAccess},
                        {1, qel::NoValue::kNoAccess},  {5, qel::NoValue::kNotOpened}, {0, qel::NoValue::kNotOpened}};
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(qel::NoValueOfError(c.code, qel::NoValue::kNotOpened), c.why) << "code " << c.code;
  }
  EXPECT_STREQ(qel::WordsOf(qel::NoValueOfError(2, qel::NoValue::kNotOpened)).quiet, " (the file is missing)");
}

}  // namespace
