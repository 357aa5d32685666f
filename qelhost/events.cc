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
  std::tm utc;
  int millis;
};

Now TakeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return Now{platform::LocalTime(seconds), platform::UniversalTime(seconds), static_cast<int>(millis)};
}

}  // namespace

void EventWriter::Write(std::string_view kind, std::string_view channel, std::string_view text,
                        nlohmann::ordered_json fields) {
  const Now now = TakeNow();
  if (format_ == Format::kText) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &now.local);
    std::string line = std::string(stamp) + "." + std::to_string(1000 + now.millis).substr(1) + " ";
    line += kind;
    line.append(kind.size() < kKindWidth ? kKindWidth - kind.size() : 1, ' ');
    if (!channel.empty()) {
      line += Escape(channel, EscapeMode::kControl);
      line += ": ";
    }
    line += Escape(text, EscapeMode::kControl);
    std::fprintf(out_, "%s\n", line.c_str());
  } else {
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &now.utc);
    nlohmann::ordered_json event = {{"time", std::string(stamp) + "." + std::to_string(1000 + now.millis).substr(1) + "Z"},
                            {"event", kind}};
    if (!channel.empty()) event["channel"] = channel;
    for (auto& field : fields.items()) event[field.key()] = std::move(field.value());
    const std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
}

std::string FullPrecision(double value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

std::string Escape(std::string_view bytes, EscapeMode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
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
