// Parameters that construction rejects, through the module's real
// boundary: the channel is still made, says in the log which value it
// rejected and why, and delivers nothing; accepted values take effect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using RejectionsTest = ChannelTest;

// One parameter value, tried on a channel of its own. An empty delivered list still polls and
// expects nothing, whereas an absent one skips the polls.
struct ParamCase {
  std::string key;
  std::string value;
  bool accepted;
  // Why it is rejected; empty: any reason (the scanner's own words).
  std::string reason;
  // What a poll of "T=1.5\nT=2" delivers with ScanFormat T=%g; not polled
  // when absent.
  std::optional<Values> delivered;
};

TEST_F(RejectionsTest, EachKeysValuesAcceptedOrRejectedWithTheReason) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  // A folder that day* would match, holding a readable file: the rejected File case delivers
  // nothing because of its wildcard, not because a file is absent. The accepted t.tx? case reads
  // the same file and gets 1.
  ASSERT_TRUE(MakeDir(dir + "/day1"));
  Write(dir + "/day1/t.txt", "T=1\n", kT0);
  const std::string path = PathFor("data");
  // The last line has no newline, so the value shows whether CompleteLines took effect: 1.5 when
  // it is on, 2 when it is off.
  Write(path, "T=1.5\nT=2", kT0);
  const std::string stale = "use whole seconds from 1 to 86400";
  const std::string complete = "use 1, yes or true, or 0, no or false (any case)";
  const std::string decimal = "use '.' or ','";
  // StaleAfter 4294967297 is 2^32 + 1: a parse that wrapped at 32 bits would see 1 and accept it.
  std::vector<ParamCase> cases = {
      {"CompleteLines", "1", true, "", Values{1.5}},
      {"CompleteLines", "yes", true, "", Values{1.5}},
      {"CompleteLines", "TRUE", true, "", Values{1.5}},
      {"CompleteLines", "0", true, "", Values{2}},
      {"CompleteLines", "No", true, "", Values{2}},
      {"CompleteLines", "false", true, "", Values{2}},
      {"CompleteLines", "2", false, complete, Values{}},
      {"CompleteLines", "on", false, complete, Values{}},
      {"CompleteLines", "", false, complete, Values{}},
      {"CompleteLines", "1 ", false, complete, Values{}},
      {"StaleAfter", "1", true, "", Values{2}},
      {"StaleAfter", "60", true, "", Values{2}},
      {"StaleAfter", "86400", true, "", Values{2}},
      {"StaleAfter", "0030", true, "", Values{2}},
      {"StaleAfter", "0", false, stale, Values{}},
      {"StaleAfter", "86401", false, stale, Values{}},
      {"StaleAfter", "4294967297", false, stale, Values{}},
      {"StaleAfter", "10s", false, stale, Values{}},
      {"StaleAfter", "-5", false, stale, Values{}},
      {"StaleAfter", "", false, stale, Values{}},
      {"StaleAfter", " 10", false, stale, Values{}},
      {"StaleAfter", "abc", false, stale, Values{}},
      {"DecimalSeparator", ".", true, "", Values{2}},
      {"DecimalSeparator", ",", true, "", Values{2}},
      {"DecimalSeparator", ";", false, decimal, Values{}},
      {"DecimalSeparator", "", false, decimal, Values{}},
      {"DecimalSeparator", ",,", false, decimal, Values{}},
      {"DecimalSeparator", " ,", false, decimal, Values{}},
      {"DecimalSeparator", "comma", false, decimal, Values{}},
      {"File", dir + "/day*/t.txt", false, "wildcards are allowed only in the file name", Values{}},
      {"File", dir + "/day1/t.tx?", true, "", Values{1}},
  };
  // These have no conversion (abc), one of another kind (%d), two (%g%g) or an unfinished one
  // (%5). Their reason stays empty, so only its presence is checked.
  for (const char* format : {"%s", "%d", "%lf", "%Lg", "%g%g", "%n%g", "%0g", "%*n%g", "", "abc", "%", "%5"}) {
    cases.push_back({"ScanFormat", format, false, "", Values{}});
  }
  // Only creation is checked here: apart from T=%g, these formats do not match lines such as T=2,
  // so a poll would show nothing about acceptance.
  for (const char* format : {"%g", "T=%g", "%*s %*d V=%g", "%%%5G", " %e x %*[^;];"}) {
    cases.push_back({"ScanFormat", format, true, "", std::nullopt});
  }
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.key + " '" + c.value + "'");
    Params params = {{"Name", "P"}};
    // The defaults step aside for the key under test, so that no key is given twice.
    if (c.key != "ScanFormat") params.emplace_back("ScanFormat", "T=%g");
    if (c.key != "File") params.emplace_back("File", path);
    params.emplace_back(c.key, c.value);
    // Drops the calls of the previous case, since the log lines are counted from here.
    qelhost::ClearCalls();
    qel::Channel* ch = AddFile(params);
    ASSERT_NE(ch, nullptr) << "a rejected value still gives a channel";
    const auto logs = CallsOf(qelhost::Op::kWriteLog);
    // The creation line comes first even for a rejected value, and the rejection follows it. The
    // assertion also guards the indexing of logs below.
    ASSERT_EQ(logs.size(), c.accepted ? 1u : 2u);
    EXPECT_EQ(logs[0].text, "[P] created (File '" + (c.key == "File" ? c.value : path) + "' -> 0.0/0001)");
    if (!c.accepted) {
      const std::string prefix = "[P] " + c.key + " '" + c.value + "' rejected: ";
      if (c.reason.empty()) {
        EXPECT_EQ(logs[1].text.compare(0, prefix.size(), prefix), 0) << logs[1].text;
        // The prefix comparison alone would pass for a line that ends after "rejected: ".
        EXPECT_GT(logs[1].text.size(), prefix.size()) << "a reason follows";
      } else {
        EXPECT_EQ(logs[1].text, prefix + c.reason);
      }
    }
    if (c.delivered) {
      // Without CompleteLines the unfinished "T=2" waits for its look.
      EXPECT_EQ(PollTwice(ch), *c.delivered);
      if (!c.accepted) {
        // Checks for host calls of every kind, so a further log line would fail too.
        EXPECT_TRUE(qelhost::Calls().empty()) << "a rejected value is never applied";
      }
    }
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
