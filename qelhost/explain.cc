#include "qelhost/explain.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include "qel_file/changed_read.h"
#include "qel_file/file_channel.h"
#include "qel_file/file_pattern.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"
#include "qel_file/scan_format.h"
#include "qelhost/host_platform.h"

namespace qelhost {

namespace {

std::string TimeText(std::int64_t seconds, std::int32_t nanos) {
  const std::tm utc = platform::UniversalTime(static_cast<std::time_t>(seconds));
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09dZ", static_cast<int>(nanos));
  return std::string(stamp) + fraction;
}

std::string Quoted(const std::string& bytes) { return "\"" + Escape(bytes, EscapeMode::kExact) + "\""; }

}  // namespace

Explanation Explain(const Config& config, const std::vector<double>& delivered) {
  Explanation e;
  e.delivered = delivered;
  const char* file = config.Lookup("File");
  e.fileGiven = file != nullptr;
  e.file = e.fileGiven ? file : qel::kDefaultPath;
  const char* format = config.Lookup("ScanFormat");
  e.formatGiven = format != nullptr;
  e.scanFormat = e.formatGiven ? format : qel::kDefaultScanFormat;
  e.firstLine = config.Lookup("FirstLine") != nullptr;
  const char* separator = config.Lookup("DecimalSeparator");
  e.separatorGiven = separator != nullptr;
  e.decimalSeparator = e.separatorGiven ? separator : qel::kDefaultDecimalSeparator;

  std::size_t nameOffset = 0;
  const qel::PathKind kind = qel::ClassifyPath(e.file.c_str(), &nameOffset);
  const bool pattern = kind == qel::PathKind::kPattern;
  e.pathKind = kind == qel::PathKind::kPlain ? "plain" : pattern ? "pattern" : "wildcard in folder";
  if (kind == qel::PathKind::kWildcardInFolder) e.rejected.push_back("File");
  if (const char* problem = qel::CheckScanFormat(e.scanFormat.c_str())) {
    e.formatProblem = problem;
    e.rejected.push_back("ScanFormat");
  }
  e.separatorAccepted = qel::IsDecimalSeparator(e.decimalSeparator.c_str());
  if (!e.separatorAccepted) e.rejected.push_back("DecimalSeparator");
  std::string rejectedKeys;
  for (const std::string& key : e.rejected) rejectedKeys += (rejectedKeys.empty() ? "" : ", ") + key;
  const std::string rejection = "the channel rejected " + rejectedKeys + " when it was created, so it never reads its file";
  if (kind == qel::PathKind::kWildcardInFolder) {
    e.noValueReason = rejection;
    return e;
  }

  const std::string folder = e.file.substr(0, nameOffset);
  const qel::WatchTarget target{e.file.c_str(), pattern ? folder.c_str() : nullptr,
                                pattern ? e.file.c_str() + nameOffset : nullptr};
  qel::PickedFile before;
  e.statusOk = qel::ProbeTarget(target, &before);
  if (!e.statusOk) {
    if (!pattern) e.statusError = platform::LastErrorText();
    e.noValueReason = pattern ? "no regular file in the folder matches the pattern (or the folder cannot be listed)"
                              : "the status call failed";
    return e;
  }
  e.mtime = before.status.mtime;
  e.mtimeNanos = before.status.mtimeNanos;
  e.size = before.status.size;
  std::string path = e.file;
  if (pattern) {
    e.picked = true;
    path = folder + before.name;
    e.pickedPath = path;
  }
  if (!e.rejected.empty()) {
    e.noValueReason = rejection;
    return e;
  }

  auto reader = std::make_unique<qel::LineReader>();
  const qel::ChangedRead read = qel::ReadChangedFile(path.c_str(), before.status, e.firstLine, nullptr, reader.get());
  const qel::ReadOutcome outcome = read.outcome;
  e.opened = outcome != qel::ReadOutcome::kNotOpened;
  if (e.opened) e.encoding = qel::TextEncodingName(reader->encoding());
  switch (outcome) {
    case qel::ReadOutcome::kNotRegular:
      e.opened = false;
      e.noValueReason = "the path names no regular file (a folder, a pipe or a device), which is never read";
      return e;
    case qel::ReadOutcome::kNotOpened:
      e.noValueReason = "the file cannot be opened for reading (" + platform::ErrorText(read.openError) +
                        "); the channel tries again at its next poll";
      return e;
    case qel::ReadOutcome::kReadError:
      e.read = "read error";
      e.noValueReason = "reading the file failed";
      return e;
    case qel::ReadOutcome::kNoText:
      e.read = "no text";
      e.noValueReason = "the file yielded no characters";
      return e;
    case qel::ReadOutcome::kChangedWhileRead:
    case qel::ReadOutcome::kCut:
    case qel::ReadOutcome::kText:
      e.read = "text";
      e.piece.assign(reader->text(), reader->length());
      break;
  }
  e.unchanged = outcome == qel::ReadOutcome::kText;
  if (outcome == qel::ReadOutcome::kCut) {
    e.noValueReason = "the last line had no newline yet and the file grew while it was read; the channel reads on at its next poll";
    return e;
  }
  if (!e.unchanged) {
    e.noValueReason = "the text that decided the value changed while it was read; the channel reads it again at its next poll";
    return e;
  }

  qel::ScanTrace trace;
  qel::TraceScan(e.scanFormat.c_str(), reader->text(), e.decimalSeparator[0], &trace);
  e.scanned = true;
  e.formatStop = trace.formatStop;
  e.textStop = trace.textStop;
  e.scanStop = trace.stop;
  e.converted = trace.converted;
  e.value = trace.converted ? static_cast<double>(trace.value) : 0.0;
  e.delivers = trace.converted;
  if (!e.delivers) {
    e.noValueReason = "the float conversion read no number, so nothing is delivered (the channel logs the first such line after a value)";
  }
  return e;
}

void WriteExplanation(const Explanation& e, const std::string& channel, EventWriter* writer) {
  std::vector<std::string> lines;
  nlohmann::ordered_json fields = {{"file", e.file},
                           {"file_given", e.fileGiven},
                           {"path_kind", e.pathKind},
                           {"first_line", e.firstLine},
                           {"scan_format", e.scanFormat},
                           {"scan_format_given", e.formatGiven},
                           {"scan_format_accepted", e.formatProblem.empty()},
                           {"delivered", e.delivered}};

  lines.push_back("file '" + e.file + "'" + (e.fileGiven ? "" : " (the default: no File parameter)") +
                  (e.pathKind == "pattern" ? ", a pattern" : "") +
                  (e.firstLine ? "; reads the first line (FirstLine is set)" : "; reads the last line"));
  lines.push_back("scan format '" + Escape(e.scanFormat, EscapeMode::kControl) + "'" +
                  (e.formatGiven ? "" : " (the default: no ScanFormat parameter)") +
                  (e.formatProblem.empty() ? ": accepted" : ": rejected: " + e.formatProblem));
  if (!e.formatProblem.empty()) fields["scan_format_problem"] = e.formatProblem;
  fields["decimal_separator"] = e.decimalSeparator;
  fields["decimal_separator_given"] = e.separatorGiven;
  fields["decimal_separator_accepted"] = e.separatorAccepted;
  if (e.separatorGiven || !e.separatorAccepted) {
    lines.push_back("decimal separator '" + Escape(e.decimalSeparator, EscapeMode::kControl) + "'" +
                    (e.separatorAccepted ? ": accepted" : std::string(": rejected: ") + qel::kDecimalSeparatorRule));
  }
  fields["rejected"] = e.rejected;

  if (e.pathKind != "wildcard in folder") {
    fields["status_ok"] = e.statusOk;
    if (e.picked) fields["picked"] = e.pickedPath;
    if (!e.statusOk) {
      if (!e.statusError.empty()) fields["status_error"] = e.statusError;
      lines.push_back(e.pathKind == "pattern" ? "pattern: no regular file matches (or the folder cannot be listed)"
                                              : "status: failed: " + e.statusError);
    } else {
      fields["mtime"] = TimeText(e.mtime, e.mtimeNanos);
      fields["size"] = e.size;
      lines.push_back((e.picked ? "picked '" + e.pickedPath + "'; status: ok" : std::string("status: ok")) +
                      ", modified " + TimeText(e.mtime, e.mtimeNanos) + ", " + std::to_string(e.size) + " bytes");
    }
  }
  if (e.statusOk && e.formatProblem.empty()) {
    fields["opened"] = e.opened;
    if (!e.opened) lines.push_back("open: failed");
  }
  if (!e.read.empty()) {
    fields["read"] = e.read;
    fields["encoding"] = e.encoding;
    std::string line = "read: encoding " + e.encoding + "; ";
    if (e.read == "text") {
      fields["piece"] = e.piece;
      fields["piece_escaped"] = Escape(e.piece, EscapeMode::kExact);
      line += (e.firstLine ? "first piece " : "last piece ") + Quoted(e.piece) + " (" +
              std::to_string(e.piece.size()) + " characters)";
      const std::size_t nul = e.piece.find('\0');
      if (nul != std::string::npos) {
        line += "; the scan sees only the " + std::to_string(nul) + " characters before its first NUL";
        fields["scan_text_length"] = nul;
      }
    } else {
      line += e.read;
    }
    lines.push_back(line);
  }
  if (e.scanned) {
    const std::size_t seen = std::min(e.piece.find('\0'), e.piece.size());
    fields["scan"] = {{"format_stop", e.formatStop},
                      {"format_rest", e.scanFormat.substr(e.formatStop)},
                      {"text_stop", e.textStop},
                      {"text_rest", e.piece.substr(e.textStop, seen - e.textStop)},
                      {"stop", e.scanStop}};
    fields["converted"] = e.converted;
    fields["value"] = e.value;
    fields["value_text"] = FullPrecision(e.value);
    lines.push_back("scan: stopped after " + std::to_string(e.formatStop) + (e.formatStop == 1 ? " byte" : " bytes") +
                    " of the format (" +
                    (e.formatStop < e.scanFormat.size() ? "at '" + Escape(e.scanFormat.substr(e.formatStop),
                                                                       EscapeMode::kControl) + "'"
                                                        : std::string("its end")) +
                    ") and " + std::to_string(e.textStop) + " of the text (" +
                    (e.textStop < seen ? "at " + Quoted(e.piece.substr(e.textStop, seen - e.textStop))
                                       : std::string("its end")) +
                    "): " + e.scanStop);
    lines.push_back(std::string("value: ") +
                    (e.converted ? "the conversion matched, giving " : "the conversion did not match, so it stays ") +
                    FullPrecision(e.value));
  }
  fields["delivers"] = e.delivers;
  if (!e.delivers) {
    fields["no_value_reason"] = e.noValueReason;
    lines.push_back("no value: " + e.noValueReason);
  }
  std::string delivered;
  for (double v : e.delivered) delivered += (delivered.empty() ? "" : ", ") + FullPrecision(v);
  lines.push_back("delivered in the first poll: " + (delivered.empty() ? std::string("nothing") : delivered));

  if (writer->format() == EventWriter::Format::kJson) {
    writer->Write("explain", channel, "", std::move(fields));
  } else {
    for (const std::string& line : lines) writer->Write("explain", channel, line);
  }
}

}  // namespace qelhost
