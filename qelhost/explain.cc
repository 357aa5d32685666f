/*
 * Turns what the module reports about a channel's parameters and polls into steps in words, with
 * JSON fields beside them, that show how a value was reached or why there is none. The
 * ChannelExplainer constructor takes the settings out of the parameters; AfterPoll then goes
 * through status, read, column and scan in that order and closes with Conclude. The helpers append
 * to one shared Explanation, and a reason stored in its fields by an early step is read back for
 * the last one. Findings met on the way become warnings, one per kind for each explainer. The free
 * functions at the end deal with a refused channel and with parameter values that probably mean
 * something else.
 */
#include "qelhost/explain.h"

#include <algorithm>

#include <cstring>

#include "qelhost/host_platform.h"
#include "qelhost/module_keys.h"
#include "qelhost/reading_advice.h"

namespace qelhost {

namespace {

using nlohmann::ordered_json;

// Quoted spells out each byte above 0x7F and suits content whose exact bytes matter; Shown leaves
// such bytes alone, so that names and settings stay readable.
std::string Quoted(const std::string& bytes) { return "\"" + Escape(bytes, EscapeMode::kExact) + "\""; }
std::string Shown(const std::string& text) { return "'" + Escape(text, EscapeMode::kControl) + "'"; }
// A line as warnings show it: without its newline.
std::string LineShown(const std::string& piece) {
  // One newline is dropped at most, and a carriage return before it stays visible: "21.5\r\n" is
  // shown as '21.5\r'.
  return Shown(!piece.empty() && piece.back() == '\n' ? piece.substr(0, piece.size() - 1) : piece);
}
// What construction made of one parameter, as the module reported it: a
// line, and its JSON fields.
void ExplainParam(const ReceivedParam& p, Explanation* report, ordered_json* fields) {
  // The branches go from special to general: a flag, whose value does not matter; an Id given with
  // a text; a parameter without text; and last an ordinary one with its verdict. Each adds one
  // step and leaves one JSON object under the parameter's key.
  const qel::ParamReport& f = p.fields;
  const std::string& key = p.key;
  ordered_json field = {{"given", f.given != 0}};
  if (f.flag) {
    report->Step(key + (f.given ? ": given (any value turns it on)"
                                : ": not given" + (p.absent.empty() ? std::string() : " (" + p.absent + ")")));
  } else if (key == kIdKey && f.given && p.hasText) {
    // The module hands the text to the host, whose ParseChannelId reads it.
    qel::ChannelId id = 0;
    // Reading the text again here shows what the host makes of it, which the module's report does
    // not cover. The "id" field is left out when the text does not read, so a script should test
    // "host_reads" first.
    const bool reads = ParseChannelIdText(p.text, &id);
    const std::string shown = Escape(ChannelIdText(id), EscapeMode::kControl);
    field["text"] = p.text;
    field["host_reads"] = reads;
    if (reads) field["id"] = shown;
    report->Step(key + " " + Shown(p.text) + (reads ? ": the host reads it as " + shown
                                                    : ": not in a form that the host reads, so it reads as 0"));
  } else if (!p.hasText) {
    report->Step(key + ": not given" + (p.absent.empty() ? std::string() : " (" + p.absent + ")"));
  } else {
    field["text"] = p.text;
    field["accepted"] = f.accepted != 0;
    field["default_taken"] = f.defaultTaken != 0;
    if (!f.accepted) field["problem"] = p.problem;
    report->Step(key + " " + Shown(p.text) + (f.defaultTaken ? " (the default: no " + key + " parameter)" : "") +
                 (f.accepted ? ": accepted" : ": rejected: " + p.problem));
  }
  (*fields)[key] = std::move(field);
}

// The last steps of every report: whether a value comes from the file, and
// what the channel delivered in the poll.
void Conclude(std::int64_t poll, bool delivers, const std::string& noValueReason, const std::vector<double>& delivered,
              Explanation* report) {
  // "delivers" is the caller's verdict on the poll, while "delivered" lists the values handed in,
  // in order and possibly empty. The field "no_value_reason" is written here only when there is no
  // value to deliver.
  report->Fields({{"delivers", delivers}});
  if (!delivers) report->Step("no value: " + noValueReason, {{"no_value_reason", noValueReason}});
  std::string values;
  for (double v : delivered) values += (values.empty() ? "" : ", ") + FullPrecision(v);
  report->Step("delivered in poll " + std::to_string(poll) + ": " + (values.empty() ? std::string("nothing") : values),
               {{"delivered", delivered}});
}

// Why the poll delivered no value, in the module's words.
std::string NoValueText(const ReceivedReport& steps) { return steps.noValueText; }

// Whether `a` and `b` are the same text when ASCII letters are folded.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // Folding by hand keeps the comparison independent of the locale and leaves bytes outside a to z
  // as they are. The sizes are compared first because this form of std::equal does not check where
  // the second range ends.
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return fold(x) == fold(y);
         });
}

// "column 4 'celsius'" or "column 4"; `name` is empty for a numbered
// column.
std::string ColumnShown(const std::string& name, unsigned column) {
  return "column " + std::to_string(column) + (!name.empty() ? " " + Shown(name) : std::string());
}

// The header step of a named column: what the header read at this poll,
// or known from an earlier one, gives the name `columnName`.
void ExplainHeader(const std::string& columnName, const ReceivedReport& steps, Explanation* report) {
  // Columns count from 1, so a headerColumn of 0 means that the name was not found. The header's
  // text is quoted only when this poll read it; otherwise just the field count and the column are
  // told.
  const qel::PollReport& f = steps.fields;
  const std::string name = Shown(columnName);
  const std::string fields = CountText(f.headerFields, "field");
  ordered_json json = {{"header_read", f.headerRead != 0}, {"header_fields", f.headerFields},
                       {"header_column", f.headerColumn}};
  std::string line = "header: ";
  if (f.headerRead) {
    json["header"] = steps.header;
    line += "the first line " + Quoted(steps.header) + " (" + fields + ")";
  } else {
    line += "the first line, read at an earlier poll of this file (" + fields + ")";
  }
  if (f.headerColumn != 0) {
    line += ": " + name + " is column " + std::to_string(f.headerColumn);
  } else {
    line += " has no field " + name + " (the module's log line names the fields it has)";
  }
  report->Step(line, json);
}

// The column step: the field taken from the line, or why there is none.
void ExplainColumn(const std::string& columnName, const ReceivedReport& steps, Explanation* report) {
  const qel::PollReport& f = steps.fields;
  const std::string column = ColumnShown(columnName, f.column);
  const std::string of = " of " + std::to_string(f.lineFields);
  ordered_json json = {{"column", f.column}, {"line_fields", f.lineFields}};
  // Each outcome gives one step. The field's text joins the JSON only where the module cut a field
  // out of the line, even an empty one; the other outcomes carry just the column and counts. The
  // default case covers a name that the header does not hold.
  switch (f.columnOutcome) {
    case qel::kReportColumnField:
      json["field"] = steps.field;
      report->Step("column " + std::to_string(f.column) + of + ": " + Quoted(steps.field), json);
      break;
    case qel::kReportColumnEmpty:
      json["field"] = steps.field;
      report->Step(column + of + " is empty: it holds no number", json);
      break;
    case qel::kReportColumnShortLine:
      report->Step("the line has " + CountText(f.lineFields, "field") + ": there is no " + column, json);
      break;
    case qel::kReportColumnTooLong:
      report->Step(column + of + " has more than " + std::to_string(f.limit) + " characters", json);
      break;
    // A record of 5 fields under a header of 4 lands here: picking by position could take a
    // neighbour's value, so both counts are told in place of a field.
    case qel::kReportColumnFieldCount:
      json["header_fields"] = f.headerFields;
      report->Step("the record has " + CountText(f.lineFields, "field") + ", the first line " +
                       std::to_string(f.headerFields) + ": its columns may be shifted, so no field is scanned",
                   json);
      break;
    case qel::kReportColumnUnbalanced:
      report->Step("the quotes of the record do not balance within " + std::to_string(f.limit) +
                       " characters, so no field is scanned",
                   json);
      break;
    default:
      report->Step("the header has no field " + Shown(columnName) + ", so no field of the line is scanned", json);
      break;
  }
}

}  // namespace

// The line and its fields are kept apart: lines_ grows by one on each call, while the fields merge
// into a single object for the whole report.
void Explanation::Step(std::string line, ordered_json fields) {
  lines_.push_back(std::move(line));
  Fields(std::move(fields));
}

void Explanation::Fields(ordered_json fields) {
  // A key that is set again takes the new value but keeps its first place in the output. Later
  // steps rely on this to refine what an earlier one stored.
  for (auto& field : fields.items()) fields_[field.key()] = std::move(field.value());
}

void Explanation::Write(const std::string& channel, EventWriter* writer) const {
  // JSON readers get the whole report as one event; text readers get one event for each line, in
  // the order of the steps. The empty text is harmless in the first case because a JSON event does
  // not use it.
  if (writer->format() == EventWriter::Format::kJson) {
    writer->Write("explain", channel, "", fields_);
  } else {
    for (const std::string& line : lines_) writer->Write("explain", channel, line);
  }
}

ChannelExplainer::ChannelExplainer(const Config& config, std::vector<ReceivedParam> params)
    : params_(std::move(params)) {
  // One rejected parameter is enough to mark the whole channel; AfterPoll then names all that were
  // rejected.
  for (const ReceivedParam& p : params_) rejected_ = rejected_ || !p.fields.accepted;
  // Without the module's word, the File as the configuration gives it.
  const char* file = config.Lookup(kFileKey);
  // The module's own report of the File wins. Failing that, the configured text is used, where a
  // missing key and AllOnesText both count as not set and give an empty path.
  path_ = Param(kFileKey) != nullptr ? TextOf(kFileKey) : file != nullptr && file != qel::AllOnesText() ? file : "";
  format_ = TextOf(kScanFormatKey);
  // Only the first character counts; without a text the member keeps the value it already has.
  const std::string decimal = TextOf(kDecimalSeparatorKey);
  if (!decimal.empty()) decimalSeparator_ = decimal[0];
  // FirstLine works by being present, so its value is not looked at, whereas CompleteLines must
  // have a number other than 0.
  firstLine_ = Given(kFirstLineKey);
  const ReceivedParam* completeLines = Param(kCompleteLinesKey);
  completeLines_ = completeLines != nullptr && completeLines->fields.number != 0;
  const ReceivedParam* column = Param(kColumnKey);
  column_ = column != nullptr && column->hasText && column->fields.accepted;
  // An accepted Column with number 0 is a name to look up in the header. With any other number
  // columnName_ stays empty, and that is how later steps tell the two kinds apart.
  if (column_ && column->fields.number == 0) columnName_ = column->text;
  const ReceivedParam* separator = Param(kSeparatorKey);
  // The number is the character's code, so 59 stands for ';'. A code of 0 leaves the member's
  // existing value in place.
  if (separator != nullptr && separator->fields.number != 0) separator_ = static_cast<char>(separator->fields.number);
}

// The result points into params_, so it is good only while that vector is unchanged. Keys are
// compared exactly, and the first of two equal keys wins.
const ReceivedParam* ChannelExplainer::Param(const char* key) const {
  for (const ReceivedParam& p : params_) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

// An absent parameter and one with an empty text look the same here; use Param or Given where the
// difference matters.
std::string ChannelExplainer::TextOf(const char* key) const {
  const ReceivedParam* p = Param(key);
  return p != nullptr ? p->text : std::string();
}

// False both for a parameter missing from the report and for one that is reported but was not set.
// Several advice checks rest on this, since they address users who left a key out.
bool ChannelExplainer::Given(const char* key) const {
  const ReceivedParam* p = Param(key);
  return p != nullptr && p->fields.given;
}

void ChannelExplainer::ExplainParams(Explanation* report) const {
  // Without this step an empty list would look like a channel that takes no parameters. The other
  // JSON fields, "parameters" and "rejected", are then left out altogether.
  if (params_.empty()) {
    report->Step("the module reported no parameters, so how it read them cannot be told",
                 {{"parameters_reported", false}});
    return;
  }
  ordered_json params = ordered_json::object();
  std::vector<std::string> rejected;
  for (const ReceivedParam& p : params_) {
    ExplainParam(p, report, &params);
    if (!p.fields.accepted) rejected.push_back(p.key);
  }
  if (column_) {
    // A tab is named in words because Shown would print it as '\t'. The JSON field holds the bare
    // character.
    const std::string shown = separator_ == '\t' ? std::string("a tab") : Shown(std::string(1, separator_));
    report->Step("fields: separated by " + shown, {{"field_separator", std::string(1, separator_)}});
  }
  report->Fields({{"parameters", params}, {"rejected", rejected}});
}

// Returns whether this poll is worth telling. The report is started afresh on each call, but
// warnings are appended to what the caller passes in. On a false result the report may still hold
// a few fields, so it is the return value that counts.
bool ChannelExplainer::AfterPoll(std::int64_t poll, const std::vector<double>& delivered,
                                 const ReceivedReport* received, Explanation* report,
                                 std::vector<std::string>* warnings) {
  *report = Explanation();
  report->Fields({{"poll", poll}});
  // Polls count from 1. The first one is told even when nothing was read, since it also carries
  // the parameters.
  const bool first = poll == 1;
  if (first) {
    ExplainParams(report);
    // A rejected parameter ends the explanation at once, before the module's report is looked at:
    // with no file ever read there are no steps to follow.
    if (rejected_) {
      std::string keys;
      for (const ReceivedParam& p : params_) {
        if (!p.fields.accepted) keys += (keys.empty() ? "" : ", ") + p.key;
      }
      Conclude(poll, false, "the channel rejected " + keys + " when it was created, so it never reads its file",
               delivered, report);
      return true;
    }
  }
  // A missing report is mentioned once, at the first poll; repeating it for each later poll would
  // add nothing.
  if (received == nullptr) {
    if (first) {
      report->Step("the module handed no report of its poll, so its steps cannot be told", {{"reported", false}});
    }
    return first;
  }
  const ReceivedReport& steps = *received;
  const qel::PollReport& f = steps.fields;
  // When the module did not probe the file, the first poll still returns its parameters and later
  // ones stay silent.
  if (!f.probed) return first;
  // A later poll is told only when it read the file.
  if (!first && !f.read) return false;
  // This opening step tells what caused the new read: either a second look found the deciding
  // bytes changed, or the file itself changed.
  if (!first) {
    report->Step("poll " + std::to_string(poll) +
                 (f.looked ? ": the bytes that decided the last value changed since they were read"
                           : ": the file changed since the channel last read it"),
                 {{"looked_again", f.looked != 0}});
  }

  pattern_ = f.pattern != 0;
  folder_ = pattern_ ? path_.substr(0, std::min<std::size_t>(f.folderLength, path_.size())) : std::string();
  report->Fields({{"file", path_}, {"path_kind", pattern_ ? "pattern" : "plain"}, {"status_ok", f.statusOk != 0}});
  if (!f.statusOk) {
    // ExplainNoStatus leaves its reason in the report's fields, and the next line fetches it from
    // there. It therefore has to run before Conclude.
    ExplainNoStatus(steps, report);
    Conclude(poll, false, report->fields().value("no_value_reason", std::string()), delivered, report);
    return true;
  }
  std::vector<Found> found;
  const bool converted = ExplainRead(steps, report, &found);
  // A decidedAfter of 0 counts as 1, so the deciding poll lies after this one: at poll 7, 0 gives
  // poll 8 and 3 gives poll 10.
  if (f.waits) {
    const std::int64_t decides = poll + (f.decidedAfter != 0 ? f.decidedAfter : 1);
    report->Step("waits: the reading waits for poll " + std::to_string(decides) + ", which decides it",
                 {{"waits", true}, {"decided_by_poll", decides}});
  }
  // The system's error is added as fields alone, with no step of its own; the reason in words
  // follows in Conclude.
  if (!f.delivered && f.noValueError != 0) {
    const std::string error = platform::ErrorText(f.noValueError);
    report->Fields({{"no_value_error", f.noValueError}, {"no_value_error_text", error}});
  }
  // The read may have told the reason more precisely than its kind does.
  Conclude(poll, f.delivered != 0, report->fields().value("no_value_reason", NoValueText(steps)), delivered,
           report);
  // A line read byte for byte that is UTF-8 is shown as its characters.
  const bool utf8Line = f.read && f.encoding == qel::kReportBytes && IsUtf8BeyondAscii(steps.text);
  bool warned = false;
  for (const Found& f : found) {
    // A reference into warned_, so that setting it lasts beyond this call. A second finding of the
    // same kind is dropped even if its text differs, but its step in the report remains.
    bool& done = warned_[static_cast<int>(f.finding)];
    if (done) continue;
    done = true;
    warned = true;
    warnings->push_back(utf8Line ? Utf8CharactersForHost(f.text) : f.text);
  }
  // A later poll that delivered a converted number and raised no new warning is routine and
  // returns false, which keeps a steadily growing file from filling the output.
  return first || !f.delivered || !converted || warned;
}

// Explains a failed status in one of two shapes: a plain path with its system error, or a pattern
// whose folder was missing, could not be listed or held no usable match. Both store
// "no_value_reason" for the caller.
void ChannelExplainer::ExplainNoStatus(const ReceivedReport& steps, Explanation* report) {
  const std::string currentFolder = platform::CurrentFolder();
  if (!pattern_) {
    // The full path and the current folder are told together because a relative path depends on
    // the folder the process runs in, which may not be the one the user expects.
    const std::string fullPath = platform::FullPath(path_);
    const std::string statusError = platform::ErrorText(steps.fields.statusError);
    report->Step("status of " + Shown(path_) + " (full path " + Shown(fullPath) + ", current folder " +
                     Shown(currentFolder) + "): failed: " + statusError,
                 {{"status_error", statusError}, {"full_path", fullPath}, {"current_folder", currentFolder}});
    report->Fields({{"delivers", false},
                    {"status_error_code", steps.fields.statusError},
                    {"no_value_reason", NoValueText(steps)}});
    return;
  }
  // An empty folder_ means that the pattern names no folder, so the search was in the current one
  // and the extra path details are left out of the line.
  const std::string fullFolder = folder_.empty() ? currentFolder : platform::FullPath(folder_);
  const std::string folderShown =
      folder_.empty() ? "the current folder " + Shown(currentFolder) : "the folder " + Shown(folder_);
  const std::string where = folder_.empty() ? std::string()
                                            : " (full path " + Shown(fullFolder) + ", current folder " +
                                                  Shown(currentFolder) + ")";
  // The listing's own code tells what became of the folder; a listing that
  // worked found no match.
  const std::uint32_t code = steps.fields.statusError;
  std::string state;
  std::string reason;
  // With code 0 the listing itself worked, so the question is whether a match was turned down or
  // none existed. A match that was passed over is tested first, since it gives the user a name and
  // a cause.
  if (code == 0 && !steps.passedOver.empty()) {
    // The folder holds a match, which the module passed over.
    state = "passed over";
    reason = "the only matches of the pattern were passed over: " + Shown(steps.passedOver) + ": " +
             steps.passedOverWhy;
    report->Step("pattern " + Shown(path_) + ": no regular file in " + folderShown + where + " that the module "
                 "can read matches; it passed over " + Shown(steps.passedOver) + ": " + steps.passedOverWhy,
                 {{"passed_over", steps.passedOver}, {"passed_over_reason", steps.passedOverWhy}});
  } else if (code == 0) {
    state = "no match";
    reason = "no regular file in the folder matches the pattern";
    report->Step("pattern " + Shown(path_) + ": no regular file in " + folderShown + where + " matches");
  } else if (steps.fields.noValue == static_cast<std::uint8_t>(qel::NoValue::kMissing)) {
    state = "missing";
    reason = "the pattern's folder is missing";
    report->Step("pattern " + Shown(path_) + ": " + folderShown + where + " is missing (" +
                 platform::ErrorText(code) + ")");
  } else {
    state = "unreadable";
    reason = "the pattern's folder cannot be listed";
    report->Step("pattern " + Shown(path_) + ": " + folderShown + where + " cannot be listed: " +
                 platform::ErrorText(code));
  }
  report->Fields({{"status_error_code", code}});
  report->Fields({{"folder", folder_},
                  {"folder_state", state},
                  {"full_path", fullFolder},
                  {"current_folder", currentFolder},
                  {"delivers", false},
                  {"no_value_reason", reason}});
}

// Follows a poll whose status succeeded and returns true only if the scan converted a number. Each
// stage that fails adds its step and returns false, so the last steps show how far the poll came.
// Findings start only once the text has passed the check that it is still in the file.
bool ChannelExplainer::ExplainRead(const ReceivedReport& steps, Explanation* report, std::vector<Found>* found) {
  const qel::PollReport& f = steps.fields;
  // The path that the poll's reads open, as the module names it.
  const std::string path = !steps.openedPath.empty() ? steps.openedPath : path_;
  const std::string modified = UtcTimeText(f.mtime, f.mtimeNanos);
  const std::string status = "status: ok, modified " + modified + ", " + std::to_string(f.fileSize) + " bytes";
  if (pattern_) {
    // When the folder was not listed again, the earlier pick still stands. A failed call of the
    // folder's watch is added to the listing's account, since the file was still found.
    const bool listed = f.listed != 0;
    const std::string& listing = steps.listingText;
    const std::string watchError = f.watchError != 0 ? platform::ErrorText(f.watchError) : std::string();
    report->Step("pattern " + Shown(path_) + ": picked " + Shown(path) +
                     (listed ? " from a listing of the folder (" + listing +
                                   (watchError.empty() ? "" : "; the watch's call failed: " + watchError) + ")"
                             : ", the folder unchanged since it was last listed") +
                     "; " + status,
                 {{"picked", path}, {"folder_listed", listed}, {"listing", listing}});
    if (!watchError.empty()) report->Fields({{"watch_error", f.watchError}, {"watch_error_text", watchError}});
    if (!steps.passedOver.empty()) {
      report->Step("pattern: passed over " + Shown(steps.passedOver) + ", a match: " + steps.passedOverWhy,
                   {{"passed_over", steps.passedOver}, {"passed_over_reason", steps.passedOverWhy}});
    }
  } else {
    report->Step("file " + Shown(path) + ": " + status);
  }
  report->Fields({{"mtime", modified}, {"size", f.fileSize}});
  // Told before the test for a read, because a failed second look can come without one.
  if (f.looked && f.look == qel::kReportLookUnread) {
    const std::string error = platform::ErrorText(f.lookError);
    report->Step("second look: failed: " + error, {{"look_error", f.lookError}, {"look_error_text", error}});
  }
  // Reached on the first poll only: AfterPoll has already dropped later polls that read nothing.
  if (!f.read) return false;

  const int outcome = f.outcome;
  // The two outcomes that come before a successful open give false; all the others, read errors
  // included, mean that the file was opened.
  const bool opened = outcome != qel::kReportNotOpened && outcome != qel::kReportNotRegular;
  report->Fields({{"opened", opened}});
  if (outcome == qel::kReportNotRegular) {
    report->Step("open: not tried: the path names no regular file");
    return false;
  }
  if (outcome == qel::kReportNotOpened) {
    const std::string error = platform::ErrorText(f.openError);
    report->Step("open: failed: " + error, {{"open_error", f.openError}, {"open_error_text", error}});
    return false;
  }
  const std::string& encoding = steps.encodingName;
  report->Fields({{"encoding", encoding}});
  // A resumed read covers just the appended bytes. If the file was read whole instead, the
  // module's reason is passed on, so that repeated full reads can be traced to their cause.
  if (f.resumed) {
    report->Step("read: went on from where the last read stopped, over the new bytes only",
                 {{"resumed", true}});
  } else {
    report->Step("read: the whole file: " + steps.wholeReason, {{"resumed", false}, {"whole_reason", steps.wholeReason}});
  }
  if (outcome == qel::kReportReadError) {
    const std::string error = platform::ErrorText(f.readError);
    report->Step("read: encoding " + encoding + "; failed: " + error,
                 {{"read", "read error"}, {"read_error", f.readError}, {"read_error_text", error}});
    return false;
  }
  const bool firstLine = firstLine_;
  // The line passed the module's limit, so there is no text to quote and nothing after this point
  // applies.
  if (outcome == qel::kReportTooLong) {
    report->Step("read: encoding " + encoding + "; the " + (firstLine ? "first" : "last") + " line has more than " +
                     std::to_string(f.limit) + " characters: nothing scanned",
                 {{"read", "line too long"}});
    return false;
  }
  if (outcome == qel::kReportNoText) {
    // Tells a file that has text but no completed line from one without text; the same outcome
    // covers both, and noValue separates them.
    const bool unfinished = f.noValue == static_cast<std::uint8_t>(qel::NoValue::kNoFinishedLine);
    const char* what = unfinished ? "no finished line" : "no text";
    report->Step("read: encoding " + encoding + "; " + what, {{"read", what}});
    return false;
  }
  const std::string& piece = steps.text;
  const std::size_t nul = piece.find('\0');
  // npos is the largest size_t, so without a NUL the minimum is the whole length. For "ab\0cd"
  // both nul and seen are 2, and a scan of the line gets "ab".
  const std::size_t seen = std::min(nul, piece.size());
  std::string line = "read: encoding " + encoding + "; " + (firstLine ? "first " : "last ") +
                     (column_ ? "record " : "line ") +
                     Quoted(piece) + " (" + CountText(piece.size(), "character") + ")";
  // The text is given twice: "piece" for direct use, and "piece_escaped" because bytes that are
  // not valid UTF-8 are replaced in the first when the line is written.
  ordered_json fields = {{"read", "text"}, {"piece", piece}, {"piece_escaped", Escape(piece, EscapeMode::kExact)}};
  if (nul != std::string::npos) {
    line += "; the scan sees only the " + CountText(nul, "character") + " before its first NUL";
    fields["scan_text_length"] = nul;
  }
  report->Step(line, fields);
  // The text was quoted before this check, so the reader sees what was discarded when the file
  // changed underneath the read.
  if (outcome == qel::kReportChangedWhileRead) {
    report->Step("check: the text that decided the value changed while it was read");
    return false;
  }
  if (outcome == qel::kReportCut) {
    report->Step("check: the last line has no newline yet and the file kept growing while it was read");
    return false;
  }
  report->Step("check: the text that decided the value is still in the file");
  // NUL bytes without a byte-order mark: UTF-16 appended to a file that
  // its writer did not start, read byte for byte.
  const bool utf16 = nul != std::string::npos && f.encoding == qel::kReportBytes;
  // Each second byte of ASCII text in UTF-16 is NUL, but padding makes NULs too; LooksPadded picks
  // the JSON key. The last argument tells the warning whether Encoding was left unset.
  if (utf16) {
    const std::string text = NulBytesWarning(path, piece, !Given(kEncodingKey));
    report->Step("advice: " + text, {{LooksPadded(piece) ? "nul_padded" : "utf16_without_mark", true}});
    found->push_back({Finding::kUtf16WithoutMark, text});
  }
  // Told whether or not the line holds a number: an older module may
  // have delivered another from a piece of it.
  const std::string longLine = LongLineNote(piece);
  if (!longLine.empty()) report->Step("note: " + longLine, {{"long_line", true}});
  // The module's findings: the line has no newline, after lines that had
  // one.
  const bool unfinished = !f.finished && f.metFinishedLine && !completeLines_ && !utf16;
  if (unfinished) {
    report->Step("advice: the last line has no newline, while the lines before it have: the writer may not have "
                 "finished it; CompleteLines = 1 reads only lines that end in a newline",
                 {{"unfinished_last_line", true}});
  }
  // With Column and no Separator, a line (or header) whose separator is
  // another than the one in effect.
  if (column_ && !Given(kSeparatorKey)) {
    // A header read at this poll is judged in preference to the data line; at later polls that did
    // not read it again, the line itself has to do.
    const std::string hint = SeparatorHint(f.headerRead ? steps.header : piece, separator_);
    if (!hint.empty()) {
      report->Step("advice: " + hint, {{"separator_hint", true}});
      found->push_back({Finding::kSeparator, hint});
    }
  }

  // With a column, the scan works on one field and not on the line. The header, the record's
  // extent and the field are told in that order, as each depends on the one before.
  if (f.columnTaken) {
    if (!columnName_.empty()) ExplainHeader(columnName_, steps, report);
    if (f.recordLines > 1) {
      report->Step("record: the " + std::string(firstLine ? "first" : "last") + " record spans " +
                       std::to_string(f.recordLines) + " lines: a quoted field holds line breaks",
                   {{"record_lines", f.recordLines}});
    }
    ExplainColumn(columnName_, steps, report);
    const std::string which = firstLine ? "the first record" : "the last record";
    // These two outcomes get a warning besides the step from ExplainColumn, since the file's
    // layout is in doubt and not just one field of one line.
    if (f.columnOutcome == qel::kReportColumnFieldCount) {
      const std::string text = FieldCountWarning(which, f.lineFields, f.headerFields, piece);
      report->Step("advice: " + text, {{"field_count", true}});
      found->push_back({Finding::kFieldCount, text});
    } else if (f.columnOutcome == qel::kReportColumnUnbalanced) {
      const std::string text = UnbalancedRecordWarning(which, f.limit, piece);
      report->Step("advice: " + text, {{"unbalanced_record", true}});
      found->push_back({Finding::kUnbalanced, text});
    }
    // No field reached the scan, so the scan's positions mean nothing here and "converted" is
    // settled as false.
    if (!f.scanned) {
      report->Fields({{"converted", false}});
      // A name beyond ASCII that a header without a mark, in UTF-8, does
      // not hold as the host's texts spell it.
      if (f.columnOutcome == qel::kReportColumnNotInHeader && !Given(kEncodingKey) &&
          f.encoding == qel::kReportBytes &&
          LooksLikeUtf8WithoutMark(steps.header.empty() ? piece : steps.header, "", columnName_)) {
        const std::string text = kUtf8WithoutMarkWarning;
        report->Step("advice: " + text, {{"utf8_without_mark", true}});
        found->push_back({Finding::kUtf8WithoutMark, text});
      }
      return false;
    }
  }
  // What the scan was given: the line, or the field of its column.
  const std::string scannedText = f.columnTaken ? steps.field : piece.substr(0, seen);
  const std::size_t scanEnd = scannedText.size();
  const std::string& format = format_;
  const bool converted = f.converted != 0;
  // A failed conversion shows 0 and not whatever the report's value field holds.
  const double value = converted ? f.value : 0.0;
  const std::size_t formatStop = f.scanFormatStop;
  const std::size_t textStop = f.scanTextStop;
  // A blank line stops any format; say so rather than how the format met it.
  const bool blank = (f.columnTaken || nul == std::string::npos) &&
                     scannedText.find_first_not_of(" \t\n\v\f") == std::string::npos;
  // A line cut at a NUL is not called blank, even when nothing stands before the NUL, because its
  // bytes are not blank. A field taken from a column is judged on its own text.
  const std::string why = !converted && blank ? std::string("the line is blank, so it holds no number")
                                                    : std::string(steps.scanStop);
  // Shows where format and text parted. With the format "%lf" and the text "21,5\n" the stops are
  // 3 and 2: the format is at its end, and the text is left at ",5\n".
  report->Step(
      std::string("scan: stopped after ") + std::to_string(formatStop) +
          (formatStop == 1 ? " byte" : " bytes") + " of the format (" +
          (formatStop < format.size() ? "at " + Shown(format.substr(formatStop)) : std::string("its end")) +
          ") and " + std::to_string(textStop) + (f.columnTaken ? " of the field (" : " of the text (") +
          (textStop < scanEnd ? "at " + Quoted(scannedText.substr(textStop)) : std::string("its end")) +
          "): " + why,
      {{"scan",
        {{"format_stop", formatStop},
         {"format_rest", format.substr(formatStop)},
         {"text_stop", textStop},
         {"text_rest", scannedText.substr(std::min(textStop, scanEnd))},
         {"stop", steps.scanStop},
         {"blank_line", blank}}}});
  if (!converted) {
    report->Fields({{"converted", false}, {"value", value}, {"value_text", FullPrecision(value)}});
    report->Step("value: the conversion read no number");
    // The UTF-8 advice is for a user who left Encoding out while the file was read byte for byte;
    // someone who set it has already made the choice.
    if (!Given(kEncodingKey) && f.encoding == qel::kReportBytes && LooksLikeUtf8WithoutMark(piece, format, columnName_)) {
      const std::string text = kUtf8WithoutMarkWarning;
      report->Step("advice: " + text, {{"utf8_without_mark", true}});
      found->push_back({Finding::kUtf8WithoutMark, text});
    }
    return false;
  }
  report->Step("value: the conversion matched, giving " + FullPrecision(value),
               {{"converted", true}, {"value", value}, {"value_text", FullPrecision(value)}});
  const std::string valueRead = "the value " + FullPrecision(value) + " was read from " + LineShown(piece);
  // The number stops at a '.' or ',' with a digit after it that is not the
  // radix character and not the format's next text: a radix meant.
  const char separator = decimalSeparator_;
  // The positions and the value travel together so that the warning functions judge the same scan
  // that was just told.
  const ScanStop trace{converted, value, formatStop, textStop};
  const ScannedLine scanned{std::string_view(scannedText), format, separator, trace, column_};
  // Grouping by '.' or ',', else by a space, a no-break space or an
  // apostrophe.
  std::string thousands = ThousandsWarning(scanned);
  // Grouping by other characters is tried only when '.' and ',' gave no warning, so one number
  // does not receive two explanations. For a field, the first kind of warning also notes that
  // digits were left unread.
  if (thousands.empty()) {
    thousands = GroupingWarning(scanned, f.columnTaken != 0);
  } else if (f.columnTaken) {
    thousands += "; the field held more digits than were read";
  }
  // The order here must match numberFields below: the loop that reports them pairs the two arrays
  // by index. An empty text means that the check found nothing.
  const std::pair<Finding, std::string> numberFindings[] = {
      {Finding::kDateOrTime, DateOrTimeWarning(scanned)},
      {Finding::kThousands, thousands},
      {Finding::kNotFinite, NotFiniteWarning(scanned)},
  };
  const char* const numberFields[] = {"date_or_time", "thousands_separator", "not_finite"};
  // A date or a thousands separator explains the text after the number
  // better than a decimal separator would.
  const bool explained = !numberFindings[0].second.empty() || !numberFindings[1].second.empty();
  const std::size_t end = textStop;
  const std::string& t = scannedText;
  // If the format's next character is the very one the text stopped at, then the '.' or ','
  // belongs to the layout and is no misread decimal sign.
  const bool nextInFormat = formatStop < format.size() && end < scanEnd && format[formatStop] == t[end];
  // With '.' in effect, "21,5" stops at index 2: a ',' with the digit 5 behind it, so the advice
  // is given. "21," gets none, as no digit follows, and the bound on end + 1 keeps that look
  // inside the text.
  if (!explained && end + 1 < scanEnd && (t[end] == '.' || t[end] == ',') && t[end] != separator &&
      !nextInFormat &&
      t[end + 1] >= '0' && t[end + 1] <= '9') {
    // The Separator that an absent one takes follows the DecimalSeparator:
    // advice that changes the one says what becomes of the other.
    const bool separatorFollows = column_ && !Given(kSeparatorKey);
    std::string change;
    // A ',' after the number means that another character is in effect, so the advice is to set
    // the comma. Otherwise it was a '.', and leaving the key out brings the point back. Either
    // change can move the default field separator, hence the added words.
    if (t[end] == ',') {
      change = "; for a decimal comma set DecimalSeparator = ,";
      if (separatorFollows) change += " (the fields are then separated by ';' unless Separator is set)";
    } else {
      change = "; for a decimal point leave DecimalSeparator out";
      if (separatorFollows) change += " and set Separator = ; to keep the fields separated by ';'";
    }
    // At most eight characters after the number are quoted, enough to recognise it without
    // repeating a long line.
    const std::string text = valueRead + ", where " +
                             LineShown(t.substr(end, std::min<std::size_t>(scanEnd - end, 8))) +
                             " follows the number: the DecimalSeparator is " + Shown(std::string(1, separator)) + change;
    report->Step("advice: " + text, {{"other_separator", true}});
    found->push_back({Finding::kOtherSeparator, text});
  }
  // Findings that do not exclude each other are all reported, in the table's order, each as a step
  // and as a candidate for a warning.
  for (std::size_t i = 0; i < sizeof numberFindings / sizeof numberFindings[0]; ++i) {
    if (numberFindings[i].second.empty()) continue;
    report->Step("advice: " + numberFindings[i].second, {{numberFields[i], true}});
    found->push_back({numberFindings[i].first, numberFindings[i].second});
  }
  // The warning comes here and not with the earlier advice because it quotes the value. An
  // unfinished line without a number therefore gets the advice step but no warning.
  if (unfinished) {
    // Said of what the poll did with the reading: delivered, or held for
    // the poll that decides it.
    const std::string what = f.delivered ? "the value " + FullPrecision(value) + " was delivered from " +
                                               LineShown(piece) + ", the last line, which has"
                                         : "the last line " + LineShown(piece) + " has";
    const std::string held = f.waits ? ", so the channel holds its reading for the next poll" : "";
    found->push_back({Finding::kUnfinishedLine,
                      what + " no newline while the lines before it have one: the writer may not have finished it" +
                          held + "; CompleteLines = 1 reads only lines that end in a newline"});
  }
  if (f.sameReading) {
    report->Step("once: this line is the one whose value the channel delivered last; the file grew since, but by "
                 "no finished line",
                 {{"same_reading", true}});
  }
  return converted;
}

// Returns a text only when the configured type differs from the wanted one in nothing but case. A
// missing type, an exact match and a quite different word all give an empty string, which callers
// use as "not the cause".
std::string TypeCaseReason(const Config& config) {
  const char* type = config.Lookup(kTypeKey);
  if (type == nullptr || type == qel::AllOnesText() || std::strcmp(type, kFileType) == 0 ||
      !EqualIgnoringCase(type, kFileType)) {
    return std::string();
  }
  const std::string key = kTypeKey;
  return key + " " + Shown(type) + " is matched exactly: write " + kFileType + " in upper case";
}

// Explains a channel that the module would not build, so there is no poll or parameter report to
// draw on and the configuration alone decides. The case mismatch is tested before the general
// answer because the user can mend it directly.
Explanation ExplainRefused(const Config& config) {
  Explanation report;
  const char* type = config.Lookup(kTypeKey);
  const std::string key = kTypeKey;
  const std::string wanted = std::string(kFileModuleName) + " builds a channel only for " + key + " = " + kFileType;
  const std::string caseReason = TypeCaseReason(config);
  if (type == nullptr || type == qel::AllOnesText()) {
    report.Step(key + ": not given; " + wanted, {{"type_given", false}});
  } else if (!caseReason.empty()) {
    report.Step(caseReason, {{"type_given", true}, {"type", type}, {"type_case_differs", true}});
  } else {
    report.Step(key + " " + Shown(type) + ": " + wanted, {{"type_given", true}, {"type", type}});
  }
  return report;
}

namespace {

// Whether `text` is a word that reads as "off": 0, no, false or off, in
// any case.
bool ReadsAsOff(const char* text) {
  // The whole text must match, so "Off" counts, while "0.0" or " no" does not.
  for (const char* word : {"0", "NO", "FALSE", "OFF"}) {
    if (EqualIgnoringCase(text, word)) return true;
  }
  return false;
}

// `seconds` in days, hours, minutes and seconds: "16 h 40 min".
std::string Duration(unsigned seconds) {
  // Parts that are 0 are left out: 60000 seconds gives 0, 16, 40 and 0, hence "16 h 40 min". A
  // count of 0 gives an empty text, which the caller below avoids by starting at 1000.
  const unsigned parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
  const char* const units[] = {"d", "h", "min", "s"};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (parts[i] != 0) text += (text.empty() ? "" : " ") + std::to_string(parts[i]) + " " + units[i];
  }
  return text;
}

}  // namespace

// Looks for settings that the module takes but that probably do not do what the user meant. It
// goes by the reported parameters, so a key that was not reported is not judged.
std::vector<ParamWarning> ParameterWarnings(const Config& config, const std::vector<ReceivedParam>& params) {
  std::vector<ParamWarning> warnings;
  for (const ReceivedParam& p : params) {
    if (p.key == kFirstLineKey && p.fields.given) {
      // The text comes from the configuration, since being given is all that matters to the module
      // for this key. A missing key or AllOnesText leaves nothing to quote, so no warning is made.
      const char* firstLine = config.Lookup(kFirstLineKey);
      if (firstLine != nullptr && firstLine != qel::AllOnesText() && ReadsAsOff(firstLine)) {
        warnings.push_back({kFirstLineKey, std::string(kFirstLineKey) + " " + Shown(firstLine) +
                                               " turns first-line reading on, as any value does: the first line is "
                                               "read at every change; remove the key to read the last line"});
      }
    }
    constexpr unsigned kMillisPerSecond = 1000;
    const unsigned seconds = p.fields.number;
    // Guesses that milliseconds were meant: 5000 is told as 1 h 23 min 20 s, with 5 offered
    // instead. 1500 passes without a word, as it is not a whole number of thousands, and the lower
    // bound keeps out 0, which would divide evenly too.
    if (p.key == kStaleAfterKey && seconds >= kMillisPerSecond && seconds % kMillisPerSecond == 0) {
      warnings.push_back({kStaleAfterKey, std::string(kStaleAfterKey) + " '" + std::to_string(seconds) +
                                              "' counts seconds: " + Duration(seconds) + "; for " +
                                              std::to_string(seconds / kMillisPerSecond) + " s write " +
                                              kStaleAfterKey + " = " + std::to_string(seconds / kMillisPerSecond)});
    }
  }
  return warnings;
}

}  // namespace qelhost
