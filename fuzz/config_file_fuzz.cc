// libFuzzer target for the stand-in host's configuration reader.
//
// Any bytes: the reader must not crash, every error must name the
// configuration and a line that exists and holds something other than a
// blank or a comment, and the sections of a configuration without errors
// must read back the same from the canonical text they make.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "qelhost/config_file.h"

namespace {

constexpr char kSource[] = "fuzz.ini";

void Check(bool condition) {
  if (!condition) abort();
}

// Line `number` (from 1) of `text`, as the reader numbers them.
std::string_view LineOf(std::string_view text, int number) {
  std::size_t start = 0;
  for (int i = 1; i < number; ++i) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string Canonical(const std::vector<qelhost::ChannelSection>& sections) {
  std::string text;
  for (const qelhost::ChannelSection& s : sections) {
    text += "[" + s.name + "]\n";
    for (const qelhost::ConfigEntry& e : s.entries) text += e.key + " = " + e.value + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int lines = 1;
  for (const char c : text) lines += c == '\n';

  std::vector<qelhost::ChannelSection> sections;
  const std::vector<qelhost::ConfigError> errors = qelhost::ParseConfig(text, kSource, &sections);
  int previous = 0;
  for (const qelhost::ConfigError& e : errors) {
    Check(e.source == kSource && !e.message.empty());
    Check(e.line >= 1 && e.line <= lines && e.line >= previous);
    previous = e.line;
    // Only the error of a configuration without any section stands on a
    // line that may be blank.
    if (e.message.rfind("no [name] section", 0) != 0) {
      const std::string_view line = LineOf(text, e.line);
      const std::size_t first = line.find_first_not_of(" \t\r");
      Check(first != std::string_view::npos && line[first] != ';' && line[first] != '#');
    }
  }
  for (const qelhost::ChannelSection& s : sections) {
    Check(!s.name.empty() && s.line >= 1 && s.line <= lines);
    int at = s.line;
    for (const qelhost::ConfigEntry& e : s.entries) {
      Check(!e.key.empty() && e.line > at && e.line <= lines);
      at = e.line;
    }
  }
  qelhost::CheckChannelNames(sections, 71);
  if (!errors.empty()) return 0;

  Check(!sections.empty());
  std::vector<qelhost::ChannelSection> again;
  Check(qelhost::ParseConfig(Canonical(sections), kSource, &again).empty());
  Check(again.size() == sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Check(again[i].name == sections[i].name && again[i].entries.size() == sections[i].entries.size());
    for (std::size_t j = 0; j < sections[i].entries.size(); ++j) {
      Check(again[i].entries[j].key == sections[i].entries[j].key);
      Check(again[i].entries[j].value == sections[i].entries[j].value);
    }
  }
  return 0;
}
