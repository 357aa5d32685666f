// The stand-in's warnings about a value read, each from a table of lines
// as a scan with the module's scanner sees them.
#include <gtest/gtest.h>

#include <string>

#include "qel_file/scan_format.h"
#include "qelhost/reading_advice.h"

namespace {

using qelhost::ScannedLine;

// kNone is only an expectation, for lines that none of the four warnings may speak about; the
// other values each stand for one warning function.
enum class Kind { kNone, kDateOrTime, kThousands, kGrouping, kNotFinite };

struct Case {
  // Some rows end in a newline; the warnings quote the line without it.
  const char* line;
  const char* format;
  // The decimal separator of the scan, not a field separator. It decides where the number ends:
  // '1.521,5' reads as 1 with ',' and as 1.521 with '.', and both rows expect the thousands
  // warning, with different advice.
  char separator;
  Kind kind;
  // The warning, or a part of it; empty: any text.
  std::string text;
};

// Every warning of the table's line, by kind.
std::string WarningOf(const ScannedLine& scanned, Kind kind) {
  switch (kind) {
    case Kind::kDateOrTime: return qelhost::DateOrTimeWarning(scanned);
    case Kind::kThousands: return qelhost::ThousandsWarning(scanned);
    // The false stands for a whole line; the wording for a field picked by Column is checked in
    // the next test.
    case Kind::kGrouping: return qelhost::GroupingWarning(scanned, false);
    case Kind::kNotFinite: return qelhost::NotFiniteWarning(scanned);
    case Kind::kNone: break;
  }
  // Reached through kNone's break. The empty string is also what the warning functions return when
  // they have nothing to say.
  return std::string();
}

// A row is scanned once and all four warnings are asked about that one result, so a row that
// expects one warning also demands silence from the other three. The kNone rows are near misses:
// '21.5' with %2g stops after 21, in front of '.5', and must not pass for a date, while
// '31.12.2026' with '.' reads 31.12 and stops in front of '.20', which is one.
TEST(ReadingAdviceTest, EachWarningOnlyForWhatItIsAbout) {
  // Literals are split after an escape such as \xA0 because a hexadecimal escape takes in all the
  // hex digits that follow it: written in one piece, the 521 after it would become part of the
  // escape.
  const Case cases[] = {
      // A date or a time read at the start of the line.
      {"2026-12-31 10:00:00 21.5\n", "%g", '.', Kind::kDateOrTime,
       "the value 2026 was read from '2026-12-31 10:00:00 21.5', where '-12' follows the number: it is probably part "
       "of a date or a time at the start of the line; ScanFormat = %*s %*s %g skips it (the conversion then starts at "
       "'21.5'), or pick the number's field with Column"},
      {"10:00:00 21.5", " %g C", '.', Kind::kDateOrTime,
       "ScanFormat = %*s %g C skips it (the conversion then starts at '21.5')"},
      {"12/31/2026 7", "%g", '.', Kind::kDateOrTime, "ScanFormat = %*s %g skips it (the conversion then starts at '7')"},
      {"31.12.2026 10:00 21,5", "%g", ',', Kind::kDateOrTime,
       "ScanFormat = %*s %*s %g skips it (the conversion then starts at '21,5')"},
      {"2026-12-31 10:00 -.5", "%g", '.', Kind::kDateOrTime, "(the conversion then starts at '-.5')"},
      // No number after the date and time: no format is offered.
      {"2026-12-31 10:00 boiler 21.5", "%g", '.', Kind::kDateOrTime,
       "; skip the fields before the number with %*s (or %*[^;]; for columns) before the conversion, or pick the "
       "number's field with Column"},
      {"31.12.2026 21.5", "%g", '.', Kind::kDateOrTime, "where '.20' follows"},
      {"2026-12-31 10:01;boiler;21.5", "%g", '.', Kind::kDateOrTime,
       "; skip the fields before the number with %*s (or %*[^;]; for columns) before the conversion, or pick the "
       "number's field with Column"},
      {"21.5", "%g", '.', Kind::kNone, ""},
      {"21.5", "%2g", '.', Kind::kNone, ""},
      {"21.5", "%g", ',', Kind::kNone, ""},
      {"T=2026-12-31", "T=%g", '.', Kind::kNone, ""},
      {"x 2026-12-31", "%*s %g", '.', Kind::kNone, ""},
      {"5-x", "%g", '.', Kind::kNone, ""},
      {"5 -3", "%g", '.', Kind::kNone, ""},
      {"-5:", "%g", '.', Kind::kNone, ""},
      // A thousands separator: a separator, exactly three digits, the other.
      {"1.521,5", "%g", ',', Kind::kThousands,
       "the value 1 was read from '1.521,5', where '1.521,5' is written with the thousands separator '.': no "
       "ScanFormat can skip it, so the writer must leave the grouping out (1521,5)"},
      {"1,521.5", "%g", '.', Kind::kThousands,
       "the value 1 was read from '1,521.5', where '1,521.5' is written with the thousands separator ',': no "
       "ScanFormat can skip it, so the writer must leave the grouping out (1521.5)"},
      {"1,521.5", "%g", ',', Kind::kThousands, "(1521.5), and without DecimalSeparator its decimal point is read"},
      {"1.521,5", "%g", '.', Kind::kThousands, "(1521,5), and DecimalSeparator = , reads its decimal comma"},
      {"m;12.345.678,9", "m;%g", ',', Kind::kThousands, "(12345678,9)"},
      {"1.52,5", "%g", ',', Kind::kNone, ""},
      {"1.5210,5", "%g", ',', Kind::kNone, ""},
      {"1,521", "%g", '.', Kind::kNone, ""},
      {"x,5,123.4", "x,%g,%*g", '.', Kind::kNone, ""},
      {"m;12346,54", "m;%g", '.', Kind::kNone, ""},
      // Digits grouped by a space, a no-break space (code page or UTF-8),
      // a narrow no-break space or an apostrophe.
      {"1 521,5", "%g", ',', Kind::kGrouping,
       "the value 1 was read from '1 521,5', where '1 521,5' is written with the thousands separator ' ' (a space); "
       "no ScanFormat can skip it, so the writer must leave the grouping out (1521,5)"},
      {"12 345 678,9", "%g", ',', Kind::kGrouping, "(12345678,9)"},
      {"1 521 000", "%g", '.', Kind::kGrouping, "(1521000)"},
      {"1\xC2\xA0" "521,5", "%g", ',', Kind::kGrouping, "(a no-break space); no ScanFormat can skip it, so the "
       "writer must leave the grouping out (1521,5)"},
      {"1\xA0" "521,5", "%g", ',', Kind::kGrouping, "(a no-break space)"},
      {"T=3\xE2\x80\xAF" "200,5", "T=%g", ',', Kind::kGrouping, "(a narrow no-break space); no ScanFormat can "
       "skip it, so the writer must leave the grouping out (3200,5)"},
      {"1'521.5", "%g", '.', Kind::kGrouping, "' (an apostrophe); no ScanFormat can skip it, so the writer must "
       "leave the grouping out (1521.5)"},
      {"1\xE2\x80\x99" "521.5", "%g", '.', Kind::kGrouping, "(an apostrophe)"},
      {"21 450", "%g", '.', Kind::kNone, ""},
      {"1 52,5", "%g", ',', Kind::kNone, ""},
      {"1 5210,5", "%g", ',', Kind::kNone, ""},
      {"1'52", "%g", '.', Kind::kNone, ""},
      {"1 521,5", "%g %*g", ',', Kind::kNone, ""},
      {"1\xA0" "52", "%g", '.', Kind::kNone, ""},
      // A value that is not finite.
      {"T=1e39", "T=%g", '.', Kind::kNotFinite,
       "the value inf was read from 'T=1e39': the number is too large for single precision (at most about 3.4e38), so "
       "the host receives an infinity"},
      {"T=nan\n", "T=%g", '.', Kind::kNotFinite,
       "the value nan was read from 'T=nan': the text says NaN, and the host receives it as such, not as a number"},
      {"-inf", "%g", '.', Kind::kNotFinite, "the text says infinity"},
      {"Infinity", "%g", '.', Kind::kNotFinite, "the text says infinity"},
      {"T=3.4e38", "T=%g", '.', Kind::kNone, ""},
      {"T=n/a", "T=%g", '.', Kind::kNone, ""},
  };
  // The warnings to ask for. A new kind must be listed here as well as in WarningOf: if it is
  // missing, its rows check only that the other warnings stay silent, and pass without their own
  // text being compared.
  const Kind kinds[] = {Kind::kDateOrTime, Kind::kThousands, Kind::kGrouping, Kind::kNotFinite};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " with " + c.format + " and '" + c.separator + "'");
    qel::ScanTrace trace;
    // The stop comes from a real scan instead of being written in the table, so the warnings are
    // tested with the positions and values that the scanner produces.
    qel::TraceScan(c.format, c.line, c.separator, &trace);
    // The widening to double keeps an infinity or a NaN as it is, which the kNotFinite rows depend
    // on.
    const qelhost::ScanStop stop{trace.converted, static_cast<double>(trace.value), trace.formatStop,
                                 trace.textStop};
    const ScannedLine scanned{c.line, c.format, c.separator, stop};
    for (const Kind kind : kinds) {
      const std::string warning = WarningOf(scanned, kind);
      // Three checks: a warning of another kind must be empty; a text that begins with 'the value'
      // is the complete warning and must match exactly; other texts need only occur in it. rfind
      // from position 0 can match only at the start, so it is a prefix test. An empty text is
      // found even in an empty warning, so a row that expects a warning has to give some text.
      if (kind != c.kind) {
        // The number printed is the kind that spoke out of turn: 1 date or time, 2 thousands, 3
        // grouping, 4 not finite.
        EXPECT_EQ(warning, "") << static_cast<int>(kind);
      } else if (c.text.rfind("the value", 0) == 0) {
        EXPECT_EQ(warning, c.text);
      } else {
        EXPECT_NE(warning.find(c.text), std::string::npos) << warning;
      }
    }
  }
}

// A Column's field says so; the other warnings of a read, each for what
// it is about.
TEST(ReadingAdviceTest, WarningsAboutWhatARecordOrAFileIs) {
  qel::ScanTrace trace;
  qel::TraceScan("%g", "3 200,5", ',', &trace);
  const qelhost::ScanStop stop{trace.converted, static_cast<double>(trace.value), trace.formatStop, trace.textStop};
  // With true, the name of the separator is followed by a remark on the field's unread digits,
  // where the whole-line wording goes straight on to ScanFormat.
  EXPECT_NE(qelhost::GroupingWarning(ScannedLine{"3 200,5", "%g", ',', stop}, true)
                .find("(a space): the field held more digits than were read; "),
            std::string::npos);

  // The unquoted comma in 'Hall 1,2' makes five fields out of four, so 22.5 moves from the third
  // column to the fourth. The newline is left out of the quoted record.
  EXPECT_EQ(qelhost::FieldCountWarning("the last record", 5, 4, "2026,Hall 1,2,22.5,ok\n"),
            "the last record '2026,Hall 1,2,22.5,ok' has 5 fields, the first line 4: a separator inside a field that "
            "is not quoted? Its columns may be shifted, so the channel delivers nothing from it; the writer must quote "
            "a field that holds the Separator");

  // The line's bytes against those of the configured texts; std::string lets the rows hold bytes
  // above 127 in either.
  struct Utf8Case {
    std::string line;
    std::string format;
    std::string column;
    bool hint;
  };
  // The sharp s is C3 9F in UTF-8 and the single byte DF in Windows-1252; the euro sign is E2 82
  // AC and 80. The hint needs both sides: a byte above 127 in the format or the column, and
  // well-formed UTF-8 beyond ASCII in the line. C3 followed by 'e', or by the end of the line, is
  // not well-formed, so those rows expect none.
  const Utf8Case utf8[] = {
      {"Au\xC3\x9F" "en=6.5\n", "Au\xDF" "en=%g", "", true},
      {"Au\xC3\x9F" "en;6,5\n", "%g", "Au\xDF" "en", true},
      {"Aussen=6.5\n", "Au\xDF" "en=%g", "", false},
      {"Au\xC3\x9F" "en=6.5\n", "Aussen=%g", "", false},
      {"Au\xDF" "en=6.5\n", "Au\xDF" "en=%g", "", false},
      {"Au\xC3" "en=6.5\n", "Au\xDF" "en=%g", "", false},
      {"Au\xC3", "Au\xDF" "en=%g", "", false},
      {"\xE2\x82\xAC 5", "\x80 %g", "", true},
  };
  for (const Utf8Case& c : utf8) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qelhost::LooksLikeUtf8WithoutMark(c.line, c.format, c.column), c.hint);
  }

  // The NULs are part of the string's length, so the text must travel as a std::string; as a C
  // string it would end after 'T=1'.
  const std::string padded = "T=1" + std::string(512, '\0');
  EXPECT_TRUE(qelhost::LooksPadded(padded));
  EXPECT_EQ(qelhost::ShownWithNulRuns(padded), "T=1[512 NUL bytes]");
  const std::string warning = qelhost::NulBytesWarning("h.txt", padded, true);
  EXPECT_NE(warning.find("holds a run of NUL bytes ('T=1[512 NUL bytes]'): the file is preallocated or padded"),
            std::string::npos)
      << warning;
  // Padding and UTF-16 both put NULs in a line, but their remedies differ, so the warning must
  // name only one cause.
  EXPECT_EQ(warning.find("UTF-16"), std::string::npos) << warning;
  // The length is given because a C string would end at the first NUL, and the literal is split so
  // that \0 and 1 do not merge into one octal escape. After the leading NUL the bytes pair up as
  // little-endian units, as in a line cut just behind the 0A of a newline stored as 0A 00.
  const std::string utf16("\0T\0=\0" "1\0", 7);
  // Here the NULs stand singly between characters, which is not a run.
  EXPECT_FALSE(qelhost::LooksPadded(utf16));
  EXPECT_NE(qelhost::NulBytesWarning("h.txt", utf16, true).find("UTF-16 text without a byte-order mark"),
            std::string::npos);
  EXPECT_NE(qelhost::NulBytesWarning("h.txt", utf16, true).find("set Encoding = utf-16le"), std::string::npos);
  // The last argument decides whether the advice names the Encoding setting; the same bytes with
  // true do bring it.
  EXPECT_EQ(qelhost::NulBytesWarning("h.txt", utf16, false).find("set Encoding"), std::string::npos);
}

// A channel with a Column is not told to pick one.
TEST(ReadingAdviceTest, DateAdviceNamesColumnOnlyWhenItIsNotSet) {
  const char* line = "2026-12-31 10:00:00 21.5";
  qel::ScanTrace trace;
  qel::TraceScan("%g", line, '.', &trace);
  const qelhost::ScanStop stop{trace.converted, static_cast<double>(trace.value), trace.formatStop, trace.textStop};
  const std::string without = qelhost::DateOrTimeWarning(ScannedLine{line, "%g", '.', stop, false});
  // The last member says that Column is set; it is the only difference between the two calls.
  const std::string with = qelhost::DateOrTimeWarning(ScannedLine{line, "%g", '.', stop, true});
  EXPECT_NE(without.find("Column"), std::string::npos);
  EXPECT_EQ(with.find("Column"), std::string::npos) << with;
  // The format advice must survive without the Column advice: one %*s skips the date, one the
  // time, and %g then meets 21.5.
  EXPECT_NE(with.find("ScanFormat = %*s %*s %g"), std::string::npos) << with;
}

// The line of the old rule's piece length gets no note; one character
// more does, its newline not counted.
TEST(ReadingAdviceTest, LongLineNoteFromOnePastTheOldPiece) {
  // 255 characters, as the expected text below spells out; changing the constant means changing
  // that text too.
  const std::string line(qelhost::kOldPieceLength, '1');
  EXPECT_EQ(qelhost::LongLineNote(line), "");
  EXPECT_EQ(qelhost::LongLineNote(line + "\n"), "");
  // 255 digits, one more and a newline are 257 bytes, reported as 256 characters.
  EXPECT_EQ(qelhost::LongLineNote(line + "1\n"),
            "the line read has 256 characters; older versions of the module cut lines into pieces of 255 characters "
            "and scanned one piece, this one scans the whole line");
}

// The hint comes only for a line without the separator in effect that
// holds ';' or a tab.
TEST(ReadingAdviceTest, SeparatorHintForAnotherSeparatorOnly) {
  const struct {
    const char* line;
    // The field separator this time, not the decimal one of the first table.
    char separator;
    const char* hint;  // a part of it; empty: none
  } cases[] = {
      {"2026-12-22;boiler;21.5\n", ',', "holds ';' and no ',', the Separator in effect, so Column sees one field: "
                                        "set Separator = ;"},
      {"2026-12-22\tboiler\t21.5", ',', "holds tabs and no ','"},
      {"2026-12-22\tboiler\t21.5", ';', "set Separator = tab"},
      {"2026-12-22;boiler;21,5", ';', ""},
      {"a,b;c", ',', ""},
      {"21.5", ',', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string hint = qelhost::SeparatorHint(c.line, c.separator);
    // Empty hints need their own branch: find would locate an empty text in whatever came back,
    // and an unwanted hint would pass.
    if (*c.hint == '\0') {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
    }
  }
}

}  // namespace
