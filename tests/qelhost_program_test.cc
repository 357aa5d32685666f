// The qelhost program itself, run as a child process on configurations and
// files that each test writes: its output, its --explain report, its
// errors, and its shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_file/channel_params.h"
#include "qel_file/exports.h"
#include "qel_file/line_reader.h"
#include "qel_file/version.h"
#include "tests/qelhost_process.h"
#include "tests/test_files.h"

namespace {

using nlohmann::json;

// Long enough for a slow Wine start, short enough to catch a hang.
constexpr int kTimeoutMs = 60000;
// The modification time given to every data file.
constexpr std::int64_t kFileTime = 1700000000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The module's version as the program prints it, major.minor.build, with
// `majorOffset` added to the major version.
std::string VersionText(int majorOffset = 0) {
  return std::to_string(QEL_FILE_VERSION_MAJOR + majorOffset) + "." + std::to_string(QEL_FILE_VERSION_MINOR) + "." +
         std::to_string(QEL_FILE_VERSION_BUILD);
}

// The version word of the module with the next major version, as
// "0x" and eight hexadecimal digits.
std::string NextMajorWordText() {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(qel::kModuleVersion + (1u << 24)));
  return text;
}

// Whether `text` has the shape `shape`, where each 'd' stands for a digit
// and every other character for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// `text` without carriage returns, as the Win32 build's lines end.
std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

class ProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string& scratch = qeltest::ScratchDir();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = scratch + name + scratch.back();
    ASSERT_TRUE(qeltest::MakeDir(dir_.substr(0, dir_.size() - 1))) << dir_;
  }

  void Write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(qeltest::WriteFileAt(dir_ + name, bytes, kFileTime)) << name;
  }

  qeltest::ProgramRun Run(const std::vector<std::string>& args) {
    qeltest::ProgramRun run = qeltest::RunProgram(QELHOST_PROGRAM, args, dir_, kTimeoutMs);
    return run;
  }

  // Runs with --json and returns every event, failing the test on a line
  // that is not one JSON object with "time" and "event".
  std::vector<json> RunJson(std::vector<std::string> args, int expectedStatus = 0) {
    args.insert(args.begin(), "--json");
    const qeltest::ProgramRun run = Run(args);
    EXPECT_EQ(run.status, expectedStatus) << run.err;
    std::vector<json> events;
    for (const std::string& line : Lines(run.out)) {
      const json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object()) << line;
      if (!event.is_object()) continue;
      EXPECT_TRUE(HasShape(event.value("time", std::string()), "dddd-dd-ddTdd:dd:dd.dddZ")) << line;
      EXPECT_TRUE(event.contains("event")) << line;
      events.push_back(event);
    }
    return events;
  }

  // Runs with `args` and checks the exit status and the last line on
  // stderr: the program's name and `lastLine`, or no line when it is null.
  void ExpectExit(const std::vector<std::string>& args, int status, const char* lastLine) {
    const qeltest::ProgramRun run = Run(args);
    EXPECT_EQ(run.status, status) << run.err;
    const std::vector<std::string> err = Lines(run.err);
    if (lastLine == nullptr) {
      EXPECT_TRUE(err.empty()) << run.err;
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back(), qeltest::ThisHostPlatform().programName + std::string(lastLine));
    }
  }

  // Waits until the output of `child` holds `count` explain events; fails
  // the test when it does not in kTimeoutMs.
  static void WaitForExplanations(const qeltest::ChildProcess& child, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
      const std::string out = child.Output();
      std::size_t found = 0;
      for (std::size_t at = 0; (at = out.find("\"event\":\"explain\"", at)) != std::string::npos; ++at) ++found;
      if (found >= count) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "waiting for " << count << " explanations:\n" << out << child.Errors();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The events of a child run with --json that has ended.
  static std::vector<json> EventsOf(const qeltest::ChildProcess& child) {
    std::vector<json> events;
    for (const std::string& line : Lines(child.Output())) events.push_back(json::parse(line));
    return events;
  }

  static std::vector<json> Only(const std::vector<json>& events, const std::string& kind,
                                const std::string& channel = "") {
    std::vector<json> out;
    for (const json& e : events) {
      if (e["event"] == kind && (channel.empty() || e.value("channel", std::string()) == channel)) out.push_back(e);
    }
    return out;
  }

  std::string dir_;
};

// A configuration with a channel of each outcome, and its files.
void WriteExample(ProgramTest* test) {
  test->Write("point.txt", "x\n0.1\n");
  test->Write("first.txt", "T=21.5\r\nT=22\r\n");
  test->Write("qel.ini",
                 "; channels\n"
                 "[Point one]\n"
                 "Type = FILE\n"
                 "File = point.txt\n"
                 "Comment = any key is passed on\n"
                 "\n"
                 "[First]\n"
                 "Type = FILE\n"
                 "File = first.txt\n"
                 "ScanFormat = T=%g\n"
                 "FirstLine = 0\n"
                 "# an empty ScanFormat is a text, and the module rejects it\n"
                 "[Empty format]\n"
                 "Type = FILE\n"
                 "File = point.txt\n"
                 "ScanFormat =\n"
                 "[Serial]\n"
                 "Type = SERIAL\n");
}

TEST_F(ProgramTest, JsonEventsTellEverythingTheChannelsDo) {
  WriteExample(this);
  // The rejected channel delivers nothing, which the exit status tells.
  const std::vector<json> events = RunJson({"--once", "qel.ini"}, 3);
  ASSERT_FALSE(events.empty());

  const std::vector<json> modules = Only(events, "module");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0]["version"], VersionText());
  EXPECT_EQ(modules[0]["version_word"], qel::kModuleVersion);

  const std::vector<json> infos = Only(events, "info", "Point one");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["text"], "File 'point.txt' -> 0.0/0001");
  const std::vector<json> logs = Only(events, "log", "Empty format");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["text"], "[Empty format] ScanFormat '' rejected: format is empty");

  const std::vector<json> refused = Only(events, "refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["channel"], "Serial");
  EXPECT_EQ(refused[0]["source"], "qel.ini");
  EXPECT_EQ(refused[0]["line"], 17);

  // The describe text comes before the first poll; the values show the
  // float that the channel passes them through.
  const std::vector<json> texts = Only(events, "text", "First");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "Virtual device [data from file]");
  EXPECT_EQ(texts[0]["poll"], 0);
  const std::vector<json> point = Only(events, "value", "Point one");
  ASSERT_EQ(point.size(), 1u);
  EXPECT_EQ(point[0]["value"].get<double>(), static_cast<double>(0.1f));
  EXPECT_EQ(point[0]["value_text"], "0.10000000149011612");
  EXPECT_EQ(point[0]["poll"], 1);
  const std::vector<json> first = Only(events, "value", "First");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["value"], 21.5);
  EXPECT_TRUE(Only(events, "value", "Empty format").empty());

  const std::vector<json> stop = Only(events, "stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["polls"], 1);
  EXPECT_EQ(stop[0]["reason"], "count");
  EXPECT_EQ(Only(events, "destroyed").size(), 3u);
  // After the channels are gone, one line for the silent one, with the
  // module's reason, and the summary, which names it.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3]["event"], "destroyed");
  const json& silent = events[events.size() - 2];
  EXPECT_EQ(silent["event"], "silent");
  EXPECT_EQ(silent["channel"], "Empty format");
  EXPECT_EQ(silent["reason"].get<std::string>().find("the channel rejected ScanFormat when it was created"), 0u)
      << silent.dump();
  EXPECT_EQ(events.back()["event"], "summary");
  EXPECT_EQ(events.back()["silent_channels"], json::array({{{"channel", "Empty format"}, {"reason", silent["reason"]}}}));
}

TEST_F(ProgramTest, TextLinesCarryTimeKindChannelAndDetail) {
  WriteExample(this);
  const qeltest::ProgramRun run = Run({"--once", "qel.ini"});
  ASSERT_EQ(run.status, 3) << run.err;
  // Each line: the local time, the kind in a column, the channel, the detail.
  const std::vector<std::string> expected = {
      "info      Point one: File 'point.txt' -> 0.0/0001",
      "refused   Serial: no module accepted the configuration at qel.ini:17",
      "text      First: Virtual device [data from file]",
      "value     Point one: 0.10000000149011612",
      "value     First: 21.5",
      "stop      after 1 poll, as many as asked",
  };
  const std::vector<std::string> lines = Lines(run.out);
  for (const std::string& line : lines) EXPECT_TRUE(HasShape(line.substr(0, 13), "dd:dd:dd.ddd ")) << line;
  for (const std::string& detail : expected) {
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.size() > 13 && line.substr(13) == detail; }),
              lines.end())
        << detail << "\n" << run.out;
  }
}

TEST_F(ProgramTest, CountStopsAfterThatManyPolls) {
  Write("v.txt", "1\n");
  Write("c.ini", "[v]\nType = FILE\nFile = v.txt\n");
  for (const char* count : {"1", "3"}) {
    const std::vector<json> events = RunJson({"--count", count, "--interval", "10", "c.ini"});
    const std::vector<json> stop = Only(events, "stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["polls"], std::stoi(count));
    // The file does not change after the first poll.
    EXPECT_EQ(Only(events, "value").size(), 1u);
  }
}

// With --step each poll after the first waits for a line of input, and the
// end of input ends the run; --count still caps the polls.
TEST_F(ProgramTest, StepPollsAtEachLineOfInput) {
  Write("v.txt", "1\n");
  Write("c.ini", "[v]\nType = FILE\nFile = v.txt\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    int polls;
    const char* reason;
  };
  const Case cases[] = {
      {"no input", {}, "", 1, "input"},
      {"two lines", {}, "\n\n", 3, "input"},
      {"long lines", {}, std::string(5000, 'x') + "\n\r\n", 3, "input"},
      {"unfinished last line", {}, "\nx", 3, "input"},
      {"count", {"--count", "2"}, "\n\n\n", 2, "count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"--json", "--step"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("c.ini");
    qeltest::ChildProcess child(QELHOST_PROGRAM, args, dir_, qeltest::ChildProcess::Input::kPipe);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WriteInput(c.input));
    EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
    const std::vector<json> events = EventsOf(child);
    const std::vector<json> stop = Only(events, "stop");
    ASSERT_EQ(stop.size(), 1u) << child.Output();
    EXPECT_EQ(stop[0]["polls"], c.polls);
    EXPECT_EQ(stop[0]["reason"], c.reason);
    EXPECT_EQ(Only(events, "destroyed").size(), 1u);
  }
}

TEST_F(ProgramTest, LongChannelNameIsCutWithAWarning) {
  const std::string name(80, 'n');
  Write("f.dat", "1\n");
  Write("c.ini", "[" + name + "]\nType = FILE\n");
  const qeltest::ProgramRun run = Run({"--json", "--once", "c.ini"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("c.ini:1: channel name '" + name + "' is longer than 71 characters; the channel is named '" +
                         name.substr(0, 71) + "'"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("\"channel\":\"" + name.substr(0, 71) + "\""), std::string::npos) << run.out;
}

// Each data file, with the channel's settings, and what --explain must say.
struct ExplainCase {
  const char* name;
  bool written;       // whether data.txt is written
  std::string bytes;  // what it holds
  const char* settings;  // the channel's lines after its Type
  const char* encoding;   // expected "encoding", or null when not read
  const char* piece;      // expected "piece_escaped", or null
  bool delivers;
};

class ExplainTest : public ProgramTest, public ::testing::WithParamInterface<ExplainCase> {};

// Whatever the file, --explain finds the value that the channel delivered,
// or says why it delivered nothing.
TEST_P(ExplainTest, ReportsWhatTheChannelDelivers) {
  const ExplainCase& c = GetParam();
  if (c.written) Write("data.txt", c.bytes);
  Write("c.ini", std::string("[ch]\nType = FILE\n") + c.settings);
  const std::vector<json> events = RunJson({"--once", "--explain", "c.ini"}, c.delivers ? 0 : 3);
  const std::vector<json> explain = Only(events, "explain", "ch");
  ASSERT_EQ(explain.size(), 1u);
  const json& e = explain[0];
  EXPECT_EQ(e["poll"], 1);
  const std::vector<json> values = Only(events, "value", "ch");

  EXPECT_EQ(e["delivers"], c.delivers) << e.dump();
  ASSERT_EQ(values.size(), c.delivers ? 1u : 0u) << e.dump();
  ASSERT_EQ(e["delivered"].size(), values.size());
  if (c.delivers) {
    EXPECT_EQ(e["value_text"], values[0]["value_text"]) << e.dump();
    EXPECT_EQ(e["delivered"][0], values[0]["value"]);
  } else {
    EXPECT_FALSE(e.value("no_value_reason", std::string()).empty()) << e.dump();
  }
  if (c.encoding != nullptr) {
    EXPECT_EQ(e["encoding"], c.encoding) << e.dump();
  }
  if (c.piece != nullptr) {
    EXPECT_EQ(e["piece_escaped"], c.piece) << e.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExplainTest,
    ::testing::Values(
        ExplainCase{"LastLine", true, "1.5\n2.5\n", "File = data.txt\n", "bytes", "2.5\\n", true},
        ExplainCase{"FirstLine", true, "1.5\n2.5\n", "File = data.txt\nFirstLine = no\n", "bytes", "1.5\\n", true},
        ExplainCase{"CrLfAndFormat", true, "T=1\r\nT=0.1\r\n", "File = data.txt\nScanFormat = T=%g\n", "bytes",
                    "T=0.1\\n", true},
        ExplainCase{"NoNumber", true, "n/a\n", "File = data.txt\n", "bytes", "n/a\\n", false},
        ExplainCase{"EmptyLastLine", true, "4\n\n", "File = data.txt\n", "bytes", "\\n", false},
        ExplainCase{"NulInLine", true, std::string("1.\0" "5\n", 5), "File = data.txt\n", "bytes", "1.\\x005\\n",
                    true},
        ExplainCase{"CtrlZEndsFile", true, "7\n\x1A" "8\n", "File = data.txt\n", "bytes", "7\\n", true},
        ExplainCase{"LongLine", true, "x;y;21.25;" + std::string(290, '9') + "\n",
                    "File = data.txt\nScanFormat = %*[^;];%*[^;];%g\n", "bytes", nullptr, true},
        ExplainCase{"LineOverTheBound", true, "1\n" + std::string(65537, '2') + "\n",
                    "File = data.txt\n", "bytes", nullptr, false},
        ExplainCase{"Utf8Mark", true, "\xEF\xBB\xBF" "3.25\n", "File = data.txt\n", "UTF-8", "3.25\\n", true},
        ExplainCase{"Utf16Le", true, std::string("\xFF\xFE" "6\0.\0" "5\0\n\0", 10), "File = data.txt\n", "UTF-16LE",
                    "6.5\\n", true},
        ExplainCase{"Utf16Be", true, std::string("\xFE\xFF\0" "9\0\n", 6), "File = data.txt\n", "UTF-16BE",
                    "9\\n", true},
        ExplainCase{"Pattern", true, "8\n", "File = d*.txt\n", "bytes", "8\\n", true},
        ExplainCase{"DecimalComma", true, "a;21,5\n", "File = data.txt\nScanFormat = a;%g\nDecimalSeparator = ,\n",
                    "bytes", "a;21,5\\n", true},
        ExplainCase{"RejectedSeparator", true, "1\n", "File = data.txt\nDecimalSeparator = ;\n", nullptr, nullptr,
                    false},
        ExplainCase{"DefaultFile", false, "", "", nullptr, nullptr, false},
        ExplainCase{"EmptyFile", true, "", "File = data.txt\n", nullptr, nullptr, false},
        ExplainCase{"MissingFile", false, "", "File = data.txt\n", nullptr, nullptr, false},
        ExplainCase{"RejectedFormat", true, "1\n", "File = data.txt\nScanFormat = %d\n", nullptr, nullptr, false},
        ExplainCase{"WildcardInFolder", true, "1\n", "File = d*/x.txt\n", nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<ExplainCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ExplainAsTextShowsTheSelectedPieceWithEscapes) {
  Write("data.txt", std::string("T=1\r\nT=2.\0" "5\r\n", 13));
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n");
  const qeltest::ProgramRun run = Run({"--once", "--explain", "c.ini"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* expected : {
           "explain   ch: FirstLine: not given",
           "explain   ch: File 'data.txt': accepted",
           "explain   ch: ScanFormat 'T=%g': accepted",
           "explain   ch: DecimalSeparator '.' (the default: no DecimalSeparator parameter): accepted",
           "explain   ch: file 'data.txt': status: ok, modified 2023-11-14T22:13:20.000000000Z, 13 bytes",
           "explain   ch: read: encoding bytes; last line \"T=2.\\x005\\n\" (7 characters); the scan sees only the 4 "
           "characters before its first NUL",
           "explain   ch: scan: stopped after 4 bytes of the format (its end) and 4 of the text (its end): the float "
           "conversion read a number",
           "explain   ch: value: the conversion matched, giving 2",
           "explain   ch: delivered in poll 1: 2",
       }) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  }
}

// Where the scan stopped, in the format and in the text, and why.
TEST_F(ProgramTest, ExplainTellsWhereTheScanStopped) {
  struct Case {
    const char* format;
    const char* line;
    std::size_t formatStop;
    std::size_t textStop;
    const char* stop;
    bool converted;
    const char* value;
  };
  const Case cases[] = {
      {"T=%g", "Temp=1", 1, 1, "the text differs from the format's literal text", false, "0"},
      {"T=%g", "T=x", 2, 2, "no number where the float conversion is", false, "0"},
      {"T=%g", "T=", 2, 3, "the text ended", false, "0"},  // the line's newline is white space
      {"T=%g", "", 0, 0, "the text differs from the format's literal text", false, "0"},  // a blank line
      {"%*s %g", "a 0.1 b", 6, 5, "the float conversion read a number", true, "0.10000000149011612"},
  };
  for (const Case& c : cases) {
    Write("data.txt", std::string(c.line) + "\n");
    Write("c.ini", std::string("[ch]\nType = FILE\nFile = data.txt\nScanFormat = ") + c.format + "\n");
    const std::vector<json> events = RunJson({"--once", "--explain", "c.ini"}, c.converted ? 0 : 3);
    const std::vector<json> explain = Only(events, "explain");
    ASSERT_EQ(explain.size(), 1u) << c.format << " on " << c.line;
    const json& scan = explain[0]["scan"];
    EXPECT_EQ(scan["format_stop"], c.formatStop) << scan.dump();
    EXPECT_EQ(scan["text_stop"], c.textStop) << scan.dump();
    EXPECT_EQ(scan["format_rest"], std::string(c.format).substr(c.formatStop)) << scan.dump();
    EXPECT_EQ(scan["stop"], c.stop) << scan.dump();
    EXPECT_EQ(scan["blank_line"], std::string(c.line).empty()) << scan.dump();
    EXPECT_EQ(explain[0]["converted"], c.converted);
    EXPECT_EQ(explain[0]["value_text"], c.value);
    // A scan that read no number delivers nothing.
    const std::vector<json> values = Only(events, "value");
    ASSERT_EQ(values.size(), c.converted ? 1u : 0u);
    if (c.converted) {
      EXPECT_EQ(values[0]["value_text"], c.value);
    }
  }
  // As text, a blank line is told as one, whatever the format met.
  Write("data.txt", "\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n");
  const qeltest::ProgramRun text = Run({"--once", "--explain", "c.ini"});
  EXPECT_NE(text.out.find("of the text (at \"\\n\"): the line is blank, so it holds no number"), std::string::npos)
      << text.out;
}

// Bad input: what is given, and what the message must say.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string message;  // what stderr must contain
};

class ErrorTest : public ProgramTest, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    Write("good.ini", "[a]\nType = FILE\n");
    Write("syntax.ini", "[a]\nType = FILE\nFile\n");
    Write("twice.ini", "[a]\nType = FILE\n[b]\n[a]\n");
    Write("other.ini", "; again\n[a]\nType = FILE\n");
    Write("refused.ini", "[a]\nType = SERIAL\n");
    Write("escape.ini", "[a]\nType = FILE\n\x1B[31mred\n");
    Write("not_a_module.txt", "this is no library\n");
    ASSERT_TRUE(qeltest::MakeDir(dir_ + "folder.ini"));
  }
};

// Every error ends the program with a message naming what is wrong and
// where, and a non-zero status: never a crash, never a hang.
TEST_P(ErrorTest, EndsWithAClearMessage) {
  const ErrorCase& c = GetParam();
  const qeltest::ProgramRun run = Run(c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string err = WithoutCr(run.err);
  const std::size_t at = err.find(c.message);
  ASSERT_NE(at, std::string::npos) << "stderr: " << run.err;
  // A message that ends in ": " goes on with the system's reason.
  if (c.message.back() == ' ') {
    EXPECT_NE(err[at + c.message.size()], '\n') << run.err;
  }
  EXPECT_EQ(run.out.find("value"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"NoConfig", {"--once"}, 2, "CONFIG is required"},
        ErrorCase{"MissingConfig", {"--once", "none.ini"}, 1, "cannot read configuration 'none.ini': "},
        ErrorCase{"FolderAsConfig", {"--once", "folder.ini"}, 1,
                  "cannot read configuration 'folder.ini': not a regular file"},
        ErrorCase{"ControlBytesAreEscaped", {"--once", "escape.ini"}, 1,
                  "escape.ini:3: expected '[name]', 'Key = value' or a comment, found '\\x1B[31mred'\n"},
        ErrorCase{"SyntaxError", {"--once", "syntax.ini"}, 1,
                  "syntax.ini:3: expected '[name]', 'Key = value' or a comment, found 'File'"},
        ErrorCase{"DuplicateName", {"--once", "twice.ini"}, 1,
                  "twice.ini:4: duplicate channel name 'a' (first used at twice.ini:1)"},
        ErrorCase{"DuplicateAcrossFiles", {"--once", "good.ini", "other.ini"}, 1,
                  "other.ini:2: duplicate channel name 'a' (first used at good.ini:1)"},
        ErrorCase{"UnknownOption", {"--onse", "good.ini"}, 2, "--onse"},
        ErrorCase{"NotANumber", {"--interval", "fast", "good.ini"}, 2,
                  "--interval: 'fast' is not a whole number in decimal digits"},
        ErrorCase{"HexNumber", {"--count", "0x10", "good.ini"}, 2, "--count: '0x10' is not a whole number"},
        ErrorCase{"NegativeNumber", {"--count=-1", "good.ini"}, 2, "--count: '-1' is not a whole number"},
        ErrorCase{"IntervalTooShort", {"--interval", "0", "good.ini"}, 2, "--interval: Value 0 not in range"},
        ErrorCase{"IntervalTooLong", {"--interval", "3600001", "good.ini"}, 2, "--interval: Value 3600001 not in range"},
        ErrorCase{"CountTooLarge", {"--count", "99999999999", "good.ini"}, 2, "--count: Value 99999999999 not in range"},
        ErrorCase{"OnceAndCount", {"--once", "--count", "2", "good.ini"}, 2, "--count excludes --once"},
        ErrorCase{"StepAndInterval", {"--step", "--interval", "10", "good.ini"}, 2, "--interval excludes --step"},
        ErrorCase{"MissingModule", {"--module", "none.mod", "good.ini"}, 1, "cannot load module 'none.mod': "},
        ErrorCase{"NotAModule", {"--module", "not_a_module.txt", "good.ini"}, 1,
                  "cannot load module 'not_a_module.txt': "},
        ErrorCase{"NoAddChannel", {"--module", QELHOST_TEST_MODULE_NO_ADD_CHANNEL, "good.ini"}, 1,
                  std::string("module '") + QELHOST_TEST_MODULE_NO_ADD_CHANNEL + "' does not export _AddChannel\n"},
        ErrorCase{"NoVersion", {"--module", QELHOST_TEST_MODULE_NO_VERSION, "good.ini"}, 1,
                  std::string("module '") + QELHOST_TEST_MODULE_NO_VERSION + "' does not export _Version\n"},
        ErrorCase{"OtherMajorVersion", {"--module", QELHOST_TEST_MODULE_NEXT_MAJOR, "good.ini"}, 1,
                  std::string("module '") + QELHOST_TEST_MODULE_NEXT_MAJOR + "' has version " + VersionText(1) + " (" +
                      NextMajorWordText() + "), major version " + std::to_string(QEL_FILE_VERSION_MAJOR + 1) +
                      "; this host serves major version " + std::to_string(QEL_FILE_VERSION_MAJOR)},
        ErrorCase{"NothingAccepted", {"--once", "refused.ini"}, 1,
                  "no module accepted any of the 1 configurations"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// With --json each configuration error is an event too, with its source
// and line, besides its line on stderr.
TEST_F(ProgramTest, JsonTellsConfigurationErrorsAsEvents) {
  Write("c.ini", "[a]\nType = FILE\nFile\n[b]\nType = FILE\nType = FILE\n");
  const std::vector<json> errors = Only(RunJson({"--once", "c.ini", "none.ini"}, 1), "error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0]["source"], "c.ini");
  EXPECT_EQ(errors[0]["line"], 3);
  EXPECT_EQ(errors[0]["text"], "c.ini:3: expected '[name]', 'Key = value' or a comment, found 'File'");
  EXPECT_EQ(errors[1]["line"], 6);
  EXPECT_EQ(errors[1]["text"], "c.ini:6: key 'Type' given twice in [b] (first on line 5)");
  EXPECT_EQ(errors[2]["source"], "none.ini");
  EXPECT_FALSE(errors[2].contains("line"));
}

TEST_F(ProgramTest, SecondModuleGetsWhatTheFirstRefuses) {
  Write("f.dat", "1\n");
  Write("c.ini", "[a]\nType = FILE\n");
  const std::vector<json> events = RunJson({"--once", "--module", QELHOST_TEST_MODULE_REFUSING, "--module",
                                            QELHOST_MODULE, "c.ini"});
  EXPECT_EQ(Only(events, "module").size(), 2u);
  EXPECT_EQ(Only(events, "info", "a").size(), 1u);
  EXPECT_TRUE(Only(events, "refused").empty());
}

// A signal stops the program at once, and it destroys every channel first.
TEST_F(ProgramTest, SignalStopsCleanly) {
  Write("v.txt", "1\n");
  Write("c.ini", "[a]\nType = FILE\nFile = v.txt\n[b]\nType = FILE\nFile = v.txt\n");
  for (const bool interrupt : {false, true}) {
    if (!qeltest::ChildProcess::CanSignal(interrupt)) continue;
    qeltest::ChildProcess child(QELHOST_PROGRAM, {"--json", "--interval", "20", "c.ini"}, dir_);
    ASSERT_TRUE(child.started());
    // Wait until both channels are polling.
    for (int i = 0; i < 1000 && child.Output().find("\"event\":\"value\",\"channel\":\"b\"") == std::string::npos;
         ++i) {
      if (i == 999) FAIL() << "no value from b: " << child.Output() << child.Errors();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(child.Signal(interrupt));
    EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
    const std::vector<std::string> lines = Lines(child.Output());
    std::vector<json> events;
    for (const std::string& line : lines) events.push_back(json::parse(line));
    const std::vector<json> stop = Only(events, "stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["reason"], "signal");
    EXPECT_GE(stop[0]["polls"].get<int>(), 1);
    ASSERT_EQ(Only(events, "destroyed").size(), 2u);
    EXPECT_EQ(Only(events, "destroyed", "a").size(), 1u);
    EXPECT_EQ(events.back()["event"], "destroyed");
  }
}

// What a counted run exits with: 0 only when every channel that the module
// built delivered a value; 3 otherwise, with a last line naming the silent
// ones. A refused configuration does not count.
TEST_F(ProgramTest, CountedRunsExitWithWhetherEveryChannelDeliveredAValue) {
  Write("good.txt", "1.5\n");
  Write("empty.txt", "");
  struct Case {
    const char* label;
    const char* channels;
    int status;
    const char* lastLine;  // the last line on stderr, or null for none
  };
  const Case cases[] = {
      {"good", "[good]\nType = FILE\nFile = good.txt\n[serial]\nType = SERIAL\n", 0, nullptr},
      {"rejected", "[good]\nType = FILE\nFile = good.txt\n[rejected]\nType = FILE\nFile = good.txt\nScanFormat = %d\n",
       3, ": no value from 1 of 2 channels in 1 poll: 'rejected'"},
      {"silent", "[missing]\nType = FILE\nFile = missing.txt\n[empty]\nType = FILE\nFile = empty.txt\n", 3,
       ": no value from 2 of 2 channels in 1 poll: 'missing', 'empty'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("c.ini", c.channels);
    ExpectExit({"--once", "c.ini"}, c.status, c.lastLine);
  }
  // --count counts the whole run: two polls of a file that is read once.
  Write("c.ini", "[good]\nType = FILE\nFile = good.txt\n");
  EXPECT_EQ(Run({"--count", "2", "--interval", "10", "c.ini"}).status, 0);
}

TEST_F(ProgramTest, HelpNamesTheProgramAndEveryExitStatus) {
  const qeltest::HostPlatform platform = qeltest::ThisHostPlatform();
  const qeltest::ProgramRun run = Run({"--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string out = WithoutCr(run.out);
  EXPECT_NE(out.find(std::string("Usage: ") + platform.programName + " [OPTIONS] CONFIG..."), std::string::npos)
      << out;
  for (const char* status :
       {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  with --once or --count", "\n  4  with --strict", "--strict "}) {
    EXPECT_NE(out.find(status), std::string::npos) << status << "\n" << out;
  }
  for (const char* help : {"/?", "/h", "/HELP", "/Help"}) {
    SCOPED_TRACE(help);
    const qeltest::ProgramRun slash = Run({help});
    if (platform.slashQuestionIsHelp) {
      EXPECT_EQ(slash.status, 0) << slash.err;
      EXPECT_EQ(WithoutCr(slash.out), out);
    } else {
      // Natively they are paths like any other.
      EXPECT_EQ(slash.status, 1);
      EXPECT_NE(slash.err.find(std::string("qelhost: cannot read configuration '") + help + "'"), std::string::npos)
          << slash.err;
    }
  }
  const qeltest::ProgramRun bad = Run({"--onse"});
  EXPECT_NE(WithoutCr(bad.err).find(std::string("Run '") + platform.programName + " --help' for the options."),
            std::string::npos)
      << bad.err;
}

// A configuration line and the warning events that it must give, by text.
struct WarningCase {
  const char* name;
  const char* lines;  // after "[ch]\nType = FILE\n"
  std::vector<std::string> warnings;
};

class WarningTest : public ProgramTest, public ::testing::WithParamInterface<WarningCase> {};

// Each mistake that the host accepts as written gets its warning, naming the
// line; what is right gets none, and the texts still reach the module as
// written.
TEST_P(WarningTest, WarnsOfWhatTheModuleWillNotMeanToRead) {
  const WarningCase& c = GetParam();
  Write("f.dat", "1\n");
  Write("c.ini", std::string("[ch]\nType = FILE\n") + c.lines);
  const qeltest::ProgramRun run = Run({"--json", "--once", "c.ini"});
  std::vector<std::string> warnings;
  for (const std::string& line : Lines(run.out)) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || event["event"] != "warning") continue;
    EXPECT_EQ(event["channel"], "ch");
    EXPECT_EQ(event["source"], "c.ini");
    EXPECT_EQ(event["line"], 3) << line;
    warnings.push_back(event["text"]);
  }
  EXPECT_EQ(warnings, c.warnings) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarningTest,
    ::testing::Values(
        WarningCase{"KeysTheModuleReads", "FirstLine = 1\nFile = f.dat\nScanFormat = %*[^;];%g\nDecimalSeparator = .\n",
                    {}},
        WarningCase{"KeyInAnotherCase", "Scanformat = T=%g\n",
                    {"key 'Scanformat' was not read by the module; did you mean 'ScanFormat'?"}},
        WarningCase{"SwappedLetters", "Flie = f.dat\n",
                    {"key 'Flie' was not read by the module; did you mean 'File'?"}},
        WarningCase{"TwoLettersOff", "DecimalSeperator = ,\n",
                    {"key 'DecimalSeperator' was not read by the module; did you mean 'DecimalSeparator'?"}},
        WarningCase{"UnknownKey", "Colour = red\n", {"key 'Colour' was not read by the module"}},
        WarningCase{"ShortKeyIsNotGuessed", "XY = 1\n", {"key 'XY' was not read by the module"}},
        WarningCase{"CommentAfterValue", "File = f.dat   ; today's file\n",
                    {"the value of 'File' holds '; today's file': the host passes it as part of the value, since "
                     "comments start only at the start of a line"}},
        WarningCase{"HashAfterTab", "ScanFormat = %g\t# the reading\n",
                    {"the value of 'ScanFormat' holds '# the reading': the host passes it as part of the value, "
                     "since comments start only at the start of a line"}},
        WarningCase{"DoubleQuotes", "File = \"f.dat\"\n",
                    {"the value of 'File' is wrapped in quotes, which are part of it: the host passes them on; "
                     "write the value without them"}},
        WarningCase{"SingleQuotes", "File = 'f.dat'\n",
                    {"the value of 'File' is wrapped in quotes, which are part of it: the host passes them on; "
                     "write the value without them"}},
        WarningCase{"IdInAnotherForm", "ID = boiler-1\n",
                    {"ID 'boiler-1' does not have a form that the host reads, c.c/hhhh (a character, '.', a "
                     "character, '/', then 1 to 4 hexadecimal digits, as in T.1/1F) or #hhhhhhhh (the packed "
                     "identifier in 8 hexadecimal digits); it reads as 0, which the info text shows as an "
                     "empty identifier"}},
        WarningCase{"IdInTheHostsForm", "ID = T.1/1F\n", {}},
        WarningCase{"KeyWithAWordMore", "FileName = f.dat\n",
                    {"key 'FileName' was not read by the module; did you mean 'File'?"}},
        WarningCase{"KeyWithAWordLess", "Format = %g\n",
                    {"key 'Format' was not read by the module; did you mean 'ScanFormat'?"}},
        WarningCase{"KeyInTheSingular", "CompleteLine = 1\n",
                    {"key 'CompleteLine' was not read by the module; did you mean 'CompleteLines'?"}},
        WarningCase{"PackedIdShort", "ID = #1F\n",
                    {"ID '#1F' has 2 hexadecimal digits where the packed identifier has 8 (#NNNNSSFF: the number, "
                     "then the codes of the second and of the first character, as in #00013154 for T.1/0001): it "
                     "reads as \\x1F.\\x00/0000; write all 8 digits, or the form c.c/hhhh"}},
        WarningCase{"PackedIdLong", "ID = #000131540\n",
                    {"ID '#000131540' has 9 hexadecimal digits where the packed identifier has 8 (#NNNNSSFF: the "
                     "number, then the codes of the second and of the first character, as in #00013154 for "
                     "T.1/0001): the host cannot read it, so it reads as 0"}},
        WarningCase{"PackedIdOfEightDigits", "ID = #00013154\n", {}}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

// A refused configuration gets its Type explained, and a warning only for
// a key that looks like a misspelt one that the module looked up.
TEST_F(ProgramTest, RefusedConfigurationsAreExplained) {
  Write("c.ini", "[lower]\nType = file\nFile = f.dat\n[serial]\nType = SERIAL\n[none]\nFile = f.dat\ntype = FILE\n");
  // A Type that differs from FILE only in case is told without --explain.
  for (const bool explain : {false, true}) {
    SCOPED_TRACE(explain ? "--explain" : "without --explain");
    std::vector<std::string> args = {"--once", "c.ini"};
    if (explain) args.insert(args.begin(), "--explain");
    const std::vector<json> warnings = Only(RunJson(args, 1), "warning");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["channel"], "lower");
    EXPECT_EQ(warnings[0]["text"], "Type 'file' is matched exactly: write FILE in upper case");
    EXPECT_EQ(warnings[0]["line"], 2);
    EXPECT_EQ(warnings[1]["channel"], "none");
    EXPECT_EQ(warnings[1]["text"], "key 'type' was not read by the module; did you mean 'Type'?");
    EXPECT_EQ(warnings[1]["line"], 8);
  }
  const std::vector<json> events = RunJson({"--once", "--explain", "c.ini"}, 1);
  const std::vector<json> lower = Only(events, "explain", "lower");
  ASSERT_EQ(lower.size(), 1u);
  EXPECT_EQ(lower[0]["type"], "file");
  EXPECT_EQ(lower[0]["type_case_differs"], true);
  const std::vector<json> serial = Only(events, "explain", "serial");
  ASSERT_EQ(serial.size(), 1u);
  EXPECT_EQ(serial[0].value("type_case_differs", false), false);
  const std::vector<json> none = Only(events, "explain", "none");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["type_given"], false);

  const qeltest::ProgramRun text = Run({"--once", "--explain", "c.ini"});
  EXPECT_NE(text.out.find("explain   lower: Type 'file' is matched exactly: write FILE in upper case"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("explain   serial: Type 'SERIAL': qel_file builds a channel only for Type = FILE"),
            std::string::npos)
      << text.out;
}

// A later poll is explained when the channel read the file in it and
// delivered nothing or a value that the scan did not convert, and only
// then: never a poll in which it read nothing.
TEST_F(ProgramTest, ExplainTellsOfLaterPollsThatDeliveredNoNumber) {
  Write("data.txt", "T=1\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n");
  qeltest::ChildProcess child(QELHOST_PROGRAM, {"--json", "--explain", "--count", "4", "--step", "c.ini"}, dir_,
                              qeltest::ChildProcess::Input::kPipe);
  ASSERT_TRUE(child.started());
  // Once the explanation of poll 1, then of poll 2, is out, the file
  // changes; poll 4 reads nothing new.
  ASSERT_NO_FATAL_FAILURE(WaitForExplanations(child, 1));
  ASSERT_TRUE(qeltest::WriteFileAt(dir_ + "data.txt", "T=x\n", kFileTime + 10));
  ASSERT_TRUE(child.WriteInput("\n"));
  ASSERT_NO_FATAL_FAILURE(WaitForExplanations(child, 2));
  ASSERT_TRUE(qeltest::WriteFileAt(dir_ + "data.txt", "", kFileTime + 20));
  ASSERT_TRUE(child.WriteInput("\n\n"));
  EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
  const std::vector<json> events = EventsOf(child);
  const std::vector<json> stop = Only(events, "stop");
  ASSERT_EQ(stop.size(), 1u) << child.Output();
  EXPECT_EQ(stop[0]["polls"], 4);
  const std::vector<json> explain = Only(events, "explain");
  ASSERT_EQ(explain.size(), 3u) << child.Output();
  EXPECT_EQ(explain[0]["poll"], 1);
  EXPECT_EQ(explain[0]["delivered"], json::array({1.0}));
  EXPECT_EQ(explain[1]["poll"], 2);
  EXPECT_EQ(explain[1]["converted"], false);
  // Whatever the channel makes of a line without a number, the report
  // tells what it delivered.
  json delivered = json::array();
  for (const json& value : Only(events, "value")) {
    if (value["poll"] == 2) delivered.push_back(value["value"]);
  }
  EXPECT_EQ(explain[1]["delivered"], delivered);
  EXPECT_FALSE(explain[1].contains("parameters")) << "the parameters are told once";
  EXPECT_EQ(explain[2]["poll"], 3);
  EXPECT_EQ(explain[2]["read"], "no text");
  EXPECT_EQ(explain[2]["delivers"], false);
  EXPECT_EQ(explain[2]["no_value_reason"], "the file yielded no characters");
  EXPECT_EQ(explain[2]["delivered"], json::array());
}

// Each parameter as the module reads it: given or not, the text in effect,
// and whether it is accepted.
TEST_F(ProgramTest, ExplainTellsEachParameterAsTheModuleReadsIt) {
  Write("c.ini", "[ch]\nType = FILE\nFirstLine =\nScanFormat = %d\nDecimalSeparator = ,\n");
  const std::vector<json> explain = Only(RunJson({"--once", "--explain", "c.ini"}, 3), "explain");
  ASSERT_EQ(explain.size(), 1u);
  const json& p = explain[0]["parameters"];
  EXPECT_EQ(p["ID"], json({{"given", false}}));
  EXPECT_EQ(p["FirstLine"], json({{"given", true}}));
  EXPECT_EQ(p["File"], json({{"given", false}, {"text", "f.dat"}, {"accepted", true}, {"default_taken", true}}));
  EXPECT_EQ(p["ScanFormat"]["given"], true);
  EXPECT_EQ(p["ScanFormat"]["accepted"], false);
  EXPECT_EQ(p["ScanFormat"]["problem"], "the assigning conversion must be %e, %f, %g, %E, %F or %G");
  EXPECT_EQ(p["DecimalSeparator"], json({{"given", true}, {"text", ","}, {"accepted", true}, {"default_taken", false}}));
  EXPECT_EQ(explain[0]["rejected"], json::array({"ScanFormat"}));
}

// A file larger than one read block is read through the buffer that the
// module keeps for its reads, which goes with the last channel: the run
// ends with status 0, which the native build's leak check at exit would
// otherwise turn into a failure.
TEST_F(ProgramTest, OnceOnALargeFileEndsCleanly) {
  std::string data;
  while (data.size() < 100 * 1024) data += "1.5\n";
  Write("data.txt", data + "2.5\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\n");
  const qeltest::ProgramRun run = Run({"--once", "c.ini"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(WithoutCr(run.out).find("value     ch: 2.5\n"), std::string::npos) << run.out;
}

// A last line without its newline after lines with one: --explain says so
// and suggests CompleteLines, which then reads the last finished line.
TEST_F(ProgramTest, ExplainSuggestsCompleteLinesForAnUnfinishedLastLine) {
  Write("data.txt", "T=21.5\nT=2");
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete ? "CompleteLines = 1" : "without CompleteLines");
    Write("c.ini", std::string("[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n") +
                       (complete ? "CompleteLines = 1\n" : ""));
    // The unfinished line waits for the second poll's look.
    const std::vector<json> events = RunJson({"--count", "2", "--explain", "c.ini"});
    const std::vector<json> explain = Only(events, "explain", "ch");
    ASSERT_EQ(explain.size(), 1u);
    EXPECT_EQ(explain[0].value("unfinished_last_line", false), !complete) << explain[0].dump();
    EXPECT_EQ(explain[0]["delivered"], complete ? json::array({21.5}) : json::array()) << explain[0].dump();
    EXPECT_EQ(explain[0]["piece"], complete ? "T=21.5\n" : "T=2");
    const std::vector<json> values = Only(events, "value", "ch");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["value"], complete ? 21.5 : 2.0);
  }
}

// With CompleteLines, a poll after which the file grew only by a begun line
// delivers nothing, and --explain says that it found the reading delivered
// before.
TEST_F(ProgramTest, ExplainTellsAReadingFoundAgain) {
  Write("data.txt", "T=20\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\nCompleteLines = 1\n");
  qeltest::ChildProcess child(QELHOST_PROGRAM, {"--json", "--explain", "--count", "2", "--step", "c.ini"}, dir_,
                              qeltest::ChildProcess::Input::kPipe);
  ASSERT_TRUE(child.started());
  // Once the explanation of poll 1 is out, a line is begun before poll 2.
  ASSERT_NO_FATAL_FAILURE(WaitForExplanations(child, 1));
  ASSERT_TRUE(qeltest::AppendFileAt(dir_ + "data.txt", "T=2", kFileTime + 10));
  ASSERT_TRUE(child.WriteInput("\n"));
  EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
  const std::vector<json> events = EventsOf(child);
  const std::vector<json> values = Only(events, "value");
  ASSERT_EQ(values.size(), 1u) << child.Output();
  EXPECT_EQ(values[0]["value"], 20.0);
  const std::vector<json> explain = Only(events, "explain");
  ASSERT_EQ(explain.size(), 2u) << child.Output();
  EXPECT_FALSE(explain[0].contains("same_reading"));
  EXPECT_EQ(explain[1]["poll"], 2);
  EXPECT_EQ(explain[1]["piece"], "T=20\n");
  EXPECT_EQ(explain[1]["same_reading"], true);
  EXPECT_EQ(explain[1]["delivers"], false);
  EXPECT_EQ(explain[1]["no_value_reason"], "the reading was delivered already (CompleteLines delivers each line once)");
  EXPECT_EQ(explain[1]["delivered"], json::array());
}

// For a pattern, whether the poll listed the folder: the first one does; a
// later one whose folder did not change does not.
TEST_F(ProgramTest, ExplainTellsWhetherAPatternsFolderWasListed) {
  Write("T_1.csv", "1.5\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = T_*.csv\n");
  const std::vector<json> explain = Only(RunJson({"--once", "--explain", "c.ini"}), "explain", "ch");
  ASSERT_EQ(explain.size(), 1u);
  EXPECT_EQ(explain[0]["folder_listed"], true) << explain[0].dump();
}

TEST_F(ProgramTest, ExplainTellsNoStepThatTheChannelDidNotTake) {
  Write("data.txt", "1\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nDecimalSeparator = ;\n");
  const qeltest::ProgramRun run = Run({"--once", "--explain", "c.ini"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find("explain   ch: no value: the channel rejected DecimalSeparator when it was created, so it "
                         "never reads its file"),
            std::string::npos)
      << run.out;
  for (const char* step : {"status", "open", "read:", "scan:", "value:"}) {
    EXPECT_EQ(run.out.find(std::string("explain   ch: ") + step), std::string::npos) << step << "\n" << run.out;
  }
}

// Modification times are told right for any 64-bit time, before 1970 and
// after 2038 too.
TEST_F(ProgramTest, ExplainTellsModificationTimesOutsideThe32BitRange) {
  const struct {
    std::int64_t mtime;
    const char* text;
  } cases[] = {
      {-1, "1969-12-31T23:59:59.000000000Z"},
      {-315619200, "1960-01-01T00:00:00.000000000Z"},
      {2147483648, "2038-01-19T03:14:08.000000000Z"},
      {4102444800, "2100-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(qeltest::WriteFileAt(dir_ + "data.txt", "1\n", c.mtime));
    Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\n");
    // A time ahead of the clock is racy: the reading waits for the second
    // poll's look.
    const std::vector<json> explain = Only(RunJson({"--count", "2", "--explain", "c.ini"}), "explain");
    ASSERT_EQ(explain.size(), 1u);
    EXPECT_EQ(explain[0]["mtime"], c.text);
  }
}

// Configurations as Windows tools save them: UTF-16 with a mark, UTF-8
// without one, and the ANSI code page, each naming a file "Außen.txt".
// On Win32 the module gets the name in the ANSI code page and finds the
// file; natively it gets UTF-8, and the bytes of a file in another
// encoding as they are. Output is UTF-8 either way.
TEST_F(ProgramTest, ConfigurationsAreReadAsWindowsToolsWriteThem) {
  const qeltest::HostPlatform platform = qeltest::ThisHostPlatform();
  const std::string utf8Name = "Au\xC3\x9F" "en.txt";
  std::string localName;
  ASSERT_TRUE(qeltest::ToLocalName(utf8Name, &localName));
  Write(localName, "T=4.5\r\n");
  const std::string ini = "[Au\xC3\x9F" "en]\r\nType = FILE\r\nFile = " + utf8Name + "\r\nScanFormat = T=%g\r\n";
  std::string utf16le = "\xFF\xFE";
  for (unsigned char c : std::string("[Au\xDF" "en]\r\nType = FILE\r\nFile = Au\xDF" "en.txt\r\nScanFormat = T=%g\r\n")) {
    utf16le += static_cast<char>(c);
    utf16le += '\0';
  }
  const std::string cp1252 = "[Au\xDF" "en]\r\nType = FILE\r\nFile = Au\xDF" "en.txt\r\nScanFormat = T=%g\r\n";
  const struct {
    const char* label;
    std::string bytes;
    const char* encoding;
  } cases[] = {{"UTF-16LE", utf16le, "UTF-16LE"}, {"UTF-8", ini, "UTF-8"}, {"cp1252", cp1252, "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Write("c.ini", c.bytes);
    const bool bytesAsTheyAre = std::string(c.encoding) == "other" && !platform.ansiTexts;
    if (std::string(c.encoding) == "other" && platform.ansiTexts && platform.ansiCodePage != 1252) {
      continue;  // the cp1252 bytes name another file in this code page
    }
    const std::vector<json> events = RunJson({"--once", "c.ini"}, bytesAsTheyAre ? 3 : 0);
    const std::vector<json> config = Only(events, "config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0]["encoding"], c.encoding);
    const std::vector<json> infos = Only(events, "info");
    ASSERT_EQ(infos.size(), 1u);
    if (bytesAsTheyAre) {
      // Natively the module gets the byte 0xDF, which is no UTF-8.
      EXPECT_EQ(infos[0]["text"], "File 'Au\xEF\xBF\xBD" "en.txt' -> 0.0/0001");
      continue;
    }
    EXPECT_EQ(infos[0]["channel"], "Au\xC3\x9F" "en");
    EXPECT_EQ(infos[0]["text"], "File '" + utf8Name + "' -> 0.0/0001");
    const std::vector<json> values = Only(events, "value");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["value"], 4.5);
  }
  // A character that the host's encoding cannot hold refuses that section
  // alone, naming the file, the line and the character; the others run,
  // and the status says that a configuration was bad. Natively every
  // character can be handed over.
  Write("c.ini", "[ch]\nType = FILE\nFile = \xCE\xA9.txt\n[other]\nType = FILE\nID = T.1/2\nFile = " + utf8Name +
                     "\nScanFormat = T=%g\n");
  const qeltest::ProgramRun run = Run({"--once", "c.ini"});
  if (platform.ansiTexts && platform.ansiCodePage != 65001) {
    EXPECT_EQ(run.status, 1);
    const std::string message = "c.ini:3: '\xCE\xA9.txt' holds U+03A9 '\xCE\xA9', which the ANSI code page " +
                                std::to_string(platform.ansiCodePage) +
                                " cannot hold, and the module reads its texts in it";
    EXPECT_NE(WithoutCr(run.err).find(message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(WithoutCr(run.err)).back(),
              std::string(platform.programName) +
                  ": 1 configuration not offered to the modules, since the host's encoding cannot hold a character "
                  "of it: 'ch'");
    // With --json the error is an event too, and the section is refused.
    const std::vector<json> events = RunJson({"--once", "c.ini"}, 1);
    const std::vector<json> errors = Only(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["text"], message);
    EXPECT_EQ(errors[0]["source"], "c.ini");
    EXPECT_EQ(errors[0]["line"], 3);
    const std::vector<json> refused = Only(events, "refused", "ch");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["text"], message);
    const std::vector<json> values = Only(events, "value", "other");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["value"], 4.5);
    EXPECT_EQ(Run({"--check", "c.ini"}).status, 1);
    EXPECT_EQ(Run({"--once", "--channel", "other", "c.ini"}).status, 0);
  } else {
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.out.find("File '\xCE\xA9.txt' -> 0.0/0001"), std::string::npos) << run.out;
  }
}

// A CONFIG that is no regular file, or a huge one, is an error at once,
// never a wait or a crash.
TEST_F(ProgramTest, ConfigMustBeASmallRegularFile) {
  std::string big = "[a]\nType = FILE\n; ";
  big.resize((4u << 20) + 1, 'x');
  Write("big.ini", big);
  const qeltest::ProgramRun run = Run({"--once", "big.ini"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read configuration 'big.ini': larger than 4 MiB, the limit for a configuration"),
            std::string::npos)
      << run.err;
  const char* device = qeltest::ThisHostPlatform().zeroDevice;
  if (device == nullptr || !qeltest::MakeFifo(dir_ + "fifo.ini")) GTEST_SKIP() << "no FIFO or device to try";
  for (const std::string& config : {std::string("fifo.ini"), std::string(device)}) {
    const qeltest::ProgramRun special = Run({"--once", config});
    EXPECT_EQ(special.status, 1) << config;
    EXPECT_NE(special.err.find("cannot read configuration '" + config + "': not a regular file"), std::string::npos)
        << special.err;
  }
}

// `units`, ASCII, as UTF-16LE bytes without a byte-order mark.
std::string Utf16Le(const std::string& units) {
  std::string out;
  for (const char c : units) {
    out += c;
    out += '\0';
  }
  return out;
}

// A channel's data file and settings, and the warnings a run must give.
struct ReadingWarningCase {
  const char* name;
  std::string bytes;     // data.txt
  const char* settings;  // after "[ch]\nType = FILE\nFile = data.txt\n"
  std::vector<std::string> warnings;
};

class ReadingWarningTest : public ProgramTest, public ::testing::WithParamInterface<ReadingWarningCase> {};

// What the file or a parameter probably means otherwise is warned about in
// a plain run, once, with the poll that showed it, or for a parameter the
// line that sets it; a reading that means what it says gets no warning.
TEST_P(ReadingWarningTest, WarnsOnlyOfWhatProbablyMeansSomethingElse) {
  const ReadingWarningCase& c = GetParam();
  Write("data.txt", c.bytes);
  Write("c.ini", std::string("[ch]\nType = FILE\nFile = data.txt\n") + c.settings);
  const qeltest::ProgramRun run = Run({"--json", "--count", "2", "--interval", "10", "c.ini"});
  std::vector<std::string> warnings;
  for (const std::string& line : Lines(run.out)) {
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || event["event"] != "warning") continue;
    EXPECT_EQ(event["channel"], "ch");
    // About the file: the poll that read it; about a parameter: its line.
    if (event.contains("poll")) {
      EXPECT_EQ(event["poll"], 1) << line;
    } else {
      EXPECT_EQ(event["source"], "c.ini") << line;
      EXPECT_EQ(event["line"], 4) << line;
    }
    warnings.push_back(event["text"]);
  }
  EXPECT_EQ(warnings, c.warnings) << run.out;
}

const char kCommaHint[] =
    "the DecimalSeparator is '.'; for a decimal comma set DecimalSeparator = ,";
const char kUnfinishedHint[] =
    " has no newline while the lines before it have one: the writer may not have finished it, so the channel holds "
    "its reading for the next poll; CompleteLines = 1 reads only lines that end in a newline";
const char kUtf16Hint[] =
    "): the file holds UTF-16 text without a byte-order mark, as a writer makes it that appends UTF-16 to a file it "
    "did not start, and such a file is read byte for byte; set Encoding = utf-16le, or delete the file so that the "
    "writer starts it anew with its mark, or make the writer write ANSI or UTF-8 (PowerShell 5.1: Add-Content, or Out-File -Encoding ASCII)";
const char kFirstLineHint[] =
    "' turns first-line reading on, as any value does: the first line is read at every change; remove the key to "
    "read the last line";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingWarningTest,
    ::testing::Values(
        ReadingWarningCase{"DecimalComma", "m;12346,54\n", "ScanFormat = m;%g\n",
                           {std::string("the value 12346 was read from 'm;12346,54', where ',54' follows the number: ") +
                            kCommaHint}},
        ReadingWarningCase{"DecimalCommaSet", "m;12346,54\n", "ScanFormat = m;%g\nDecimalSeparator = ,\n", {}},
        ReadingWarningCase{"DecimalPointWithCommaSet", "21.5\n", "DecimalSeparator = ,\n",
                           {"the value 21 was read from '21.5', where '.5' follows the number: the DecimalSeparator "
                            "is ','; for a decimal point leave DecimalSeparator out"}},
        ReadingWarningCase{"CommaThatTheFormatReads", "1,5\n", "ScanFormat = %g,%*g\n", {}},
        ReadingWarningCase{"CommaWithoutDigit", "21, 5\n", "", {}},
        ReadingWarningCase{"WidthStopsAtTheSeparator", "21.5\n", "ScanFormat = %2g\n", {}},
        ReadingWarningCase{"UnfinishedLastLine", "T=21.5\nT=2", "ScanFormat = T=%g\n",
                           {std::string("the last line 'T=2'") + kUnfinishedHint}},
        // Advice that fits the channel: a Column set is not suggested, a
        // change of DecimalSeparator says what becomes of the Separator
        // that follows it, and a line without the separator in effect gets
        // the one it holds.
        ReadingWarningCase{"DateWithColumnSet", "2026-12-31 10:00:00 21.5,x\n", "Column = 1\n",
                           {"the value 2026 was read from '2026-12-31 10:00:00 21.5', where '-12' follows the "
                            "number: it is probably part of a date or a time at the start of the line; ScanFormat = "
                            "%*s %*s %g skips it (the conversion then starts at '21.5')"}},
        ReadingWarningCase{"DecimalPointInAColumnWithCommaSet", "a;21.5\n", "Column = 2\nDecimalSeparator = ,\n",
                           {"the value 21 was read from 'a;21.5', where '.5' follows the number: the "
                            "DecimalSeparator is ','; for a decimal point leave DecimalSeparator out and set "
                            "Separator = ; to keep the fields separated by ';'"}},
        ReadingWarningCase{"SemicolonsReadWithTheCommaDefault", "t;boiler;21.5\n", "Column = 1\n",
                           {"the line 't;boiler;21.5' holds ';' and no ',', the Separator in effect, so Column sees "
                            "one field: set Separator = ;"}},
        ReadingWarningCase{"SemicolonsWithSeparatorSet", "t;boiler;21.5\n", "Column = 3\nSeparator = ;\n", {}},
        // A line longer than the pieces of older versions is read right:
        // a note of --explain, no warning.
        ReadingWarningCase{"LongLineIsNoWarning", std::string(300, 'x') + ",21.5\n", "Column = 2\n", {}},
        ReadingWarningCase{"UnfinishedWithCompleteLines", "T=21.5\nT=2", "ScanFormat = T=%g\nCompleteLines = yes\n",
                           {}},
        ReadingWarningCase{"OnlyLineUnfinished", "T=2", "ScanFormat = T=%g\n", {}},
        ReadingWarningCase{"FinishedLastLine", "T=21.5\nT=2\n", "ScanFormat = T=%g\n", {}},
        ReadingWarningCase{"Utf16AppendedWithoutMark", "RH=46.25\r\n" + Utf16Le("RH=47.5\r\n"), "ScanFormat = RH=%g\n",
                           {std::string("the line read from 'data.txt' holds NUL bytes ('\\x00'") + kUtf16Hint}},
        ReadingWarningCase{"Utf16WithMark", "\xFF\xFE" + Utf16Le("RH=46.25\r\nRH=47.5\r\n"), "ScanFormat = RH=%g\n",
                           {}},
        ReadingWarningCase{"FirstLineZero", "1\n", "FirstLine = 0\n", {std::string("FirstLine '0") + kFirstLineHint}},
        ReadingWarningCase{"FirstLineNo", "1\n", "FirstLine = no\n", {std::string("FirstLine 'no") + kFirstLineHint}},
        ReadingWarningCase{"FirstLineFalse", "1\n", "FirstLine = FALSE\n",
                           {std::string("FirstLine 'FALSE") + kFirstLineHint}},
        ReadingWarningCase{"FirstLineOff", "1\n", "FirstLine = Off\n",
                           {std::string("FirstLine 'Off") + kFirstLineHint}},
        ReadingWarningCase{"FirstLineOn", "1\n", "FirstLine = 1\n", {}},
        ReadingWarningCase{"StaleAfterInMilliseconds", "1\n", "StaleAfter = 60000\n",
                           {"StaleAfter '60000' counts seconds: 16 h 40 min; for 60 s write StaleAfter = 60"}},
        ReadingWarningCase{"StaleAfterOneThousand", "1\n", "StaleAfter = 1000\n",
                           {"StaleAfter '1000' counts seconds: 16 min 40 s; for 1 s write StaleAfter = 1"}},
        ReadingWarningCase{"StaleAfterADay", "1\n", "StaleAfter = 86000\n",
                           {"StaleAfter '86000' counts seconds: 23 h 53 min 20 s; for 86 s write StaleAfter = 86"}},
        ReadingWarningCase{"StaleAfterInSeconds", "1\n", "StaleAfter = 60\n", {}},
        ReadingWarningCase{"StaleAfterNotAMultiple", "1\n", "StaleAfter = 1500\n", {}},
        ReadingWarningCase{"StaleAfterRejected", "1\n", "StaleAfter = 90000\n", {}},
        ReadingWarningCase{"DateAndTime", "2026-12-31 10:00:00 21.5\n", "",
                           {"the value 2026 was read from '2026-12-31 10:00:00 21.5', where '-12' follows the number: "
                            "it is probably part of a date or a time at the start of the line; ScanFormat = %*s %*s "
                            "%g skips it (the conversion then starts at '21.5'), or pick the number's field with Column"}},
        ReadingWarningCase{"TimeOnly", "10:00:00 21.5\n", "",
                           {"the value 10 was read from '10:00:00 21.5', where ':00' follows the number: it is "
                            "probably part of a date or a time at the start of the line; ScanFormat = %*s %g skips "
                            "it (the conversion then starts at '21.5'), or pick the number's field with Column"}},
        ReadingWarningCase{"DateSkipped", "2026-12-31 10:00:00 21.5\n", "ScanFormat = %*s %*s %g\n", {}},
        ReadingWarningCase{"ThousandsWithDecimalComma", "1.521,5\n", "DecimalSeparator = ,\n",
                           {"the value 1 was read from '1.521,5', where '1.521,5' is written with the thousands "
                            "separator '.': no ScanFormat can skip it, so the writer must leave the grouping out "
                            "(1521,5)"}},
        ReadingWarningCase{"ThousandsWithDecimalPoint", "1,521.5\n", "",
                           {"the value 1 was read from '1,521.5', where '1,521.5' is written with the thousands "
                            "separator ',': no ScanFormat can skip it, so the writer must leave the grouping out "
                            "(1521.5)"}},
        ReadingWarningCase{"NotANumber", "T=nan\n", "ScanFormat = T=%g\n",
                           {"the value nan was read from 'T=nan': the text says NaN, and the host receives it as "
                            "such, not as a number"}},
        ReadingWarningCase{"TooLargeForAFloat", "T=1e39\n", "ScanFormat = T=%g\n",
                           {"the value inf was read from 'T=1e39': the number is too large for single precision (at "
                            "most about 3.4e38), so the host receives an infinity"}},
        ReadingWarningCase{"LargestFloat", "T=3.4e38\n", "ScanFormat = T=%g\n", {}},
        ReadingWarningCase{"GroupedBySpace", "1 521,5\n", "DecimalSeparator = ,\n",
                           {"the value 1 was read from '1 521,5', where '1 521,5' is written with the thousands "
                            "separator ' ' (a space); no ScanFormat can skip it, so the writer must leave the grouping "
                            "out (1521,5)"}},
        ReadingWarningCase{"GroupedInAField", "t;3\xC2\xA0" "200,5\n", "Column = 2\nDecimalSeparator = ,\n",
                           {"the value 3 was read from '3\xC2\xA0" "200,5', where '3\xC2\xA0" "200,5' is written with "
                            "the thousands separator '\xC2\xA0' (a no-break space): the field held more digits than "
                            "were read; no ScanFormat can skip it, so the writer must leave the grouping out (3200,5)"}},
        ReadingWarningCase{"FieldCountShifted", "time,place,celsius,note\n2026,Hall 1,2,22.5,ok\n",
                           "Column = celsius\n",
                           {"the last record '2026,Hall 1,2,22.5,ok' has 5 fields, the first line 4: a separator "
                            "inside a field that is not quoted? Its columns may be shifted, so the channel delivers "
                            "nothing from it; the writer must quote a field that holds the Separator"}},
        ReadingWarningCase{"RecordOverTwoLines", "time,celsius,note\n1,23.5,\"pressure\nat 8 bar\"\n",
                           "Column = celsius\n", {}},
        ReadingWarningCase{"Utf8WithoutMark", "Au\xC3\x9F" "en: 6.5\n", "ScanFormat = Au\xC3\x9F" "en=%g\n",
                           {"the file looks like UTF-8 without a byte-order mark: set Encoding = utf-8"}},
        ReadingWarningCase{"Utf8WithEncoding", "Au\xC3\x9F" "en: 6.5\n",
                           "ScanFormat = Au\xC3\x9F" "en=%g\nEncoding = utf-8\n", {}},
        ReadingWarningCase{"NulPadded", "T=1\n" + std::string(200, '\0'), "ScanFormat = T=%g\n",
                           {"the line read from 'data.txt' holds a run of NUL bytes ('[200 NUL bytes]'): the file is "
                            "preallocated or padded with NULs, as some loggers and copy tools leave it, and such "
                            "bytes hold no number; have the writer truncate the file to what it wrote, or read a "
                            "file that it renames into place when finished"}}),
    [](const ::testing::TestParamInfo<ReadingWarningCase>& info) { return std::string(info.param.name); });

// A warning about the file is explained at the poll that showed it, also
// a later one, and only once.
TEST_F(ProgramTest, ExplainTellsThePollThatGaveAWarning) {
  Write("data.txt", "T=21.5\n");
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n");
  qeltest::ChildProcess child(QELHOST_PROGRAM, {"--json", "--explain", "--count", "4", "--step", "c.ini"}, dir_,
                              qeltest::ChildProcess::Input::kPipe);
  ASSERT_TRUE(child.started());
  // The line is begun before poll 2; polls 3 and 4 find the same file.
  ASSERT_NO_FATAL_FAILURE(WaitForExplanations(child, 1));
  ASSERT_TRUE(qeltest::AppendFileAt(dir_ + "data.txt", "T=2", kFileTime + 10));
  ASSERT_TRUE(child.WriteInput("\n\n\n"));
  EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
  const std::vector<json> events = EventsOf(child);
  const std::vector<json> warnings = Only(events, "warning", "ch");
  ASSERT_EQ(warnings.size(), 1u) << child.Output();
  EXPECT_EQ(warnings[0]["text"], std::string("the last line 'T=2'") + kUnfinishedHint);
  EXPECT_EQ(warnings[0]["poll"], 2);
  std::vector<int> explained;
  for (const json& e : Only(events, "explain", "ch")) {
    explained.push_back(e["poll"]);
    if (e["poll"] == 2) {
      EXPECT_EQ(e["unfinished_last_line"], true) << e.dump();
      // The unfinished line waits for poll 3's look, which delivers it.
      EXPECT_EQ(e["delivered"], json::array()) << e.dump();
    }
  }
  EXPECT_EQ(explained, std::vector<int>({1, 2})) << child.Output();
  std::vector<double> values;
  for (const json& v : Only(events, "value", "ch")) values.push_back(v["value"]);
  EXPECT_EQ(values, std::vector<double>({21.5, 2.0}));
  const std::vector<json> stop = Only(events, "stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["polls"], 4);
}

// Channels of one module with the same ID: each later one is warned about,
// naming the first; a default ID taken by both is said to be one.
TEST_F(ProgramTest, DuplicateIdsAreWarnedAbout) {
  Write("f.dat", "1\n");
  Write("c.ini",
        "[a]\nType = FILE\n"
        "[b]\nType = FILE\n"
        "[c]\nType = FILE\nID = T.1/1\n"
        "[d]\nType = FILE\nID = T.1/0001\n"
        "[e]\nType = FILE\nID = T.1/2\n");
  const std::vector<json> warnings = Only(RunJson({"--once", "c.ini"}), "warning");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["channel"], "b");
  EXPECT_EQ(warnings[0]["line"], 3);
  EXPECT_EQ(warnings[0]["text"],
            "ID 0.0/0001 is also that of channel 'a' (c.ini:1), since neither gives an ID and both take the default: "
            "the host tells channels apart by their ID; give each its own");
  EXPECT_EQ(warnings[1]["channel"], "d");
  EXPECT_EQ(warnings[1]["line"], 10);
  EXPECT_EQ(warnings[1]["text"],
            "ID T.1/0001 is also that of channel 'c' (c.ini:5): the host tells channels apart by their ID; give each "
            "its own");
  // --explain tells an ID as the host reads it, or that it cannot.
  Write("c.ini", "[c]\nType = FILE\nID = T.1/1\n[x]\nType = FILE\nID = boiler-1\n");
  const std::vector<json> explain = Only(RunJson({"--once", "--explain", "c.ini"}), "explain");
  ASSERT_EQ(explain.size(), 2u);
  EXPECT_EQ(explain[0]["parameters"]["ID"], json({{"given", true}, {"text", "T.1/1"}, {"host_reads", true},
                                                  {"id", "T.1/0001"}}));
  EXPECT_EQ(explain[1]["parameters"]["ID"], json({{"given", true}, {"text", "boiler-1"}, {"host_reads", false}}));
}

// --strict gives a counted run that had a warning or a refused
// configuration a status of its own; a channel without a value still
// gives 3, and a run without either 0.
TEST_F(ProgramTest, StrictRunsExitWithTheirOwnStatus) {
  Write("good.txt", "1.5\n");
  struct Case {
    const char* label;
    const char* channels;
    int status;
    int strictStatus;
    const char* lastLine;  // the last line on stderr with --strict, or null
  };
  const Case cases[] = {
      {"clean", "[good]\nType = FILE\nFile = good.txt\n", 0, 0, nullptr},
      {"warning", "[good]\nType = FILE\nFile = good.txt\nFirstLine = no\n", 0, 4,
       ": --strict: 1 warning and 0 configurations that no module accepted"},
      {"refused", "[good]\nType = FILE\nFile = good.txt\n[serial]\nType = SERIAL\n", 0, 4,
       ": --strict: 0 warnings and 1 configuration that no module accepted"},
      {"case of Type", "[good]\nType = FILE\nFile = good.txt\n[lower]\nType = File\n", 0, 4,
       ": --strict: 1 warning and 1 configuration that no module accepted"},
      {"silent", "[good]\nType = FILE\nFile = good.txt\n[none]\nType = FILE\nFile = none.txt\nFirstLine = 0\n", 3, 3,
       ": no value from 1 of 2 channels in 1 poll: 'none'"},
      {"timestamp read", "[stamped]\nType = FILE\nFile = stamped.txt\n", 0, 4,
       ": --strict: 1 warning and 0 configurations that no module accepted"},
  };
  Write("stamped.txt", "2026-12-31 10:00:00 21.5\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("c.ini", c.channels);
    EXPECT_EQ(Run({"--once", "c.ini"}).status, c.status);
    ExpectExit({"--once", "--strict", "c.ini"}, c.strictStatus, c.lastLine);
  }
  Write("c.ini", "[good]\nType = FILE\nFile = good.txt\nFirstLine = no\n");
  EXPECT_EQ(Run({"--count", "2", "--interval", "10", "--strict", "c.ini"}).status, 4);
  // A run until stopped has no end to judge.
  const qeltest::ProgramRun unbounded = Run({"--strict", "c.ini"});
  EXPECT_EQ(unbounded.status, 2);
  EXPECT_NE(unbounded.err.find("--strict needs --once, --count or --check"), std::string::npos) << unbounded.err;
}

// A counted run ends with one summary of the channels, as text and JSON.
TEST_F(ProgramTest, CountedRunsEndWithASummary) {
  Write("good.txt", "1.5\n");
  Write("c.ini",
        "[good]\nType = FILE\nFile = good.txt\nID = G.1/1\n"
        "[none]\nType = FILE\nFile = none.txt\nID = N.1/2\n"
        "[no first]\nType = FILE\nFile = good.txt\nFirstLine = no\n"
        "[serial]\nType = SERIAL\n");
  const std::vector<json> events = RunJson({"--count", "2", "--interval", "10", "c.ini"}, 3);
  const std::vector<json> summary = Only(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(events.back(), summary[0]);
  EXPECT_EQ(summary[0]["built"], 3);
  EXPECT_EQ(summary[0]["delivered"], 2);
  EXPECT_EQ(summary[0]["silent"], 1);
  EXPECT_EQ(summary[0]["warnings"], 1);
  EXPECT_EQ(summary[0]["refused"], 1);
  EXPECT_EQ(summary[0]["polls"], 2);
  const qeltest::ProgramRun text = Run({"--once", "c.ini"});
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(13), "summary   3 channels built: 2 delivered, 1 silent; 1 warning; 1 refused");
  // A run until stopped has none.
  if (!qeltest::ChildProcess::CanSignal(true)) GTEST_SKIP() << "no interrupt to send";
  qeltest::ChildProcess child(QELHOST_PROGRAM, {"--json", "--interval", "20", "c.ini"}, dir_);
  ASSERT_TRUE(child.started());
  for (int i = 0; child.Output().find("\"event\":\"value\"") == std::string::npos; ++i) {
    ASSERT_LT(i, 3000) << child.Output() << child.Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(child.Signal(true));
  EXPECT_EQ(child.Wait(kTimeoutMs), 0) << child.Errors();
  EXPECT_EQ(child.Output().find("\"event\":\"summary\""), std::string::npos) << child.Output();
}

// A CONFIG that starts with '/' is a path, also on Win32.
TEST_F(ProgramTest, PathThatStartsWithASlashIsAConfig) {
  Write("v.txt", "7\n");
  Write("c.ini", "[a]\nType = FILE\nFile = v.txt\n");
  const std::string path = qeltest::SlashPathOf(dir_ + "c.ini");
  if (path.empty()) GTEST_SKIP() << "no path that starts with '/' names the file here";
  ASSERT_EQ(path[0], '/');
  const std::vector<json> events = RunJson({"--once", path});
  const std::vector<json> values = Only(events, "value", "a");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], 7.0);
}

// The full path and the current folder of a status that failed; for a
// pattern whether its folder is missing or holds no match.
TEST_F(ProgramTest, ExplainTellsWhereAFailedStatusLooked) {
  ASSERT_TRUE(qeltest::MakeDir(dir_ + "logs"));
  Write("c.ini",
        "[plain]\nType = FILE\nFile = boiler.log\n"
        "[no folder]\nType = FILE\nFile = gone/T_*.csv\n"
        "[no match]\nType = FILE\nFile = logs/T_*.csv\n");
  const std::vector<json> explain = Only(RunJson({"--once", "--explain", "c.ini"}, 3), "explain");
  ASSERT_EQ(explain.size(), 3u);
  const qeltest::HostPlatform platform = qeltest::ThisHostPlatform();
  const char separator = dir_.back();
  // The folder as the program names it: without the trailing separator.
  const std::string current = explain[0].value("current_folder", std::string());
  auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  EXPECT_EQ(folded(current + separator), folded(dir_)) << explain[0].dump();
  EXPECT_EQ(explain[0]["full_path"], current + separator + "boiler.log");
  EXPECT_FALSE(explain[0].value("status_error", std::string()).empty());
  EXPECT_EQ(explain[1]["folder_state"], "missing");
  EXPECT_EQ(explain[1]["no_value_reason"], "the pattern's folder is missing");
  EXPECT_EQ(explain[2]["folder_state"], "no match");
  EXPECT_EQ(explain[2]["current_folder"], current);
  const std::string logs = platform.ansiTexts ? "logs\\" : "logs/";
  EXPECT_EQ(explain[2]["full_path"], current + separator + logs);

  const qeltest::ProgramRun text = Run({"--once", "--explain", "c.ini"});
  for (const std::string& expected : {
           "explain   plain: status of 'boiler.log' (full path '" + current + separator + "boiler.log', current folder '" +
               current + "'): failed: ",
           "explain   no folder: pattern 'gone/T_*.csv': the folder 'gone/' (full path '" + current + separator +
               (platform.ansiTexts ? "gone\\" : "gone/") + "', current folder '" + current + "') is missing",
           "explain   no match: pattern 'logs/T_*.csv': no regular file in the folder 'logs/' (full path '" + current +
               separator + logs + "', current folder '" + current + "') matches",
       }) {
    EXPECT_NE(WithoutCr(text.out).find(expected), std::string::npos) << expected << "\n" << text.out;
  }
}

// --check builds every channel and destroys it without an event: files
// that do not exist are no failure, a file that does exist gives no
// value, and the status answers for the configuration alone.
TEST_F(ProgramTest, CheckJudgesTheConfigurationWithoutItsFiles) {
  Write("here.txt", "1.5\n");
  struct Case {
    const char* label;
    const char* channels;
    int status;
    int strictStatus;
    const char* lastLine;  // the last line on stderr with --strict, or null
  };
  const Case cases[] = {
      {"files not there",
       "[plain]\nType = FILE\nFile = nowhere.txt\n[pattern]\nType = FILE\nID = T.1/2\nFile = gone/T_*.csv\n", 0, 0,
       nullptr},
      {"file there", "[here]\nType = FILE\nFile = here.txt\n", 0, 0, nullptr},
      {"misspelt key", "[plain]\nType = FILE\nFileName = nowhere.txt\n", 0, 4,
       ": --strict: 1 warning and 0 configurations that no module accepted"},
      {"refused", "[plain]\nType = FILE\nFile = nowhere.txt\n[serial]\nType = SERIAL\n", 0, 4,
       ": --strict: 0 warnings and 1 configuration that no module accepted"},
      {"rejected", "[plain]\nType = FILE\nFile = nowhere.txt\n[bad]\nType = FILE\nScanFormat = %d\n", 1, 1,
       ": --check: 1 of 2 channels rejected a parameter: 'bad'"},
      {"none accepted", "[serial]\nType = SERIAL\n", 1, 1, ": no module accepted any of the 1 configurations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("c.ini", c.channels);
    const std::vector<json> events = RunJson({"--check", "c.ini"}, c.status);
    for (const char* kind : {"value", "text", "stop"}) EXPECT_TRUE(Only(events, kind).empty()) << kind;
    const std::size_t built = Only(events, "info").size();
    EXPECT_EQ(Only(events, "destroyed").size(), built);
    // Each channel's parameters, as the module read them.
    const std::vector<json> explained = Only(events, "explain");
    ASSERT_EQ(explained.size(), built);
    for (const json& e : explained) EXPECT_TRUE(e.contains("parameters")) << e.dump();
    if (c.status == 0) {
      const std::vector<json> summary = Only(events, "summary");
      ASSERT_EQ(summary.size(), 1u);
      EXPECT_EQ(summary[0]["built"], built);
      EXPECT_EQ(summary[0]["polls"], 0);
    }
    ExpectExit({"--check", "--strict", "c.ini"}, c.strictStatus, c.lastLine);
  }
  // A check has no polls to count or to explain.
  Write("c.ini", "[here]\nType = FILE\nFile = here.txt\n");
  for (const char* other : {"--once", "--explain", "--step"}) {
    EXPECT_EQ(Run({"--check", other, "c.ini"}).status, 2) << other;
  }
  EXPECT_EQ(Run({"--check", "--count", "2", "c.ini"}).status, 2);
}

// --channel runs only the sections named, and the status answers for
// them; a name that no section has is a usage error that lists them.
TEST_F(ProgramTest, ChannelRunsOnlyTheSectionsNamed) {
  Write("good.txt", "1.5\n");
  Write("a.ini", "[good]\nType = FILE\nFile = good.txt\n[missing]\nType = FILE\nFile = missing.txt\n");
  Write("b.ini", "[bad]\nType = FILE\nFile = good.txt\nScanFormat = %d\n");
  const std::vector<json> events = RunJson({"--once", "--channel", "good", "a.ini", "b.ini"}, 0);
  std::vector<std::string> channels;
  for (const json& e : Only(events, "info")) channels.push_back(e["channel"]);
  EXPECT_EQ(channels, std::vector<std::string>({"good"}));
  ExpectExit({"--once", "--channel", "missing", "--channel", "good", "a.ini", "b.ini"}, 3,
             ": no value from 1 of 2 channels in 1 poll: 'missing'");
  ExpectExit({"--check", "--channel", "bad", "a.ini", "b.ini"}, 1,
             ": --check: 1 of 1 channel rejected a parameter: 'bad'");
  ExpectExit({"--once", "--channel", "Good", "--channel", "other", "a.ini", "b.ini"}, 2,
             ": --channel 'Good', 'other': no section of the configuration has these names; the sections are "
             "'good', 'missing', 'bad'");
}

// The help lists every key of the module's rules with its words, and a
// line of the exit statuses that goes on to the next ends a sentence.
TEST_F(ProgramTest, HelpListsTheChannelKeysAndWrapsNoSentence) {
  const qeltest::ProgramRun run = Run({"--help"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(WithoutCr(run.out));
  auto lineOf = [&](const std::string& key) {
    for (const std::string& line : lines) {
      if (line.rfind("  " + key + "  ", 0) == 0) return line;
    }
    return std::string();
  };
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::ParamRule& rule = qel::RuleOf(static_cast<qel::Param>(i));
    const std::string line = lineOf(rule.key);
    SCOPED_TRACE(rule.key);
    EXPECT_NE(line.find(rule.words), std::string::npos) << run.out;
    const std::string absent = rule.defaultText != nullptr ? "'" + std::string(rule.defaultText) + "'"
                                                           : std::string(rule.absentWords);
    EXPECT_EQ(line.substr(line.size() - absent.size()), absent) << line;
  }
  EXPECT_NE(lineOf(qel::kTypeKey).find(qel::kChannelType), std::string::npos) << run.out;
  const auto status = std::find(lines.begin(), lines.end(), "Exit status:");
  ASSERT_NE(status, lines.end()) << run.out;
  for (auto line = status + 1; line + 1 < lines.end() && !line->empty(); ++line) {
    if ((line + 1)->rfind("     ", 0) == 0) {
      EXPECT_EQ(line->back(), '.') << *line;
    }
  }
}

// An option that other programs take for a test points to --check and
// --once.
TEST_F(ProgramTest, TestFlagsOfOtherProgramsPointToCheckAndOnce) {
  Write("c.ini", "[a]\nType = FILE\n");
  for (const char* flag : {"--test", "-t"}) {
    SCOPED_TRACE(flag);
    const qeltest::ProgramRun run = Run({flag, "c.ini"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(std::string("for a test, --check builds every channel without reading a file, and --once "
                                       "polls each channel once and tells whether it delivered a value (not ") +
                           flag + ")"),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(Run({"--onse", "c.ini"}).err.find("for a test"), std::string::npos);
}

// With CompleteLines, a file whose only line has no newline yet is
// explained as such, an empty one as empty.
TEST_F(ProgramTest, ExplainTellsAnUnfinishedOnlyLine) {
  const struct {
    const char* bytes;
    const char* settings;
    const char* reason;
  } cases[] = {
      {"T=21.5", "", "no line of the file is finished yet"},
      {"T=21.5", "FirstLine = 1\n", "no line of the file is finished yet"},
      {"", "", "the file yielded no characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SCOPED_TRACE(c.settings);
    Write("data.txt", c.bytes);
    Write("c.ini", std::string("[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\nCompleteLines = 1\n") +
                       c.settings);
    const std::vector<json> explain = Only(RunJson({"--once", "--explain", "c.ini"}, 3), "explain");
    ASSERT_EQ(explain.size(), 1u);
    EXPECT_EQ(explain[0]["no_value_reason"].get<std::string>().rfind(c.reason, 0), 0u) << explain[0].dump();
  }
}

// --check and --explain tell the rules of the module loaded, not the
// stand-in's: a module built with a StaleAfter bound of 3600 s rejects
// what the product accepts, and says why in its own words.
TEST_F(ProgramTest, CheckTellsTheRulesOfTheModuleLoaded) {
  Write("c.ini", "[ch]\nType = FILE\nFile = nowhere.txt\nStaleAfter = 7200\n");
  auto staleAfter = [](const std::vector<json>& events) {
    const std::vector<json> explain = Only(events, "explain", "ch");
    return explain.size() == 1 ? explain[0]["parameters"]["StaleAfter"] : json();
  };
  const std::vector<json> product = RunJson({"--check", "c.ini"}, 0);
  EXPECT_EQ(staleAfter(product), json({{"given", true}, {"text", "7200"}, {"accepted", true}, {"default_taken", false}}));
  const std::vector<json> other = RunJson({"--module", QELHOST_TEST_MODULE_OTHER_RULES, "--check", "c.ini"}, 1);
  EXPECT_EQ(staleAfter(other)["accepted"], false);
  EXPECT_EQ(staleAfter(other)["problem"], "use whole seconds from 1 to 3600");
  const std::vector<json> summary = Only(other, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["rejected_channels"], json::array({"ch"}));
  ExpectExit({"--module", QELHOST_TEST_MODULE_OTHER_RULES, "--check", "c.ini"}, 1,
             ": --check: 1 of 1 channel rejected a parameter: 'ch'");
  const qeltest::ProgramRun text = Run({"--module", QELHOST_TEST_MODULE_OTHER_RULES, "--check", "c.ini"});
  EXPECT_NE(text.out.find("explain   ch: StaleAfter '7200': rejected: use whole seconds from 1 to 3600"),
            std::string::npos)
      << text.out;
}

// With --once, a reading that waits for the next poll gets that poll, one
// interval later, and the run says so; without a waiting reading --once
// is one poll.
TEST_F(ProgramTest, OnceGivesAWaitingReadingItsPoll) {
  Write("c.ini", "[ch]\nType = FILE\nFile = data.txt\nScanFormat = T=%g\n");
  Write("data.txt", "T=21.5\nT=2");
  const std::vector<json> events = RunJson({"--once", "--interval", "10", "c.ini"}, 0);
  const std::vector<json> polls = Only(events, "poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["poll"], 2);
  EXPECT_EQ(polls[0]["reason"], "waits");
  EXPECT_EQ(polls[0]["channels"], json::array({"ch"}));
  const std::vector<json> values = Only(events, "value", "ch");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], 2);
  EXPECT_EQ(values[0]["poll"], 2);
  const std::vector<json> stop = Only(events, "stop");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["polls"], 2);

  Write("data.txt", "T=21.5\nT=2\n");
  const std::vector<json> plain = RunJson({"--once", "--interval", "10", "c.ini"}, 0);
  EXPECT_TRUE(Only(plain, "poll").empty());
  EXPECT_EQ(Only(plain, "stop")[0]["polls"], 1);
  // --count asks for its polls and gets no more.
  Write("data.txt", "T=21.5\nT=2");
  const std::vector<json> counted = RunJson({"--count", "1", "--interval", "10", "c.ini"}, 3);
  EXPECT_TRUE(Only(counted, "poll").empty());
  const std::vector<json> silent = Only(counted, "silent", "ch");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0]["reason"].get<std::string>().find("the file was read while it may still have been written"),
            0u)
      << silent[0].dump();
}

// The deploy guide's table of the explain fields lists every field that an
// explanation prints, over channels that take every step there is.
TEST_F(ProgramTest, TheGuideListsEveryExplainField) {
  Write("plain.txt", "T=21.5\n");
  Write("dates.txt", "2026-12-31 10:00:00 21.5\n");
  Write("comma.txt", "m;12346,54\n");
  Write("waits.txt", "T=1\nT=2");
  Write("unfinished.txt", "T=2");
  Write("utf16.txt", "RH=46.25\r\n" + Utf16Le("RH=47.5\r\n"));
  Write("long.txt", std::string(300, ' ') + "1\n");
  Write("csv.txt", "time;place;celsius\nt;boiler;21.25\n");
  Write("semicolons.txt", "t;boiler;21.5\n");
  Write("empty.txt", "");
  ASSERT_TRUE(qeltest::MakeDir(dir_ + "logs"));
  Write("logs/T_1.csv", "T=6.5\n");
  ASSERT_TRUE(qeltest::MakeDir(dir_ + "pipes"));
  const bool fifo = qeltest::MakeFifo(dir_ + "pipes/T_1.csv");
  Write("c.ini",
        "[plain]\nType = FILE\nID = T.1/1\nFile = plain.txt\nScanFormat = T=%g\n"
        "[dates]\nType = FILE\nFile = dates.txt\n"
        "[comma]\nType = FILE\nFile = comma.txt\nScanFormat = m;%g\n"
        "[waits]\nType = FILE\nFile = waits.txt\nScanFormat = T=%g\n"
        "[unfinished]\nType = FILE\nFile = unfinished.txt\nScanFormat = T=%g\nCompleteLines = 1\n"
        "[utf16]\nType = FILE\nFile = utf16.txt\nScanFormat = RH=%g\n"
        "[long]\nType = FILE\nFile = long.txt\n"
        "[named]\nType = FILE\nFile = csv.txt\nColumn = celsius\nSeparator = ;\n"
        "[kelvin]\nType = FILE\nFile = csv.txt\nColumn = kelvin\nSeparator = ;\n"
        "[semicolons]\nType = FILE\nFile = semicolons.txt\nColumn = 1\n"
        "[empty]\nType = FILE\nFile = empty.txt\n"
        "[missing]\nType = FILE\nFile = missing.txt\n"
        "[pattern]\nType = FILE\nFile = logs/T_*.csv\nScanFormat = T=%g\n"
        "[no folder]\nType = FILE\nFile = nowhere/T_*.csv\n"
        "[pipes]\nType = FILE\nFile = pipes/T_*.csv\n"
        "[rejected]\nType = FILE\nFile = plain.txt\nScanFormat = %d\n"
        "[serial]\nType = SERIAL\n");
  std::vector<std::string> fields;
  for (const json& e : Only(RunJson({"--once", "--explain", "c.ini"}, 3), "explain")) {
    for (auto& item : e.items()) fields.push_back(item.key());
    if (e.contains("parameters")) {
      for (auto& param : e["parameters"].items()) {
        for (auto& field : param.value().items()) fields.push_back(field.key());
      }
    }
    if (e.contains("scan")) {
      for (auto& field : e["scan"].items()) fields.push_back(field.key());
    }
  }
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  std::ifstream in(QEL_DEPLOY_GUIDE, std::ios::binary);
  ASSERT_TRUE(in.good()) << QEL_DEPLOY_GUIDE;
  const std::string guide((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t from = guide.find("### The fields of `explain` in JSON");
  const std::size_t to = guide.find("\n## ", from);
  ASSERT_NE(from, std::string::npos);
  const std::string table = guide.substr(from, to - from);
  for (const std::string& field : {"event", "channel", "time"}) {
    fields.erase(std::remove(fields.begin(), fields.end(), field), fields.end());
  }
  for (const std::string& field : fields) {
    EXPECT_NE(table.find("`" + field + "`"), std::string::npos) << field << " is not in the guide's table";
  }
  // The runs took the steps whose fields the table names.
  for (const char* taken : {"waits", "header", "separator_hint", "long_line", "utf16_without_mark", "folder_state",
                            "status_error", "date_or_time", "other_separator", "type_given", "field_separator"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), taken), fields.end()) << taken;
  }
  if (fifo) EXPECT_NE(std::find(fields.begin(), fields.end(), "passed_over"), fields.end());
}

}  // namespace
