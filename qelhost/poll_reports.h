// The reports of the module's polls (host/poll_report.h), as a host program
// that links this file receives them: it exports the sink that the module
// looks up, and keeps a copy of the last report of each channel until it
// is taken. Programs that play the host without linking this file offer
// no sink, as the real host does, and the module fills no reports.
#ifndef QELHOST_POLL_REPORTS_H_
#define QELHOST_POLL_REPORTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/poll_report.h"

namespace qelhost {

// A report received, with copies of its texts. fields' text pointers are
// cleared; the copies stand in for them (empty for a null text).
struct ReceivedReport {
  qel::PollReport fields{};
  std::string text;
  std::string pickedName;
  std::string openedPath;
  std::string encodingName;
  std::string wholeReason;
  std::string listingText;
  std::string scanStop;
  std::string noValueText;
};

// Takes the last report that came for `channel` since the last call, into
// *report, and forgets it. Returns false when none came.
bool TakePollReport(const qel::Channel* channel, ReceivedReport* report);

// The sentences that say which reports, or which module's offer of
// reports, were refused for their size since the last call; cleared by it.
std::vector<std::string> TakeReportRefusals();

// The take function that the sink hands a module: copies `report` when its
// size is kPollReportSize, else refuses it with a sentence for
// TakeReportRefusals.
void QEL_CALL ReceivePollReport(qel::Channel* channel, const qel::PollReport* report);

}  // namespace qelhost

// The sink (qel::PollReportSinkFn), exported under kPollReportSinkName:
// ReceivePollReport for a module whose reports have kPollReportSize bytes;
// null, with a sentence for TakeReportRefusals, for any other size.
#if defined(_WIN32)
extern "C" __declspec(dllexport) qel::PollReportTakeFn QEL_CALL QelPollReportSink(std::uint32_t reportSize);
#else
extern "C" __attribute__((visibility("default"))) qel::PollReportTakeFn QEL_CALL
QelPollReportSink(std::uint32_t reportSize);
#endif

#endif  // QELHOST_POLL_REPORTS_H_
