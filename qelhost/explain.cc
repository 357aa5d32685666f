#include "qelhost/explain.h"

#include <algorithm>
#include <memory>

#include "qel_file/changed_read.h"
#include "qel_file/file_channel.h"
#include "qel_file/line_reader.h"
#include "qel_file/scan_format.h"
#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

using nlohmann::ordered_json;

std::string Quoted(const std::string& bytes) { return "\"" + Escape(bytes, EscapeMode::kExact) + "\""; }
std::string Shown(const std::string& text) { return "'" + Escape(text, EscapeMode::kControl) + "'"; }

// What construction made of one parameter: a line, and its JSON fields.
void ExplainParam(qel::Param param, const qel::ParamValue& v, Explanation* report, ordered_json* fields) {
  const qel::ParamRule& rule = qel::RuleOf(param);
  const std::string key = rule.key;
  ordered_json field = {{"given", v.given}};
  if (rule.kind == qel::ParamKind::kFlag) {
    report->Step(key + (v.given ? ": set (any value sets it)" : ": not set"));
  } else if (v.text == nullptr) {
    report->Step(key + ": not given");
  } else {
    field["text"] = v.text;
    field["accepted"] = v.problem == nullptr;
    if (v.problem != nullptr) field["problem"] = v.problem;
    report->Step(key + " " + Shown(v.text) + (v.given ? "" : " (the default: no " + key + " parameter)") +
                 (v.problem == nullptr ? ": accepted" : std::string(": rejected: ") + v.problem));
  }
  (*fields)[key] = std::move(field);
}

// The last steps of every report: whether a value comes from the file, and
// what the channel delivered in the poll.
void Conclude(std::int64_t poll, bool delivers, const std::string& noValueReason, const std::vector<double>& delivered,
              Explanation* report) {
  report->Fields({{"delivers", delivers}});
  if (!delivers) report->Step("no value: " + noValueReason, {{"no_value_reason", noValueReason}});
  std::string values;
  for (double v : delivered) values += (values.empty() ? "" : ", ") + FullPrecision(v);
  report->Step("delivered in poll " + std::to_string(poll) + ": " + (values.empty() ? std::string("nothing") : values),
               {{"delivered", delivered}});
}

// Whether `a` and `b` are the same text when ASCII letters are folded.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return fold(x) == fold(y);
         });
}

}  // namespace

void Explanation::Step(std::string line, ordered_json fields) {
  lines_.push_back(std::move(line));
  Fields(std::move(fields));
}

void Explanation::Fields(ordered_json fields) {
  for (auto& field : fields.items()) fields_[field.key()] = std::move(field.value());
}

void Explanation::Write(const std::string& channel, EventWriter* writer) const {
  if (writer->format() == EventWriter::Format::kJson) {
    writer->Write("explain", channel, "", fields_);
  } else {
    for (const std::string& line : lines_) writer->Write("explain", channel, line);
  }
}

ChannelExplainer::ChannelExplainer(const Config& config) {
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::Param param = static_cast<qel::Param>(i);
    params_[i] = qel::ReadParam(param, config.Lookup(qel::RuleOf(param).key));
    rejected_ = rejected_ || params_[i].problem != nullptr;
  }
  const char* file = ParamOf(qel::Param::kFile).text;
  std::size_t nameOffset = 0;
  if (qel::ClassifyPath(file, &nameOffset) == qel::PathKind::kPattern) {
    folder_.assign(file, nameOffset);
    target_ = qel::WatchTarget{file, folder_.c_str(), file + nameOffset, &patternState_};
  } else {
    target_ = qel::WatchTarget{file, nullptr, nullptr};
  }
}

ChannelExplainer::~ChannelExplainer() {
  qel::FreeResumePoint(point_);
  qel::ReleasePatternState(&patternState_);
}

void ChannelExplainer::BeforePoll() {
  if (!rejected_) beforeOk_ = qel::ProbeTarget(target_, &before_);
}

bool ChannelExplainer::AfterPoll(std::int64_t poll, const std::vector<double>& delivered, Explanation* report) {
  *report = Explanation();
  report->Fields({{"poll", poll}});
  const bool first = poll == 1;
  if (first) {
    ordered_json params = ordered_json::object();
    std::vector<std::string> rejected;
    for (int i = 0; i < qel::kParamCount; ++i) {
      ExplainParam(static_cast<qel::Param>(i), params_[i], report, &params);
      if (params_[i].problem != nullptr) rejected.push_back(qel::RuleOf(static_cast<qel::Param>(i)).key);
    }
    report->Fields({{"parameters", params}, {"rejected", rejected}});
    if (rejected_) {
      std::string keys;
      for (const std::string& key : rejected) keys += (keys.empty() ? "" : ", ") + key;
      Conclude(poll, false, "the channel rejected " + keys + " when it was created, so it never reads its file",
               delivered, report);
      return true;
    }
  }
  if (rejected_) return false;

  const bool pattern = target_.pattern != nullptr;
  qel::PickedFile after;
  const bool afterOk = qel::ProbeTarget(target_, &after);
  const std::string statusError = afterOk || pattern ? std::string() : platform::LastErrorText();
  // Across a poll in which the file stayed the same, the channel read it
  // exactly when it differs from what the channel saw before. Otherwise
  // what it saw is unknown: `after` is taken as seen, so that a later poll
  // is explained only when the channel surely read in it.
  const bool stable = beforeOk_ && afterOk && qel::SameFile(target_, before_, after);
  const bool changed = stable && !(seen_ && qel::SameFile(target_, seenFile_, before_));
  if (changed || (!stable && afterOk)) {
    seen_ = true;
    seenFile_ = after;
  }
  if (!first && !changed) return false;
  if (!first) report->Step("poll " + std::to_string(poll) + ": the file changed since the channel last read it");

  report->Fields({{"file", target_.path}, {"path_kind", pattern ? "pattern" : "plain"}, {"status_ok", afterOk}});
  if (!afterOk) {
    if (pattern) {
      report->Step("pattern " + Shown(target_.path) + ": no regular file matches (or the folder cannot be listed)");
    } else {
      report->Step("status of " + Shown(target_.path) + ": failed: " + statusError, {{"status_error", statusError}});
    }
    Conclude(poll, false,
             pattern ? "no regular file in the folder matches the pattern (or the folder cannot be listed)"
                     : "the status call failed",
             delivered, report);
    return true;
  }
  const bool converted = ExplainRead(after, report);
  const bool delivers = report->fields().value("delivers", false);
  Conclude(poll, delivers, report->fields().value("no_value_reason", std::string()), delivered, report);
  return first || delivered.empty() || !converted;
}

bool ChannelExplainer::ExplainRead(const qel::PickedFile& probe, Explanation* report) {
  const bool pattern = target_.pattern != nullptr;
  const std::string path = pattern ? folder_ + probe.name : std::string(target_.path);
  const std::string modified = UtcTimeText(probe.status.mtime, probe.status.mtimeNanos);
  const std::string status = "status: ok, modified " + modified + ", " + std::to_string(probe.status.size) + " bytes";
  if (pattern) {
    // The folder is listed when its watch reported a change (or there is no
    // watch), at the probe before the poll or the one after it.
    const bool listed = probe.listed || before_.listed;
    report->Step("pattern " + Shown(target_.path) + ": picked " + Shown(path) +
                     (listed ? " from a listing of the folder" : ", the folder unchanged since it was last listed") +
                     "; " + status,
                 {{"picked", path}, {"folder_listed", listed}});
  } else {
    report->Step("file " + Shown(path) + ": " + status);
  }
  report->Fields({{"mtime", modified}, {"size", probe.status.size}});

  auto noValue = [report](const std::string& reason) {
    report->Fields({{"delivers", false}, {"no_value_reason", reason}});
    return false;
  };
  const bool firstLine = ParamOf(qel::Param::kFirstLine).given;
  const bool completeLines = qel::CompleteLinesOn(ParamOf(qel::Param::kCompleteLines));
  auto reader = std::make_unique<qel::LineReader>();
  const qel::ChangedRead read = qel::ReadChangedFile(path.c_str(), probe.status, {firstLine, completeLines}, &point_, reader.get());
  const qel::ReadOutcome outcome = read.outcome;
  const bool opened = outcome != qel::ReadOutcome::kNotOpened && outcome != qel::ReadOutcome::kNotRegular;
  report->Fields({{"opened", opened}});
  if (outcome == qel::ReadOutcome::kNotRegular) {
    report->Step("open: not tried: the path names no regular file");
    reading_.held = false;
    return noValue("the path names no regular file (a folder, a pipe or a device), which is never read");
  }
  if (outcome == qel::ReadOutcome::kNotOpened) {
    const std::string error = platform::ErrorText(read.openError);
    report->Step("open: failed: " + error, {{"open_error", read.openError}, {"open_error_text", error}});
    return noValue("the file cannot be opened for reading; the channel tries again at its next poll");
  }
  const std::string encoding = qel::TextEncodingName(reader->encoding());
  report->Fields({{"encoding", encoding}});
  if (read.resumed) {
    report->Step("read: went on from where the last read stopped, over the new bytes only",
                 {{"resumed", true}});
  } else {
    report->Step(std::string("read: the whole file: ") + qel::WholeReasonText(read.whole),
                 {{"resumed", false}, {"whole_reason", qel::WholeReasonText(read.whole)}});
  }
  if (outcome == qel::ReadOutcome::kReadError || outcome == qel::ReadOutcome::kNoText) {
    const bool error = outcome == qel::ReadOutcome::kReadError;
    if (!error) reading_.held = false;
    report->Step("read: encoding " + encoding + "; " + (error ? "read error" : "no text"),
                 {{"read", error ? "read error" : "no text"}});
    return noValue(error ? "reading the file failed; the channel tries again at its next poll"
                         : "the file yielded no characters");
  }

  const std::string piece(reader->text(), reader->length());
  const std::size_t nul = piece.find('\0');
  const std::size_t seen = std::min(nul, piece.size());
  std::string line = "read: encoding " + encoding + "; " + (firstLine ? "first piece " : "last piece ") +
                     Quoted(piece) + " (" + std::to_string(piece.size()) + " characters)";
  ordered_json fields = {{"read", "text"}, {"piece", piece}, {"piece_escaped", Escape(piece, EscapeMode::kExact)}};
  if (nul != std::string::npos) {
    line += "; the scan sees only the " + std::to_string(nul) + " characters before its first NUL";
    fields["scan_text_length"] = nul;
  }
  report->Step(line, fields);
  if (outcome == qel::ReadOutcome::kChangedWhileRead) {
    report->Step("check: the text that decided the value changed while it was read");
    return noValue("the file changed under the read; the channel reads it again at its next poll");
  }
  if (outcome == qel::ReadOutcome::kCut) {
    report->Step("check: the last line has no newline yet and the file kept growing while it was read");
    return noValue("the writer was still writing the last line; the channel reads on at its next poll");
  }
  report->Step("check: the text that decided the value is still in the file");
  const qel::Reading last = reading_;
  reading_.held = false;
  const bool unfinished = !firstLine && !piece.empty() && piece.back() != '\n' && !reader->state().ended;
  if (unfinished && reader->metFinishedLine() && !completeLines) {
    report->Step("advice: the last line has no newline, while the lines before it have: the writer may not have "
                 "finished it; CompleteLines = 1 reads only lines that end in a newline",
                 {{"unfinished_last_line", true}});
  }

  const std::string format = ParamOf(qel::Param::kScanFormat).text;
  qel::ScanTrace trace;
  qel::TraceScan(format.c_str(), reader->text(), ParamOf(qel::Param::kDecimalSeparator).text[0], &trace);
  const double value = trace.converted ? static_cast<double>(trace.value) : 0.0;
  report->Step(
      std::string("scan: stopped after ") + std::to_string(trace.formatStop) +
          (trace.formatStop == 1 ? " byte" : " bytes") + " of the format (" +
          (trace.formatStop < format.size() ? "at " + Shown(format.substr(trace.formatStop)) : std::string("its end")) +
          ") and " + std::to_string(trace.textStop) + " of the text (" +
          (trace.textStop < seen ? "at " + Quoted(piece.substr(trace.textStop, seen - trace.textStop))
                                 : std::string("its end")) +
          "): " + trace.stop,
      {{"scan",
        {{"format_stop", trace.formatStop},
         {"format_rest", format.substr(trace.formatStop)},
         {"text_stop", trace.textStop},
         {"text_rest", piece.substr(std::min(trace.textStop, seen), seen - std::min(trace.textStop, seen))},
         {"stop", trace.stop}}}});
  if (!trace.converted) {
    report->Fields({{"converted", false}, {"value", value}, {"value_text", FullPrecision(value)}});
    report->Step("value: the conversion read no number");
    return noValue("no number in the line, so nothing is delivered (the channel logs the first such line after a value)");
  }
  report->Step("value: the conversion matched, giving " + FullPrecision(value),
               {{"converted", true}, {"value", value}, {"value_text", FullPrecision(value)}, {"delivers", true}});
  if (completeLines) {
    const qel::Reading found{true, read.seen, reader->textEnd(), trace.value};
    const bool again = qel::SameReading(last, found) && readingPath_ == path;
    reading_ = found;
    readingPath_ = path;
    if (again) {
      report->Step("once: this line is the one whose value the channel delivered last; the file grew since, but by "
                   "no finished line",
                   {{"same_reading", true}});
      noValue("the reading was delivered already (CompleteLines delivers each line once)");
    }
  }
  return trace.converted;
}

Explanation ExplainRefused(const Config& config) {
  Explanation report;
  const char* type = config.Lookup(qel::kTypeKey);
  const std::string key = qel::kTypeKey;
  const std::string wanted = std::string(qel::kModuleName) + " builds a channel only for " + key + " = " +
                             qel::kChannelType;
  if (type == nullptr || type == qel::AllOnesText()) {
    report.Step(key + ": not given; " + wanted, {{"type_given", false}});
  } else if (EqualIgnoringCase(type, qel::kChannelType)) {
    report.Step(key + " " + Shown(type) + ": " + key + " is matched exactly: write " + qel::kChannelType +
                    " in upper case",
                {{"type_given", true}, {"type", type}, {"type_case_differs", true}});
  } else {
    report.Step(key + " " + Shown(type) + ": " + wanted, {{"type_given", true}, {"type", type}});
  }
  return report;
}

}  // namespace qelhost
