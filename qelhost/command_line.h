// The qelhost program's command line: its options, the exit statuses, and
// the messages it writes to stderr.
#ifndef QELHOST_COMMAND_LINE_H_
#define QELHOST_COMMAND_LINE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qelhost {

// The module major version that this host's channel interface serves.
constexpr std::uint32_t kHostMajorVersion = 2;

// Exit statuses (kExitStatusHelp in command_line.cc says when each comes).
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoValue = 3;
constexpr int kExitStrict = 4;

constexpr std::int64_t kDefaultIntervalMs = 1000;
constexpr std::int64_t kMaxIntervalMs = 3600 * 1000;
constexpr std::int64_t kMaxCount = 1000000000;

struct Options {
  std::vector<std::string> configs;
  std::vector<std::string> modules;
  std::int64_t intervalMs = kDefaultIntervalMs;
  std::int64_t count = 0;  // 0: until stopped
  bool once = false;
  // Each poll after the first waits for a line of standard input.
  bool step = false;
  bool json = false;
  bool explain = false;
  bool strict = false;
  // Build and destroy the channels, reading no file.
  bool check = false;
  // The sections to run, by name; empty: all.
  std::vector<std::string> channels;
};

// Parses the command line into *options (argv's help switches of the
// system are rewritten to --help in place). Returns -1 to go on, or the
// exit status to end with (0 for --help and --version), having said why.
int ParseCommandLine(int argc, char** argv, Options* options);

// Writes `message`, UTF-8, to stderr as one line after the program's
// name, with control bytes escaped.
void ComplainUtf8(const std::string& message);
// As ComplainUtf8, for a message in the host's encoding.
void Complain(const std::string& message);

}  // namespace qelhost

#endif  // QELHOST_COMMAND_LINE_H_
