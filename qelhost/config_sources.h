// The configurations that the qelhost program reads: each CONFIG decoded,
// parsed into its sections, the sections that --channel names kept, their
// texts converted to the host's encoding, and every problem reported.
#ifndef QELHOST_CONFIG_SOURCES_H_
#define QELHOST_CONFIG_SOURCES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "qelhost/config_file.h"
#include "qelhost/events.h"

namespace qelhost {

// A configuration as it was read.
struct ConfigSource {
  std::string path;
  ConfigEncoding encoding;
};

// A problem with a configuration, as it is reported: its text in UTF-8,
// and the configuration and line it is about (0: none).
struct ConfigProblem {
  std::string text;
  std::string source;
  int line = 0;
};

// The configurations as read: their sections, and for each section the
// problem that keeps it from being offered to the modules (a character
// that the host's encoding cannot hold), or an empty text.
struct ReadSections {
  std::vector<ChannelSection> sections;
  std::vector<ConfigProblem> notHeld;
  std::vector<ConfigSource> sources;
};

// Prints `problem` to stderr when `shown`, and with --json also as an
// "error" event through `writer`.
void ReportProblem(const ConfigProblem& problem, bool shown, EventWriter* writer);

// Reads every configuration and keeps the sections that `channels` names
// (all when it is empty). Prints each problem (see ReportProblem); prints
// each warning about the channel names to stderr and adds it to
// *warnings. Returns -1 to go on, kExitError when a configuration is bad,
// kExitUsage when a name of `channels` is no section's.
int ReadConfigs(const std::vector<std::string>& paths, const std::vector<std::string>& channels,
                EventWriter* writer, ReadSections* read, std::size_t* warnings);

}  // namespace qelhost

#endif  // QELHOST_CONFIG_SOURCES_H_
