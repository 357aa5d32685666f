// The reports of the module (host/poll_report.h), as a host program that
// links this file receives them: it exports the sink that the module looks
// up, keeps a copy of the last poll report of each channel until it is
// taken, and the reports of a channel's parameters from its creation. Programs that play the host without linking this file offer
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
  std::string field;
  std::string header;
  std::string passedOver;
  std::string passedOverWhy;
};

// How the module read one parameter of a channel, with copies of its
// texts (empty for a null text; `hasText` tells a null text from an
// empty one).
struct ReceivedParam {
  qel::ParamReport fields{};
  std::string key;
  std::string text;
  bool hasText = false;
  std::string problem;
  std::string rule;
  std::string absent;
};

// Takes the last report that came for `channel` since the last call, into
// *report, and forgets it. Returns false when none came.
bool TakePollReport(const qel::Channel* channel, ReceivedReport* report);

// Takes the parameter reports that came for `channel` (at its creation),
// in the order of their index, and forgets them; empty when none came.
std::vector<ReceivedParam> TakeParamReports(const qel::Channel* channel);

// Forgets every report kept for `channel` (whose storage may be reused).
void ForgetReports(const qel::Channel* channel);

// The sentences that say which reports, or which module's offer of
// reports, were refused for their size since the last call; cleared by it.
std::vector<std::string> TakeReportRefusals();

// The take function that the sink hands a module: copies `report` when its
// version is kReportLayoutVersion and its size that of its kind, else
// refuses it with a sentence for TakeReportRefusals.
void QEL_CALL ReceivePollReport(qel::Channel* channel, const qel::ReportHead* report);

}  // namespace qelhost

// The sink (qel::PollReportSinkFn), exported under kPollReportSinkName:
// ReceivePollReport for a module whose poll reports have kPollReportSize
// bytes;
// null, with a sentence for TakeReportRefusals, for any other size.
#if defined(_WIN32)
extern "C" __declspec(dllexport) qel::PollReportTakeFn QEL_CALL QelPollReportSink(std::uint32_t reportSize);
#else
extern "C" __attribute__((visibility("default"))) qel::PollReportTakeFn QEL_CALL
QelPollReportSink(std::uint32_t reportSize);
#endif

#endif  // QELHOST_POLL_REPORTS_H_
