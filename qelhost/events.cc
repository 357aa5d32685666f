/*
 * Turns one event into one flushed line on a C stream, as text or as JSON, and holds the
 * formatting helpers that messages are built from. Write and WriteUtf8 both end in WriteEvent and
 * differ in one flag, which tells whether the strings still need converting from the host's
 * encoding. WriteEvent reads the clock itself, so callers pass no time. UtcTimeText and Escape
 * serve its lines as well as outside callers.
 */
#include "qelhost/events.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

// Width of the kind column in text lines.
constexpr std::size_t kKindWidth = 10;

struct Now {
  std::tm local;
  std::int64_t seconds;
  int millis;
};

// Seconds and milliseconds come from one reading of the clock, so they belong to the same instant.
Now TakeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return Now{platform::LocalTime(seconds), static_cast<std::int64_t>(seconds), static_cast<int>(millis)};
}

// The proleptic Gregorian date of day `days` counted from 1970-01-01.
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;  // from 0000-03-01, so that a leap day ends each year
  // Division truncates toward zero, so a negative count is lowered first to round down: day -1
  // gives era -1 and day 146096 of it, not era 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March span 153 days. For 1970-01-01, dayOfEra is 135080, yearOfEra 369 and
  // dayOfYear 306, so shifted is 10: January, day 1, and the year moves up from 1969 to 1970.
  const unsigned shifted = (5 * dayOfYear + 2) / 153;  // March is 0
  *day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  *month = shifted < 10 ? shifted + 3 : shifted - 9;
  *year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

// Converts every string in *value from the host's encoding to UTF-8.
void ToUtf8(nlohmann::ordered_json* value) {
  // Object keys keep their bytes; strings inside nested arrays and objects are converted in place.
  if (value->is_string()) {
    *value = platform::HostToUtf8(value->get<std::string>());
  } else if (value->is_structured()) {
    for (auto& item : *value) ToUtf8(&item);
  }
}

}  // namespace

void EventWriter::Write(std::string_view kind, std::string_view channel, std::string_view text,
                        nlohmann::ordered_json fields) {
  WriteEvent(kind, channel, text, std::move(fields), true);
}

void EventWriter::WriteUtf8(std::string_view kind, std::string_view channel, std::string_view text,
                            nlohmann::ordered_json fields) {
  WriteEvent(kind, channel, text, std::move(fields), false);
}

void EventWriter::WriteEvent(std::string_view kind, std::string_view channel, std::string_view text,
                             nlohmann::ordered_json fields, bool fromHost) {
  const Now now = TakeNow();
  if (format_ == Format::kText) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &now.local);
    // Adding 1000 and dropping the first digit keeps leading zeros: 7 becomes 1007, then "007".
    std::string line = std::string(stamp) + "." + std::to_string(1000 + now.millis).substr(1) + " ";
    line += kind;
    line.append(kind.size() < kKindWidth ? kKindWidth - kind.size() : 1, ' ');
    if (!channel.empty()) {
      line += Escape(channel, EscapeMode::kControl);
      line += ": ";
    }
    line += Escape(text, EscapeMode::kControl);
    // Escape has turned NUL bytes of the channel and text into \x00, so they cannot cut the line
    // short at %s.
    std::fprintf(out_, "%s\n", (fromHost ? platform::HostToUtf8(line) : line).c_str());
  } else {
    nlohmann::ordered_json event = {{"time", UtcTimeText(now.seconds, now.millis * 1000000, 3)}, {"event", kind}};
    if (!channel.empty()) event["channel"] = channel;
    // A field named like an earlier key replaces its value. Merging comes before ToUtf8, so the
    // channel is converted too.
    for (auto& field : fields.items()) event[field.key()] = std::move(field.value());
    if (fromHost) ToUtf8(&event);
    // Without the replace handler, dump throws on a string that is not valid UTF-8.
    const std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

std::string FullPrecision(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  char buf[64];
  // to_chars writes no terminating NUL, so the string is built from its end pointer.
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string UtcTimeText(std::int64_t seconds, std::int32_t nanos, int fractionDigits) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Keeps the time of day in 0 to 86399: for -1, rest becomes 86399 and days -1, which is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  char fraction[16];
  // Padded to nine digits and then cut, not rounded: 5000000 with three digits gives "005".
  std::snprintf(fraction, sizeof fraction, "%09d", static_cast<int>(nanos));
  char text[64];
  std::snprintf(text, sizeof text, "%s%04lld-%02u-%02uT%02d:%02d:%02d.%.*sZ", year < 0 ? "-" : "",
                static_cast<long long>(year < 0 ? -year : year), month, day, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), fractionDigits, fraction);
  return text;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
  return list;
}

std::string CountText(std::size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string Escape(std::string_view bytes, EscapeMode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Plain char may be signed, which would make bytes above 0x7F negative in the comparisons and
    // the kHex index.
    const auto byte = static_cast<unsigned char>(c);
    const bool control = byte < 0x20 || byte == 0x7F;
    const bool exactOnly = c == '\\' || c == '"' || byte > 0x7F;
    if (!control && !(mode == EscapeMode::kExact && exactOnly)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace qelhost
