#include "qelhost/config_file.h"

#include <map>

namespace qelhost {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Blanks around keys, values and names; a carriage return counts, so that
// lines ending in "\r\r\n" read like any other.
constexpr std::string_view kBlank = " \t\r";

std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return std::string_view();
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

// The next line of `text` from *pos on, without its "\n" or "\r\n";
// advances *pos past it.
std::string_view NextLine(std::string_view text, std::size_t* pos) {
  const std::size_t end = text.find('\n', *pos);
  std::string_view line = text.substr(*pos, end == std::string_view::npos ? std::string_view::npos : end - *pos);
  *pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string ToString(const ConfigError& error) {
  return error.source + ":" + std::to_string(error.line) + ": " + error.message;
}

std::vector<ConfigError> ParseConfig(std::string_view text, const std::string& source,
                                     std::vector<ChannelSection>* sections) {
  std::vector<ConfigError> errors;
  auto fail = [&](int line, std::string message) { errors.push_back({source, line, std::move(message)}); };
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

  ChannelSection* section = nullptr;
  // Keys of the current section, to the line that set them.
  std::map<std::string, int, std::less<>> keys;
  std::size_t pos = 0;
  for (int number = 1; pos < text.size(); ++number) {
    const std::string_view line = Trim(NextLine(text, &pos));
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.find('\0') != std::string_view::npos) {
      fail(number, "line holds a NUL byte");
      continue;
    }
    if (line[0] == '[') {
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
    const auto [at, added] = keys.emplace(std::string(key), number);
    if (!added) {
      fail(number, "key '" + std::string(key) + "' given twice in [" + section->name + "] (first on line " +
                       std::to_string(at->second) + ")");
      continue;
    }
    section->entries.push_back(ConfigEntry{std::string(key), std::string(Trim(line.substr(eq + 1))), number});
  }
  if (section == nullptr && errors.empty()) fail(1, "no [name] section: the configuration names no channel");
  return errors;
}

NameProblems CheckChannelNames(const std::vector<ChannelSection>& sections, std::size_t nameMax) {
  NameProblems problems;
  std::map<std::string, const ChannelSection*> seen;
  for (const ChannelSection& section : sections) {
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
