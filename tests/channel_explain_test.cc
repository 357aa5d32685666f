// The report of a poll, as the stand-in receives it and --explain tells
// it: this executable offers the host's report sink, so the module's own
// polls (here of the fault-injection build) hand over a report of each of
// their steps. One poll per channel: the report is that of the poll that
// delivered, or failed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/poll_report.h"
#include "qel_file/changed_read.h"
#include "qel_file/fault_injection.h"
#include "qel_file/poll_report.h"
#include "qelhost/explain.h"
#include "qelhost/poll_reports.h"
#include "tests/fault_test_base.h"

namespace {

using nlohmann::json;
using qeltest::kT0;
using qeltest::Values;

class ReportedPollTest : public qeltest::FaultTest {
 protected:
  void SetUp() override {
    qeltest::FaultTest::SetUp();
    qelhost::TakeReportRefusals();
  }
  // A channel of the fault-injection module on a new file holding `bytes`.
  qel::Channel* Start(const std::string& bytes, const qeltest::Params& extra = {{"ScanFormat", "T=%g"}}) {
    path_ = PathFor("data");
    Write(path_, bytes, kT0);
    config_ = std::make_unique<qelhost::Config>();
    config_->Set("Type", "FILE").Set("File", path_);
    for (const auto& kv : extra) config_->Set(kv.first, kv.second);
    return AddExplained();
  }
  // A channel on the pattern T_*.csv in a new folder `folder` that holds
  // one match, `name`, with the line T=6.5.
  qel::Channel* StartPattern(const std::string& folder, const std::string& name) {
    const std::string dir = PathFor(folder);
    EXPECT_TRUE(qeltest::MakeDir(dir));
    Write(dir + "/" + name, "T=6.5\n", kT0);
    config_ = std::make_unique<qelhost::Config>();
    config_->Set("Type", "FILE").Set("File", dir + "/T_*.csv").Set("ScanFormat", "T=%g");
    return AddExplained();
  }
  // Adds a channel for config_ and an explainer of it from the parameter
  // reports that its creation handed over.
  qel::Channel* AddExplained() {
    qel::Channel* ch = Add(*config_);
    explainer_ = std::make_unique<qelhost::ChannelExplainer>(*config_, qelhost::TakeParamReports(ch));
    return ch;
  }
  // Polls `ch` and returns the explanation of that poll from its report,
  // which must have come, once.
  json PollExplained(qel::Channel* ch, Values* delivered) {
    *delivered = Poll(ch);
    qelhost::ReceivedReport steps;
    EXPECT_TRUE(qelhost::TakePollReport(ch, &steps)) << "each poll hands over its report";
    qelhost::ReceivedReport again;
    EXPECT_FALSE(qelhost::TakePollReport(ch, &again)) << "once";
    qelhost::Explanation report;
    std::vector<std::string> warnings;
    EXPECT_TRUE(explainer_->AfterPoll(1, *delivered, &steps, &report, &warnings));
    lines_ = report.lines();
    return json::parse(report.fields().dump());
  }
  // Whether the last explanation has the line `line`.
  bool Told(const std::string& line) const {
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

  std::string path_;
  std::unique_ptr<qelhost::Config> config_;
  std::unique_ptr<qelhost::ChannelExplainer> explainer_;
  std::vector<std::string> lines_;
};

// With Column the report tells the header that a name matched and the
// field that the scan was given, or why there was none.
TEST_F(ReportedPollTest, TheHeaderAndTheFieldAreTold) {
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
        "scan: stopped after 2 bytes of the format (its end) and 5 of the field (its end): the float conversion "
        "read a number",
        "value: the conversion matched, giving 21.25"},
       "21.25"},
      {"a name not in the header",
       header + "t;boiler;21.25\n",
       {{"Column", "kelvin"}, {"Separator", ";"}},
       {"header: the first line \"time;place;celsius\\n\" (3 fields) has no field 'kelvin' (the module's log line "
        "names the fields it has)",
        "the header has no field 'kelvin', so no field of the line is scanned"},
       ""},
      {"an empty field",
       "a,,c\n",
       {{"Column", "2"}},
       {"fields: separated by ','", "column 2 of 3 is empty: it holds no number"},
       ""},
      {"a short line",
       "a\tb\n",
       {{"Column", "3"}, {"Separator", "tab"}},
       {"fields: separated by a tab", "the line has 2 fields: there is no column 3"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_();
    qel::Channel* ch = Start(c.bytes, c.params);
    ASSERT_NE(ch, nullptr);
    Values delivered;
    const json e = PollExplained(ch, &delivered);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(Told(line)) << line << "\n" << e.dump();
    }
    if (c.field.empty()) {
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(e["delivers"], false);
    } else {
      EXPECT_EQ(e["field"], c.field);
      EXPECT_EQ(delivered, Values{std::stod(c.field)});
    }
    Destroy(ch);
  }
}

// A poll whose status call, open or read fails is explained as failed,
// with the system's code that the failed call gave, and delivers nothing,
// as its report says.
TEST_F(ReportedPollTest, AFailedStepIsExplainedWithTheSystemsCode) {
  struct Case {
    qel::FaultOp op;
    const char* errorField;
    std::uint32_t code;
    qel::NoValue why;
  };
  const Case cases[] = {
      {qel::kFaultStatus, "status_error_code", qel::kInjectedStatusError, qel::NoValue::kMissing},
      {qel::kFaultOpen, "open_error", qel::kInjectedOpenError,
       qel::NoValueOfError(qel::kInjectedOpenError, qel::NoValue::kNotOpened)},
      {qel::kFaultRead, "read_error", qel::kInjectedReadError, qel::NoValue::kReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fault " + std::to_string(c.op));
    reset_();
    qel::Channel* ch = Start("T=21.5\n");
    ASSERT_NE(ch, nullptr);
    fail_(c.op, 0);
    Values delivered;
    const json e = PollExplained(ch, &delivered);
    EXPECT_GE(count_(c.op), 1);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(e[c.errorField], c.code) << e.dump();
    EXPECT_EQ(e["delivers"], false);
    EXPECT_EQ(e["no_value_reason"], qel::WordsOf(c.why).detail);
    EXPECT_EQ(e["delivered"], json::array());
    if (c.op != qel::kFaultStatus) {
      EXPECT_EQ(e["status_ok"], true);
      EXPECT_EQ(e["no_value_error"], c.code);
    }
    Destroy(ch);
  }
}

// The file is rewritten as the poll closes it: the poll delivered the
// line it read, and its report tells that line, not the file's new one.
TEST_F(ReportedPollTest, TheReportIsThatOfThePollThatDelivered) {
  qel::Channel* ch = Start("T=21.5\n");
  ASSERT_NE(ch, nullptr);
  struct Rewrite {
    std::string path;
    static void Run(void* self) { qeltest::WriteFileAt(static_cast<Rewrite*>(self)->path, "T=x\n", kT0 + 10); }
  } rewrite{path_};
  reset_();
  before_(qel::kFaultClose, 1, &Rewrite::Run, &rewrite);
  Values delivered;
  const json e = PollExplained(ch, &delivered);
  EXPECT_EQ(delivered, Values({21.5}));
  EXPECT_EQ(count_(qel::kFaultOpen), 1) << "one open: the channel's own poll, and no other";
  EXPECT_EQ(e["piece"], "T=21.5\n") << e.dump();
  EXPECT_EQ(e["value"], 21.5);
  EXPECT_EQ(e["delivers"], true);
  EXPECT_FALSE(e.contains("no_value_reason"));
  EXPECT_EQ(e["delivered"], json::array({21.5}));
}

// An unchanged poll reports its probe and nothing read; a poll of the
// changed file reports the line that held no number.
TEST_F(ReportedPollTest, EachPollReportsItsOwnSteps) {
  qel::Channel* ch = Start("T=21.5\n");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values({21.5}));
  qelhost::ReceivedReport steps;
  ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
  EXPECT_EQ(steps.fields.head.size, qel::kPollReportSize);
  EXPECT_EQ(steps.fields.head.version, qel::kReportLayoutVersion);
  EXPECT_TRUE(steps.fields.delivered);
  EXPECT_EQ(steps.text, "T=21.5\n");
  EXPECT_EQ(steps.openedPath, path_);

  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
  EXPECT_TRUE(steps.fields.seenAlready);
  EXPECT_TRUE(steps.fields.looked) << "the second look after a value";
  EXPECT_EQ(steps.fields.look, qel::kReportLookSame);
  EXPECT_FALSE(steps.fields.read);

  Write(path_, "T=x\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
  EXPECT_TRUE(steps.fields.read);
  EXPECT_EQ(steps.fields.outcome, qel::kReportText);
  EXPECT_EQ(steps.text, "T=x\n");
  EXPECT_TRUE(steps.fields.scanned);
  EXPECT_FALSE(steps.fields.converted);
  EXPECT_FALSE(steps.fields.delivered);
  EXPECT_EQ(steps.noValueText, qel::WordsOf(qel::NoValue::kNoNumber).detail);
}

// A pattern whose folder cannot be watched is listed, and the report names
// the code of the watch call that failed.
TEST_F(ReportedPollTest, AFailedWatchIsToldWithItsCode) {
  const std::string dir = PathFor("logs");
  qel::Channel* ch = StartPattern("logs", "T_1.csv");
  ASSERT_NE(ch, nullptr);
  reset_();
  fail_(qel::kFaultWatch, 0);
  Values delivered;
  const json e = PollExplained(ch, &delivered);
  EXPECT_EQ(delivered, Values{6.5});
  EXPECT_EQ(e["folder_listed"], true) << e.dump();
  EXPECT_EQ(e["picked"], dir + "/T_1.csv");
  EXPECT_EQ(e["listing"], qel::ListingText(qel::Listing::kNoPickHeld));
  EXPECT_EQ(e["watch_error"], qel::kInjectedWatchError);
}

// A log larger than one block that only grows is read on from where the
// last read stopped; a shorter file is read whole, and the report says why.
TEST_F(ReportedPollTest, TheReportTellsWhetherTheReadWentOn) {
  const std::string large = Blocks("T=1.5\n");
  qel::Channel* ch = Start(large);
  ASSERT_NE(ch, nullptr);
  struct Step {
    const char* label;
    std::string bytes;
    double value;
    bool resumed;
    qel::WholeReason whole;
  };
  const Step steps[] = {
      {"first read", large, 1.5, false, qel::WholeReason::kNothingKept},
      {"appended", large + "T=2.5\n", 2.5, true, qel::WholeReason::kNothingKept},
      {"appended again", large + "T=2.5\nT=3.5\n", 3.5, true, qel::WholeReason::kNothingKept},
      // A line longer than the bytes that a resumed read checks again.
      {"a long line appended", large + "T=2.5\nT=3.5\nT=5.5 " + std::string(6000, 'x') + "\n", 5.5, true,
       qel::WholeReason::kNothingKept},
      {"shorter", large.substr(0, large.size() / 2) + "T=4.5\n", 4.5, false, qel::WholeReason::kShorter},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    Write(path_, step.bytes, kT0 + (&step - steps));
    EXPECT_EQ(Poll(ch), Values{step.value});
    qelhost::ReceivedReport report;
    ASSERT_TRUE(qelhost::TakePollReport(ch, &report));
    EXPECT_EQ(report.fields.resumed != 0, step.resumed);
    EXPECT_EQ(report.wholeReason, step.resumed ? "" : qel::WholeReasonText(step.whole));
  }
}

// A pattern whose only match is no regular file names it as passed over,
// at the poll that listed the folder and at the next, which does not.
TEST_F(ReportedPollTest, AMatchPassedOverIsNamed) {
  const std::string dir = PathFor("fifo");
  ASSERT_TRUE(qeltest::MakeDir(dir));
  if (!qeltest::MakeFifo(dir + "/T_1.csv")) GTEST_SKIP() << "no FIFO can be made here";
  config_ = std::make_unique<qelhost::Config>();
  config_->Set("Type", "FILE").Set("File", dir + "/T_*.csv").Set("ScanFormat", "T=%g");
  qel::Channel* ch = AddExplained();
  ASSERT_NE(ch, nullptr);
  Values delivered;
  const json e = PollExplained(ch, &delivered);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(e["folder_state"], "passed over") << e.dump();
  EXPECT_EQ(e["passed_over"], "T_1.csv");
  EXPECT_EQ(e["passed_over_reason"], qel::PassedOverText(qel::platform::PassOver::kNotRegular));
  EXPECT_NE(e["no_value_reason"].get<std::string>().find("'T_1.csv'"), std::string::npos) << e.dump();
  Poll(ch);
  qelhost::ReceivedReport steps;
  ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
  EXPECT_EQ(steps.passedOver, "T_1.csv") << "kept from the listing";
  // A regular match beside it is picked, and the one passed over named.
  Write(dir + "/T_0.csv", "T=6.5\n", kT0);
  reset_();
  Destroy(ch);
  ch = AddExplained();
  const json picked = PollExplained(ch, &delivered);
  EXPECT_EQ(delivered, Values{6.5});
  EXPECT_EQ(picked["passed_over"], "T_1.csv") << picked.dump();
  Destroy(ch);
}

// A report, or an offer of reports, of another size than this host reads
// is refused with a sentence that names both sizes, and nothing of it is
// kept.
TEST(PollReportSizeTest, AReportOfAnotherSizeIsRefused) {
  qelhost::TakeReportRefusals();
  qel::PollReport report{};
  report.head = {qel::kPollReportSize + 8, qel::kReportLayoutVersion, qel::kReportKindPoll};
  report.delivered = 1;
  qel::Channel* channel = reinterpret_cast<qel::Channel*>(&report);
  qelhost::ReceivePollReport(channel, &report.head);
  qelhost::ReceivedReport taken;
  EXPECT_FALSE(qelhost::TakePollReport(channel, &taken));
  EXPECT_EQ(QelPollReportSink(qel::kPollReportSize - 8), nullptr);
  EXPECT_EQ(QelPollReportSink(qel::kPollReportSize), &qelhost::ReceivePollReport);
  const std::vector<std::string> refusals = qelhost::TakeReportRefusals();
  ASSERT_EQ(refusals.size(), 2u);
  const std::string here = std::to_string(qel::kPollReportSize) + " bytes";
  EXPECT_EQ(refusals[0].find("a poll report of " + std::to_string(qel::kPollReportSize + 8) + " bytes refused"), 0u)
      << refusals[0];
  EXPECT_NE(refusals[0].find("this host reads reports of " + here), std::string::npos) << refusals[0];
  EXPECT_NE(refusals[0].find("different versions"), std::string::npos) << refusals[0];
  EXPECT_EQ(refusals[1].find("the module's offer of poll reports of " + std::to_string(qel::kPollReportSize - 8)),
            0u)
      << refusals[1];

  // The same size in another version of the layouts.
  report.head.size = qel::kPollReportSize;
  report.head.version = qel::kReportLayoutVersion + 1;
  qelhost::ReceivePollReport(channel, &report.head);
  EXPECT_FALSE(qelhost::TakePollReport(channel, &taken));
  const std::vector<std::string> versions = qelhost::TakeReportRefusals();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].find("reports of layout version " + std::to_string(qel::kReportLayoutVersion + 1) +
                             " refused: this host reads version " + std::to_string(qel::kReportLayoutVersion)),
            0u)
      << versions[0];

  report.head.version = qel::kReportLayoutVersion;
  qelhost::ReceivePollReport(channel, &report.head);
  ASSERT_TRUE(qelhost::TakePollReport(channel, &taken));
  EXPECT_TRUE(taken.fields.delivered);
}

// A channel's creation hands the host one report for each parameter, in
// the order the module reads them, telling what it made of each.
TEST_F(ReportedPollTest, CreationReportsEveryParameterAsItReadIt) {
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", "x.txt").Set("DecimalSeparator", ",").Set("StaleAfter", "60000")
      .Set("Column", "celsius").Set("FirstLine", "0").Set("CompleteLines", "maybe");
  qel::Channel* ch = Add(config);
  ASSERT_NE(ch, nullptr);
  const std::vector<qelhost::ReceivedParam> params = qelhost::TakeParamReports(ch);
  ASSERT_EQ(params.size(), static_cast<std::size_t>(qel::kParamCount));
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qelhost::ReceivedParam& p = params[i];
    SCOPED_TRACE(p.key);
    EXPECT_EQ(p.key, qel::RuleOf(static_cast<qel::Param>(i)).key);
    EXPECT_EQ(p.fields.index, static_cast<std::uint32_t>(i));
    EXPECT_EQ(p.fields.count, static_cast<std::uint32_t>(qel::kParamCount));
    EXPECT_EQ(p.fields.head.size, qel::kParamReportSize);
    EXPECT_EQ(p.fields.head.kind, qel::kReportKindParam);
  }
  auto param = [&](qel::Param which) { return params[static_cast<int>(which)]; };
  EXPECT_FALSE(param(qel::Param::kId).fields.given);
  EXPECT_FALSE(param(qel::Param::kId).hasText);
  EXPECT_TRUE(param(qel::Param::kFirstLine).fields.given);
  EXPECT_TRUE(param(qel::Param::kFirstLine).fields.flag);
  EXPECT_EQ(param(qel::Param::kFile).text, "x.txt");
  EXPECT_FALSE(param(qel::Param::kFile).fields.defaultTaken);
  EXPECT_EQ(param(qel::Param::kScanFormat).text, qel::kDefaultScanFormat);
  EXPECT_TRUE(param(qel::Param::kScanFormat).fields.defaultTaken);
  EXPECT_EQ(param(qel::Param::kStaleAfter).fields.number, 60000u);
  EXPECT_TRUE(param(qel::Param::kStaleAfter).fields.accepted);
  EXPECT_EQ(param(qel::Param::kColumn).fields.number, 0u) << "a name";
  EXPECT_EQ(param(qel::Param::kColumn).text, "celsius");
  // The Separator that goes with a decimal comma.
  EXPECT_EQ(param(qel::Param::kSeparator).text, ";");
  EXPECT_TRUE(param(qel::Param::kSeparator).fields.defaultTaken);
  EXPECT_EQ(param(qel::Param::kSeparator).fields.number, static_cast<std::uint32_t>(';'));
  const qelhost::ReceivedParam& rejected = param(qel::Param::kCompleteLines);
  EXPECT_FALSE(rejected.fields.accepted);
  EXPECT_EQ(rejected.text, "maybe");
  EXPECT_EQ(rejected.problem, qel::kCompleteLinesRule);
  EXPECT_EQ(rejected.fields.number, 0u);
  EXPECT_TRUE(qelhost::TakeParamReports(ch).empty()) << "taken once";
  Destroy(ch);
}

// The reasons that the report gives where the stand-in once worked them
// out itself: no finished line yet with CompleteLines, and a reading that
// waits, with the poll that decides it.
TEST_F(ReportedPollTest, TheReportTellsWhyAReadingWaits) {
  struct Case {
    const char* what;
    std::string bytes;
    qeltest::Params params;
    qel::NoValue why;
    bool waits;
    std::string read;  // the explanation's "read" field
  };
  const Case cases[] = {
      {"an only line without its newline, CompleteLines", "T=21.5",
       {{"ScanFormat", "T=%g"}, {"CompleteLines", "1"}}, qel::NoValue::kNoFinishedLine, false, "no finished line"},
      {"an empty file, CompleteLines", "", {{"ScanFormat", "T=%g"}, {"CompleteLines", "1"}}, qel::NoValue::kEmpty,
       false, "no text"},
      {"a last line without its newline after finished ones", "T=1\nT=2", {{"ScanFormat", "T=%g"}},
       qel::NoValue::kUnsettled, true, "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_();
    qel::Channel* ch = Start(c.bytes, c.params);
    ASSERT_NE(ch, nullptr);
    Values delivered;
    const json e = PollExplained(ch, &delivered);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(e["read"], c.read) << e.dump();
    EXPECT_EQ(e["no_value_reason"], qel::WordsOf(c.why).detail);
    EXPECT_EQ(e.value("waits", false), c.waits);
    if (c.waits) EXPECT_EQ(e["decided_by_poll"], 2);
    Destroy(ch);
  }
}

// A pattern's probe names the path that reads of its pick open, also at
// a poll that reads nothing.
TEST_F(ReportedPollTest, ThePatternsPickIsNamedByTheModule) {
  const std::string dir = PathFor("days");
  qel::Channel* ch = StartPattern("days", "T_2.csv");
  ASSERT_NE(ch, nullptr);
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    Poll(ch);
    qelhost::ReceivedReport steps;
    ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
    EXPECT_EQ(steps.pickedName, "T_2.csv");
    EXPECT_EQ(steps.openedPath, dir + "/T_2.csv");
  }
  Destroy(ch);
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
