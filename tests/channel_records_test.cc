// Column reads CSV records through the module's real boundary: a quoted
// field that goes on over line breaks, as csv modules and spreadsheets
// write a cell of several lines; a record whose fields do not match the
// header's; a Separator that clashes with the DecimalSeparator; and an
// Encoding named for files without a byte-order mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using qelhost::Op;

constexpr const char kFieldCountLog[] = ": a separator inside a field that is not quoted?";
constexpr const char kUnbalancedLog[] =
    "[C] the quotes of the last record do not balance within 65536 characters: nothing scanned";

// UTF-16 of ASCII text and the character U+00DF, with or without a mark.
std::string Utf16(const std::string& latin1, bool bigEndian, bool mark) {
  std::string out = !mark ? "" : bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : latin1) {
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

class RecordsTest : public FaultTest {
 protected:
  static std::vector<std::string> Logs() {
    std::vector<std::string> lines;
    for (const qelhost::Call& call : CallsOf(Op::kWriteLog)) lines.push_back(call.text);
    return lines;
  }
  // ChannelTest::PollTwiceLogged with a channel named C.
  Values PollTwiceLogged(const std::string& bytes, Params params, std::vector<std::string>* logs) {
    params.emplace_back("Name", "C");
    return ChannelTest::PollTwiceLogged(bytes, params, logs);
  }
};

struct RecordCase {
  const char* what;
  std::string bytes;
  Params params;
  Values values;
  // The one log line of the polls; empty: none.
  std::string log;
};

void Check(const RecordCase& c, const Values& got, const std::vector<std::string>& logs) {
  EXPECT_EQ(got, c.values);
  if (c.log.empty()) {
    for (const std::string& line : logs) ADD_FAILURE() << line;
  } else {
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.log);
  }
}

// Exports as writers make them: Python's csv module (QUOTE_MINIMAL and
// QUOTE_ALL, "\r\n" after each record and a bare "\n" inside a cell), a
// spreadsheet's semicolon export with decimal commas and CRLF inside a
// cell, a tab export, and records that start at the file's first line.
TEST_F(RecordsTest, ARecordGoesOnOverLineBreaksInsideQuotes) {
  const std::string python = "time,place,celsius,note\r\n2026-12-31 10:00,hall,22.5,\r\n";
  const RecordCase cases[] = {
      {"QUOTE_MINIMAL, a note of 2 lines", python + "2026-12-31 10:01,hall,23.5,\"pressure\nat 8 bar\"\r\n",
       {{"Column", "celsius"}}, {23.5}, ""},
      {"QUOTE_MINIMAL, a note of 3 lines",
       python + "2026-12-31 10:01,hall,23.5,\"pressure\n\"\"high\"\", 9\nat 8 bar\"\r\n", {{"Column", "celsius"}},
       {23.5}, ""},
      {"QUOTE_MINIMAL, the note's last line without its newline yet",
       python + "2026-12-31 10:01,hall,23.5,\"pressure\nat 8 bar\"", {{"Column", "celsius"}}, {23.5}, ""},
      {"QUOTE_ALL, a note of 3 lines",
       "\"time\",\"place\",\"celsius\",\"note\"\r\n\"t1\",\"hall\",\"22.5\",\"\"\r\n"
       "\"t2\",\"hall\",\"23.5\",\"a\nb \"\"c\"\"\n8 bar\"\r\n",
       {{"Column", "celsius"}}, {23.5}, ""},
      {"QUOTE_ALL, one line each", "\"t\",\"c\"\r\n\"1\",\"22.5\"\r\n\"2\",\"23.5\"\r\n", {{"Column", "c"}}, {23.5},
       ""},
      {"a numbered column", python + "t,hall,23.5,\"pressure\nat 8 bar\"\r\n", {{"Column", "3"}}, {23.5}, ""},
      {"UTF-16LE with its mark", Utf16(python + "t,hall,23.5,\"pressure\r\nat 8 bar\"\r\n", false, true),
       {{"Column", "celsius"}}, {23.5}, ""},
      {"UTF-16BE, Encoding named", Utf16(python + "t,hall,23.5,\"pressure\nat 8 bar\"\r\n", true, false),
       {{"Column", "celsius"}, {"Encoding", "utf-16be"}}, {23.5}, ""},
      {"two fields of several lines", "a,b,c,d\n1,\"x\ny\",\"z\nw\",3.5\n", {{"Column", "4"}}, {3.5}, ""},
      {"the field after one of several lines", "a,b,c\n1,\"x\ny\",4.5\n", {{"Column", "3"}}, {4.5}, ""},
      {"semicolons, decimal comma, CRLF in a cell",
       "Zeit;Ort;Temperatur;Notiz\r\n31.12.2026 10:00;\"Halle; 1\";21,25;\"Druck\r\n8 bar\"\r\n",
       {{"Column", "Temperatur"}, {"DecimalSeparator", ","}}, {21.25}, ""},
      {"a tab export", "time\tplace\tcelsius\n10:00\t\"Hall\n1\"\t19.5\n", {{"Column", "3"}, {"Separator", "tab"}},
       {19.5}, ""},
      {"the record starts the file", "1,\"x\ny\",7.5\n", {{"Column", "3"}}, {7.5}, ""},
      {"CompleteLines: the last finished record", "a,b,c\n1,\"x\ny\",7.5\n2,\"z\nw\",8.5",
       {{"Column", "3"}, {"CompleteLines", "1"}}, {7.5}, ""},
      {"CompleteLines: only the record's first line yet", "a,b,c\n1,\"x\n", {{"Column", "3"}, {"CompleteLines", "1"}},
       {}, "[C] no number in 'a,b,c\\n' with ScanFormat '%g' in column 3: 'c'"},
      {"the first record, over 2 lines", "\"a\nb\",21.5,x\n1,2,3\n", {{"Column", "2"}, {"FirstLine", ""}}, {21.5},
       ""},
      {"the first record, over 3 lines with CRLF", "\"a\r\nb\r\nc\",21.5\r\n1,2\r\n",
       {{"Column", "2"}, {"FirstLine", ""}}, {21.5}, ""},
      {"a header of several lines", "\"time\",\"cel\nsius\"\nt,4.25\n", {{"Column", "2"}}, {4.25}, ""},
      // A quote inside a field that does not start with one is a
      // character: the line is a record of its own.
      {"a stray quote", "a,b,c\n5\" pipe,2,3\n", {{"Column", "2"}}, {2}, ""},
      // The look back stops at a line that neither opens a quoted field
      // nor keeps one open.
      {"a stray quote after a whole record", "a,b,c\nx,\"open\n\"q\",2,3\n5\" pipe,6,7\n", {{"Column", "2"}}, {6}, ""},
      // Without Column the lines stay lines.
      {"no Column: the last line", python + "t,hall,23.5,\"pressure\nat 8 bar\"\r\n", {{"ScanFormat", "at %g"}}, {8},
       ""},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> logs;
    const Values got = PollTwiceLogged(c.bytes, c.params, &logs);
    Check(c, got, logs);
  }
}

// A record that the header's fields do not fit, or whose quotes do not
// balance, delivers nothing and says why once.
TEST_F(RecordsTest, ARecordThatIsNotOneDeliversNothing) {
  const std::string header = "time,place,celsius,note\n";
  const RecordCase cases[] = {
      {"a separator not quoted: one field more", header + "2026,Hall 1,2,22.5,ok\n", {{"Column", "celsius"}}, {},
       std::string("[C] the last record has 5 fields, the first line 4") + kFieldCountLog},
      {"one field more, numbered", header + "2026,Hall 1,2,22.5,ok\n", {{"Column", "3"}}, {},
       std::string("[C] the last record has 5 fields, the first line 4") + kFieldCountLog},
      {"one field fewer, named", header + "2026,hall,22.5\n", {{"Column", "celsius"}}, {},
       std::string("[C] the last record has 3 fields, the first line 4") + kFieldCountLog},
      {"one field fewer, numbered", header + "2026,hall,22.5\n", {{"Column", "2"}}, {},
       std::string("[C] the last record has 3 fields, the first line 4") + kFieldCountLog},
      {"one field", header + "22.5\n", {{"Column", "1"}}, {},
       std::string("[C] the last record has 1 field, the first line 4") + kFieldCountLog},
      {"the same fields", header + "2026,hall,22.5,\n", {{"Column", "celsius"}}, {22.5}, ""},
      {"no header: the first record has the same fields", "1,21.5\n2,22.5\n", {{"Column", "2"}}, {22.5}, ""},
      {"one record", "1,22.5\n", {{"Column", "2"}}, {22.5}, ""},
      {"one record without a newline", "1,22.5", {{"Column", "2"}}, {22.5}, ""},
      {"the first record is the header", header + "2026,hall\n", {{"Column", "2"}, {"FirstLine", ""}}, {},
       "[C] no number in 'time,place,celsius,note\\n' with ScanFormat '%g' in column 2: 'place'"},
      {"a quote opened and never closed", header + "1,2,3,4\n5,6,7,\"eight\n", {{"Column", "3"}}, {},
       kUnbalancedLog},
      {"the last line opens a quote", header + "1,2,3,4\n5,6,7,\"eight", {{"Column", "3"}}, {}, kUnbalancedLog},
      {"the first record's quote never closed", "1,\"x\n2,3\n", {{"Column", "1"}, {"FirstLine", ""}}, {},
       "[C] the quotes of the first record do not balance within 65536 characters: nothing scanned"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> logs;
    const Values got = PollTwiceLogged(c.bytes, c.params, &logs);
    Check(c, got, logs);
  }
}

// The bound on a line holds for the whole record: 65,536 characters
// before its newline are read, one more is not.
TEST_F(RecordsTest, TheRecordsBoundIsTheLinesBound) {
  for (const std::size_t rest : {35527u, 35528u}) {
    SCOPED_TRACE(rest);
    // "1,\"" + 30000 + "\n" + rest + "\",2.5": 65,536 characters for 35,527.
    const std::string record = "1,\"" + std::string(30000, 'a') + "\n" + std::string(rest, 'b') + "\",2.5\n";
    std::vector<std::string> logs;
    const RecordCase c = {"", "h1,h2,h3\n" + record, {{"Column", "3"}},
                          rest == 35527u ? Values{2.5} : Values{}, rest == 35527u ? "" : kUnbalancedLog};
    const Values got = PollTwiceLogged(c.bytes, c.params, &logs);
    Check(c, got, logs);
  }
  // A record of one line over the bound is a line too long.
  std::vector<std::string> logs;
  const RecordCase c = {"", "h1,h2\n1," + std::string(65536, '2') + "\n", {{"Column", "1"}}, {},
                        "[C] the last record has more than 65536 characters: nothing scanned"};
  Check(c, PollTwiceLogged(c.bytes, c.params, &logs), logs);
}

// A record appended in pieces across polls, in a file followed from where
// its reads stopped: its first line lies before the block that the
// resumed read holds, and is read again for its quotes.
TEST_F(RecordsTest, ARecordGrowingAcrossPolls) {
  for (const bool utf16 : {false, true}) {
    SCOPED_TRACE(utf16 ? "UTF-16LE" : "bytes");
    const auto encoded = [&](const std::string& text, bool mark) { return utf16 ? Utf16(text, false, mark) : text; };
    const std::string path = PathFor(utf16 ? "utf16" : "bytes");
    std::string bytes = "time,place,celsius,note\r\n";
    while (bytes.size() < 40000) bytes += "2026-12-31 10:00,hall,21.5,\r\n";
    Write(path, encoded(bytes, true), kT0);
    qel::Channel* ch = Watch(path, {{"Column", "celsius"}, {"Name", "C"}});
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(PollTwice(ch), Values{21.5});
    struct Step {
      const char* what;
      std::string append;
      Values values;
      bool logs;
    };
    const Step steps[] = {
        {"the record's first line", "2026-12-31 10:01,hall,23.5,\"pressure " + std::string(6000, 'x') + "\n", {},
         true},
        {"a line inside the note", std::string(6000, 'y') + "\n", {}, false},
        {"its last line", "at 8 bar\"\r\n", {23.5}, false},
        {"a record of one line", "2026-12-31 10:02,hall,24.5,\r\n", {24.5}, false},
        {"another of 2 lines", "2026-12-31 10:03,hall,25.5,\"a\nb\"\r\n", {25.5}, false},
    };
    std::int64_t mtime = kT0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      ASSERT_TRUE(AppendFileAt(path, encoded(s.append, false), ++mtime));
      reset_();
      // The poll that reads the change delivers; the look after it finds
      // the same bytes.
      EXPECT_EQ(Poll(ch), s.values);
      std::size_t logs = CallsOf(Op::kWriteLog).size();
      EXPECT_EQ(Poll(ch), Values{});
      logs += CallsOf(Op::kWriteLog).size();
      if (s.logs) {
        ASSERT_EQ(logs, 1u);
      } else {
        EXPECT_EQ(logs, 0u);
      }
      EXPECT_LE(count_(qel::kFaultOpen), 3) << "the polls open the file to read it and to look again";
    }
    Destroy(ch);
  }
}

// Separator and DecimalSeparator that are one character are rejected at
// creation: the number's separator would split its field.
TEST_F(RecordsTest, ASeparatorThatIsTheDecimalSeparatorIsRejected) {
  struct Case {
    Params params;
    bool rejected;
  };
  const Case cases[] = {
      {{{"Separator", ","}, {"DecimalSeparator", ","}}, true},
      {{{"Separator", "."}}, true},
      {{{"Separator", "."}, {"DecimalSeparator", "."}}, true},
      {{{"Separator", "."}, {"DecimalSeparator", ","}}, false},
      {{{"Separator", ","}}, false},
      {{{"Separator", ";"}, {"DecimalSeparator", ","}}, false},
      {{{"Separator", "tab"}, {"DecimalSeparator", ","}}, false},
      {{{"DecimalSeparator", ","}}, false},
  };
  for (const Case& c : cases) {
    Params params = c.params;
    params.emplace_back("Column", "2");
    params.emplace_back("Name", "C");
    SCOPED_TRACE(::testing::Message() << params[0].first << " '" << params[0].second << "'");
    const std::string path = PathFor("data");
    Write(path, "a;2,5;b\n", kT0);
    qelhost::ClearCalls();
    qel::Channel* ch = Watch(path, params);
    ASSERT_NE(ch, nullptr);
    const std::vector<std::string> logs = Logs();
    if (c.rejected) {
      ASSERT_EQ(logs.size(), 2u);
      EXPECT_EQ(logs[1], "[C] Separator '" + c.params[0].second + "' rejected: " + qel::kSeparatorClash);
      EXPECT_EQ(PollTwice(ch), Values{});
    } else {
      EXPECT_EQ(logs.size(), 1u);
    }
    Destroy(ch);
  }
}

// Encoding names how the bytes are read: a file without a mark as UTF-8
// or UTF-16, a mark of that encoding skipped, another mark read as text
// and logged once.
TEST_F(RecordsTest, EncodingReadsAFileWithoutAMark) {
  const std::string utf8 = "x=1\r\nAu\xC3\x9F" "en=6.5\r\n";
  const std::string latin1 = "x=1\r\nAu\xDF" "en=6.5\r\n";
  const std::string format = HostText("Au\xC3\x9F" "en=%g");
  // Natively the format is UTF-8, so a file's UTF-8 bytes match it as
  // they are; on Win32 it is in the ANSI code page.
  const bool bytesMatch = format == "Au\xC3\x9F" "en=%g";
  const std::string otherMark =
      "[C] the file starts with a UTF-16LE byte-order mark, but Encoding is 'utf-8': its bytes are read as that";
  const RecordCase cases[] = {
      {"utf-8 without a mark", utf8, {{"Encoding", "utf-8"}}, {6.5}, ""},
      {"UTF-8 in upper case", utf8, {{"Encoding", "UTF-8"}}, {6.5}, ""},
      {"utf-8 with its mark", "\xEF\xBB\xBF" + utf8, {{"Encoding", "utf-8"}}, {6.5}, ""},
      {"no Encoding: bytes", utf8, {}, bytesMatch ? Values{6.5} : Values{},
       bytesMatch ? "" : "[C] no number in 'Au\\xc3\\x9fen=6.5\\n' with ScanFormat 'Au\\xdfen=%g'"},
      {"utf-16le without a mark", Utf16(latin1, false, false), {{"Encoding", "utf-16le"}}, {6.5}, ""},
      {"utf-16be without a mark", Utf16(latin1, true, false), {{"Encoding", "utf-16be"}}, {6.5}, ""},
      {"utf-16le with its mark", Utf16(latin1, false, true), {{"Encoding", "utf-16le"}}, {6.5}, ""},
      {"no Encoding, a UTF-16LE mark", Utf16(latin1, false, true), {}, {6.5}, ""},
      {"utf-8, and a UTF-16LE mark", "\xFF\xFE" + utf8, {{"Encoding", "utf-8"}}, {6.5}, otherMark},
      // The host's texts are in its code page: natively UTF-8.
      {"ansi, and a UTF-8 mark on the first line", "\xEF\xBB\xBF" + (bytesMatch ? utf8 : latin1),
       {{"Encoding", "ansi"}}, {6.5},
       "[C] the file starts with a UTF-8 byte-order mark, but Encoding is 'ansi': its bytes are read as that"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Params params = c.params;
    params.emplace_back("ScanFormat", format);
    std::vector<std::string> logs;
    const Values got = PollTwiceLogged(c.bytes, params, &logs);
    Check(c, got, logs);
  }
}

// Another mark than the Encoding's is told once, not at every read, and
// again after a read that found none.
TEST_F(RecordsTest, AnotherMarkIsToldOnce) {
  const std::string path = PathFor("data");
  Write(path, "\xFF\xFE" "x\nT=1\n", kT0);
  qel::Channel* ch = Watch(path, {{"Encoding", "utf-8"}, {"ScanFormat", "T=%g"}, {"Name", "C"}});
  ASSERT_NE(ch, nullptr);
  const std::string told =
      "[C] the file starts with a UTF-16LE byte-order mark, but Encoding is 'utf-8': its bytes are read as that";
  struct Step {
    std::string bytes;
    bool append;
    double value;
    bool logs;
  };
  const Step steps[] = {{"", true, 1, true},   {"T=2\n", true, 2, false}, {"T=3\n", false, 3, false},
                        {"\xFF\xFE" "x\nT=4\n", false, 4, true}};
  std::int64_t mtime = kT0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    if (!s.bytes.empty()) {
      if (s.append) {
        ASSERT_TRUE(AppendFileAt(path, s.bytes, ++mtime));
      } else {
        Write(path, s.bytes, ++mtime);
      }
    }
    EXPECT_EQ(Poll(ch), Values{s.value});
    const std::vector<std::string> logs = Logs();
    EXPECT_EQ(logs, s.logs ? std::vector<std::string>{told} : std::vector<std::string>{});
  }
  Destroy(ch);
}

// PowerShell 7's Export-Csv writes UTF-8 without a mark, every field in
// quotes: a column name beyond ASCII is found in its header only with
// Encoding = utf-8 (or natively, where the texts are UTF-8 anyway).
TEST_F(RecordsTest, APowerShellExportWithoutAMark) {
  const std::string bytes =
      "\"Zeit\";\"Au\xC3\x9F" "en\";\"Notiz\"\r\n\"31.12.2026 10:00\";\"6,5\";\"a\r\nb\"\r\n";
  const std::string name = HostText("Au\xC3\x9F" "en");
  const bool bytesMatch = name == "Au\xC3\x9F" "en";
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "Encoding = utf-8" : "no Encoding");
    Params params = {{"Column", name}, {"DecimalSeparator", ","}};
    if (named) params.emplace_back("Encoding", "utf-8");
    std::vector<std::string> logs;
    const Values got = PollTwiceLogged(bytes, params, &logs);
    EXPECT_EQ(got, named || bytesMatch ? Values{6.5} : Values{});
  }
}

}  // namespace
}  // namespace qeltest
