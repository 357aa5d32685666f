// The channel's events through the module's real boundary: dispatch,
// describe, and polls of real files with explicit modification times.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/channel_test_base.h"
#include "tests/comma_locale.h"

namespace qeltest {
namespace {

using qelhost::Call;
using qelhost::Op;

// The tests drive a channel with events and check what reaches the host: the values that polls
// deliver, or the recorded calls that create, deliver and log. A file is usually written with a
// chosen modification time, then watched, then polled. A channel remembers the change it has read,
// so a repeated poll delivers again only after the file changes, and tests that need a first poll
// make a new channel. Expected values are narrowed through float before an exact comparison of
// their bits, or are numbers that float holds exactly.
std::uint64_t Bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

using EventsTest = ChannelTest;

// Each code goes to a new channel on the same unchanged file. With a shared channel, the second
// poll code would find the change already seen and deliver nothing.
TEST_F(EventsTest, DispatchesOnTheEventCode) {
  enum Action { kNone, kDescribe, kPoll };
  struct Case {
    std::uint32_t code;
    int result;
    Action action;
  };
  // A low half of 0xFFFE describes, whatever the high half, and returns 1. A set top bit with a
  // low half of zero polls and returns 0. The rest come close and must do nothing: 0x80000001 has
  // the top bit but a low half that is not zero, and 0x7FFF0000 has a low half of zero without the
  // top bit.
  const Case cases[] = {
      {0x0000FFFEu, 1, kDescribe}, {0x1234FFFEu, 1, kDescribe}, {0xFFFFFFFEu, 1, kDescribe},
      {0x80000000u, 0, kPoll},     {0x80010000u, 0, kPoll},     {0xFFFF0000u, 0, kPoll},
      {0x00000000u, 0, kNone},     {0x80000001u, 0, kNone},     {0x7FFF0000u, 0, kNone},
      {0x0000FFFFu, 0, kNone},     {0x8000FFFFu, 0, kNone},     {0x00000001u, 0, kNone},
  };
  const std::string path = PathFor("data");
  Write(path, "4.25\n", kT0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    // Cleared after the channel is made, so that the count of two below covers this event alone.
    qelhost::ClearCalls();
    EXPECT_EQ(qelhost::SendEvent(ch, c.code), c.result);
    const std::vector<Call> calls = qelhost::Calls();
    if (c.action == kNone) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].op, Op::kNewMessage);
      EXPECT_EQ(calls[1].op, Op::kDeliverMessage);
      // The number recorded with the request for a new message is the message kind, which tells a
      // poll from a describe.
      EXPECT_EQ(calls[0].number, static_cast<std::uint32_t>(c.action == kPoll ? qel::MSG_VALUE : qel::MSG_TEXT));
    }
    Destroy(ch);
  }
}

TEST_F(EventsTest, DescribeDeliversTheTextAndClearsOnlyBit4) {
  qel::Channel* ch = AddFile({{"FirstLine", "1"}});
  ASSERT_NE(ch, nullptr);
  const std::uint32_t before = ch->flags;
  // The bit must be set at first, or the check that describe clears it would prove nothing.
  ASSERT_NE(before & qel::kFlagHost04, 0u);
  qelhost::ClearCalls();
  EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_DESCRIBE), 1);
  // Comparing the whole word also catches a change to any other flag.
  EXPECT_EQ(ch->flags, before & ~qel::kFlagHost04);

  const std::vector<Call> calls = qelhost::Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_NE(calls[0].message, nullptr);
  EXPECT_EQ(calls[0].channel, ch);
  EXPECT_EQ(calls[0].message->kind, qel::MSG_TEXT);
  EXPECT_EQ(calls[0].message->a, 0);
  EXPECT_EQ(calls[0].message->b, 0);
  EXPECT_EQ(calls[0].message->text, "Virtual device [data from file]");
  EXPECT_EQ(calls[1].channel, ch);
  // The delivered message must be the very object that the request returned, so the pointers are
  // compared and not the contents.
  EXPECT_EQ(calls[1].message, calls[0].message);

  // A second describe finds the bit already clear and keeps the rest.
  EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_DESCRIBE), 1);
  EXPECT_EQ(ch->flags, before & ~qel::kFlagHost04);
}

TEST_F(EventsTest, WhateverNewMessageReturnsIsDelivered) {
  const std::string path = PathFor("data");
  Write(path, "1\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  // From here on a request for a message yields null. The channel must hand that null on for both
  // events, without skipping the delivery or writing fields through it.
  qelhost::SetMakeMessages(false);
  qelhost::ClearCalls();
  qelhost::SendEvent(ch, qel::EVT_DESCRIBE);
  qelhost::SendEvent(ch, qel::EVT_POLL);
  const auto delivered = CallsOf(Op::kDeliverMessage);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].message, nullptr);
  EXPECT_EQ(delivered[1].message, nullptr);
}

TEST_F(EventsTest, FirstPollDeliversAValueMessage) {
  const std::string path = PathFor("data");
  Write(path, "T=21.5\n", kT0);
  qel::Channel* ch = Watch(path, {{"ScanFormat", "T=%g"}});
  ASSERT_NE(ch, nullptr);

  qelhost::ClearCalls();
  EXPECT_EQ(qelhost::SendEvent(ch, qel::EVT_POLL), 0);
  const std::vector<Call> calls = qelhost::Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_NE(calls[0].message, nullptr);
  const qelhost::Message& m = *calls[0].message;
  EXPECT_EQ(calls[0].channel, ch);
  EXPECT_EQ(m.kind, qel::MSG_VALUE);
  EXPECT_EQ(m.a, 0);
  EXPECT_EQ(m.b, 0);
  EXPECT_EQ(m.value, 21.5);
  EXPECT_EQ(m.valueInt, 0);
  EXPECT_EQ(m.extra1, -1.0);
  EXPECT_EQ(m.extra2, -1.0);
  EXPECT_EQ(calls[1].op, Op::kDeliverMessage);
  EXPECT_EQ(calls[1].message, calls[0].message);
}

// One file content and what a first poll makes of it. `value` counts only when `delivers` is true;
// the rows without a delivery hold 0 there.
struct ContentCase {
  const char* label;
  std::string bytes;
  bool firstLine;
  bool delivers;
  double value;
};

std::vector<ContentCase> ContentCases() {
  // 5 + 40 + 255 = 300 characters. The number stands at the start and the nines at the end, so a
  // reader that kept only the tail of a long line would scan nines and not 12.25.
  const std::string line300 = "12.25" + std::string(40, ' ') + std::string(255, '9');
  // 3 + 252 = 255 characters before the newline is added.
  const std::string line255 = "4.5" + std::string(252, ' ');
  std::string many;
  // The 5000 lines come to 38890 bytes, from "0.5" to "4999.5", each ended by CRLF.
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + ".5\r\n";
  // With its lone CRs dropped, "1.5\r2.5\r" becomes "1.52.5", where the scan stops at the second
  // point and gives 1.52. In the NUL row the explicit length 9 keeps the bytes after the NUL; the
  // last line then starts with the NUL, so the scan sees an empty string. Some literals are split
  // after an escape because a following digit would be taken as part of it: "\x1a3" is one escape,
  // not Ctrl-Z and a 3.
  return {
      {"last line", "1.5\n2.5\n", false, true, 2.5},
      {"first line", "1.5\n2.5\n", true, true, 1.5},
      {"no final newline", "1.5\n2.5", false, true, 2.5},
      {"first line without newline", "6.5", true, true, 6.5},
      {"CRLF last", "1.5\r\n2.5\r\n", false, true, 2.5},
      {"CRLF first", "1.5\r\n2.5\r\n", true, true, 1.5},
      {"lone CRs are dropped, not line ends", "1.5\r2.5\r", false, true, 1.52},
      {"Ctrl-Z ends the file", "1.5\n2.5\n\x1a" "3.5\n4.5\n", false, true, 2.5},
      {"Ctrl-Z mid-line", "1.5\n2.5\x1a" "7\n", false, true, 2.5},
      {"Ctrl-Z first", "\x1a" "1.5\n", false, false, 0},
      {"300-character last line, whole", "1\n" + line300, false, true, 12.25},
      {"300-character last line with newline", "1\n" + line300 + "\n", false, true, 12.25},
      {"300-character first line, whole", line300 + "\n2\n", true, true, 12.25},
      {"255 characters then a newline", "1\n" + line255 + "\n", false, true, 4.5},
      {"empty last line", "1.5\n\n", false, false, 0},
      {"empty first line", "\n1.5\n", true, false, 0},
      {"no number", "1.5\nhello\n", false, false, 0},
      {"NUL ends what the scan sees", std::string("2.5\n\0" "3.5\n", 9), false, false, 0},
      {"many blocks of CRLF lines", many, false, true, 4999.5},
      {"many blocks, first line", many, true, true, 0.5},
      {"empty file", "", false, false, 0},
      {"empty file, first line", "", true, false, 0},
      {"only carriage returns", "\r\r\r", false, false, 0},
  };
}

TEST_F(EventsTest, ReadsTheLastOrFirstLineAsTextMode) {
  for (const ContentCase& c : ContentCases()) {
    SCOPED_TRACE(c.label);
    Params params;
    if (c.firstLine) params.emplace_back("FirstLine", "1");
    const Values got = PollOnce(c.bytes, params);
    if (c.delivers) {
      ASSERT_EQ(got.size(), 1u);
      // The expected number takes the same way through float as the delivered one. This matters
      // for 1.52, which float cannot hold exactly; 2.5 would pass without it.
      EXPECT_EQ(Bits(got[0]), Bits(static_cast<double>(static_cast<float>(c.value)))) << got[0];
    } else {
      EXPECT_EQ(got, Values{});
    }
  }
}

TEST_F(EventsTest, ValuePassesThroughSinglePrecision) {
  const std::string path = PathFor("data");
  Write(path, "0.1\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  const Values got = Poll(ch);
  ASSERT_EQ(got.size(), 1u);
  // This is the float nearest to 0.1, widened to double. A value parsed straight to double would
  // have other bits.
  EXPECT_EQ(Bits(got[0]), Bits(0.10000000149011612));
}

TEST_F(EventsTest, ScanFormatSelectsTheNumber) {
  struct Case {
    const char* format;
    const char* line;
    double value;
  };
  // Suppressed conversions such as %*s store nothing, so %g is the first to store a number. The
  // width in %3g takes just "21." from "21.5", which gives 21.
  const Case cases[] = {
      {"T=%g", "T=21.5", 21.5},
      {"%*s %*d V=%g", "x 7 V=3.25", 3.25},
      {"%g", "  -7.5e1 trailing", -75.0},
      {"%3g", "21.5", 21.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The line before it holds another number, so the case passes only if the last line is
    // scanned.
    EXPECT_EQ(PollOnce(std::string("0\n") + c.line + "\n", {{"ScanFormat", c.format}}), Values{c.value});
  }
}

TEST_F(EventsTest, ALineWithoutANumberDeliversNothingAndIsLoggedOnce) {
  // A daily file that starts with its header line, as at every midnight.
  const std::string path = PathFor("daily");
  // The channel is made before the file exists; the first step writes it. The format skips the
  // text up to the first semicolon and reads the number after it.
  qel::Channel* ch = Watch(path, {{"ScanFormat", "%*[^;];%g"}});
  ASSERT_NE(ch, nullptr);
  const std::string prefix = "[" + std::string(ch->name) + "] no number in '";
  const std::string suffix = "' with ScanFormat '%*[^;];%g'";
  struct Step {
    const char* label;
    std::string bytes;
    Values values;
    std::string log;  // the log line after the prefix, or empty for none
  };
  // The steps share one channel and depend on their order. A line without a number is logged the
  // first time, then not again until a value has been delivered: the header is logged, the next
  // two failures are silent, 21.5 arms the log again, and the line at 10:01 is logged. The logged
  // text escapes quotes, backslashes and control characters. The last line is cut to 2 + 55
  // characters and three dots, 60 in all.
  const Step steps[] = {
      {"header only", "time;T\n", {}, "time;T\\n"},
      {"an empty last line: silent until a value came", "time;T\n\n", {}, ""},
      {"a line the format does not match", "time;T\n10:00;x\n", {}, ""},
      {"a value", "time;T\n10:00;21.5\n", {21.5}, ""},
      {"no number again, after a value", "time;T\n10:00;21.5\n10:01;'\x01\\\n", {}, "10:01;\\'\\x01\\\\\\n"},
      {"a long line is cut", "x" + std::string(300, 'y'), {}, ""},
      {"the next value", "10:02;22.5\n", {22.5}, ""},
      {"a long line after it", "1;" + std::string(200, 'z') + "\n", {}, "1;" + std::string(55, 'z') + "..."},
  };
  for (std::size_t i = 0; i < sizeof steps / sizeof *steps; ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.label);
    // Each step gets a later time than the one before, so the poll sees a change.
    Write(path, step.bytes, kT0 + static_cast<std::int64_t>(i));
    EXPECT_EQ(Poll(ch), step.values);
    // Taken before the second poll below, so that it shows what the first one logged.
    const auto logs = CallsOf(qelhost::Op::kWriteLog);
    if (step.log.empty()) {
      // The streamed part is evaluated only when the check fails, so at(0) is not reached with an
      // empty list.
      EXPECT_TRUE(logs.empty()) << logs.at(0).text;
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0].text, prefix + step.log + suffix);
    }
    EXPECT_EQ(Poll(ch), Values{}) << "the change counts as seen, and is not read again";
  }
}

TEST_F(EventsTest, DirectoryDeliversNothing) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  ASSERT_TRUE(SetModificationTime(dir, kT0));
  qel::Channel* ch = Watch(dir);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{});
  // No log line is written either, unlike for a file whose line holds no number.
  EXPECT_TRUE(qelhost::Calls().empty());
  EXPECT_EQ(Poll(ch), Values{});
}

TEST_F(EventsTest, DecimalPointIsAFullStopWhateverTheLocale) {
  const char* set = SetCommaLocale();
  if (set == nullptr) GTEST_SKIP() << "no locale with a decimal comma";
  // Read while the locale is in force, but asserted only after it is restored.
  const bool isComma = std::localeconv()->decimal_point[0] == ',';
  const std::string path = PathFor("data");
  Write(path, "21.5\n", kT0);
  qel::Channel* ch = Watch(path);
  // A null channel gives an empty list here instead of an ASSERT, which would leave the test with
  // the comma locale still set for those that follow.
  const Values got = ch != nullptr ? Poll(ch) : Values{};
  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(isComma) << set;
  EXPECT_EQ(got, Values{21.5});
}

TEST_F(EventsTest, AWriterHoldingTheFileOpen) {
  if (!HeldOpen::supported()) GTEST_SKIP() << "share modes are a Windows matter";
  struct Case {
    const char* label;
    bool shareRead;
    // What two polls deliver while the writer holds the file (a change not
    // seen is read again), and what two polls deliver afterwards.
    Values held;
    Values after;
  };
  const Case cases[] = {
      {"sharing it for reading: the read goes on", true, {5.5}, {}},
      // Read once the writer let go, with the same status.
      {"denying sharing: the reading waits until it lets go", false, {}, {5.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The index of the case names its file, so no case meets a file left by another.
    const std::string path = PathFor(std::to_string(&c - cases));
    Write(path, "5.5\n", kT0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    {
      HeldOpen writer(path, c.shareRead);
      ASSERT_TRUE(writer.ok());
      // The values of two polls are joined, so it does not matter which of them delivers, but a
      // second delivery of the same change would fail.
      Values got = Poll(ch);
      const Values again = Poll(ch);
      got.insert(got.end(), again.begin(), again.end());
      EXPECT_EQ(got, c.held);
    }
    // The file is not written again, so a value here shows that the blocked change was not counted
    // as seen. Where the read had succeeded, nothing more may come.
    Values got = Poll(ch);
    const Values again = Poll(ch);
    got.insert(got.end(), again.begin(), again.end());
    EXPECT_EQ(got, c.after);
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
