#include "qelhost/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/poll_report.h"
#include "qelhost/advice.h"
#include "qelhost/explain.h"
#include "qelhost/host_platform.h"
#include "qelhost/module_keys.h"
#include "qelhost/poll_reports.h"
#include "qelhost/stand_in.h"

namespace qelhost {

namespace {

// Reads standard input up to and with the next newline, or to its end.
// Returns false when the input had ended, or a stop signal interrupted
// the read, before any character of the line.
bool ReadInputLine() {
  int c = std::getchar();
  if (c == EOF) return false;
  while (c != '\n' && c != EOF) c = std::getchar();
  return true;
}

std::string VersionText(std::uint32_t version) {
  return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) + "." +
         std::to_string(version & 0xFFFF);
}

std::string Hex8(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(value));
  return buf;
}

// One channel that a module built.
struct Running {
  qel::Channel* channel;
  // Values it delivered in the current poll.
  std::vector<double> delivered;
  // Whether it delivered any value in the run.
  bool anyValue = false;
  // Tells its polls from the reports that they hand the host, for
  // --explain and for the warnings about its file; the report of the
  // current poll, when one came.
  std::unique_ptr<ChannelExplainer> explainer;
  ReceivedReport report;
  bool reported = false;
  // Why it delivered nothing, from the last report that told a reason
  // other than an unchanged file, and that report's NoValue (-1: none).
  std::string reason;
  int reasonCode = -1;
  // The module that built it (an index into the modules), the section, and
  // the ID that the base was built with.
  std::size_t module = 0;
  const ChannelSection* section = nullptr;
  qel::ChannelId id = 0;
};

// The host's side of a run: the modules, the channels, and the printing of
// everything that the channels hand the host.
class Session {
 public:
  // `writer` must outlive the session; `warnings` counts those given
  // before it.
  Session(const Options& options, EventWriter* writer, std::size_t warnings)
      : options_(options), writer_(*writer), warnings_(warnings) {}

  RunOutcome Run(const ReadSections& read) {
    const std::vector<ChannelSection>& sections = read.sections;
    notHeld_ = &read.notHeld;
    for (const ConfigSource& source : read.sources) {
      const std::string encoding = ConfigEncodingName(source.encoding);
      std::string how;
      if (source.encoding == ConfigEncoding::kOther) {
        how = "no byte-order mark and not UTF-8: its texts go to the module as they are";
      } else if (source.encoding == ConfigEncoding::kAscii) {
        how = "ASCII: its texts go to the module as they are";
      } else {
        how = "read as " + encoding + ", its texts go to the module in " + platform::HostEncodingName();
      }
      writer_.Write("config", "", source.path + ": " + how, {{"source", source.path}, {"encoding", encoding}});
    }
    if (!LoadModules()) {
      RunOutcome failed;
      failed.status = kExitError;
      failed.loaded = false;
      return failed;
    }
    SetCallObserver([this](const Call& call) { Observe(call); });
    // --check builds the channels and sends them no event.
    RunOutcome outcome;
    outcome.status = !CreateChannels(sections) ? kExitError : options_.check ? 0 : RunChannels();
    for (Running& r : running_) {
      if (!r.anyValue) {
        outcome.silent.push_back({r.channel->name, !r.reason.empty() ? r.reason
                                                                     : std::string("the module told no reason")});
      }
      context_ = r.channel->name;
      DestroyChannel(r.channel);
      ForgetReports(r.channel);
    }
    running_.clear();
    SetCallObserver(nullptr);
    if (outcome.status == 0 && !notOffered_.empty()) {
      ComplainUtf8(CountText(notOffered_.size(), "configuration") +
                   " not offered to the modules, since the host's encoding cannot hold a character of it: " +
                   NameList(notOffered_));
      outcome.status = kExitError;
    }
    outcome.built = built_;
    outcome.warnings = warnings_;
    outcome.refused = refused_;
    outcome.polls = polls_;
    outcome.rejected = rejected_;
    outcome.unreported = unreported_;
    return outcome;
  }

 private:
  bool LoadModules() {
    for (const std::string& path : options_.modules) {
      auto module = std::make_unique<Module>(path);
      if (!module->ok()) {
        Complain(module->error());
        return false;
      }
      const std::uint32_t version = module->Version();
      if (version >> 24 != kHostMajorVersion) {
        Complain("module '" + path + "' has version " + VersionText(version) + " (" + Hex8(version) +
                 "), major version " + std::to_string(version >> 24) + "; this host serves major version " +
                 std::to_string(kHostMajorVersion));
        return false;
      }
      writer_.Write("module", "", path + " version " + VersionText(version) + " (" + Hex8(version) + ")",
                    {{"path", path}, {"version", VersionText(version)}, {"version_word", version}});
      modules_.push_back(std::move(module));
    }
    return true;
  }

  void Warn(const std::string& text, const ChannelSection& section, int line) {
    ++warnings_;
    writer_.Write("warning", context_, text, {{"text", text}, {"source", section.source}, {"line", line}});
  }

  // The line of `key` in `section`, or the section's own line when the key
  // is not there.
  static int LineOf(const ChannelSection& section, const std::string& key) {
    for (const ConfigEntry& entry : section.entries) {
      if (entry.key == key) return entry.line;
    }
    return section.line;
  }

  // Warns about each channel whose ID an earlier one that the same module
  // built has too: the host tells channels apart by their IDs.
  void WarnOfDuplicateIds() {
    const std::string idKey = kIdKey;
    auto givesId = [&](const Running& r) { return LineOf(*r.section, idKey) != r.section->line; };
    for (std::size_t i = 0; i < running_.size(); ++i) {
      const Running& r = running_[i];
      for (std::size_t j = 0; j < i; ++j) {
        const Running& earlier = running_[j];
        if (earlier.module != r.module || earlier.id != r.id) continue;
        context_ = r.channel->name;
        Warn("ID " + ChannelIdText(r.id) + " is also that of channel '" + earlier.channel->name + "' (" +
                 earlier.section->source + ":" + std::to_string(earlier.section->line) + ")" +
                 (!givesId(r) && !givesId(earlier) ? ", since neither gives an ID and both take the default" : "") +
                 ": the host tells channels apart by their ID; give each its own",
             *r.section, LineOf(*r.section, idKey));
        break;
      }
    }
  }

  // Offers each section to the modules in turn; the first that accepts it
  // builds the channel. Returns false when none was accepted at all.
  bool CreateChannels(const std::vector<ChannelSection>& sections) {
    for (std::size_t index = 0; index < sections.size(); ++index) {
      const ChannelSection& section = sections[index];
      const ConfigProblem& notHeld = (*notHeld_)[index];
      if (!notHeld.text.empty()) {
        // Its name is as it was read, in UTF-8.
        notOffered_.push_back(section.name);
        writer_.WriteUtf8("refused", section.name.substr(0, qel::kNameMax),
                          "not offered to the modules: " + notHeld.text,
                          {{"source", platform::HostToUtf8(section.source)},
                           {"line", notHeld.line},
                           {"text", notHeld.text}});
        continue;
      }
      configs_.push_back(std::make_unique<Config>());
      Config& config = *configs_.back();
      config.SetChannelName(section.name);
      for (const ConfigEntry& entry : section.entries) config.Set(entry.key, entry.value);
      context_ = section.name.substr(0, qel::kNameMax);
      section_ = &section;
      qel::Channel* channel = nullptr;
      constructedId_ = 0;
      // The module that built the channel.
      std::size_t module = 0;
      for (; module < modules_.size(); ++module) {
        channel = modules_[module]->AddChannel(config);
        if (channel != nullptr) break;
      }
      section_ = nullptr;
      const std::string where = section.source + ":" + std::to_string(section.line);
      // Keys that no module looked up. A module that refuses a configuration
      // reads little of it, so then only likely misspellings are told.
      const std::vector<std::string> lookedUp = config.LookedUp();
      for (const ConfigEntry& entry : section.entries) {
        if (std::find(lookedUp.begin(), lookedUp.end(), entry.key) == lookedUp.end() &&
            (channel != nullptr || !SuggestKey(entry.key, lookedUp).empty())) {
          Warn(UnreadKeyWarning(entry.key, lookedUp), section, entry.line);
        }
      }
      if (channel == nullptr) {
        ++refused_;
        writer_.Write("refused", context_, "no module accepted the configuration at " + where,
                      {{"source", section.source}, {"line", section.line}});
        const std::string typeReason = TypeCaseReason(config);
        if (!typeReason.empty()) Warn(typeReason, section, LineOf(section, kTypeKey));
        if (options_.explain) ExplainRefused(config).Write(context_, &writer_);
      } else {
        ++built_;
        const qel::ChannelId id = constructedId_;
        Running r;
        r.channel = channel;
        std::vector<ReceivedParam> params = TakeParamReports(channel);
        WarnOfRefusedReports();
        for (const ParamWarning& w : ParameterWarnings(config, params)) {
          Warn(w.text, section, LineOf(section, w.key));
        }
        r.explainer = std::make_unique<ChannelExplainer>(config, std::move(params));
        // --check tells the parameters as the module read them, and the
        // exit status answers for the rejected ones.
        if (r.explainer->rejected()) rejected_.push_back(context_);
        if (!r.explainer->paramsReported()) unreported_.push_back(context_);
        if (options_.check) {
          Explanation report;
          r.explainer->ExplainParams(&report);
          report.Write(context_, &writer_);
        }
        r.module = module;
        r.section = &section;
        r.id = id;
        running_.push_back(std::move(r));
      }
      for (const ConfigEntry& entry : section.entries) {
        for (const std::string& warning : ValueWarnings(entry)) Warn(warning, section, entry.line);
      }
      if (platform::WaitForStop(0)) return true;
    }
    if (running_.empty()) {
      // Sections that were not offered have a message of their own.
      if (notOffered_.size() < sections.size()) {
        Complain("no module accepted any of the " + std::to_string(sections.size() - notOffered_.size()) +
                 " configurations");
      }
      return false;
    }
    WarnOfDuplicateIds();
    return true;
  }

  int RunChannels() {
    for (Running& r : running_) Send(&r, qel::EVT_DESCRIBE);
    const auto start = std::chrono::steady_clock::now();
    const char* reason = "signal";
    std::int64_t limit = options_.count;
    bool extraPoll = false;
    while (!platform::WaitForStop(0)) {
      ++polls_;
      for (Running& r : running_) {
        r.delivered.clear();
        Send(&r, qel::EVT_POLL);
        r.anyValue = r.anyValue || !r.delivered.empty();
        r.reported = TakePollReport(r.channel, &r.report);
      }
      WarnOfRefusedReports();
      std::vector<std::string> waiting;
      for (Running& r : running_) {
        Explanation report;
        std::vector<std::string> warnings;
        const bool explain =
            r.explainer->AfterPoll(polls_, r.delivered, r.reported ? &r.report : nullptr, &report, &warnings);
        for (const std::string& text : warnings) {
          ++warnings_;
          writer_.Write("warning", r.channel->name, text, {{"text", text}, {"poll", polls_}});
        }
        if (explain && options_.explain) report.Write(r.channel->name, &writer_);
        NoteReason(&r, report);
        if (r.reported && r.report.fields.waits) waiting.push_back(r.channel->name);
      }
      if (options_.count > 0 && polls_ >= limit) {
        // With --once, a reading that waits for the next poll gets it, one
        // interval later, as the host would make it.
        if (options_.once && polls_ == options_.count && !waiting.empty()) {
          ++limit;
          extraPoll = true;
          writer_.Write("poll", "",
                        "poll " + std::to_string(polls_ + 1) + " follows in " + std::to_string(options_.intervalMs) +
                            " ms, as the host makes it: the reading of " + NameList(waiting) +
                            " waits for the next poll's look",
                        {{"poll", polls_ + 1}, {"reason", "waits"}, {"channels", waiting}});
        } else {
          reason = "count";
          break;
        }
      }
      if (options_.step) {
        // A stop request that came during the poll ends the run before
        // the read; one during the read interrupts it natively.
        if (platform::WaitForStop(0)) break;
        if (!ReadInputLine()) {
          if (!platform::WaitForStop(0)) reason = "input";
          break;
        }
        continue;
      }
      // Polls keep to the interval however long each one took.
      const auto next = start + std::chrono::milliseconds(options_.intervalMs * polls_);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (platform::WaitForStop(wait.count() > 0 ? static_cast<long>(wait.count()) : 0)) break;
    }
    const std::string why = std::strcmp(reason, "count") == 0
                                ? (extraPoll ? ", one more than asked, for a reading that waited" : ", as many as asked")
                            : std::strcmp(reason, "input") == 0 ? ", at the end of input"
                                                                : ", on a signal";
    writer_.Write("stop", "", "after " + std::to_string(polls_) + (polls_ == 1 ? " poll" : " polls") + why,
                  {{"polls", polls_}, {"reason", reason}});
    return 0;
  }

  // Keeps why `r` delivered nothing: the explanation's reason for its
  // poll, which may tell more than the module's words (a pattern's folder
  // missing, or its match passed over), or else the module's words in the
  // report, unless the poll found the file unchanged or gave the same
  // reason as the one kept.
  static void NoteReason(Running* r, const Explanation& report) {
    const int code = r->reported && !r->report.fields.delivered ? r->report.fields.noValue : -1;
    const std::string told = report.fields().value("no_value_reason", std::string());
    if (!told.empty()) {
      r->reason = told;
      r->reasonCode = code;
    } else if (code >= 0 && code != static_cast<int>(qel::NoValue::kUnchanged) && code != r->reasonCode) {
      r->reason = r->report.noValueText;
      r->reasonCode = code;
    }
  }

  // Warns once of each report, or offer of reports, that the host refused
  // for its size: the module is of another version than this host.
  void WarnOfRefusedReports() {
    for (const std::string& text : TakeReportRefusals()) {
      if (std::find(refusals_.begin(), refusals_.end(), text) != refusals_.end()) continue;
      refusals_.push_back(text);
      ++warnings_;
      writer_.Write("warning", "", text, {{"text", text}, {"poll", polls_}});
    }
  }

  void Send(Running* r, std::uint32_t code) {
    context_ = r->channel->name;
    current_ = r;
    SendEvent(r->channel, code);
    current_ = nullptr;
  }

  // Prints what a channel hands the host.
  void Observe(const Call& call) {
    const std::string name = call.channel != nullptr ? std::string(call.channel->name) : context_;
    switch (call.op) {
      case Op::kParseChannelId: {
        if (section_ == nullptr) break;
        qel::ChannelId id = 0;
        const bool reads = ParseChannelIdText(call.text, &id);
        // The line of the entry whose text the module passed on.
        int line = section_->line;
        for (const ConfigEntry& entry : section_->entries) {
          if (entry.value == call.text) line = entry.line;
        }
        const std::string packed = PackedIdWarning(
            call.text, Escape(ChannelIdText(id), EscapeMode::kControl));
        if (!packed.empty()) {
          Warn(packed, *section_, line);
        } else if (!reads) {
          Warn("ID '" + call.text + "' does not have a form that the host reads, " + kChannelIdForms +
                   "; it reads as 0, which the info text shows as an empty identifier",
               *section_, line);
        }
        break;
      }
      case Op::kConstruct:
        constructedId_ = call.number;
        break;
      case Op::kSetInfoText:
        writer_.Write("info", name, call.text, {{"text", call.text}});
        break;
      case Op::kWriteLog:
        writer_.Write("log", name, call.text, {{"text", call.text}, {"level", call.number}});
        break;
      case Op::kDeliverMessage:
        Delivered(name, call.message);
        break;
      case Op::kDestruct:
        writer_.Write("destroyed", name, "channel destroyed");
        break;
      default:
        break;
    }
  }

  void Delivered(const std::string& name, const Message* message) {
    if (message == nullptr) {
      writer_.Write("message", name, "a null message", {{"kind", nullptr}, {"poll", polls_}});
    } else if (message->kind == qel::MSG_VALUE) {
      const std::string text = FullPrecision(message->value);
      nlohmann::ordered_json value = message->value;  // null when not finite
      writer_.Write("value", name, text, {{"value", value}, {"value_text", text}, {"poll", polls_}});
      if (current_ != nullptr) current_->delivered.push_back(message->value);
    } else if (message->kind == qel::MSG_TEXT) {
      writer_.Write("text", name, message->text, {{"text", message->text}, {"poll", polls_}});
    } else {
      writer_.Write("message", name, "a message of kind " + std::to_string(message->kind),
                    {{"kind", message->kind}, {"poll", polls_}});
    }
  }

  const Options& options_;
  EventWriter& writer_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::unique_ptr<Config>> configs_;
  std::vector<Running> running_;
  // The channel that the host is calling into, for log lines.
  std::string context_;
  // The section being offered to the modules.
  const ChannelSection* section_ = nullptr;
  Running* current_ = nullptr;
  // The refusals of reports warned about.
  std::vector<std::string> refusals_;
  std::int64_t polls_ = 0;
  // The ID that the base of the channel last built was built with.
  qel::ChannelId constructedId_ = 0;
  // How many channels the modules built, warnings were given and
  // configurations no module accepted.
  std::size_t built_ = 0;
  std::size_t warnings_ = 0;
  std::size_t refused_ = 0;
  // For each section, the problem that keeps it from the modules (an
  // empty text: none); the names of those sections, and of the channels
  // that rejected a parameter.
  const std::vector<ConfigProblem>* notHeld_ = nullptr;
  std::vector<std::string> notOffered_;
  std::vector<std::string> rejected_;
  // The channels whose module reported none of their parameters.
  std::vector<std::string> unreported_;
};

}  // namespace

RunOutcome RunSession(const Options& options, const ReadSections& read, EventWriter* writer, std::size_t warnings) {
  return Session(options, writer, warnings).Run(read);
}

}  // namespace qelhost
