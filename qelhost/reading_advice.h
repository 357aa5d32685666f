// Warnings about a value that a poll read as its report tells it, but that
// is probably not the number the writer meant: each a function of the text
// the scan saw, the format, the scan's trace and the DecimalSeparator, so
// that it does not matter which poll the report comes from. The stand-in
// warns and never guesses: the value still goes to the host as read.
#ifndef QELHOST_READING_ADVICE_H_
#define QELHOST_READING_ADVICE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelhost {

// Where a scan stopped, as a poll's report tells it: whether the float
// conversion matched, the value it read (a float, widened), and how many
// bytes of the format and of the text it used.
struct ScanStop {
  bool converted;
  double value;
  std::size_t formatStop;
  std::size_t textStop;
};

// What a scan saw and did. `line` is the text the scan saw (up to its first
// NUL, a trailing newline included or not), `format` the ScanFormat,
// `separator` the DecimalSeparator ('.' or ','), `trace` where the scan
// stopped, `columnSet` whether the channel has a Column already (advice
// then does not suggest one).
struct ScannedLine {
  std::string_view line;
  std::string_view format;
  char separator;
  const ScanStop& trace;
  bool columnSet = false;
};

// A number that a float conversion with nothing but white space before it
// in the format read at the start of the line, and that '-', ':', '/' or
// '.' and a digit follow directly: a date or a time. (A '.' counts only
// when the digits and points from the number's start on hold two points,
// as in 31.12.2026: else it is a decimal point.) The
// warning shows a format that skips the date and time fields when a field
// that starts like a number follows them, and names Column unless it is
// set. Empty when none.
std::string DateOrTimeWarning(const ScannedLine& scanned);

// A number written with a thousands separator: a '.' or ',' followed by
// exactly three digits and then the other one, in the number read or
// right after it (1.521,5 or 1,521.5), unless the format's next text is
// that character. No format can skip the grouping: the writer must leave
// it out. Empty when none.
std::string ThousandsWarning(const ScannedLine& scanned);

// A value that is not finite: NaN, an infinity written as such, or a
// number too large for single precision. The host receives it as it is.
// Empty when the value is finite or none was read.
std::string NotFiniteWarning(const ScannedLine& scanned);

// The length up to which older versions of the module cut a line into
// pieces, scanning only the last (the first with FirstLine).
constexpr std::size_t kOldPieceLength = 255;
// A line longer than kOldPieceLength characters (its newline not counted):
// an older module scanned only a piece of it, this one scans it whole. A
// note for the explanation, not a warning: the value is right. Empty
// otherwise.
std::string LongLineNote(std::string_view line);

// With Column and no Separator given: `line` holds ';' or a tab but not
// `separator`, the one in effect, so it is probably the file's separator.
// Empty otherwise.
std::string SeparatorHint(std::string_view line, char separator);

}  // namespace qelhost

#endif  // QELHOST_READING_ADVICE_H_
