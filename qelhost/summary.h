// The end of a qelhost run: the line for each silent channel, the summary
// event, the last line on stderr and the exit status.
#ifndef QELHOST_SUMMARY_H_
#define QELHOST_SUMMARY_H_

#include "qelhost/command_line.h"
#include "qelhost/events.h"
#include "qelhost/session.h"

namespace qelhost {

// Tells what `outcome` came to as `options` asked for it: after a --once
// or --count run a "silent" event for each channel that delivered nothing,
// with its reason, then the summary; after a --check its summary. Returns
// the exit status (kExitStatusHelp): outcome.status when it is not 0, else
// kExitError for a --check with a rejected parameter, kExitNoValue for a
// silent channel, kExitStrict for warnings or refusals under --strict.
int EndOfRun(const Options& options, const RunOutcome& outcome, EventWriter* writer);

}  // namespace qelhost

#endif  // QELHOST_SUMMARY_H_
