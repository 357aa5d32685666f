// The --explain report: what a FILE channel makes of its configuration and
// of its file at a poll, step by step, told in words.
//
// The parameters go through the module's own rules (channel_params.h), and
// a poll's steps are those that the module's poll tells of itself
// (poll_report.h). A report holds only the steps that the channel takes: a
// channel that rejected a parameter never reads its file, so its report
// ends with the parameters.
#ifndef QELHOST_EXPLAIN_H_
#define QELHOST_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_file/channel_params.h"
#include "qel_file/poll_report.h"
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

// Explains the polls of one FILE channel with a channel of its own that
// the module's code builds from the same configuration, polled with a
// report right after each poll of the channel the host runs. The steps
// told are those of that poll; the explainer keeps no state of the file.
// The first poll is always explained; a later one when it read the file
// and delivered nothing, or a value whose conversion did not match, or
// gave a warning.
class ChannelExplainer {
 public:
  // `config` is the channel's configuration; it must outlive the explainer,
  // which borrows its texts. The explained channel is built here and
  // destroyed with the explainer, calling the host's operations as the
  // real channel does: the caller keeps them from being shown.
  explicit ChannelExplainer(Config& config);
  ~ChannelExplainer();
  ChannelExplainer(const ChannelExplainer&) = delete;
  ChannelExplainer& operator=(const ChannelExplainer&) = delete;

  // Polls the explained channel; call right after each poll of the real one.
  void Poll();
  // Tells the last Poll, which was poll number `poll`, in which the real
  // channel delivered `delivered`. Fills *report with the poll's steps, and
  // appends to *warnings each warning about the file that this poll showed
  // for the first time for this channel (see Finding). Returns true when
  // the poll is to be explained.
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
    // The warnings of reading_advice.h: a date or a time read, a
    // thousands separator, a value that is not finite, a long line.
    kDateOrTime,
    kThousands,
    kNotFinite,
    kLongLine,
  };
  static constexpr int kFindingCount = 7;
  struct Found {
    Finding finding;
    std::string text;
  };
  // The report of one poll, with a copy of the text it read.
  struct Steps final : qel::PollReport {
    void TakeText(const char* data, std::size_t size) override { text.assign(data, size); }
    std::string text;
  };

  // The parameters in effect, as the module reads them.
  qel::ParamValue ParamOf(qel::Param param) const { return params_[static_cast<int>(param)]; }
  // Adds the steps of the poll's read, and the value; appends what the
  // read showed to *found. Returns whether the float conversion matched.
  bool ExplainRead(Explanation* report, std::vector<Found>* found);
  // Adds the steps of a probe that found no status.
  void ExplainNoStatus(Explanation* report);

  qel::ParamValue params_[qel::kParamCount];
  bool rejected_ = false;
  // The File parameter and, for a pattern, its folder.
  const char* path_ = nullptr;
  bool pattern_ = false;
  std::string folder_;
  // The explained channel (null when the module builds none), and the
  // report of its last poll.
  qel::Channel* channel_ = nullptr;
  Steps steps_;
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
