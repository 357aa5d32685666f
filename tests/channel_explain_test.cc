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
  qel::Channel* Start(const std::string& bytes) {
    path_ = PathFor("data");
    Write(path_, bytes, kT0);
    config_ = std::make_unique<qelhost::Config>();
    config_->Set("Type", "FILE").Set("File", path_).Set("ScanFormat", "T=%g");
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
    return json::parse(report.fields().dump());
  }
  void TearDown() override {
    explainer_.reset();
    qeltest::FaultTest::TearDown();
  }

  std::string path_;
  std::unique_ptr<qelhost::Config> config_;
  std::unique_ptr<qelhost::ChannelExplainer> explainer_;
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
