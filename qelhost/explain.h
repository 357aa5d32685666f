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
  // `delivered`. Returns true with *report filled when the poll is to be
  // explained.
  bool AfterPoll(std::int64_t poll, const std::vector<double>& delivered, Explanation* report);

 private:
  // The parameters in effect, as the module reads them.
  qel::ParamValue ParamOf(qel::Param param) const { return params_[static_cast<int>(param)]; }
  // Adds the steps of a changed poll's read of the file that `probe` found,
  // and the value. Returns whether the float conversion matched.
  bool ExplainRead(const qel::PickedFile& probe, Explanation* report);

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
};

// Says why the module does not build a channel for `config`: its Type.
Explanation ExplainRefused(const Config& config);

}  // namespace qelhost

#endif  // QELHOST_EXPLAIN_H_
