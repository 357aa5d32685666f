/*
 * Turns what a scan left behind into sentences that explain a doubtful reading and say how to cure
 * it. Most of the checks start where the number ended in the line and where the format stood then,
 * and compare the characters around that place with a known pattern: a date, digit grouping, an
 * infinity. Others look at the bytes of a whole line for NULs, UTF-8 or an unexpected separator.
 * The functions keep no state and can be called in any order. A check that finds nothing returns
 * an empty string, while the warnings on field counts, quotes and NUL bytes expect the caller to
 * have found the condition already.
 */
#include "qelhost/reading_advice.h"

#include <cmath>
#include <vector>

#include "qelhost/events.h"
#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

// Plain comparisons are used in place of the <cctype> functions, so the answer does not depend on
// the locale, and a negative char needs no cast.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsSeparator(char c) { return c == '.' || c == ','; }

// The line without its newline.
std::string_view Bare(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

std::string Shown(std::string_view text) { return "'" + Escape(text, EscapeMode::kControl) + "'"; }

std::string ValueRead(const ScannedLine& s) {
  return "the value " + FullPrecision(s.trace.value) + " was read from " + Shown(Bare(s.line));
}

// Where the number read ends: the character after it, or the line's end.
std::size_t End(const ScannedLine& s) { return s.trace.textStop < s.line.size() ? s.trace.textStop : s.line.size(); }

// Whether the float conversion is the format's first directive, with only
// white space before it: the number then starts the line.
bool ConversionFirst(std::string_view format) {
  // Both %% and a suppressed conversion such as %*s disqualify the format: ' %g' passes, '%*s %g'
  // does not, because there the number read is not the start of the line.
  std::size_t i = 0;
  while (i < format.size() && IsBlank(format[i])) ++i;
  return i + 1 < format.size() && format[i] == '%' && format[i + 1] != '%' && format[i + 1] != '*';
}

// Whether `field` is written as a date or a time: it holds a '-', ':' or
// '/' between two digits, or two '.' between digits.
bool LooksLikeDateOrTime(std::string_view field) {
  // A mark counts only between two digits. '2026-01-31' is accepted at its first '-', and
  // '31.12.2026' for its two points, while '3.14' has one point and the '-' in '1e-5' follows a
  // letter.
  int dots = 0;
  for (std::size_t i = 1; i + 1 < field.size(); ++i) {
    if (!IsDigit(field[i - 1]) || !IsDigit(field[i + 1])) continue;
    if (field[i] == '-' || field[i] == ':' || field[i] == '/') return true;
    if (field[i] == '.') ++dots;
  }
  return dots >= 2;
}

// Whether `field` starts as a number does: a digit, after a sign and a
// radix character.
bool StartsLikeNumber(std::string_view field) {
  // At most one sign and then one radix character are passed over, so '-.5' and ',5' qualify and
  // '+-5' does not.
  std::size_t i = 0;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) ++i;
  if (i < field.size() && IsSeparator(field[i])) ++i;
  return i < field.size() && IsDigit(field[i]);
}

// The fields of `line` between blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into `line` and are valid only as long as its characters are. Runs of blanks
  // yield no empty fields.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

// For '2026-01-31 21.5' and the format %g, the value is 2026 and the scan stops at '-' with a
// digit behind it. The first field is a date and the second starts like a number, so the advice is
// ScanFormat = %*s %g.
std::string DateOrTimeWarning(const ScannedLine& s) {
  const std::size_t end = End(s);
  if (!s.trace.converted || !ConversionFirst(s.format) || end + 1 >= s.line.size()) return std::string();
  const char after = s.line[end];
  if (!IsDigit(s.line[end + 1])) return std::string();
  // A point needs more evidence than the other marks. '31.12.2026' is read as 31.12 and stops at
  // its second point, which makes two; '3.5' read with a comma as radix stops at its only point
  // and is no date.
  if (after == '.') {
    // 31.12.2026, not a decimal point: the digits and points from the
    // number's start on hold two points.
    std::size_t i = 0;
    while (i < s.line.size() && IsBlank(s.line[i])) ++i;
    int points = 0;
    for (; i < s.line.size() && (IsDigit(s.line[i]) || s.line[i] == '.'); ++i) points += s.line[i] == '.';
    if (points < 2) return std::string();
  } else if (after != '-' && after != ':' && after != '/') {
    return std::string();
  }
  // The position `end` lies inside the bare line, because the character after it is a digit and so
  // not the newline; substr would throw for a start beyond the end.
  std::string text = ValueRead(s) + ", where " + Shown(Bare(s.line).substr(end, 3)) +
                     " follows the number: it is probably part of a date or a time at the start of the line";
  // Skip the leading fields that are dates or times, when the field after
  // them starts like a number.
  const std::vector<std::string_view> fields = Fields(Bare(s.line));
  std::size_t skipped = 0;
  while (skipped < fields.size() && LooksLikeDateOrTime(fields[skipped])) ++skipped;
  std::string_view rest = s.format;
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::string format;
  // One skipping directive is added per leading field, so a date and a time in separate fields
  // before %g give '%*s %*s %g'.
  for (std::size_t i = 0; i < skipped; ++i) format += "%*s ";
  format += rest;
  const std::string column = s.columnSet ? std::string() : ", or pick the number's field with Column";
  // A ready-made format is offered only when a number follows the skipped fields.
  // '2026-01-31;21.5' has no blank and is a single field, so it gets the general advice, which
  // includes the form for columns.
  if (skipped > 0 && skipped < fields.size() && StartsLikeNumber(fields[skipped])) {
    text += "; ScanFormat = " + format + " skips it (the conversion then starts at " + Shown(fields[skipped]) + ")" +
            column;
  } else {
    text += "; skip the fields before the number with %*s (or %*[^;]; for columns) before the conversion" + column;
  }
  return text;
}

// In '1,234.56' read with %g the scan stops at the comma with the value 1. The run around that
// place is the whole number, the comma and the point enclose three digits, and the suggested
// spelling is 1234.56.
std::string ThousandsWarning(const ScannedLine& s) {
  if (!s.trace.converted) return std::string();
  const std::size_t end = End(s);
  const std::size_t formatNext = s.trace.formatStop;
  // A format that goes on with the very character at which the number stopped, as '%g,' does at a
  // comma, expects it there, so it is not taken for grouping.
  if (end < s.line.size() && formatNext < s.format.size() && s.format[formatNext] == s.line[end]) return std::string();
  // The run of digits and separators around the number's end.
  std::size_t from = end;
  while (from > 0 && (IsDigit(s.line[from - 1]) || IsSeparator(s.line[from - 1]))) --from;
  while (from < end && !IsDigit(s.line[from])) ++from;
  std::size_t to = end;
  while (to < s.line.size() && (IsDigit(s.line[to]) || IsSeparator(s.line[to]))) ++to;
  // Looks for two different separators with exactly three digits between them. In '1,234,567.89'
  // the pair of commas is passed over, and the second comma with the point decides. A lone '1,234'
  // gives no warning, since its comma may just as well be a decimal one.
  for (std::size_t i = from; i + 4 < to; ++i) {
    const char group = s.line[i];
    const char radix = s.line[i + 4];
    if (!IsSeparator(group) || !IsSeparator(radix) || group == radix || !IsDigit(s.line[i + 1]) ||
        !IsDigit(s.line[i + 2]) || !IsDigit(s.line[i + 3])) {
      continue;
    }
    std::string plain;
    for (std::size_t k = from; k < to; ++k) {
      if (s.line[k] != group) plain += s.line[k];
    }
    std::string text = ValueRead(s) + ", where " + Shown(s.line.substr(from, to - from)) +
                       " is written with the thousands separator " + Shown(std::string(1, group)) +
                       ": no ScanFormat can skip it, so the writer must leave the grouping out (" + plain + ")";
    // In '1.234,56' the point groups and the comma is the radix. If the channel reads with a
    // point, removing the grouping is not enough and the setting has to change too.
    if (radix != s.separator) {
      text += radix == ',' ? ", and DecimalSeparator = , reads its decimal comma"
                           : ", and without DecimalSeparator its decimal point is read";
    }
    return text;
  }
  return std::string();
}

namespace {

// The grouping characters other than '.' and ',', as bytes, with their
// names for a warning.
struct Grouping {
  std::string_view bytes;
  const char* name;
};
// No entry begins with the bytes of another, so at most one can match at a given place and their
// order does not matter. The no-break space is listed with two bytes and with one because lines
// are compared byte by byte.
constexpr Grouping kGroupings[] = {
    {"\xC2\xA0", "a no-break space"},
    {"\xE2\x80\xAF", "a narrow no-break space"},
    {"\xE2\x80\x99", "an apostrophe"},
    {"\xA0", "a no-break space"},
    {"'", "an apostrophe"},
    {" ", "a space"},
};

bool ThreeDigitsAt(std::string_view line, std::size_t at) {
  return at + 3 <= line.size() && IsDigit(line[at]) && IsDigit(line[at + 1]) && IsDigit(line[at + 2]);
}

}  // namespace

// For "1'234.5" read with %g the value is 1 and the scan stops at the apostrophe. Three digits
// follow, the group and the fraction are then collected, and the sentence suggests 1234.5.
std::string GroupingWarning(const ScannedLine& s, bool inField) {
  if (!s.trace.converted) return std::string();
  const std::size_t end = End(s);
  if (end == 0 || !IsDigit(s.line[end - 1]) || end >= s.line.size()) return std::string();
  const std::size_t formatNext = s.trace.formatStop;
  // A blank in the format matches white space, and an equal character matches itself; either way
  // the format already provides for what follows the number.
  if (formatNext < s.format.size() && (s.format[formatNext] == s.line[end] || IsBlank(s.format[formatNext]))) {
    return std::string();
  }
  for (const Grouping& g : kGroupings) {
    if (s.line.substr(end, g.bytes.size()) != g.bytes) continue;
    const std::size_t digits = end + g.bytes.size();
    if (!ThreeDigitsAt(s.line, digits)) return std::string();
    const std::size_t after = digits + 3;
    const bool more = after < s.line.size() && IsDigit(s.line[after]);
    // A group has exactly three digits, so "1'2345" is not taken for one.
    if (more) return std::string();
    // A space also parts columns, so '12 345' alone proves nothing. It needs a fraction, as in '12
    // 345.6', or a further group, as in '12 345 678'.
    if (g.bytes == " ") {
      const bool radix = after + 1 < s.line.size() && IsSeparator(s.line[after]) && IsDigit(s.line[after + 1]);
      const bool group = after + 1 < s.line.size() && s.line[after] == ' ' && ThreeDigitsAt(s.line, after + 1);
      if (!radix && !group) return std::string();
    }
    // The number as written, from its first digit to its last.
    std::size_t from = end;
    while (from > 0 && IsDigit(s.line[from - 1])) --from;
    std::size_t to = after;
    std::string plain(s.line.substr(from, end - from));
    // Walks on from the number's end, a group at a time, and adds the digits to `plain` without
    // the grouping. A separator followed by digits is taken as the fraction and ends the walk, as
    // does any other character. `to` marks the end of the last accepted part, so a full stop after
    // the number stays out.
    for (std::size_t at = end; at < s.line.size();) {
      if (s.line.substr(at, g.bytes.size()) == g.bytes && ThreeDigitsAt(s.line, at + g.bytes.size())) {
        plain += s.line.substr(at + g.bytes.size(), 3);
        at += g.bytes.size() + 3;
        to = at;
        continue;
      }
      if (at + 1 < s.line.size() && IsSeparator(s.line[at]) && IsDigit(s.line[at + 1])) {
        std::size_t k = at + 1;
        while (k < s.line.size() && IsDigit(s.line[k])) ++k;
        plain += s.line.substr(at, k - at);
        to = k;
      }
      break;
    }
    std::string text = ValueRead(s) + ", where " + Shown(s.line.substr(from, to - from)) +
                       " is written with the thousands separator " + Shown(g.bytes) + " (" + g.name + ")";
    if (inField) text += ": the field held more digits than were read";
    text += "; no ScanFormat can skip it, so the writer must leave the grouping out (" + plain + ")";
    return text;
  }
  return std::string();
}

// The two counts are only put into the sentence; nothing here compares them.
std::string FieldCountWarning(const std::string& which, std::uint32_t fields, std::uint32_t headerFields,
                              const std::string& record) {
  return which + " " + Shown(Bare(record)) + " has " + CountText(fields, "field") + ", the first line " +
         std::to_string(headerFields) +
         ": a separator inside a field that is not quoted? Its columns may be shifted, so the channel delivers "
         "nothing from it; the writer must quote a field that holds the Separator";
}

std::string UnbalancedRecordWarning(const std::string& which, std::size_t bound, const std::string& record) {
  return "the quotes of " + which + " do not balance within " + std::to_string(bound) + " characters (" +
         Shown(Bare(record)) +
         "): a quoted field does not close, or is still being written, so the channel delivers nothing from it";
}

// UTF-16 text of ASCII characters has a NUL at every second byte and so no two in a row, which is
// what tells it from padding. The search string is built by count because a literal would end at
// its first NUL.
bool LooksPadded(const std::string& line) { return line.find(std::string(2, '\0')) != std::string::npos; }

// A run of two or more NULs is replaced by its length: '12' and three NULs become '12[3 NUL
// bytes]'. A single NUL goes through Escape with the text after it.
std::string ShownWithNulRuns(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\0') ++run;
    if (run >= 2) {
      out += "[" + std::to_string(run) + " NUL bytes]";
      i += run;
      continue;
    }
    // The search starts after i, so a single NUL at i belongs to the piece and the loop moves on
    // by at least one byte.
    const std::size_t next = text.find('\0', i + 1);
    const std::size_t stop = next == std::string::npos ? text.size() : next;
    out += Escape(std::string_view(text).substr(i, stop - i), EscapeMode::kControl);
    i = stop;
  }
  return out;
}

// LooksPadded chooses between the two explanations, and Encoding is suggested only when the caller
// says that it can be set.
std::string NulBytesWarning(const std::string& path, const std::string& line, bool canNameEncoding) {
  const std::string shown = "'" + ShownWithNulRuns(std::string(Bare(line))) + "'";
  if (LooksPadded(line)) {
    return "the line read from " + Shown(path) + " holds a run of NUL bytes (" + shown +
           "): the file is preallocated or padded with NULs, as some loggers and copy tools leave it, and such "
           "bytes hold no number; have the writer truncate the file to what it wrote, or read a file that it "
           "renames into place when finished";
  }
  return "the line read from " + Shown(path) + " holds NUL bytes (" + shown +
         "): the file holds UTF-16 text without a byte-order mark, as a writer makes it that appends UTF-16 to a "
         "file it did not start, and such a file is read byte for byte; " +
         (canNameEncoding ? std::string("set Encoding = utf-16le, or ") : std::string()) +
         "delete the file so that the writer starts it anew with its mark, or make the writer write ANSI or UTF-8 "
         "(PowerShell 5.1: Add-Content, or Out-File -Encoding ASCII)";
}

namespace {

// The bytes of the UTF-8 sequence that starts with `lead`, 0 when it starts
// none (ASCII included).
std::size_t Utf8Length(unsigned lead) {
  // C0 and C1 could only begin overlong forms, and leads above F4 would go beyond U+10FFFF, so
  // neither starts a sequence.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The length of the UTF-8 sequence at text[i], 0 when none is there.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
  const std::size_t length = Utf8Length(static_cast<unsigned char>(text[i]));
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    // Continuation bytes have the form 10xxxxxx. The cast matters where char is signed.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

// One malformed sequence makes the whole text fail, and pure ASCII gives false as well. An E9 byte
// followed by an ASCII letter, as in single-byte text, asks for two continuation bytes and is
// rejected.
bool IsUtf8BeyondAscii(const std::string& text) {
  bool beyond = false;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(text, i);
    if (length == 0) return false;
    beyond = true;
    i += length;
  }
  return beyond;
}

// A format and a column name in pure ASCII match the same bytes in either encoding, so the line is
// examined only when one of them goes beyond ASCII.
bool LooksLikeUtf8WithoutMark(const std::string& line, const std::string& format, const std::string& columnName) {
  auto beyondAscii = [](const std::string& text) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) > 0x7F) return true;
    }
    return false;
  };
  return (beyondAscii(format) || beyondAscii(columnName)) && IsUtf8BeyondAscii(line);
}

// Converts character by character, so that one which the host's encoding cannot take does not
// spoil the rest. Its bytes are copied unchanged: first the lead, then the continuation bytes,
// which start no sequence of their own.
std::string Utf8CharactersForHost(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = static_cast<unsigned char>(text[i]) < 0x80 ? 0 : Utf8SequenceAt(text, i);
    std::string converted;
    if (length > 0 && platform::Utf8ToHost(text.substr(i, length), &converted)) {
      out += converted;
      i += length;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string NotFiniteWarning(const ScannedLine& s) {
  if (!s.trace.converted || std::isfinite(s.trace.value)) return std::string();
  const std::size_t end = End(s);
  // An overflow is told from a written infinity by the last character read: '1e39' ends in a
  // digit, 'inf' in a letter.
  const bool overflow = !std::isnan(s.trace.value) && end > 0 && (IsDigit(s.line[end - 1]) || IsSeparator(s.line[end - 1]));
  if (overflow) {
    return ValueRead(s) + ": the number is too large for single precision (at most about 3.4e38), so the host "
                          "receives an infinity";
  }
  return ValueRead(s) + ": the text says " + (std::isnan(s.trace.value) ? "NaN" : "infinity") +
         ", and the host receives it as such, not as a number";
}

std::string LongLineNote(std::string_view line) {
  const std::size_t length = Bare(line).size();
  // The newline is not counted, and a line of exactly kOldPieceLength characters gets no note.
  if (length <= kOldPieceLength) return std::string();
  return "the line read has " + std::to_string(length) + " characters; older versions of the module cut lines "
         "into pieces of " + std::to_string(kOldPieceLength) + " characters and scanned one piece, this one scans the "
         "whole line";
}

// A line without the separator in effect is searched for ';' first and for a tab second: 'a;21.5'
// with ',' leads to Separator = ;. A tab is given as the word, which is how the Separator key
// takes it.
std::string SeparatorHint(std::string_view line, char separator) {
  line = Bare(line);
  if (line.find(separator) != std::string_view::npos) return std::string();
  const char* found = line.find(';') != std::string_view::npos    ? ";"
                      : line.find('\t') != std::string_view::npos ? "tab"
                                                                   : nullptr;
  if (found == nullptr) return std::string();
  const std::string shown = std::string(found) == "tab" ? std::string("tabs") : Shown(found);
  return "the line " + Shown(line.substr(0, 60)) + " holds " + shown + " and no " + Shown(std::string(1, separator)) +
         ", the Separator in effect, so Column sees one field: set Separator = " + found;
}

}  // namespace qelhost
