// The line reader on its own: one table of files, each read in first-line
// or last-line mode, with and without CompleteLines, and checked again
// unchanged; then a table of changes between the read and its check.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "qel_file/line_reader.h"
#include "tests/unit_files.h"

namespace qeltest {
namespace {

using qel::LineReader;

constexpr std::size_t kEdge = LineReader::kHeapBlock;  // where a large last-line read's second block starts
// Kept as a one-character string rather than a char, so that it joins std::string values with +
// and can also serve as a whole file's bytes.
constexpr char kEof[] = "\x1a";

// `text` with a carriage return after every third character.
std::string WithCarriageReturns(const std::string& text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s.push_back(text[i]);
    // "abcdef" becomes "abc\rdef\r". A length that is a multiple of three ends in a carriage
    // return, so 300 characters grow to 400 bytes and the newline that a case adds then follows a
    // carriage return.
    if (i % 3 == 2) s.push_back('\r');
  }
  return s;
}

// The Complete modes turn on SetCompleteLinesOnly, which passes over a line that has no ending
// yet. For the file "1.5\n2.5", kLast selects the unfinished "2.5" and kLastComplete goes back to
// "1.5\n"; for "1.5" alone, kFirst selects "1.5" and kFirstComplete finds no text.
enum Mode { kLast, kFirst, kLastComplete, kFirstComplete };
// Bound of the read: the file's size, or the size its status gave.
constexpr std::uint64_t kWholeFile = ~std::uint64_t{0};

// One row of a read table: the file's bytes, how to read them, and the outcome expected. Rows are
// built through Case, NoText and TooLong, which fill the fields that their kind of result leaves
// unused.
struct ReadCase {
  const char* label;
  std::string bytes;
  Mode mode;
  // What the read gives, and with kText the line selected and whether it
  // is finished.
  LineReader::Result result;
  // Expected without carriage returns, but with the newline when one ended the line. A line ended
  // by character 26 has no newline here and still counts as finished: "1.5" followed by 26 gives
  // the text "1.5" and finished true.
  std::string text;
  bool finished;
  // The marker for the whole file can't be 0, because 0 is a bound that a case tests in its own
  // right.
  std::uint64_t sizeLimit;
};

// The text that UTF-16LE code units `units` convert to here.
std::string Converted(const std::string& units) {
  // The result is first made as large as ConversionRoom asks for, then cut to the length that
  // ConvertText returns. The conversion runs before the outer resize, since it is that call's
  // argument, so it still writes into the full room. Sizes going in are bytes, not code units.
  std::string out(qel::platform::ConversionRoom(units.size()), '\0');
  out.resize(qel::platform::ConvertText(qel::platform::UnicodeForm::kUtf16Le, units.data(), units.size(), &out[0]));
  return out;
}

// A read that selects a line. The last parameter matters for files whose status gives a size that
// differs from their contents, or that cuts a line or a UTF-16 unit in two.
ReadCase Case(const char* label, std::string bytes, Mode mode, std::string text, bool finished,
              std::uint64_t sizeLimit = kWholeFile) {
  return ReadCase{label, std::move(bytes), mode, LineReader::Result::kText, std::move(text), finished, sizeLimit};
}
// The empty text and the false are fillers: Check returns before it compares them when the result
// is not kText.
ReadCase NoText(const char* label, std::string bytes, Mode mode) {
  return ReadCase{label, std::move(bytes), mode, LineReader::Result::kNoText, "", false, kWholeFile};
}
ReadCase TooLong(const char* label, std::string bytes, Mode mode) {
  return ReadCase{label, std::move(bytes), mode, LineReader::Result::kTooLong, "", false, kWholeFile};
}

// Runs one row of a read table from file to verdict. The fixture has no members of its own that
// outlive a row: the open file and the reader are local to Check, so rows don't depend on their
// order.
class LineReaderTable : public ::testing::Test {
 protected:
  // Reads `c.bytes` from a scratch file as `c` says and checks the outcome,
  // then that an unchanged file passes the check after the read.
  void Check(const ReadCase& c, int index) {
    const std::string path = UnitPath(std::to_string(index));
    // A failed ASSERT in this helper leaves Check but not the test that called it, so the loop
    // over the table goes on with the next row.
    ASSERT_TRUE(RewriteFile(path, c.bytes));
    OpenFile file(path);
    ASSERT_TRUE(file.ok());
    auto reader = std::make_unique<LineReader>();
    const bool first = c.mode == kFirst || c.mode == kFirstComplete;
    // Set before Read, because it decides which line the read selects.
    reader->SetCompleteLinesOnly(c.mode == kLastComplete || c.mode == kFirstComplete);
    // A bound below the file's size makes the read stop there: with 6 for "1.5\n2.5\n" it sees
    // "1.5\n2." and gives the unfinished "2.".
    const LineReader::Result result =
        reader->Read(file.get(), first, c.sizeLimit == kWholeFile ? c.bytes.size() : c.sizeLimit);
    // Without a selected line there is nothing for finished() or Verify to be tested on, so these
    // rows end here. The message shows what the reader held instead.
    if (c.result != LineReader::Result::kText) {
      EXPECT_EQ(result, c.result) << std::string(reader->text(), reader->length());
      return;
    }
    ASSERT_EQ(result, LineReader::Result::kText);
    // Built from pointer and length, so the comparison takes in the newline and doesn't stop at a
    // zero byte.
    EXPECT_EQ(std::string(reader->text(), reader->length()), c.text);
    EXPECT_EQ(reader->finished(), c.finished);
    // Nothing has written to the file since Read. This must also hold for rows with a bound, where
    // the file goes on past what was read.
    EXPECT_EQ(reader->Verify(file.get()), LineReader::Check::kSame) << "the unchanged file";
  }
};

TEST_F(LineReaderTable, LinesOfEveryKindOfFile) {
  // With 255 characters, whatever a case puts next is the 256th; the 300-character line goes well
  // past that point.
  const std::string l255 = Letters(255);
  const std::string l300 = Letters(300);
  // FillTo(n) gives n bytes ending in a newline, which places the text after it exactly.
  // FillTo(kEdge - 4) + "7.5\r\n" puts the carriage return in the block's last byte and the
  // newline first in the next; with kEdge - 5, "7.5\n" is followed by 26 as the last byte. Utf16
  // puts a two-byte mark first, so "1.5\n2.5\n" takes 18 bytes and a bound of 17 halves the final
  // newline; substr(2) drops that mark where pieces are joined. Strings holding a zero byte are
  // given an explicit length, or they would end at it.
  const ReadCase cases[] = {
      // Carriage returns inside long lines count for nothing.
      Case("CRs all through a 300-character last line", "1\n" + WithCarriageReturns(l300) + "\n", kLast,
           l300 + "\n", true),
      Case("300 CRs before a 255-character line", std::string(300, '\r') + l255 + "\n", kLast, l255 + "\n", true),
      Case("a CR as the 256th character", "1\n" + l255 + "\r\n", kLast, l255 + "\n", true),
      Case("a CR in a 255-character line without a newline", "1\n" + l255.substr(0, 100) + "\r" + l255.substr(100),
           kLast, l255, false),
      Case("CRs all through a 300-character first line", WithCarriageReturns(l300) + "\n2\n", kFirst,
           l300 + "\n", true),
      Case("a first line longer than the first read", l300 + std::string(5000, 'x') + "\n2\n", kFirst,
           l300 + std::string(5000, 'x') + "\n", true),
      Case("a first line longer than the stack block", std::string(LineReader::kStackBlock + 10, 'x') + "\n2\n",
           kFirst, std::string(LineReader::kStackBlock + 10, 'x') + "\n", true),
      Case("4094 CRs before the first line, past the first read", std::string(4094, '\r') + "12345\n", kFirst,
           "12345\n", true),
      Case("CRs all through the last line without a newline", "1\n" + WithCarriageReturns(l300), kLast, l300,
           false),
      // Lines around the edge between the blocks of a large read: a line
      // that starts in an earlier block is read again.
      Case("a 300-character line across the block edge", FillTo(kEdge - 100) + l300 + "\n", kLast, l300 + "\n",
           true),
      Case("the same with CRs", FillTo(kEdge - 100) + WithCarriageReturns(l300) + "\n", kLast, l300 + "\n", true),
      Case("the same, then an unfinished line", FillTo(kEdge - 100) + l300 + "\n2", kLastComplete, l300 + "\n",
           true),
      TooLong("a line longer than a block", "1\n" + std::string(kEdge + 10, 'y') + "\n", kLast),
      TooLong("a first line longer than a block", std::string(kEdge + 10, 'y') + "\n", kFirst),
      Case("a CR at the end of a block, its newline after it", FillTo(kEdge - 4) + "7.5\r\n", kLast, "7.5\n", true),
      Case("a newline at the end of a block, a line after it", FillTo(kEdge - 4) + "7.5\n8.5\n", kLast, "8.5\n",
           true),
      Case("a file of exactly one block", FillTo(kEdge - 4) + "7.5\n", kLast, "7.5\n", true),
      Case("a 255-character line ending at the block edge", FillTo(kEdge - 256) + l255 + "\n9", kLast, "9", false),
      Case("a 255-character line ending at the block edge, CompleteLines", FillTo(kEdge - 256) + l255 + "\n9",
           kLastComplete, l255 + "\n", true),
      Case("size 0 in the status: only the first stack block", FillTo(LineReader::kStackBlock - 4) + "7.5\n8.5\n",
           kLast, "7.5\n", true, 0),
      Case("a bound that cuts the last line", "1.5\n2.5\n", kLast, "2.", false, 6),
      // Character 26 ends the file wherever it stands.
      NoText("26 first", std::string(kEof) + "1.5\n", kLast),
      NoText("26 first, first line", std::string(kEof) + "1.5\n", kFirst),
      Case("26 within the first line", "1.5" + std::string(kEof) + "\n2.5\n", kLast, "1.5", true),
      Case("26 within the first line, first line", "1.5" + std::string(kEof) + "\n2.5\n", kFirst, "1.5", true),
      Case("26 after a newline", "1.5\n" + std::string(kEof) + "2.5\n", kLast, "1.5\n", true),
      Case("26 after a newline, first line", "1.5\n" + std::string(kEof) + "2.5\n", kFirst, "1.5\n", true),
      Case("26 ends the last line", "1.5\n2.5" + std::string(kEof), kLast, "2.5", true),
      Case("26 after a CR", "1.5\r" + std::string(kEof) + "\n", kLast, "1.5", true),
      Case("26 as the 256th character", "1\n" + l255 + kEof, kLast, l255, true),
      Case("26 as the 256th character, first line", l255 + kEof, kFirst, l255, true),
      Case("26 after 300 characters", "1\n" + l300 + kEof, kLast, l300, true),
      Case("26 after 300 characters, first line", l300 + kEof + "\n2\n", kFirst, l300, true),
      NoText("26 right after the UTF-8 mark", "\xEF\xBB\xBF" + std::string(kEof) + "1.5\n", kLast),
      Case("26 first in the next block", FillTo(kEdge - 4) + "7.5\n" + kEof + "8.5\n", kLast, "7.5\n", true),
      Case("26 last in a block", FillTo(kEdge - 5) + "7.5\n" + kEof + "8.5\n", kLast, "7.5\n", true),
      Case("26 as a UTF-16 unit", Utf16("1.5\n\x1a" "2.5\n"), kLast, "1.5\n", true),
      Case("byte 26 as the high half of a UTF-16 unit", Utf16("2.") + "\x31\x1a" + Utf16("5\n").substr(2), kLast,
           "2." + Converted(std::string("\x31\x1a", 2)) + "5\n", true),
      // UTF-16: odd byte counts, units split by the bound, units that are
      // no 8-bit character.
      Case("a final odd byte is dropped", Utf16("1.5\n2.5") + "7", kLast, "2.5", false),
      Case("a final odd byte 0A is no newline", Utf16("1.5\n2.5") + "\n", kLast, "2.5", false),
      Case("a bound that splits the last unit", Utf16("1.5\n2.5\n"), kLast, "2.5", false, 17),
      Case("a bound that splits the last unit, first line", Utf16("2.5\n"), kFirst, "2.5", false, 9),
      Case("unit 0A00 is no newline", Utf16("1.5") + std::string("\0\x0a", 2) + Utf16("7\n").substr(2), kLast,
           "1.5" + Converted(std::string("\0\x0a", 2)) + "7\n", true),
      Case("big endian", Utf16("1.5\n2.5\n", true), kLast, "2.5\n", true),
      Case("unit 010D is no carriage return", Utf16("1.5") + std::string("\x0d\x01", 2) + Utf16("\n").substr(2),
           kLast, "1.5" + Converted(std::string("\x0d\x01", 2)) + "\n", true),
      Case("UTF-16 CRs before the first line, past the first read", Utf16(std::string(2100, '\r') + "7\n"), kFirst,
           "7\n", true),
      Case("a UTF-16 line across the block edge", Utf16(FillTo(kEdge / 2 - 100) + l300 + "\n"), kLast,
           l300 + "\n", true),
      Case("a UTF-16 line across the block edge, with CRs", Utf16(FillTo(kEdge / 2 - 100) + l300 + "\r\n"), kLast,
           l300 + "\n", true),
      // CompleteLines: each kind of ending, in both modes.
      Case("newline, last line", "1.5\n2.5\n", kLastComplete, "2.5\n", true),
      Case("26, last line", "1.5\n2.5" + std::string(kEof), kLastComplete, "2.5", true),
      Case("no ending, last line: the line before", "1.5\n2.5", kLastComplete, "1.5\n", true),
      NoText("no ending and no line before", "2.5", kLastComplete),
      NoText("26 alone", kEof, kLastComplete),
      Case("26 after the only line", "2.5" + std::string(kEof), kLastComplete, "2.5", true),
      Case("a long unfinished line after a finished one", "1.5\n" + l300, kLastComplete, "1.5\n", true),
      Case("a finished long line before an unfinished one", l300 + "\n2", kLastComplete, l300 + "\n", true),
      Case("the same without CompleteLines", l300 + "\n2", kLast, "2", false),
      Case("newline, first line", "1.5\n2.5", kFirstComplete, "1.5\n", true),
      Case("26, first line", "1.5" + std::string(kEof), kFirstComplete, "1.5", true),
      NoText("no ending, first line", "1.5", kFirstComplete),
      Case("no ending, first line, without CompleteLines", "1.5", kFirst, "1.5", false),
      NoText("a long first line without an ending", l300, kFirstComplete),
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The loop variable has to stay a reference: the row's index, which names its scratch file,
    // comes from its address within the array.
    Check(c, static_cast<int>(&c - cases));
  }
}

TEST_F(LineReaderTable, LinesAtTheBound) {
  // A line of 65,536 characters is read, one more is too long: counted
  // after carriage returns are dropped and without the newline, in bytes
  // or in UTF-16 code units, in a small file and across the blocks of a
  // large one.
  constexpr std::size_t kMax = 65536;  // the README's "up to 65,536 characters"
  // Both lengths go through the same files, so the two passes differ by a single character in the
  // line and by the outcome expected.
  for (const std::size_t length : {kMax, kMax + 1}) {
    const std::string line = Letters(length);
    const bool fits = length == kMax;
    // The limit is on characters kept, not bytes read. WithCarriageReturns turns the
    // 65,536-character line into 87,381 bytes and UTF-16 turns it into 131,072, and both must
    // still fit. In the block-edge row, 1,000 characters lie before the edge and 64,536 after it.
    // Each pair of branches must keep the same bytes and mode, or the two lengths would no longer
    // test the same thing.
    const ReadCase cases[] = {
        fits ? Case("last line", "1\n" + line + "\n", kLast, line + "\n", true)
             : TooLong("last line", "1\n" + line + "\n", kLast),
        fits ? Case("last line with CRs", "1\n" + WithCarriageReturns(line) + "\r\n", kLast, line + "\n", true)
             : TooLong("last line with CRs", "1\n" + WithCarriageReturns(line) + "\r\n", kLast),
        fits ? Case("unfinished last line", "1\n" + line, kLast, line, false)
             : TooLong("unfinished last line", "1\n" + line, kLast),
        fits ? Case("last line across the block edge", FillTo(kEdge - 1000) + line + "\n", kLast, line + "\n", true)
             : TooLong("last line across the block edge", FillTo(kEdge - 1000) + line + "\n", kLast),
        fits ? Case("first line", line + "\n2\n", kFirst, line + "\n", true)
             : TooLong("first line", line + "\n2\n", kFirst),
        fits ? Case("first line without a newline", line, kFirst, line, false)
             : TooLong("first line without a newline", line, kFirst),
        fits ? Case("UTF-16 last line", Utf16("1\n" + line + "\n"), kLast, line + "\n", true)
             : TooLong("UTF-16 last line", Utf16("1\n" + line + "\n"), kLast),
    };
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << length << " characters, " << c.label);
      // Indexes repeat for the second length, so its files take the place of the first length's.
      Check(c, static_cast<int>(&c - cases));
    }
  }
}

// A change between a read and its check: bytes written over the file at
// `offset` (from its end when negative), or appended.
struct ChangeCase {
  const char* label;
  std::string bytes;
  // The test tells apart kLast, kFirst and kLastComplete. A row with kFirstComplete would be read
  // as plain kLast, so supporting it means changing the calls that set up the read.
  Mode mode;
  // For the 8 bytes "1.5\n2.5\n", -4 means offset 4, the "2" that starts the last line. Not used
  // when the row appends or cuts the file.
  long long offset;
  // Empty means that the file is cut short by two bytes instead of being written over.
  std::string change;
  bool append;
  // What Verify must answer after the change: kChanged when it touched bytes that the selected
  // text depended on, kSame when it did not.
  LineReader::Check check;
};

// The bytes that count go beyond the line itself. In "1.5\n2.5\n" read for its last line, the
// newline at offset 3 counts because it sets where the line starts, while offset 0 does not.
// Appended data leaves the answer at kSame, even when it completes a line that was passed over,
// since the check is about what was read and not about what a new read would give.
TEST_F(LineReaderTable, TheCheckAfterTheReadSeesWhatDecidedTheText) {
  // Longer than one block, so a last line added to it lies beyond the first block and offset 0 is
  // far from anything that decides the text.
  const std::string large = FillTo(kEdge + 1000);
  // In the rows with 26, the file has 10 bytes: -3 is offset 7, the 26 itself, and -2 is the "3"
  // after it. Their literals are split after \x1a because a hex escape takes in the digits that
  // follow, and "3" would become part of it. In the long first line, 5,000 sevens fill offsets 0
  // to 4999, so 4998 is the last but one.
  const ChangeCase cases[] = {
      {"the last line rewritten", "1.5\n2.5\n", kLast, -4, "3", false, LineReader::Check::kChanged},
      {"its newline rewritten", "1.5\n2.5\n", kLast, -1, "x", false, LineReader::Check::kChanged},
      {"the newline before it rewritten", "1.5\n2.5\n", kLast, 3, "x", false, LineReader::Check::kChanged},
      {"an earlier line rewritten", "1.5\n2.5\n", kLast, 0, "9", false, LineReader::Check::kSame},
      {"a line appended", "1.5\n2.5\n", kLast, 0, "3.5\n", true, LineReader::Check::kSame},
      {"the last line of a large file rewritten", large + "2.5\n", kLast, -2, "7", false,
       LineReader::Check::kChanged},
      {"the start of a long last line rewritten", "1.5\n" + std::string(5000, '7') + "\n", kLast, 4, "8", false,
       LineReader::Check::kChanged},
      {"the end of a long first line rewritten", std::string(5000, '7') + "\n2\n", kFirst, 4998, "8", false,
       LineReader::Check::kChanged},
      {"the start of a large file rewritten", large + "2.5\n", kLast, 0, "9", false, LineReader::Check::kSame},
      {"26 rewritten", "1.5\n2.5\x1a" "3\n", kLast, -3, "x", false, LineReader::Check::kChanged},
      {"after 26 rewritten", "1.5\n2.5\x1a" "3\n", kLast, -2, "x", false, LineReader::Check::kSame},
      {"the unfinished line passed over, appended to", "1.5\n2.5", kLastComplete, 0, "5\n", true,
       LineReader::Check::kSame},
      {"the line before it rewritten", "1.5\n2.5", kLastComplete, 0, "3", false, LineReader::Check::kChanged},
      {"the first line rewritten", "1.5\n2.5\n", kFirst, 2, "7", false, LineReader::Check::kChanged},
      {"the second line rewritten, first line", "1.5\n2.5\n", kFirst, 5, "7", false, LineReader::Check::kSame},
      {"the mark rewritten, first line", "\xEF\xBB\xBF" "1.5\n", kFirst, 0, "x", false, LineReader::Check::kChanged},
      {"the UTF-16 mark rewritten, first line", Utf16("1.5\n"), kFirst, 0, "\xFE", false,
       LineReader::Check::kChanged},
      {"the file cut short", "1.5\n2.5\n", kLast, 0, "", false, LineReader::Check::kChanged},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = UnitPath(std::to_string(&c - cases));
    ASSERT_TRUE(RewriteFile(path, c.bytes));
    // Opened before the change and held across it: Read and Verify use the same handle, so the
    // change has to be made in this file and not in a new one put under its name.
    OpenFile file(path);
    ASSERT_TRUE(file.ok());
    auto reader = std::make_unique<LineReader>();
    reader->SetCompleteLinesOnly(c.mode == kLastComplete);
    // Each row must select a line, as there is otherwise nothing to verify. This ASSERT stands in
    // the test body, so a failure here ends the whole table, unlike one in Check. The bound is the
    // size before the change.
    ASSERT_EQ(reader->Read(file.get(), c.mode == kFirst, c.bytes.size()), LineReader::Result::kText);
    if (c.append) {
      // Writing at the old size starts just past the last byte, which makes the patch an append.
      ASSERT_TRUE(PatchFile(path, c.bytes.size(), c.change));
    } else if (c.change.empty()) {
      // "1.5\n2.5\n" shrinks from 8 bytes to 6, so the last line loses its "5" and its newline.
      ASSERT_TRUE(RewriteFile(path, c.bytes.substr(0, c.bytes.size() - 2)));
    } else {
      // The size is made signed before a negative offset is added, so the sum is plain signed
      // arithmetic: 8 + -4 = 4. An offset further back than the file is long would give a negative
      // position, so rows must stay within their bytes.
      const long long at = c.offset < 0 ? static_cast<long long>(c.bytes.size()) + c.offset : c.offset;
      ASSERT_TRUE(PatchFile(path, static_cast<std::uint64_t>(at), c.change));
    }
    // An EXPECT, so a wrong answer for one row still lets the rows after it run.
    EXPECT_EQ(reader->Verify(file.get()), c.check);
  }
}

}  // namespace
}  // namespace qeltest
