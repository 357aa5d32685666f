// How the qelhost program reports what happens: one line per event on its
// output, flushed at once, either as text for people or as one JSON object
// per line for scripts.
//
// A text line reads "HH:MM:SS.mmm kind    channel: detail" (local time);
// a JSON line holds "time" (UTC, ISO 8601 with milliseconds), "event" (the
// kind), "channel" when the event belongs to one, and the event's own
// fields. Texts that are not valid UTF-8 have each bad byte replaced by
// U+FFFD in JSON, so every line stays valid JSON.
#ifndef QELHOST_EVENTS_H_
#define QELHOST_EVENTS_H_

#include <cstdio>
#include <string>
#include <string_view>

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

  Format format() const { return format_; }

 private:
  std::FILE* out_;
  Format format_;
};

// The shortest decimal text that reads back as `value`: "21.5",
// "0.10000000149011612", "inf", "-nan".
std::string FullPrecision(double value);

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
