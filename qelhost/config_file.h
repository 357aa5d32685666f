// The stand-in host's configuration format: one "[name]" section per
// channel, followed by that channel's "Key = value" lines. Lines whose
// first non-blank character is ';' or '#' are comments; blank lines are
// skipped; a UTF-8 byte-order mark at the start is ignored.
//
// Key and value are trimmed of spaces, tabs and carriage returns and kept as
// written otherwise, whatever the key: "Key =" gives the empty text. Lines
// may end in "\r\n". The section name is the text between '[' and the last
// ']', trimmed.
#ifndef QELHOST_CONFIG_FILE_H_
#define QELHOST_CONFIG_FILE_H_

#include <string>
#include <string_view>
#include <vector>

namespace qelhost {

// How the bytes of a configuration are encoded, as Windows tools write it.
enum class ConfigEncoding {
  kUtf16Le,  // starts with FF FE (Notepad's "Unicode", PowerShell 5.1's ">")
  kUtf16Be,  // starts with FE FF
  kUtf8,     // starts with EF BB BF, or is valid UTF-8 with a byte above 0x7F
  kAscii,    // no byte above 0x7F (and no mark): the same in every code page
  kOther,    // anything else: the ANSI code page on Win32, bytes natively
};

// "UTF-16LE", "UTF-16BE", "UTF-8", "ASCII" or "other".
const char* ConfigEncodingName(ConfigEncoding encoding);

struct DecodedConfig {
  ConfigEncoding encoding;
  // The text without its byte-order mark: UTF-8 unless `encoding` is
  // kOther, whose bytes are kept as they are (as those of kAscii are). In UTF-16, a unit that is
  // half of no surrogate pair becomes U+FFFD and a last odd byte is dropped.
  std::string text;
};
DecodedConfig DecodeConfig(std::string_view bytes);

struct ConfigEntry {
  std::string key;
  std::string value;
  int line = 0;
};

struct ChannelSection {
  std::string name;
  // The configuration's name, as given to ParseConfig, and the section
  // header's line.
  std::string source;
  int line = 0;
  std::vector<ConfigEntry> entries;
};

// A problem with one line of a configuration, numbered from 1.
struct ConfigError {
  std::string source;
  int line = 0;
  std::string message;
};

// "source:line: message".
std::string ToString(const ConfigError& error);

// Parses `text`, the contents of the configuration named `source`, and
// appends its sections to *sections. Returns every syntax error found, in
// line order; the sections of a configuration with errors are incomplete
// and should not be used. A configuration without any section is an error
// (reported on line 1).
std::vector<ConfigError> ParseConfig(std::string_view text, const std::string& source,
                                     std::vector<ChannelSection>* sections);

// The problems between sections, possibly of several configurations: a
// name that two sections share once cut to `nameMax` characters is an
// error (reported on the later one, naming the earlier); a name longer than
// `nameMax` gives a warning naming it and what it is cut to.
struct NameProblems {
  std::vector<ConfigError> errors;
  std::vector<ConfigError> warnings;
};
NameProblems CheckChannelNames(const std::vector<ChannelSection>& sections, std::size_t nameMax);

}  // namespace qelhost

#endif  // QELHOST_CONFIG_FILE_H_
