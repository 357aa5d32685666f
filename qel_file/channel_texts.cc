#include "qel_file/channel_texts.h"

#include <cstring>

#include "qel_file/platform.h"

namespace qel {

namespace {

// A span of bytes to concatenate; it may hold NUL bytes.
struct Piece {
  const char* data;
  std::size_t size;
};

Piece Str(const char* text) { return {text, std::strlen(text)}; }

// The base's name, which fills its field without a NUL at most length.
Piece NameOf(const Channel& ch) { return {ch.name, strnlen(ch.name, sizeof ch.name)}; }

template <std::size_t N>
std::size_t TotalSize(const Piece (&pieces)[N]) {
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  return total;
}

// Writes the concatenation of `pieces` and a NUL into `out`, which holds at
// least TotalSize(pieces) + 1 bytes.
template <std::size_t N>
void Concat(char* out, const Piece (&pieces)[N]) {
  for (const Piece& p : pieces) {
    std::memcpy(out, p.data, p.size);
    out += p.size;
  }
  *out = '\0';
}

// `n` in decimal digits, written at the end of `room`.
Piece Decimal(std::uint64_t n, char (&room)[20]) {
  char* const end = room + sizeof room;
  char* digits = end;
  do {
    *--digits = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return {digits, static_cast<std::size_t>(end - digits)};
}

// "[<name>] <key> '<value>' rejected: <reason>" as pieces.
struct RejectionLine {
  RejectionLine(const Piece& name, const Rejection& r)
      : pieces{Str("["), name, Str("] "), Str(r.key), Str(" '"), Str(r.value), Str("' rejected: "), Str(r.reason)} {}
  Piece pieces[8];
};

// At most this many bytes of a line, escaped, and of the format go into
// the line that says a line held no number.
constexpr std::size_t kLoggedTextMax = 60;
constexpr std::size_t kLoggedFormatMax = 120;

// Appends `text[0, size)` to `out` with nonprinting bytes, quotes and
// backslashes escaped, writing at most `limit` (at least 3) bytes: when it
// does not fit, it ends in "...". Returns the end of what was written.
char* AppendEscaped(char* out, const char* text, std::size_t size, std::size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  char* const start = out;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[4];
    std::size_t n = 0;
    if (c == '\n' || c == '\r' || c == '\t') {
      escaped[n++] = '\\';
      escaped[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else if (c == '\\' || c == '\'') {
      escaped[n++] = '\\';
      escaped[n++] = static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      escaped[n++] = '\\';
      escaped[n++] = 'x';
      escaped[n++] = kHex[c >> 4];
      escaped[n++] = kHex[c & 0xF];
    } else {
      escaped[n++] = static_cast<char>(c);
    }
    // Room is left for "..." while more follows.
    if (static_cast<std::size_t>(out - start) + n + (i + 1 < size ? 3 : 0) > limit) {
      std::memcpy(out, "...", 3);
      return out + 3;
    }
    std::memcpy(out, escaped, n);
    out += n;
  }
  return out;
}

}  // namespace

CreationTexts::CreationTexts(const Channel& ch, ChannelId id, const char* path, const Rejection* rejections,
                             int count) {
  static const char kHex[] = "0123456789ABCDEF";
  const unsigned number = id >> 16;
  idText_[0] = static_cast<char>(id & 0xFF);
  idText_[1] = '.';
  idText_[2] = static_cast<char>((id >> 8) & 0xFF);
  idText_[3] = '/';
  for (int i = 0; i < 4; ++i) idText_[4 + i] = kHex[(number >> (12 - 4 * i)) & 0xF];

  const Piece name = NameOf(ch);
  const Piece info[] = {Str("File '"), Str(path), Str("' -> "), {idText_, sizeof idText_}};
  const std::size_t infoSize = TotalSize(info);
  // The log line holds the info text as a text reads, up to its first NUL
  // (an ID character may be one): at most infoSize bytes.
  Piece log[] = {Str("["), name, Str("] created ("), {nullptr, infoSize}, Str(")")};
  const std::size_t logBound = TotalSize(log);
  std::size_t size = infoSize + 1 + logBound + 1;
  for (int i = 0; i < count; ++i) size += TotalSize(RejectionLine(name, rejections[i]).pieces) + 1;

  block_ = static_cast<char*>(platform::Allocate(size));
  if (block_ == nullptr) return;
  info_ = block_;
  Concat(info_, info);
  log[3] = Str(info_);
  log_ = info_ + infoSize + 1;
  Concat(log_, log);
  char* next = log_ + logBound + 1;
  for (int i = 0; i < count; ++i) {
    const RejectionLine line(name, rejections[i]);
    rejected_[i] = next;
    Concat(next, line.pieces);
    next += TotalSize(line.pieces) + 1;
  }
  rejectedCount_ = count;
}

CreationTexts::~CreationTexts() { platform::Free(block_); }

void LogNoNumber(const Channel& ch, const char* format, const char* text, std::size_t size) {
  char escapedText[kLoggedTextMax];
  char escapedFormat[kLoggedFormatMax];
  const Piece pieces[] = {
      Str("["), NameOf(ch), Str("] no number in '"),
      {escapedText, static_cast<std::size_t>(AppendEscaped(escapedText, text, size, kLoggedTextMax) - escapedText)},
      Str("' with ScanFormat '"),
      {escapedFormat, static_cast<std::size_t>(AppendEscaped(escapedFormat, format, std::strlen(format),
                                                             kLoggedFormatMax) -
                                               escapedFormat)},
      Str("'")};
  char line[sizeof ch.name + kLoggedTextMax + kLoggedFormatMax + 48];
  Concat(line, pieces);
  WriteLog(line, 0);
}

namespace {

// At most this many bytes of a field, escaped, of the column's name and of
// the list of a header's fields go into a log line.
constexpr std::size_t kLoggedFieldMax = 60;
constexpr std::size_t kLoggedNameMax = 60;
constexpr std::size_t kLoggedListMax = 200;

// "column 4 'celsius'" for a named column, "column 4" for a numbered one,
// in `out`, which holds kColumnTextMax bytes.
constexpr std::size_t kColumnTextMax = kLoggedNameMax + 24;
Piece ColumnText(const ColumnChoice& choice, unsigned column, char* out) {
  char digits[20];
  const Piece number = Decimal(column, digits);
  char* at = out;
  std::memcpy(at, "column ", 7);
  at += 7;
  std::memcpy(at, number.data, number.size);
  at += number.size;
  if (choice.name != nullptr) {
    *at++ = ' ';
    *at++ = '\'';
    at = AppendEscaped(at, choice.name, std::strlen(choice.name), kLoggedNameMax);
    *at++ = '\'';
  }
  return {out, static_cast<std::size_t>(at - out)};
}

Piece Escaped(const char* text, std::size_t size, char* out, std::size_t limit) {
  return {out, static_cast<std::size_t>(AppendEscaped(out, text, size, limit) - out)};
}

// Writes the names of the fields of `line`, split at `separator`, into
// `out` as "'time', 'place', 'temp'", escaped, at most `limit` bytes (at
// least 3), ending in "..." when they do not fit. Returns the bytes
// written; no NUL is added.
std::size_t FieldNamesText(const char* line, char separator, char* out, std::size_t limit) {
  char* at = out;
  FieldSpan field{0, 0};
  for (std::size_t from = 0;;) {
    const bool more = FieldAt(line, from, separator, &field);
    char name[kLoggedNameMax];
    const std::size_t length = FieldName(line, field, name, sizeof name);
    char shown[kLoggedNameMax];
    const Piece escaped = Escaped(name, length < sizeof name ? length : sizeof name - 1, shown, sizeof shown);
    // Room is left for "..." while more follows.
    const std::size_t need = (at == out ? 0 : 2) + escaped.size + 2 + (more ? 3 : 0);
    if (static_cast<std::size_t>(at - out) + need > limit) {
      std::memcpy(at, "...", 3);
      return static_cast<std::size_t>(at + 3 - out);
    }
    if (at != out) {
      std::memcpy(at, ", ", 2);
      at += 2;
    }
    *at++ = '\'';
    std::memcpy(at, escaped.data, escaped.size);
    at += escaped.size;
    *at++ = '\'';
    if (!more) break;
    from = field.to + 1;
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace

void LogColumnNoNumber(const Channel& ch, const ColumnChoice& choice, const ColumnTaken& taken, const char* format,
                       const char* text, std::size_t size, const char* field) {
  char escapedText[kLoggedTextMax];
  char columnText[kColumnTextMax];
  char digits[20];
  char escapedFormat[kLoggedFormatMax];
  char escapedField[kLoggedFieldMax];
  char fieldMax[20];
  const Piece column = ColumnText(choice, taken.column, columnText);
  Piece pieces[] = {Str("["), NameOf(ch), Str("] no number in '"), Escaped(text, size, escapedText, kLoggedTextMax),
                    Str("': "), column, Str(""), Str(""), Str("")};
  switch (taken.outcome) {
    case ColumnOutcome::kEmpty:
      pieces[6] = Str(" is empty");
      break;
    case ColumnOutcome::kShortLine:
      pieces[4] = Str("': it has ");
      pieces[5] = Decimal(taken.fields, digits);
      pieces[6] = Str(taken.fields == 1 ? " field, no " : " fields, no ");
      pieces[7] = column;
      break;
    case ColumnOutcome::kTooLong:
      pieces[6] = Str(" has more than ");
      pieces[7] = Decimal(static_cast<unsigned>(kFieldMax), fieldMax);
      pieces[8] = Str(" characters");
      break;
    case ColumnOutcome::kField:
    case ColumnOutcome::kNotInHeader:
    case ColumnOutcome::kFieldCount:
    case ColumnOutcome::kUnbalanced:
      pieces[4] = Str("' with ScanFormat '");
      pieces[5] = Escaped(format, std::strlen(format), escapedFormat, kLoggedFormatMax);
      pieces[6] = Str("' in ");
      pieces[7] = column;
      pieces[8] = Str("");
      break;
  }
  // The field, after the column, for a field that held no number.
  const bool withField = taken.outcome == ColumnOutcome::kField || taken.outcome == ColumnOutcome::kNotInHeader;
  const Piece tail[] = {Str(withField ? ": '" : ""),
                        withField ? Escaped(field, std::strlen(field), escapedField, kLoggedFieldMax) : Str(""),
                        Str(withField ? "'" : "")};
  char line[sizeof ch.name + kLoggedTextMax + kLoggedFormatMax + 2 * kColumnTextMax + kLoggedFieldMax + 96];
  Concat(line, pieces);
  char* end = line + TotalSize(pieces);
  Concat(end, tail);
  WriteLog(line, 0);
}

void LogNotInHeader(const Channel& ch, const char* name, const char* header, char separator) {
  char escapedName[kLoggedNameMax];
  char digits[20];
  char list[kLoggedListMax];
  const unsigned fields = CountFields(header, separator);
  const Piece pieces[] = {Str("["),
                          NameOf(ch),
                          Str("] Column '"),
                          Escaped(name, std::strlen(name), escapedName, kLoggedNameMax),
                          Str("' is no field of the first line, whose "),
                          Decimal(fields, digits),
                          Str(fields == 1 ? " field is " : " fields are "),
                          {list, FieldNamesText(header, separator, list, kLoggedListMax)}};
  char line[sizeof ch.name + kLoggedNameMax + kLoggedListMax + 96];
  Concat(line, pieces);
  WriteLog(line, 0);
}

void LogLineTooLong(const Channel& ch, bool firstLine, std::size_t bound, bool record) {
  char number[20];
  const Piece pieces[] = {Str("["), NameOf(ch), Str(firstLine ? "] the first " : "] the last "),
                          Str(record ? "record" : "line"), Str(" has more than "), Decimal(bound, number),
                          Str(" characters: nothing scanned")};
  char line[sizeof ch.name + 96];
  Concat(line, pieces);
  WriteLog(line, 0);
}

void LogUnbalancedRecord(const Channel& ch, bool firstLine, std::size_t bound) {
  char number[20];
  const Piece pieces[] = {Str("["), NameOf(ch), Str(firstLine ? "] the quotes of the first record" : "] the quotes of the last record"),
                          Str(" do not balance within "), Decimal(bound, number), Str(" characters: nothing scanned")};
  char line[sizeof ch.name + 112];
  Concat(line, pieces);
  WriteLog(line, 0);
}

void LogFieldCount(const Channel& ch, bool firstLine, unsigned fields, unsigned headerFields) {
  char count[20];
  char headerCount[20];
  const Piece pieces[] = {Str("["),
                          NameOf(ch),
                          Str(firstLine ? "] the first record has " : "] the last record has "),
                          Decimal(fields, count),
                          Str(fields == 1 ? " field, the first line " : " fields, the first line "),
                          Decimal(headerFields, headerCount),
                          Str(": a separator inside a field that is not quoted?")};
  char line[sizeof ch.name + 160];
  Concat(line, pieces);
  WriteLog(line, 0);
}

void LogOtherMark(const Channel& ch, const char* mark, const char* encoding) {
  char escaped[kLoggedNameMax];
  const Piece pieces[] = {Str("["), NameOf(ch), Str("] the file starts with a "), Str(mark),
                          Str(" byte-order mark, but Encoding is '"),
                          Escaped(encoding, std::strlen(encoding), escaped, sizeof escaped),
                          Str("': its bytes are read as that")};
  char line[sizeof ch.name + kLoggedNameMax + 128];
  Concat(line, pieces);
  WriteLog(line, 0);
}

void LogQuiet(const Channel& ch, const char* what, std::uint64_t millis, const char* after) {
  char seconds[20];
  const Piece pieces[] = {Str("["), NameOf(ch), Str("] "), Str(what), Decimal(millis / 1000u, seconds), Str(" s"),
                          Str(after)};
  char line[sizeof ch.name + 96];
  Concat(line, pieces);
  WriteLog(line, 0);
}

}  // namespace qel
