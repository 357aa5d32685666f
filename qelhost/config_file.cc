/*
 * Turns the raw bytes of a configuration into text, the text into channel sections, and checks the
 * section names against each other. DecodeConfig looks for a byte-order mark first and judges the
 * content only without one. ParseConfig then walks the text line by line and collects errors
 * instead of stopping at the first. It appends to the caller's vector, so several configurations
 * can be gathered there before CheckChannelNames compares their names.
 */
#include "qelhost/config_file.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace qelhost {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Blanks around keys, values and names; a carriage return counts, so that
// lines ending in "\r\r\n" read like any other.
constexpr std::string_view kBlank = " \t\r";

// The result is a view into the argument's characters, so it must not outlive them; all-blank
// input gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return std::string_view();
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

// The next line of `text` from *pos on, without its "\n" or "\r\n";
// advances *pos past it.
std::string_view NextLine(std::string_view text, std::size_t* pos) {
  // A last line without a newline moves *pos to the end of the text, which is what ends
  // ParseConfig's loop.
  const std::size_t end = text.find('\n', *pos);
  std::string_view line = text.substr(*pos, end == std::string_view::npos ? std::string_view::npos : end - *pos);
  *pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The lead byte carries the length and the top bits, each following byte six more bits: U+20AC
// becomes E2 82 AC. Surrogates are not checked here, so FromUtf16 replaces them beforehand.
void AppendUtf8(std::uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string FromUtf16(std::string_view bytes, bool bigEndian) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint32_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  };
  std::string out;
  // The division drops a last odd byte, so unit() never reads past the end.
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t u = unit(2 * i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const std::uint32_t low = unit(2 * i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half of a pair gives ten bits above 0x10000: D83D DE00 becomes 0x10000 + 0xF400 +
        // 0x200 = U+1F600.
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    // After an unpaired high half only that unit is replaced; the next one is decoded on its own
    // and not lost.
    AppendUtf8(u >= 0xD800 && u < 0xE000 ? kReplacement : u, &out);
  }
  return out;
}

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF), and holds a byte above 0x7F.
bool IsNonAsciiUtf8(std::string_view text) {
  bool nonAscii = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    nonAscii = true;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // Length 0 means a continuation byte where a character should start. A lead byte above F4
    // could only give code points past U+10FFFF. The size test must come before the loop below,
    // which reads the following bytes unchecked.
    if (length == 0 || b > 0xF4 || i + length > text.size()) return false;
    // Keeps the lead byte's payload: five bits for length 2, four for 3, three for 4.
    std::uint32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    // Indexed by sequence length; a smaller code point would have fitted a shorter form. C0 80
    // decodes to 0, below 0x80, and is rejected as overlong.
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    i += length;
  }
  return nonAscii;
}

}  // namespace

const char* ConfigEncodingName(ConfigEncoding encoding) {
  switch (encoding) {
    case ConfigEncoding::kUtf16Le: return "UTF-16LE";
    case ConfigEncoding::kUtf16Be: return "UTF-16BE";
    case ConfigEncoding::kUtf8: return "UTF-8";
    case ConfigEncoding::kAscii: return "ASCII";
    case ConfigEncoding::kOther: return "other";
  }
  return "?";
}

DecodedConfig DecodeConfig(std::string_view bytes) {
  // substr clamps to the input's length, so inputs shorter than a mark simply fail the comparison.
  if (bytes.substr(0, 2) == "\xFF\xFE") return {ConfigEncoding::kUtf16Le, FromUtf16(bytes.substr(2), false)};
  if (bytes.substr(0, 2) == "\xFE\xFF") return {ConfigEncoding::kUtf16Be, FromUtf16(bytes.substr(2), true)};
  if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    return {ConfigEncoding::kUtf8, std::string(bytes.substr(kUtf8Bom.size()))};
  }
  // Empty input counts as ASCII, since all_of holds for an empty range.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const ConfigEncoding encoding =
      ascii ? ConfigEncoding::kAscii : IsNonAsciiUtf8(bytes) ? ConfigEncoding::kUtf8 : ConfigEncoding::kOther;
  return {encoding, std::string(bytes)};
}

std::string ToString(const ConfigError& error) {
  return error.source + ":" + std::to_string(error.line) + ": " + error.message;
}

std::vector<ConfigError> ParseConfig(std::string_view text, const std::string& source,
                                     std::vector<ChannelSection>* sections) {
  std::vector<ConfigError> errors;
  auto fail = [&](int line, std::string message) { errors.push_back({source, line, std::move(message)}); };
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

  // Points into *sections, where a push_back may move the elements, so it is set again right after
  // each one. It stays null until the first valid header.
  ChannelSection* section = nullptr;
  // Keys of the current section, to the line that set them.
  std::map<std::string, int, std::less<>> keys;
  std::size_t pos = 0;
  for (int number = 1; pos < text.size(); ++number) {
    const std::string_view line = Trim(NextLine(text, &pos));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Comments have been skipped by now, so a NUL inside one is accepted.
    if (line.find('\0') != std::string_view::npos) {
      fail(number, "line holds a NUL byte");
      continue;
    }
    if (line[0] == '[') {
      // The last ']' closes the header, so "[a]b]" names the channel "a]b". A rejected header
      // leaves section and keys as they were: the lines below it are still checked, but against
      // the previous section.
      const std::size_t close = line.rfind(']');
      if (close == 0 || close == std::string_view::npos) {
        fail(number, "section header lacks its closing ']'");
        continue;
      }
      if (close != line.size() - 1) {
        fail(number, "text after the section header's closing ']'");
        continue;
      }
      const std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) {
        fail(number, "empty channel name in '[]'");
        continue;
      }
      sections->push_back(ChannelSection{std::string(name), source, number, {}});
      section = &sections->back();
      keys.clear();
      continue;
    }
    // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fail(number, "expected '[name]', 'Key = value' or a comment, found '" + std::string(line) + "'");
      continue;
    }
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) {
      fail(number, "no key before '='");
      continue;
    }
    if (section == nullptr) {
      fail(number, "'" + std::string(key) + " = ...' comes before the first [name] section");
      continue;
    }
    // emplace keeps the existing element, so a repeated key leaves the first value in place and
    // each repeat names the first line. Keys that differ in case are different keys.
    const auto [at, added] = keys.emplace(std::string(key), number);
    if (!added) {
      fail(number, "key '" + std::string(key) + "' given twice in [" + section->name + "] (first on line " +
                       std::to_string(at->second) + ")");
      continue;
    }
    section->entries.push_back(ConfigEntry{std::string(key), std::string(Trim(line.substr(eq + 1))), number});
  }
  // Judges this text alone, whatever *sections already held. It is left out when other errors
  // exist, since a faulty header may be the reason that no section was opened.
  if (section == nullptr && errors.empty()) fail(1, "no [name] section: the configuration names no channel");
  return errors;
}

NameProblems CheckChannelNames(const std::vector<ChannelSection>& sections, std::size_t nameMax) {
  NameProblems problems;
  // Maps each cut name to the first section that used it; the pointers stay valid because the
  // vector is not changed here.
  std::map<std::string, const ChannelSection*> seen;
  for (const ChannelSection& section : sections) {
    // The limit counts bytes of the string. With a limit of 4, "Pump1" and "Pump2" both become
    // "Pump": each gets a warning, and the second also an error.
    const std::string cut = section.name.substr(0, nameMax);
    if (cut.size() < section.name.size()) {
      problems.warnings.push_back({section.source, section.line,
                                   "channel name '" + section.name + "' is longer than " + std::to_string(nameMax) +
                                       " characters; the channel is named '" + cut + "'"});
    }
    const auto [at, added] = seen.emplace(cut, &section);
    if (!added) {
      const ChannelSection& first = *at->second;
      problems.errors.push_back({section.source, section.line,
                                 "duplicate channel name '" + cut + "' (first used at " + first.source + ":" +
                                     std::to_string(first.line) + ")"});
    }
  }
  return problems;
}

}  // namespace qelhost
