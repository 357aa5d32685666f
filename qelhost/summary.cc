/*
 * Turns a finished run's outcome into closing events, complaints and an exit status. EndOfRun
 * chooses the path: a check goes to EndOfCheck, and a counted run is reported in place. Both paths
 * write the summary event before judging the status, so the event appears even when the run
 * failed. The status is replaced only while it is still 0, so the first cause found wins, and
 * Strict comes last.
 */
#include "qelhost/summary.h"

#include <string>
#include <vector>

namespace qelhost {

namespace {

std::string PollsText(std::int64_t polls) { return std::to_string(polls) + (polls == 1 ? " poll" : " polls"); }

// The status of a run that ended with `status` so far under --strict.
int Strict(const Options& options, const RunOutcome& outcome, int status) {
  // Either count alone is enough, but an earlier failure keeps its own status and this complaint
  // is not printed.
  if (status == 0 && options.strict && (outcome.warnings > 0 || outcome.refused > 0)) {
    Complain("--strict: " + CountText(outcome.warnings, "warning") + " and " +
             CountText(outcome.refused, "configuration") + " that no module accepted");
    return kExitStrict;
  }
  return status;
}

int EndOfCheck(const Options& options, const RunOutcome& outcome, EventWriter* writer) {
  writer->Write("summary", "",
                CountText(outcome.built, "channel") + " built, " + std::to_string(outcome.rejected.size()) +
                    " of them with a parameter rejected; " + CountText(outcome.warnings, "warning") + "; " +
                    std::to_string(outcome.refused) + " refused; no file read",
                {{"built", outcome.built},
                 {"rejected", outcome.rejected.size()},
                 {"rejected_channels", outcome.rejected},
                 {"warnings", outcome.warnings},
                 {"refused", outcome.refused},
                 {"polls", 0}});
  int status = outcome.status;
  // This only informs: the status stays as it was, since an unreported channel is not counted as
  // rejected.
  if (!outcome.unreported.empty()) {
    Complain("--check: the module reported no parameters of " + NameList(outcome.unreported) +
             ", so whether it rejected one is not known");
  }
  if (status == 0 && !outcome.rejected.empty()) {
    Complain("--check: " + std::to_string(outcome.rejected.size()) + " of " + CountText(outcome.built, "channel") +
             " rejected a parameter: " + NameList(outcome.rejected));
    status = kExitError;
  }
  return Strict(options, outcome, status);
}

}  // namespace

int EndOfRun(const Options& options, const RunOutcome& outcome, EventWriter* writer) {
  if (!outcome.loaded) return outcome.status;
  if (options.check) return EndOfCheck(options, outcome, writer);
  // With a count of 0 there is no summary, and --strict is not applied either.
  if (options.count == 0) return outcome.status;
  std::vector<std::string> names;
  // Made an array explicitly, so that a run without silent channels reports [] and not null.
  nlohmann::ordered_json silent = nlohmann::ordered_json::array();
  for (const SilentChannel& s : outcome.silent) {
    names.push_back(s.name);
    silent.push_back({{"channel", s.name}, {"reason", s.reason}});
    writer->Write("silent", s.name, "no value in " + PollsText(outcome.polls) + ": " + s.reason,
                  {{"reason", s.reason}, {"polls", outcome.polls}});
  }
  // Every silent channel must be among the built ones: 5 built with 2 silent gives 3, but more
  // silent than built would wrap round to a huge unsigned number.
  const std::size_t delivered = outcome.built - outcome.silent.size();
  writer->Write("summary", "",
                CountText(outcome.built, "channel") + " built: " + std::to_string(delivered) + " delivered, " +
                    std::to_string(outcome.silent.size()) + " silent; " + CountText(outcome.warnings, "warning") +
                    "; " + std::to_string(outcome.refused) + " refused",
                {{"built", outcome.built},
                 {"delivered", delivered},
                 {"silent", outcome.silent.size()},
                 {"silent_channels", silent},
                 {"warnings", outcome.warnings},
                 {"refused", outcome.refused},
                 {"polls", outcome.polls}});
  int status = outcome.status;
  // Tested before Strict, so a silent channel outranks warnings and refusals.
  if (status == 0 && !outcome.silent.empty()) {
    Complain("no value from " + std::to_string(outcome.silent.size()) + " of " + std::to_string(outcome.built) +
             " channels in " + PollsText(outcome.polls) + ": " + NameList(names));
    status = kExitNoValue;
  }
  return Strict(options, outcome, status);
}

}  // namespace qelhost
