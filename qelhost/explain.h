// The --explain report: what a FILE channel makes of its configuration and
// of its file at a poll, step by step, told in words.
//
// Everything told comes from the reports that the loaded module handed the
// host (host/poll_report.h, poll_reports.h): how the channel's creation
// read each parameter, and the steps that each poll took. A report holds
// only the steps that the channel takes: a channel that rejected a
// parameter never reads its file, so its report ends with the parameters.
#ifndef QELHOST_EXPLAIN_H_
#define QELHOST_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelhost/events.h"
#include "qelhost/poll_reports.h"
#include "qelhost/stand_in.h"

namespace qelhost {

// One report: a line of text per step, and the fields of one JSON object.
class Explanation {
 public:
  // Adds a step: `line` for text output, `fields` merged into the object.
  void Step(std::string line, nlohmann::ordered_json fields = nlohmann::ordered_json::object());
  // Adds fields without a line of text.
  void Fields(nlohmann::ordered_json fields);

  // Writes the report for `channel`: one "explain" event per line as text,
  // one "explain" event with every field as JSON.
  void Write(const std::string& channel, EventWriter* writer) const;

  const std::vector<std::string>& lines() const { return lines_; }
  const nlohmann::ordered_json& fields() const { return fields_; }

 private:
  std::vector<std::string> lines_;
  nlohmann::ordered_json fields_ = nlohmann::ordered_json::object();
};

// Explains the polls of one FILE channel from the reports that the
// channel's own polls handed the host; it keeps no channel and no state of
// the file. The first poll is always explained; a later one when it read
// the file and delivered nothing, or a value whose conversion did not
// match, or gave a warning.
class ChannelExplainer {
 public:
  // `config` is the channel's configuration, `params` how its creation read
  // each parameter, as the module reported it (empty when it reported
  // none).
  ChannelExplainer(const Config& config, std::vector<ReceivedParam> params);

  // Whether the module reported the channel's parameters, and whether it
  // rejected one of them (such a channel never reads its file).
  bool paramsReported() const { return !params_.empty(); }
  bool rejected() const { return rejected_; }

  // Adds the parameters as the module read them, one step each, then the
  // field separator in effect for a Column.
  void ExplainParams(Explanation* report) const;

  // Tells poll number `poll`, in which the channel delivered `delivered`,
  // from `steps`, the report the poll handed the host, or null when it
  // handed none (a module that offers no reports). Fills *report with the
  // poll's steps, and appends to *warnings each warning about the file
  // that this poll showed for the first time for this channel (see
  // Finding). Returns true when the poll is to be explained.
  bool AfterPoll(std::int64_t poll, const std::vector<double>& delivered, const ReceivedReport* steps,
                 Explanation* report, std::vector<std::string>* warnings);

 private:
  // What a read showed that the writer probably did not mean; each is
  // warned about once per channel.
  enum class Finding {
    // The number read is followed by ',' or '.' and a digit, and that
    // character is not the DecimalSeparator (nor the format's next text).
    kOtherSeparator,
    // A value was read from a last line without a newline, after lines
    // that end in one, without CompleteLines.
    kUnfinishedLine,
    // The line holds NUL bytes in a file without a byte-order mark: UTF-16
    // text without its mark.
    // Or a run of them: a file preallocated or padded with NULs.
    kUtf16WithoutMark,
    // The warnings of reading_advice.h: a date or a time read, a
    // thousands separator, a value that is not finite.
    kDateOrTime,
    kThousands,
    kNotFinite,
    // With Column and no Separator: the line holds ';' or a tab and not
    // the separator in effect.
    kSeparator,
    // With Column: a record whose fields are not the header's, or whose
    // quotes do not balance.
    kFieldCount,
    kUnbalanced,
    // A line that matched nothing, valid UTF-8 beyond ASCII in a file
    // without a mark and without Encoding, while the format or the
    // column's name holds a character beyond ASCII.
    kUtf8WithoutMark,
  };
  static constexpr int kFindingCount = 10;
  struct Found {
    Finding finding;
    std::string text;
  };
  // The module's report of the parameter `key`, or null when it sent none.
  const ReceivedParam* Param(const char* key) const;
  // The text in effect of `key` as the module reported it; empty when none.
  std::string TextOf(const char* key) const;
  // Whether the configuration gives `key`, as the module read it.
  bool Given(const char* key) const;
  // Adds the steps of the poll's read, and the value; appends what the
  // read showed to *found. Returns whether the float conversion matched.
  bool ExplainRead(const ReceivedReport& steps, Explanation* report, std::vector<Found>* found);
  // Adds the steps of a probe that found no status.
  void ExplainNoStatus(const ReceivedReport& steps, Explanation* report);

  std::vector<ReceivedParam> params_;
  bool rejected_ = false;
  // Facts of the parameters that the explanation needs, as reported: the
  // File, the ScanFormat, the DecimalSeparator character, FirstLine and
  // CompleteLines on, and with Column its name (empty for a number) and
  // the Separator character in effect.
  std::string path_;
  std::string format_;
  char decimalSeparator_ = '.';
  bool firstLine_ = false;
  bool completeLines_ = false;
  bool column_ = false;
  std::string columnName_;
  char separator_ = ',';
  // Whether the File is a pattern and its folder, as the poll's report
  // tells it.
  bool pattern_ = false;
  std::string folder_;
  // Which findings have been warned about.
  bool warned_[kFindingCount] = {};
};

// Says why the module does not build a channel for `config`: its Type.
Explanation ExplainRefused(const Config& config);

// Why the module refused `config` when that is its Type written as FILE
// in another case ("Type 'file' is matched exactly: write FILE in upper
// case"); empty otherwise.
std::string TypeCaseReason(const Config& config);

// A parameter that the module accepts but whose value probably means
// something else.
struct ParamWarning {
  const char* key;  // static
  std::string text;
};
// The warnings about the parameters of `config`, as the module reported
// reading them in `params`: a FirstLine of 0, no, false or off (any value
// turns first-line reading on), and a StaleAfter of 1000 seconds or more
// that is a multiple of 1000 (milliseconds meant).
std::vector<ParamWarning> ParameterWarnings(const Config& config, const std::vector<ReceivedParam>& params);

}  // namespace qelhost

#endif  // QELHOST_EXPLAIN_H_
