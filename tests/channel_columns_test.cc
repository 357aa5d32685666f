// Column and Separator through the module's real boundary: the field of a
// CSV line that is scanned, picked by number or by its name in the file's
// header, with fields as spreadsheet programs export them; and the header
// read once per file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using qelhost::Op;

class ColumnsTest : public FaultTest {};

struct ColumnCase {
  const char* what;
  std::string bytes;
  Params params;
  Values values;
  // The log line of the poll; empty: none.
  std::string log;
};

// A CSV line of 43 columns, 309 characters, whose column 3 is 21.25; and
// a header of 43 names, longer than 255 characters, that names it.
std::string WideLine() {
  std::string line = "2026-12-22 09:00;boiler;21.25";
  for (int i = 0; i < 40; ++i) line += ";134.34";
  return line + "\n";
}
std::string WideHeader() {
  std::string header = "time;place;celsius";
  for (int i = 0; i < 40; ++i) header += ";sensor_" + std::to_string(100 + i);
  return header + "\n";
}

TEST_F(ColumnsTest, TheFieldOfTheColumnIsScanned) {
  const std::string header = "time;place;celsius;note\n";
  ASSERT_EQ(WideLine().size(), 310u) << "309 characters and the newline";
  ASSERT_GT(WideHeader().size(), 256u);
  const std::vector<ColumnCase> cases = {
      {"column 3 of a 309-character line", WideLine() + WideLine(), {{"Column", "3"}, {"Separator", ";"}}, {21.25}, ""},
      {"the same line with the format that skips two columns", "x\n" + WideLine(),
       {{"ScanFormat", "%*[^;];%*[^;];%g"}}, {21.25}, ""},
      {"a header longer than 255 characters", WideHeader() + WideLine(),
       {{"Column", "celsius"}, {"Separator", ";"}}, {21.25}, ""},
      {"the last name of a long header", WideHeader() + WideLine(),
       {{"Column", "sensor_139"}, {"Separator", ";"}}, {134.34f}, ""},
      {"a number", "a,b,21.25,7\n", {{"Column", "3"}}, {21.25}, ""},
      {"the first column", "21.25,b\n", {{"Column", "1"}}, {21.25}, ""},
      {"the last column, before the newline", "a,b,21.25\n", {{"Column", "3"}}, {21.25}, ""},
      {"the last line of several", "a,1\nb,2\n", {{"Column", "2"}}, {2}, ""},
      {"a last line without newline", "a,1\nb,2", {{"Column", "2"}}, {2}, ""},
      {"the format applies to the field alone", "7,T=21.5,8\n", {{"Column", "2"}, {"ScanFormat", "T=%g"}}, {21.5},
       ""},
      {"the default %g ignores what follows in the field", "x,21.5 C,y\n", {{"Column", "2"}}, {21.5}, ""},
      {"a quoted separator", "2026-12-31 10:00,\"boiler, north\",21.25\n", {{"Column", "3"}}, {21.25}, ""},
      {"a quoted number", "a,\"21.5\",b\n", {{"Column", "2"}}, {21.5}, ""},
      {"doubled quotes before the column", "x,\"say \"\"hi\"\", then\",7.5\n", {{"Column", "3"}}, {7.5}, ""},
      {"doubled quotes in the field", "a,\"T=\"\"21.5\"\"\"\n", {{"Column", "2"}, {"ScanFormat", "T=\"%g\""}},
       {21.5}, ""},
      {"an empty field before the column", "2026-12-31 10:01;boiler;;21.50\n",
       {{"Column", "4"}, {"Separator", ";"}}, {21.5}, ""},
      {"an empty numbered column", "2026-12-31 10:01;boiler;;21.50\n", {{"Column", "3"}, {"Separator", ";"}}, {},
       "[C] no number in '2026-12-31 10:01;boiler;;21.50\\n': column 3 is empty"},
      {"a field of blanks", "a, ,b\n", {{"Column", "2"}}, {}, "[C] no number in 'a, ,b\\n': column 2 is empty"},
      {"an empty quoted field", "a,\"\",b\n", {{"Column", "2"}}, {}, "[C] no number in 'a,\"\",b\\n': column 2 is empty"},
      {"a short line", "a;b\n", {{"Column", "3"}, {"Separator", ";"}}, {},
       "[C] no number in 'a;b\\n': it has 2 fields, no column 3"},
      {"a line of one field", "21.5\n", {{"Column", "2"}}, {}, "[C] no number in '21.5\\n': it has 1 field, no column 2"},
      {"a field with no number", "a,b,c\n", {{"Column", "2"}}, {},
       "[C] no number in 'a,b,c\\n' with ScanFormat '%g' in column 2: 'b'"},
      {"a tab separator", "a\tb\t21.5\n", {{"Column", "3"}, {"Separator", "tab"}}, {21.5}, ""},
      {"tab in upper case", "a\tb\t21.5\n", {{"Column", "3"}, {"Separator", "TAB"}}, {21.5}, ""},
      {"a comma is no tab", "a,b,21.5\n", {{"Column", "3"}, {"Separator", "tab"}}, {},
       "[C] no number in 'a,b,21.5\\n': it has 1 field, no column 3"},
      {"decimal comma: ';' separates", "x;21,5;y\n", {{"Column", "2"}, {"DecimalSeparator", ","}}, {21.5}, ""},
      {"decimal comma with a quoted field", "x;\"21,5\";y\n", {{"Column", "2"}, {"DecimalSeparator", ","}}, {21.5},
       ""},
      {"a decimal point: ',' separates", "x;21,5;y\n", {{"Column", "2"}}, {5}, ""},
      {"a header name", header + "t;boiler;21.25;x\n", {{"Column", "celsius"}, {"Separator", ";"}}, {21.25}, ""},
      {"a header name in another case", "Time;Place;Celsius\nt;boiler;21.25\n",
       {{"Column", "CELSIUS"}, {"Separator", ";"}}, {21.25}, ""},
      {"a header in quotes with spaces", "\"time\", \"celsius\" \nt,21.25\n", {{"Column", "celsius"}}, {21.25}, ""},
      {"a name in quotes", "time,celsius\nt,21.25\n", {{"Column", "\"celsius\""}}, {21.25}, ""},
      {"the first of two fields of the name", "t,x,t\n1,2,3\n", {{"Column", "t"}}, {1}, ""},
      {"a header with a UTF-8 byte-order mark", "\xEF\xBB\xBF" "celsius;place\n21.5;x\n",
       {{"Column", "celsius"}, {"Separator", ";"}}, {21.5}, ""},
      {"a header name, decimal comma", "zeit;temperatur\nt;21,5\n",
       {{"Column", "Temperatur"}, {"DecimalSeparator", ","}}, {21.5}, ""},
      {"a name not in the header", header + "t;boiler;21.25;x\n", {{"Column", "kelvin"}, {"Separator", ";"}}, {},
       "[C] Column 'kelvin' is no field of the first line, whose 4 fields are 'time', 'place', 'celsius', 'note'"},
      {"a named column empty", header + "t;boiler;;x\n", {{"Column", "celsius"}, {"Separator", ";"}}, {},
       "[C] no number in 't;boiler;;x\\n': column 3 'celsius' is empty"},
      {"a named column past the record", header + "t;boiler\n", {{"Column", "celsius"}, {"Separator", ";"}}, {},
       "[C] the last record has 2 fields, the first line 4: a separator inside a field that is not quoted?"},
      {"a file that holds only its header", header, {{"Column", "celsius"}, {"Separator", ";"}}, {},
       "[C] no number in 'time;place;celsius;note\\n' with ScanFormat '%g' in column 3 'celsius': 'celsius'"},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.what);
    Params params = c.params;
    params.emplace_back("Name", "C");
    std::vector<std::string> logs;
    EXPECT_EQ(PollTwiceLogged(c.bytes, params, &logs), c.values);
    if (c.log.empty()) {
      for (const std::string& line : logs) ADD_FAILURE() << line;
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], c.log);
    }
  }
}

// A column's line without a number is told once until a value comes, as
// any line without one is.
TEST_F(ColumnsTest, AMissingFieldIsToldOnceUntilAValueComes) {
  const std::string path = PathFor("data");
  Write(path, "a,b,c\na,b,\n", kT0);
  qel::Channel* ch = Watch(path, {{"Column", "3"}, {"Name", "C"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(CallsOf(Op::kWriteLog).size(), 1u);
  ASSERT_TRUE(AppendFileAt(path, "c,d,\n", kT0 + 1));
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_TRUE(CallsOf(Op::kWriteLog).empty());
  ASSERT_TRUE(AppendFileAt(path, "c,d,5\n", kT0 + 2));
  EXPECT_EQ(Poll(ch), Values{5});
  ASSERT_TRUE(AppendFileAt(path, "c,d,\n", kT0 + 3));
  EXPECT_EQ(Poll(ch), Values{});
  const auto logs = CallsOf(Op::kWriteLog);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "[C] no number in 'c,d,\\n': column 3 is empty");
}

// The header is read once per file: an appended poll opens the file once,
// as one without Column does; another file at the path, a shorter one
// and a new pick of a pattern have their header read anew.
TEST_F(ColumnsTest, TheHeaderIsReadOncePerFile) {
  const std::string path = PathFor("data");
  Write(path, "time;place;celsius\nt;boiler;21.5\n", kT0);
  qel::Channel* named = Watch(path, {{"Column", "celsius"}, {"Separator", ";"}});
  qel::Channel* numbered = Watch(path, {{"Column", "3"}, {"Separator", ";"}});
  ASSERT_NE(named, nullptr);
  ASSERT_NE(numbered, nullptr);
  struct Step {
    const char* what;
    // Makes the change; the header's order may change with it.
    std::string bytes;
    enum { kAppend, kRename, kRewrite } how;
    double named;
    // Opens of either column's poll; 0: at least two (natively the
    // status tells another file, on Win32 the read after the header does,
    // and the header and the change are read once more).
    long namedOpens;
    double numbered;
  };
  const Step steps[] = {
      {"the first poll", "", Step::kAppend, 21.5, 2, 21.5},
      {"an append", "t;boiler;22.5\n", Step::kAppend, 22.5, 1, 22.5},
      {"another append", "t;boiler;23.5\n", Step::kAppend, 23.5, 1, 23.5},
      {"another, longer file renamed over the path",
       "celsius;time;extra;place;more;fields;than;before\n24.5;t;9;boiler;0;0;0;0\n", Step::kRename, 24.5, 0, 9},
      {"an append to it", "25.5;t;8;boiler;0;0;0;0\n", Step::kAppend, 25.5, 1, 8},
      {"a shorter rewrite in place", "time;celsius\nt;26.5\n", Step::kRewrite, 26.5, 2, 0},
  };
  std::int64_t mtime = kT0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ++mtime;
    if (s.how == Step::kAppend && !s.bytes.empty()) {
      ASSERT_TRUE(AppendFileAt(path, s.bytes, mtime));
    } else if (s.how == Step::kRename) {
      const std::string next = PathFor("next");
      Write(next, s.bytes, mtime);
      ASSERT_TRUE(RenameOver(next, path));
    } else if (s.how == Step::kRewrite) {
      Write(path, s.bytes, mtime);
    }
    reset_();
    EXPECT_EQ(Poll(named), Values{s.named});
    if (s.namedOpens == 0) {
      EXPECT_GE(count_(qel::kFaultOpen), 2);
    } else {
      EXPECT_EQ(count_(qel::kFaultOpen), s.namedOpens);
    }
    reset_();
    EXPECT_EQ(Poll(numbered), s.numbered == 0 ? Values{} : Values{s.numbered});
    // A numbered column reads the header too, for its field count.
    if (s.namedOpens == 0) {
      EXPECT_GE(count_(qel::kFaultOpen), 2);
    } else {
      EXPECT_EQ(count_(qel::kFaultOpen), s.namedOpens);
    }
  }
}

// A daily file: the new day's file brings its own header, whose order may
// differ from the day before.
TEST_F(ColumnsTest, ANewDaysFileBringsItsHeader) {
  const std::string dir = PathFor("logs");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_20261230.csv", "time;celsius\n10:00;20.5\n", kT0);
  qel::Channel* ch = Watch(dir + "/T_*.csv", {{"Column", "Celsius"}, {"Separator", ";"}, {"Name", "D"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{20.5});
  Write(dir + "/T_20261231.csv", "time;place;celsius\n", kT0 + 10);
  EXPECT_EQ(Poll(ch), Values{}) << "a new day's file that holds only its header";
  ASSERT_TRUE(AppendFileAt(dir + "/T_20261231.csv", "00:00;boiler;21.5\n", kT0 + 11));
  reset_();
  EXPECT_EQ(Poll(ch), Values{21.5});
  EXPECT_EQ(count_(qel::kFaultOpen), 1) << "the header was read with the file";
  ASSERT_TRUE(AppendFileAt(dir + "/T_20261231.csv", "00:01;boiler;22.5\n", kT0 + 12));
  EXPECT_EQ(Poll(ch), Values{22.5});
}

// A header whose line the writer has not finished is read again once it
// has its newline: the name is not judged from a part of it.
TEST_F(ColumnsTest, AnUnfinishedHeaderIsReadAgain) {
  const std::string path = PathFor("data");
  Write(path, "time;cel", kT0);
  qel::Channel* ch = Watch(path, {{"Column", "celsius"}, {"Separator", ";"}, {"Name", "U"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(AppendFileAt(path, "sius\nt;21.5\n", kT0 + 1));
  EXPECT_EQ(Poll(ch), Values{21.5});
  for (const qelhost::Call& call : CallsOf(Op::kWriteLog)) ADD_FAILURE() << call.text;
}

// A header whose open or read fails leaves the change unseen: the next
// poll reads the header and the change.
TEST_F(ColumnsTest, AHeaderThatCannotBeReadIsTriedAgain) {
  for (const qel::FaultOp op : {qel::kFaultOpen, qel::kFaultRead}) {
    SCOPED_TRACE("fault " + std::to_string(op));
    reset_();
    const std::string path = PathFor("data" + std::to_string(op));
    Write(path, "time;celsius\nt;21.5\n", kT0);
    qel::Channel* ch = Watch(path, {{"Column", "celsius"}, {"Separator", ";"}});
    ASSERT_NE(ch, nullptr);
    fail_(op, 1);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{21.5});
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
