#include "qelhost/poll_reports.h"

#include <map>
#include <mutex>

namespace qelhost {

namespace {

static_assert(sizeof qel::kPollReportSinkName == sizeof "QelPollReportSink",
              "the sink's export has the name the module looks up");

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::map<const qel::Channel*, ReceivedReport>& Reports() {
  static std::map<const qel::Channel*, ReceivedReport> reports;
  return reports;
}
std::vector<std::string>& Refusals() {
  static std::vector<std::string> refusals;
  return refusals;
}

std::string Copy(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

void Refuse(const std::string& what, std::uint32_t size) {
  std::lock_guard<std::mutex> hold(Lock());
  Refusals().push_back(what + " of " + std::to_string(size) + " bytes refused: this host reads reports of " +
                       std::to_string(qel::kPollReportSize) +
                       " bytes, so the module and the host are of different versions; its polls are not explained");
}

}  // namespace

void QEL_CALL ReceivePollReport(qel::Channel* channel, const qel::PollReport* report) {
  // Only the size is read before it is known to be the size of this layout.
  if (report->size != qel::kPollReportSize) {
    Refuse("a poll report", report->size);
    return;
  }
  ReceivedReport copy;
  copy.fields = *report;
  if (report->text != nullptr) copy.text.assign(report->text, report->textLength);
  copy.pickedName = Copy(report->pickedName);
  copy.openedPath = Copy(report->openedPath);
  copy.encodingName = Copy(report->encodingName);
  copy.wholeReason = Copy(report->wholeReason);
  copy.listingText = Copy(report->listingText);
  copy.scanStop = Copy(report->scanStop);
  copy.noValueText = Copy(report->noValueText);
  for (const char** text : {&copy.fields.text, &copy.fields.pickedName, &copy.fields.openedPath,
                            &copy.fields.encodingName, &copy.fields.wholeReason, &copy.fields.listingText,
                            &copy.fields.scanStop, &copy.fields.noValueText}) {
    *text = nullptr;
  }
  std::lock_guard<std::mutex> hold(Lock());
  Reports()[channel] = std::move(copy);
}

bool TakePollReport(const qel::Channel* channel, ReceivedReport* report) {
  std::lock_guard<std::mutex> hold(Lock());
  auto it = Reports().find(channel);
  if (it == Reports().end()) return false;
  *report = std::move(it->second);
  Reports().erase(it);
  return true;
}

std::vector<std::string> TakeReportRefusals() {
  std::lock_guard<std::mutex> hold(Lock());
  std::vector<std::string> taken;
  taken.swap(Refusals());
  return taken;
}

}  // namespace qelhost

qel::PollReportTakeFn QEL_CALL QelPollReportSink(std::uint32_t reportSize) {
  if (reportSize == qel::kPollReportSize) return &qelhost::ReceivePollReport;
  qelhost::Refuse("the module's offer of poll reports", reportSize);
  return nullptr;
}
