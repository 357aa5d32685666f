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

// A number whose digits are grouped by a space, a no-break space (0xA0 in
// the host's code page, or C2 A0 in UTF-8), a narrow no-break space
// (E2 80 AF in UTF-8) or an apostrophe (' or U+2019 in UTF-8), at which
// the scan stopped: a digit before it, exactly three digits after it, and
// then no digit (for a plain space: then the radix character and a
// digit, or another space and three digits, since a space also separates
// two numbers). `inField` says the text is a Column's field. Empty when
// none.
std::string GroupingWarning(const ScannedLine& scanned, bool inField);

// With Column: a record with `fields` fields while the first line has
// `headerFields`, as `which` ("the last record") read from `record`.
std::string FieldCountWarning(const std::string& which, std::uint32_t fields, std::uint32_t headerFields,
                              const std::string& record);
// With Column: a record whose quotes do not balance within `bound`.
std::string UnbalancedRecordWarning(const std::string& which, std::size_t bound, const std::string& record);

// Whether the NUL bytes of `line` come in a run of two or more (a file
// preallocated or padded with NULs), not one between other characters as
// UTF-16 text read byte for byte has them.
bool LooksPadded(const std::string& line);
// The warning about a line with NUL bytes read from `path`: a padded file,
// or UTF-16 text without a byte-order mark (`canNameEncoding`: no Encoding
// was given, so the advice may name it). Runs of NULs are shown as their
// count.
std::string NulBytesWarning(const std::string& path, const std::string& line, bool canNameEncoding);
// `text` for a warning: control bytes escaped, runs of two or more NULs
// written as "[512 NUL bytes]".
std::string ShownWithNulRuns(const std::string& text);

// Whether `line`, read byte for byte and matched by nothing, is valid
// UTF-8 with a character beyond ASCII while `format` or `columnName` holds
// a byte beyond ASCII: such a file was probably written as UTF-8 without a
// byte-order mark.
bool LooksLikeUtf8WithoutMark(const std::string& line, const std::string& format, const std::string& columnName);
// Whether `text` is valid UTF-8 that holds a character beyond ASCII.
bool IsUtf8BeyondAscii(const std::string& text);
// `text`, a warning in the host's encoding that quotes a line read byte
// for byte which is UTF-8, with each UTF-8 character written in the host's
// encoding where it has one, so that the warning shows it as a character
// (natively, where the host's texts are UTF-8, `text` itself).
std::string Utf8CharactersForHost(const std::string& text);
constexpr const char kUtf8WithoutMarkWarning[] =
    "the file looks like UTF-8 without a byte-order mark: set Encoding = utf-8";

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
