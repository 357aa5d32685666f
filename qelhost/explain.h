// The --explain report: what a FILE channel makes of its configuration and
// of its file at a poll, step by step, told in words.
//
// The parameters go through the module's own rules (channel_params.h), and
// a poll's read is made with the module's own functions (ProbeTarget and
// ReadChangedFile, which the channel's poll calls too, and TraceScan, on
// which its scan is built), so that each step can be shown; the value found
// is the one that the channel delivers for the same file. A report holds
// only the steps that the channel takes: a channel that rejected a
// parameter never reads its file, so its report ends with the parameters.
#ifndef QELHOST_EXPLAIN_H_
#define QELHOST_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_file/channel_params.h"
#include "qel_file/file_pattern.h"
#include "qel_file/changed_read.h"
#include "qel_file/delivered_reading.h"
#include "qelhost/events.h"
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

// Follows one FILE channel through its polls. The first poll is always
// explained; a later one when the channel read its file in it and
// delivered nothing, or a value whose conversion did not match. Whether
// the channel read is told from probes of the file right before and right
// after the poll: it read when the file stayed the same across the poll and
// differs from what the channel saw before.
class ChannelExplainer {
 public:
  // `config` is the channel's configuration; it must outlive the explainer,
  // which borrows its texts.
  explicit ChannelExplainer(const Config& config);
  ~ChannelExplainer();
  // It keeps pointers into itself.
  ChannelExplainer(const ChannelExplainer&) = delete;
  ChannelExplainer& operator=(const ChannelExplainer&) = delete;

  // Call right before each poll of the channel.
  void BeforePoll();
  // Call right after poll number `poll`, in which the channel delivered
  // `delivered`. Fills *report with the poll's steps, and appends to
  // *warnings each warning about the file that this poll showed for the
  // first time for this channel (see Finding). Returns true when the poll
  // is to be explained: it is the first, or it read the file and delivered
  // nothing or a value that the scan did not convert, or it gave a warning.
  bool AfterPoll(std::int64_t poll, const std::vector<double>& delivered, Explanation* report,
                 std::vector<std::string>* warnings);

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
    kUtf16WithoutMark,
  };
  static constexpr int kFindingCount = 3;
  struct Found {
    Finding finding;
    std::string text;
  };

  // The parameters in effect, as the module reads them.
  qel::ParamValue ParamOf(qel::Param param) const { return params_[static_cast<int>(param)]; }
  // Adds the steps of a changed poll's read of the file that `probe` found,
  // and the value; appends what the read showed to *found. Returns whether
  // the float conversion matched.
  bool ExplainRead(const qel::PickedFile& probe, Explanation* report, std::vector<Found>* found);
  // Adds the steps of a probe that found no status.
  void ExplainNoStatus(const std::string& statusError, Explanation* report);

  qel::ParamValue params_[qel::kParamCount];
  bool rejected_ = false;
  // The File parameter's target, with the folder and pattern it borrows.
  std::string folder_;
  qel::WatchTarget target_{};
  // The probe right before the current poll.
  bool beforeOk_ = false;
  qel::PickedFile before_{};
  // What the channel saw at the last poll that read the file.
  bool seen_ = false;
  qel::PickedFile seenFile_{};
  // Where the last explained read stopped, to go on from as the channel
  // does; owned.
  qel::ResumePoint* point_ = nullptr;
  // With CompleteLines, the reading the channel delivered last and the path
  // it came from, followed as the channel follows it, so that a read that
  // finds it again is told as the channel's poll decides it.
  qel::Reading reading_{};
  std::string readingPath_;
  // For a pattern, a folder watch of its own, so that the folder is listed
  // at the polls where the channel lists it.
  qel::PatternState patternState_;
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
// The warnings about the parameters of `config`, as the module reads
// them: a FirstLine of 0, no, false or off (any value turns first-line
// reading on), and a StaleAfter of 1000 seconds or more that is a multiple
// of 1000 (milliseconds meant).
std::vector<ParamWarning> ParameterWarnings(const Config& config);

}  // namespace qelhost

#endif  // QELHOST_EXPLAIN_H_
