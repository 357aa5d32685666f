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

void LogLineTooLong(const Channel& ch, bool firstLine, std::size_t bound) {
  char number[20];
  const Piece pieces[] = {Str("["), NameOf(ch), Str(firstLine ? "] the first line" : "] the last line"),
                          Str(" has more than "), Decimal(bound, number), Str(" characters: nothing scanned")};
  char line[sizeof ch.name + 96];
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
