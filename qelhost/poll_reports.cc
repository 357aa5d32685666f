/*
 * Receives a module's reports through an exported function and keeps deep copies of them, by
 * channel address, until the host program takes them. The exported sink compares the size of a
 * poll report and hands out ReceivePollReport, which checks each report again before it stores it.
 * What does not fit is turned into a sentence in a list of refusals. One mutex guards the two maps
 * and that list; each function locks it for itself, so none may be called with the lock held.
 */
#include "qelhost/poll_reports.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qelhost {

namespace {

static_assert(sizeof qel::kPollReportSinkName == sizeof "QelPollReportSink",
              "the sink's export has the name the module looks up");

// The lock and the containers are function-local statics, built at first use, so a report that
// arrives while other globals are still being initialised finds them ready.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
// Holds at most one poll report per channel, whereas Params() collects a list for each.
std::map<const qel::Channel*, ReceivedReport>& Reports() {
  static std::map<const qel::Channel*, ReceivedReport> reports;
  return reports;
}
std::map<const qel::Channel*, std::vector<ReceivedParam>>& Params() {
  static std::map<const qel::Channel*, std::vector<ReceivedParam>> params;
  return params;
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

void RefuseVersion(std::uint32_t version) {
  std::lock_guard<std::mutex> hold(Lock());
  Refusals().push_back("reports of layout version " + std::to_string(version) +
                       " refused: this host reads version " + std::to_string(qel::kReportLayoutVersion) +
                       ", so the module and the host are of different versions; its polls and parameters are not "
                       "explained");
}

// The copy is finished before the lock is taken, so that other callers wait only for the push.
void ReceiveParam(qel::Channel* channel, const qel::ParamReport* report) {
  ReceivedParam copy;
  copy.fields = *report;
  copy.key = Copy(report->key);
  copy.hasText = report->text != nullptr;
  copy.text = Copy(report->text);
  copy.problem = Copy(report->problem);
  copy.rule = Copy(report->rule);
  copy.absent = Copy(report->absent);
  // The structure was copied whole, so its pointers still lead to the sender's memory, whose
  // lifetime is not controlled here. Clearing them keeps a later reader from following them.
  for (const char** text : {&copy.fields.key, &copy.fields.text, &copy.fields.problem, &copy.fields.rule,
                            &copy.fields.absent}) {
    *text = nullptr;
  }
  std::lock_guard<std::mutex> hold(Lock());
  Params()[channel].push_back(std::move(copy));
}

}  // namespace

void QEL_CALL ReceivePollReport(qel::Channel* channel, const qel::ReportHead* head) {
  // Only the head is read before the layout is known to be this host's.
  if (head->version != qel::kReportLayoutVersion) {
    RefuseVersion(head->version);
    return;
  }
  // The cast is made only once kind and size both match; a parameter report of another size fails
  // this test and the next one, and ends in Refuse.
  if (head->kind == qel::kReportKindParam && head->size == qel::kParamReportSize) {
    ReceiveParam(channel, reinterpret_cast<const qel::ParamReport*>(head));
    return;
  }
  if (head->kind != qel::kReportKindPoll || head->size != qel::kPollReportSize) {
    Refuse(head->kind == qel::kReportKindParam ? "a parameter report" : "a poll report", head->size);
    return;
  }
  const qel::PollReport* report = reinterpret_cast<const qel::PollReport*>(head);
  ReceivedReport copy;
  copy.fields = *report;
  // The text is copied by its given length, so NUL bytes inside it survive; Copy would stop at the
  // first one.
  if (report->text != nullptr) copy.text.assign(report->text, report->textLength);
  copy.pickedName = Copy(report->pickedName);
  copy.openedPath = Copy(report->openedPath);
  copy.encodingName = Copy(report->encodingName);
  copy.wholeReason = Copy(report->wholeReason);
  copy.listingText = Copy(report->listingText);
  copy.scanStop = Copy(report->scanStop);
  copy.noValueText = Copy(report->noValueText);
  copy.field = Copy(report->field);
  copy.header = Copy(report->header);
  copy.passedOver = Copy(report->passedOver);
  copy.passedOverWhy = Copy(report->passedOverWhy);
  for (const char** text : {&copy.fields.text, &copy.fields.pickedName, &copy.fields.openedPath,
                            &copy.fields.encodingName, &copy.fields.wholeReason, &copy.fields.listingText,
                            &copy.fields.scanStop, &copy.fields.noValueText, &copy.fields.field,
                            &copy.fields.header, &copy.fields.passedOver, &copy.fields.passedOverWhy}) {
    *text = nullptr;
  }
  std::lock_guard<std::mutex> hold(Lock());
  // Replaces a report that was not taken: after two polls without a TakePollReport between them,
  // only the second is left.
  Reports()[channel] = std::move(copy);
}

// When nothing is stored, *report keeps what it held before the call.
bool TakePollReport(const qel::Channel* channel, ReceivedReport* report) {
  std::lock_guard<std::mutex> hold(Lock());
  auto it = Reports().find(channel);
  if (it == Reports().end()) return false;
  *report = std::move(it->second);
  Reports().erase(it);
  return true;
}

std::vector<ReceivedParam> TakeParamReports(const qel::Channel* channel) {
  std::lock_guard<std::mutex> hold(Lock());
  std::vector<ReceivedParam> taken;
  auto it = Params().find(channel);
  if (it == Params().end()) return taken;
  taken = std::move(it->second);
  Params().erase(it);
  // Reports that arrived with the indexes 2, 0, 1 come out as 0, 1, 2; the stable sort leaves
  // reports of equal index in order of arrival.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const ReceivedParam& a, const ReceivedParam& b) { return a.fields.index < b.fields.index; });
  return taken;
}

// Has to run before another channel can get the same address: its parameter reports would
// otherwise be appended to those left by the old one, and an old poll report could be taken as its
// own.
void ForgetReports(const qel::Channel* channel) {
  std::lock_guard<std::mutex> hold(Lock());
  Reports().erase(channel);
  Params().erase(channel);
}

std::vector<std::string> TakeReportRefusals() {
  std::lock_guard<std::mutex> hold(Lock());
  std::vector<std::string> taken;
  // The swap with an empty vector hands over the sentences and clears the list in one step under
  // the lock.
  taken.swap(Refusals());
  return taken;
}

}  // namespace qelhost

// Only the size of poll reports is settled here; the layout version and the size of parameter
// reports are checked when a report arrives.
qel::PollReportTakeFn QEL_CALL QelPollReportSink(std::uint32_t reportSize) {
  if (reportSize == qel::kPollReportSize) return &qelhost::ReceivePollReport;
  qelhost::Refuse("the module's offer of poll reports", reportSize);
  return nullptr;
}
