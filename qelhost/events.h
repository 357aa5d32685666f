// How the qelhost program reports what happens: one line per event on its
// output, flushed at once, either as text for people or as one JSON object
// per line for scripts.
//
// A text line reads "HH:MM:SS.mmm kind    channel: detail" (local time);
// a JSON line holds "time" (UTC, ISO 8601 with milliseconds), "event" (the
// kind), "channel" when the event belongs to one, and the event's own
// fields. Output is UTF-8: on Win32 texts are converted from the ANSI code
// page in which the module and the host hand them over; natively they are
// bytes, and in JSON each byte that is not valid UTF-8 is replaced by
// U+FFFD, so that every line stays valid JSON.
#ifndef QELHOST_EVENTS_H_
#define QELHOST_EVENTS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelhost {

class EventWriter {
 public:
  enum class Format { kText, kJson };

  // Writes to `out`, which must outlive the writer.
  EventWriter(std::FILE* out, Format format) : out_(out), format_(format) {}

  // Writes one event of `kind`, for `channel` (empty: none): `text` is the
  // detail of the text line, `fields` (an object) the event's JSON fields.
  void Write(std::string_view kind, std::string_view channel, std::string_view text,
             nlohmann::ordered_json fields = nlohmann::ordered_json::object());
  // As Write, for texts and fields that are UTF-8 already, which are
  // written as they are.
  void WriteUtf8(std::string_view kind, std::string_view channel, std::string_view text,
                 nlohmann::ordered_json fields = nlohmann::ordered_json::object());

  Format format() const { return format_; }

 private:
  void WriteEvent(std::string_view kind, std::string_view channel, std::string_view text,
                  nlohmann::ordered_json fields, bool fromHost);

  std::FILE* out_;
  Format format_;
};

// The shortest decimal text that reads back as `value`: "21.5",
// "0.10000000149011612", "inf", "-nan".
std::string FullPrecision(double value);

// `seconds` since 1970-01-01 UTC, any 64-bit count, and `nanos` (0 to
// 999999999) in ISO 8601 with `fractionDigits` (1 to 9) digits of the
// second: "2026-12-22T05:00:55.123456789Z". A year outside 0 to 9999 takes
// the digits it needs, and a '-' before 0.
std::string UtcTimeText(std::int64_t seconds, std::int32_t nanos, int fractionDigits = 9);

// `count` and `noun`, with an "s" unless `count` is 1: "1 warning",
// "2 warnings".
std::string CountText(std::size_t count, const std::string& noun);

// `names` as "'a', 'b'"; empty for none.
std::string NameList(const std::vector<std::string>& names);

// How much of a text Escape rewrites.
enum class EscapeMode {
  // Control bytes (0x00-0x1F, 0x7F) only: for texts meant to be read.
  kControl,
  // Also '\\', '"' and every byte above 0x7F: an exact, ASCII view of
  // bytes, as a C string literal would spell them.
  kExact,
};

// `bytes` with the bytes that `mode` names written as \n, \r, \t, \\, \"
// or \xNN, so that it fits on one line.
std::string Escape(std::string_view bytes, EscapeMode mode);

}  // namespace qelhost

#endif  // QELHOST_EVENTS_H_
