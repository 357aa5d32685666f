#include "qelhost/config_sources.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "host/qel_host.h"
#include "qelhost/command_line.h"
#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

// The largest configuration read; anything longer is no channel list.
constexpr std::size_t kMaxConfigMiB = 4;
constexpr std::size_t kMaxConfigBytes = kMaxConfigMiB << 20;
// Configuration errors shown before the rest are only counted.
constexpr std::size_t kMaxErrorsShown = 20;

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t Utf8Length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The code point of the UTF-8 sequence `c`.
std::uint32_t CodePoint(const std::string& c) {
  if (c.size() == 1) return static_cast<unsigned char>(c[0]);
  std::uint32_t point = static_cast<unsigned char>(c[0]) & (0x7F >> c.size());
  for (std::size_t i = 1; i < c.size(); ++i) point = point << 6 | (static_cast<unsigned char>(c[i]) & 0x3F);
  return point;
}

// The first character of `utf8`, valid UTF-8, that the host's encoding
// cannot hold, as "U+0394 'Δ'"; empty when every character can be held.
std::string FirstCharacterNotHeld(const std::string& utf8) {
  std::string converted;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::string c = utf8.substr(i, Utf8Length(static_cast<unsigned char>(utf8[i])));
    if (!platform::Utf8ToHost(c, &converted)) {
      char point[16];
      std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(CodePoint(c)));
      return std::string(point) + " '" + c + "'";
    }
    i += c.size();
  }
  return std::string();
}

// Converts the texts of `section`, read as UTF-8 from `source`, to the
// host's encoding. Returns the problem when it cannot hold one of them,
// naming the first character that it cannot, or one with an empty text.
ConfigProblem ToHostEncoding(const std::string& source, ChannelSection* section) {
  ConfigProblem problem;
  auto convert = [&](std::string* text, int line) {
    std::string converted;
    if (platform::Utf8ToHost(*text, &converted)) {
      *text = std::move(converted);
    } else if (problem.text.empty()) {
      problem = {platform::HostToUtf8(source) + ":" + std::to_string(line) + ": '" + *text + "' holds " +
                     FirstCharacterNotHeld(*text) + ", which " + platform::HostEncodingName() +
                     " cannot hold, and the module reads its texts in it",
                 source, line};
    }
  };
  const std::string name = section->name;
  convert(&section->name, section->line);
  for (ConfigEntry& entry : section->entries) {
    convert(&entry.key, entry.line);
    convert(&entry.value, entry.line);
  }
  // The name stays as it was read, to name the section in the output.
  if (!problem.text.empty()) section->name = name;
  return problem;
}

}  // namespace

void ReportProblem(const ConfigProblem& problem, bool shown, EventWriter* writer) {
  if (shown) ComplainUtf8(problem.text);
  if (writer->format() == EventWriter::Format::kJson) {
    nlohmann::ordered_json fields = {{"text", problem.text}, {"source", platform::HostToUtf8(problem.source)}};
    if (problem.line > 0) fields["line"] = problem.line;
    writer->WriteUtf8("error", "", problem.text, fields);
  }
}

int ReadConfigs(const std::vector<std::string>& paths, const std::vector<std::string>& channels,
                EventWriter* writer, ReadSections* read, std::size_t* warnings) {
  std::vector<ConfigProblem> problems;
  auto fail = [&](const std::string& path, const std::string& message) {
    problems.push_back({platform::HostToUtf8("cannot read configuration '" + path + "': " + message), path});
  };
  std::vector<ChannelSection> all;
  // Whether the texts of each section of `all` are UTF-8, to be converted.
  std::vector<bool> utf8Texts;
  for (const std::string& path : paths) {
    std::string bytes;
    std::string reason;
    switch (platform::ReadRegularFile(path, kMaxConfigBytes, &bytes, &reason)) {
      case platform::ReadResult::kOk:
        break;
      case platform::ReadResult::kSystemError:
        fail(path, reason);
        continue;
      case platform::ReadResult::kNotRegular:
        fail(path, "not a regular file");
        continue;
      case platform::ReadResult::kTooLarge:
        fail(path, "larger than " + std::to_string(kMaxConfigMiB) + " MiB, the limit for a configuration");
        continue;
    }
    const DecodedConfig decoded = DecodeConfig(bytes);
    read->sources.push_back(ConfigSource{path, decoded.encoding});
    // The texts of a decoded configuration are UTF-8; those of any other
    // are in the host's encoding, as the path is.
    const bool utf8 = decoded.encoding != ConfigEncoding::kOther &&
                      decoded.encoding != ConfigEncoding::kAscii;
    for (const ConfigError& e : ParseConfig(decoded.text, path, &all)) {
      problems.push_back({platform::HostToUtf8(e.source + ":" + std::to_string(e.line) + ": ") +
                              (utf8 ? e.message : platform::HostToUtf8(e.message)),
                          e.source, e.line});
    }
    utf8Texts.resize(all.size(), utf8);
  }
  auto nameInUtf8 = [&](std::size_t i) {
    return utf8Texts[i] ? all[i].name : platform::HostToUtf8(all[i].name);
  };
  if (problems.empty()) {
    // The names asked for that no section has: a usage error that lists
    // the names there are.
    std::vector<std::string> unknown;
    for (const std::string& asked : channels) {
      const std::string name = platform::HostToUtf8(asked);
      bool found = false;
      for (std::size_t i = 0; i < all.size() && !found; ++i) found = nameInUtf8(i) == name;
      if (!found && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) unknown.push_back(name);
    }
    if (!unknown.empty()) {
      std::string names;
      for (std::size_t i = 0; i < all.size(); ++i) names += (i == 0 ? "'" : ", '") + nameInUtf8(i) + "'";
      std::string asked;
      for (const std::string& name : unknown) asked += (asked.empty() ? "'" : ", '") + name + "'";
      ComplainUtf8("--channel " + asked + ": no section of the configuration has " +
                   (unknown.size() == 1 ? "that name" : "these names") + "; the sections are " + names);
      return kExitUsage;
    }
  }
  for (std::size_t i = 0; i < all.size() && problems.empty(); ++i) {
    if (!channels.empty() &&
        std::find_if(channels.begin(), channels.end(), [&](const std::string& asked) {
          return platform::HostToUtf8(asked) == nameInUtf8(i);
        }) == channels.end()) {
      continue;
    }
    read->sections.push_back(std::move(all[i]));
    read->notHeld.push_back(utf8Texts[i] ? ToHostEncoding(read->sections.back().source, &read->sections.back())
                                         : ConfigProblem());
  }
  if (problems.empty()) {
    const NameProblems names = CheckChannelNames(read->sections, qel::kNameMax);
    for (const ConfigError& w : names.warnings) Complain("warning: " + ToString(w));
    *warnings += names.warnings.size();
    for (const ConfigError& e : names.errors) {
      problems.push_back({platform::HostToUtf8(ToString(e)), e.source, e.line});
    }
  }
  for (std::size_t i = 0; i < problems.size(); ++i) ReportProblem(problems[i], i < kMaxErrorsShown, writer);
  if (problems.size() > kMaxErrorsShown) {
    Complain("... and " + std::to_string(problems.size() - kMaxErrorsShown) + " more errors");
  }
  if (!problems.empty()) return kExitError;
  // A section that the host's encoding cannot hold is refused alone.
  for (std::size_t i = 0; i < read->notHeld.size(); ++i) {
    if (!read->notHeld[i].text.empty()) ReportProblem(read->notHeld[i], true, writer);
  }
  return -1;
}

}  // namespace qelhost
