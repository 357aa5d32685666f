// The host's side of a qelhost run: loads the modules, offers them the
// sections, and polls the channels built as the host does (once each, at
// every interval), printing everything that the channels hand the host;
// then destroys them and tells what the run came to.
#ifndef QELHOST_SESSION_H_
#define QELHOST_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qelhost/command_line.h"
#include "qelhost/config_sources.h"
#include "qelhost/events.h"

namespace qelhost {

// A channel that delivered no value in the whole run, and why, in the
// module's words from its last report that told a reason.
struct SilentChannel {
  std::string name;
  std::string reason;
};

// What a run came to, for its summary and exit status (summary.h).
struct RunOutcome {
  // kExitError when a module did not load, no module accepted any
  // configuration, or a section was not offered; 0 otherwise.
  int status = 0;
  // False when a module did not load: nothing ran, and there is nothing to
  // sum up.
  bool loaded = true;
  std::size_t built = 0;
  std::size_t warnings = 0;
  std::size_t refused = 0;
  std::int64_t polls = 0;
  std::vector<SilentChannel> silent;
  // The channels whose module reported a rejected parameter, and those
  // whose module reported none of their parameters.
  std::vector<std::string> rejected;
  std::vector<std::string> unreported;
};

// Runs `read`'s sections as `options` say, writing the events through
// `writer`; `warnings` counts the warnings given before.
RunOutcome RunSession(const Options& options, const ReadSections& read, EventWriter* writer, std::size_t warnings);

}  // namespace qelhost

#endif  // QELHOST_SESSION_H_
