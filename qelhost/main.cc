// qelhost: tries channel configurations in the stand-in host (QEL.EXE in
// the Win32 build).
//
//   qelhost [OPTIONS] CONFIG...
//
// Loads the channel modules, offers every section of every CONFIG to them
// as the host does, asks each channel built to describe itself, then polls
// them every --interval milliseconds (with --step: at each line of standard
// input), printing every event as it happens, until --count polls are done,
// Ctrl-C or SIGTERM asks it to stop or, with --step, the input ends. Every
// channel is then destroyed through its destructor slot. kExitStatusHelp
// lists the exit statuses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel_file/version.h"
#include "qelhost/advice.h"
#include "qelhost/config_file.h"
#include "qelhost/events.h"
#include "qelhost/explain.h"
#include "qelhost/host_platform.h"
#include "qelhost/stand_in.h"

namespace {

// The module major version that this host's channel interface serves.
constexpr std::uint32_t kHostMajorVersion = 2;
static_assert(kHostMajorVersion == QEL_FILE_VERSION_MAJOR,
              "a new module major version needs a host that serves it");

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoValue = 3;
constexpr int kExitStrict = 4;
constexpr const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  the run ended; with --once or --count, every channel that a module built delivered a value\n"
    "  1  a configuration or a module is bad, or no module accepted any configuration\n"
    "  2  the command line is bad\n"
    "  3  with --once or --count, a channel delivered no value; the last line on stderr names it\n"
    "  4  with --strict, every channel delivered a value, but there was a warning or a configuration that no\n"
    "     module accepted; the last line on stderr counts them";

// The largest configuration read; anything longer is no channel list.
constexpr std::size_t kMaxConfigMiB = 4;
constexpr std::size_t kMaxConfigBytes = kMaxConfigMiB << 20;

constexpr std::int64_t kDefaultIntervalMs = 1000;
constexpr std::int64_t kMaxIntervalMs = 3600 * 1000;
constexpr std::int64_t kMaxCount = 1000000000;
// Configuration errors shown before the rest are only counted.
constexpr std::size_t kMaxErrorsShown = 20;

struct Options {
  std::vector<std::string> configs;
  std::vector<std::string> modules;
  std::int64_t intervalMs = kDefaultIntervalMs;
  std::int64_t count = 0;  // 0: until stopped
  bool once = false;
  // Each poll after the first waits for a line of standard input.
  bool step = false;
  bool json = false;
  bool explain = false;
  bool strict = false;
};

// A CLI11 check that a number is written in plain decimal digits, so that
// "010" is ten and "0x10", "1e3" or " 5" are errors.
const CLI::Validator kDecimal(
    [](std::string& text) {
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::string("'" + text + "' is not a whole number in decimal digits");
      }
      return std::string();
    },
    "");

// Writes `message`, UTF-8, to stderr as one line after the program's
// name, with control bytes escaped.
void ComplainUtf8(const std::string& message) {
  const std::string line = std::string(qelhost::platform::ProgramName()) + ": " +
                           qelhost::Escape(message, qelhost::EscapeMode::kControl);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// As ComplainUtf8, for a message in the host's encoding.
void Complain(const std::string& message) { ComplainUtf8(qelhost::platform::HostToUtf8(message)); }

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with (0 for --help and --version).
int ParseCommandLine(int argc, char** argv, Options* options) {
  const std::string program = qelhost::platform::ProgramName();
  CLI::App app("Tries channel configurations in the stand-in host: loads the channel modules, offers "
               "them every section of every CONFIG, and prints what the channels do.",
               program);
  app.set_version_flag("--version", program + " " QEL_FILE_VERSION_TEXT);
  app.footer(kExitStatusHelp);
  app.add_option("CONFIG", options->configs,
                 "Configuration files: a [name] section per channel, then Key = value lines")
      ->required();
  app.add_option("--module", options->modules,
                 "Channel module to load (repeatable); default: the module beside this program")
      ->type_name("PATH")
      ->expected(1)
      ->take_all();
  auto* interval = app.add_option("--interval", options->intervalMs,
                                  "Milliseconds between polls, 1 to " + std::to_string(kMaxIntervalMs) +
                                      " (default " + std::to_string(kDefaultIntervalMs) + ")")
                       ->type_name("MS")
                       ->check(kDecimal)
                       ->check(CLI::Range(std::int64_t{1}, kMaxIntervalMs).description(""));
  auto* count = app.add_option("--count", options->count,
                               "Stop after N polls, 1 to " + std::to_string(kMaxCount) + " (default: until stopped)")
                    ->type_name("N")
                    ->check(kDecimal)
                    ->check(CLI::Range(std::int64_t{1}, kMaxCount).description(""));
  app.add_flag("--once", options->once, "Poll once and stop (as --count 1)")->excludes(count);
  app.add_flag("--step", options->step,
               "Make each poll after the first when a line arrives on standard input (Enter at a console), "
               "instead of every interval; the end of input stops the run")
      ->excludes(interval);
  app.add_flag("--json", options->json, "Print one JSON object per event instead of text");
  app.add_flag("--strict", options->strict,
               "With --once or --count: exit with status 4 when there was any warning or a configuration that "
               "no module accepted, though every channel delivered");
  app.add_flag("--explain", options->explain,
               "Say for each channel what it read and scanned, and why: after the first poll, and after "
               "each later one that read the file and delivered nothing or a value that the scan did not "
               "convert; and why each refused configuration was refused");
  // Only the system's own help switches start with '/'; any other such
  // argument is a path, also on Win32.
  app.allow_windows_style_options(false);
  static char helpFlag[] = "--help";
  for (int i = 1; i < argc; ++i) {
    if (qelhost::platform::IsSystemHelpSwitch(argv[i])) argv[i] = helpFlag;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Complain(e.what());
    std::fprintf(stderr, "Run '%s --help' for the options.\n", program.c_str());
    return kExitUsage;
  }
  if (options->once) options->count = 1;
  if (options->strict && options->count == 0) {
    Complain("--strict needs --once or --count: it judges a run that ends");
    std::fprintf(stderr, "Run '%s --help' for the options.\n", program.c_str());
    return kExitUsage;
  }
  if (options->modules.empty()) options->modules.push_back(qelhost::DefaultModulePath());
  return -1;
}

// A configuration as it was read.
struct ConfigSource {
  std::string path;
  qelhost::ConfigEncoding encoding;
};

// A problem with a configuration, as it is reported: its text in UTF-8,
// and the configuration and line it is about (0: none).
struct ConfigProblem {
  std::string text;
  std::string source;
  int line = 0;
};

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t Utf8Length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The code point of the UTF-8 sequence `c`.
std::uint32_t CodePoint(const std::string& c) {
  if (c.size() == 1) return static_cast<unsigned char>(c[0]);
  std::uint32_t point = static_cast<unsigned char>(c[0]) & (0x7F >> c.size());
  for (std::size_t i = 1; i < c.size(); ++i) point = point << 6 | (static_cast<unsigned char>(c[i]) & 0x3F);
  return point;
}

// The first character of `utf8`, valid UTF-8, that the host's encoding
// cannot hold, as "U+0394 'Δ'"; empty when every character can be held.
std::string FirstCharacterNotHeld(const std::string& utf8) {
  std::string converted;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::string c = utf8.substr(i, Utf8Length(static_cast<unsigned char>(utf8[i])));
    if (!qelhost::platform::Utf8ToHost(c, &converted)) {
      char point[16];
      std::snprintf(point, sizeof point, "U+%04X", static_cast<unsigned>(CodePoint(c)));
      return std::string(point) + " '" + c + "'";
    }
    i += c.size();
  }
  return std::string();
}

// Converts the texts of `sections`, read as UTF-8 from `source`, to the
// host's encoding; adds a problem for each that it cannot hold, naming the
// first character that it cannot.
void ToHostEncoding(const std::string& source, std::vector<qelhost::ChannelSection>::iterator begin,
                    std::vector<qelhost::ChannelSection>::iterator end, std::vector<ConfigProblem>* problems) {
  auto convert = [&](std::string* text, int line) {
    std::string converted;
    if (qelhost::platform::Utf8ToHost(*text, &converted)) {
      *text = std::move(converted);
    } else {
      problems->push_back({qelhost::platform::HostToUtf8(source) + ":" + std::to_string(line) + ": '" + *text +
                               "' holds " + FirstCharacterNotHeld(*text) + ", which " +
                               qelhost::platform::HostEncodingName() +
                               " cannot hold, and the module reads its texts in it",
                           source, line});
    }
  };
  for (auto section = begin; section != end; ++section) {
    convert(&section->name, section->line);
    for (qelhost::ConfigEntry& entry : section->entries) {
      convert(&entry.key, entry.line);
      convert(&entry.value, entry.line);
    }
  }
}

// Reads every configuration. Prints each problem to stderr, and with
// --json also as an "error" event through `writer`; prints each warning
// about the channel names to stderr and adds it to *warnings. Returns false
// when any configuration is bad.
bool ReadConfigs(const std::vector<std::string>& paths, qelhost::EventWriter* writer,
                 std::vector<qelhost::ChannelSection>* sections, std::vector<ConfigSource>* sources,
                 std::size_t* warnings) {
  std::vector<ConfigProblem> problems;
  auto fail = [&](const std::string& path, const std::string& message) {
    problems.push_back({qelhost::platform::HostToUtf8("cannot read configuration '" + path + "': " + message), path});
  };
  for (const std::string& path : paths) {
    std::string bytes;
    std::string reason;
    switch (qelhost::platform::ReadRegularFile(path, kMaxConfigBytes, &bytes, &reason)) {
      case qelhost::platform::ReadResult::kOk:
        break;
      case qelhost::platform::ReadResult::kSystemError:
        fail(path, reason);
        continue;
      case qelhost::platform::ReadResult::kNotRegular:
        fail(path, "not a regular file");
        continue;
      case qelhost::platform::ReadResult::kTooLarge:
        fail(path, "larger than " + std::to_string(kMaxConfigMiB) + " MiB, the limit for a configuration");
        continue;
    }
    const qelhost::DecodedConfig decoded = qelhost::DecodeConfig(bytes);
    sources->push_back(ConfigSource{path, decoded.encoding});
    const std::size_t first = sections->size();
    // The texts of a decoded configuration are UTF-8; those of any other
    // are in the host's encoding, as the path is.
    const bool utf8 = decoded.encoding != qelhost::ConfigEncoding::kOther &&
                      decoded.encoding != qelhost::ConfigEncoding::kAscii;
    for (const qelhost::ConfigError& e : qelhost::ParseConfig(decoded.text, path, sections)) {
      problems.push_back({qelhost::platform::HostToUtf8(e.source + ":" + std::to_string(e.line) + ": ") +
                              (utf8 ? e.message : qelhost::platform::HostToUtf8(e.message)),
                          e.source, e.line});
    }
    if (utf8) ToHostEncoding(path, sections->begin() + static_cast<std::ptrdiff_t>(first), sections->end(), &problems);
  }
  if (problems.empty()) {
    const qelhost::NameProblems names = qelhost::CheckChannelNames(*sections, qel::kNameMax);
    for (const qelhost::ConfigError& w : names.warnings) Complain("warning: " + qelhost::ToString(w));
    *warnings += names.warnings.size();
    for (const qelhost::ConfigError& e : names.errors) {
      problems.push_back({qelhost::platform::HostToUtf8(qelhost::ToString(e)), e.source, e.line});
    }
  }
  for (std::size_t i = 0; i < problems.size(); ++i) {
    const ConfigProblem& p = problems[i];
    if (i < kMaxErrorsShown) ComplainUtf8(p.text);
    if (writer->format() == qelhost::EventWriter::Format::kJson) {
      nlohmann::ordered_json fields = {{"text", p.text}, {"source", qelhost::platform::HostToUtf8(p.source)}};
      if (p.line > 0) fields["line"] = p.line;
      writer->WriteUtf8("error", "", p.text, fields);
    }
  }
  if (problems.size() > kMaxErrorsShown) {
    Complain("... and " + std::to_string(problems.size() - kMaxErrorsShown) + " more errors");
  }
  return problems.empty();
}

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
  std::unique_ptr<qelhost::ChannelExplainer> explainer;
  qelhost::ReceivedReport report;
  bool reported = false;
  // The module that built it (an index into the modules), the section, and
  // the ID that the base was built with.
  std::size_t module = 0;
  const qelhost::ChannelSection* section = nullptr;
  qel::ChannelId id = 0;
};

// The host's side of a run: the modules, the channels, and the printing of
// everything that the channels hand the host.
class Session {
 public:
  // `writer` must outlive the session; `warnings` counts those given
  // before it.
  Session(const Options& options, qelhost::EventWriter* writer, std::size_t warnings)
      : options_(options), writer_(*writer), warnings_(warnings) {}

  int Run(const std::vector<qelhost::ChannelSection>& sections, const std::vector<ConfigSource>& sources) {
    for (const ConfigSource& source : sources) {
      const std::string encoding = qelhost::ConfigEncodingName(source.encoding);
      std::string how;
      if (source.encoding == qelhost::ConfigEncoding::kOther) {
        how = "no byte-order mark and not UTF-8: its texts go to the module as they are";
      } else if (source.encoding == qelhost::ConfigEncoding::kAscii) {
        how = "ASCII: its texts go to the module as they are";
      } else {
        how = "read as " + encoding + ", its texts go to the module in " + qelhost::platform::HostEncodingName();
      }
      writer_.Write("config", "", source.path + ": " + how, {{"source", source.path}, {"encoding", encoding}});
    }
    if (!LoadModules()) return kExitError;
    qelhost::SetCallObserver([this](const qelhost::Call& call) { Observe(call); });
    int status = CreateChannels(sections) ? RunChannels() : kExitError;
    std::vector<std::string> silent;
    for (Running& r : running_) {
      if (!r.anyValue) silent.push_back(r.channel->name);
      context_ = r.channel->name;
      qelhost::DestroyChannel(r.channel);
    }
    running_.clear();
    qelhost::SetCallObserver(nullptr);
    if (options_.count == 0) return status;
    const std::size_t delivered = built_ - silent.size();
    writer_.Write("summary", "",
                  qelhost::CountText(built_, "channel") + " built: " + std::to_string(delivered) + " delivered, " +
                      std::to_string(silent.size()) + " silent; " + qelhost::CountText(warnings_, "warning") + "; " +
                      std::to_string(refused_) + " refused",
                  {{"built", built_},
                   {"delivered", delivered},
                   {"silent", silent.size()},
                   {"warnings", warnings_},
                   {"refused", refused_},
                   {"polls", polls_}});
    if (status == 0 && !silent.empty()) {
      std::string names;
      for (const std::string& name : silent) names += (names.empty() ? "'" : ", '") + name + "'";
      Complain("no value from " + std::to_string(silent.size()) + " of " + std::to_string(built_) +
               " channels in " + std::to_string(polls_) + (polls_ == 1 ? " poll: " : " polls: ") + names);
      status = kExitNoValue;
    }
    if (status == 0 && options_.strict && (warnings_ > 0 || refused_ > 0)) {
      Complain("--strict: " + qelhost::CountText(warnings_, "warning") + " and " +
               qelhost::CountText(refused_, "configuration") + " that no module accepted");
      status = kExitStrict;
    }
    return status;
  }

 private:
  bool LoadModules() {
    for (const std::string& path : options_.modules) {
      auto module = std::make_unique<qelhost::Module>(path);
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

  void Warn(const std::string& text, const qelhost::ChannelSection& section, int line) {
    ++warnings_;
    writer_.Write("warning", context_, text, {{"text", text}, {"source", section.source}, {"line", line}});
  }

  // The line of `key` in `section`, or the section's own line when the key
  // is not there.
  static int LineOf(const qelhost::ChannelSection& section, const std::string& key) {
    for (const qelhost::ConfigEntry& entry : section.entries) {
      if (entry.key == key) return entry.line;
    }
    return section.line;
  }

  // Warns about each channel whose ID an earlier one that the same module
  // built has too: the host tells channels apart by their IDs.
  void WarnOfDuplicateIds() {
    const std::string idKey = qel::RuleOf(qel::Param::kId).key;
    auto givesId = [&](const Running& r) { return LineOf(*r.section, idKey) != r.section->line; };
    for (std::size_t i = 0; i < running_.size(); ++i) {
      const Running& r = running_[i];
      for (std::size_t j = 0; j < i; ++j) {
        const Running& earlier = running_[j];
        if (earlier.module != r.module || earlier.id != r.id) continue;
        context_ = r.channel->name;
        Warn("ID " + qelhost::ChannelIdText(r.id) + " is also that of channel '" + earlier.channel->name + "' (" +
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
  bool CreateChannels(const std::vector<qelhost::ChannelSection>& sections) {
    for (const qelhost::ChannelSection& section : sections) {
      configs_.push_back(std::make_unique<qelhost::Config>());
      qelhost::Config& config = *configs_.back();
      config.SetChannelName(section.name);
      for (const qelhost::ConfigEntry& entry : section.entries) config.Set(entry.key, entry.value);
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
      for (const qelhost::ConfigEntry& entry : section.entries) {
        if (std::find(lookedUp.begin(), lookedUp.end(), entry.key) == lookedUp.end() &&
            (channel != nullptr || !qelhost::SuggestKey(entry.key, lookedUp).empty())) {
          Warn(qelhost::UnreadKeyWarning(entry.key, lookedUp), section, entry.line);
        }
      }
      if (channel == nullptr) {
        ++refused_;
        writer_.Write("refused", context_, "no module accepted the configuration at " + where,
                      {{"source", section.source}, {"line", section.line}});
        const std::string typeReason = qelhost::TypeCaseReason(config);
        if (!typeReason.empty()) Warn(typeReason, section, LineOf(section, qel::kTypeKey));
        if (options_.explain) qelhost::ExplainRefused(config).Write(context_, &writer_);
      } else {
        ++built_;
        const qel::ChannelId id = constructedId_;
        Running r;
        r.channel = channel;
        r.explainer = std::make_unique<qelhost::ChannelExplainer>(config);
        r.module = module;
        r.section = &section;
        r.id = id;
        running_.push_back(std::move(r));
        for (const qelhost::ParamWarning& w : qelhost::ParameterWarnings(config)) {
          Warn(w.text, section, LineOf(section, w.key));
        }
      }
      for (const qelhost::ConfigEntry& entry : section.entries) {
        for (const std::string& warning : qelhost::ValueWarnings(entry)) Warn(warning, section, entry.line);
      }
      if (qelhost::platform::WaitForStop(0)) return true;
    }
    if (running_.empty()) {
      Complain("no module accepted any of the " + std::to_string(sections.size()) + " configurations");
      return false;
    }
    WarnOfDuplicateIds();
    return true;
  }

  int RunChannels() {
    for (Running& r : running_) Send(&r, qel::EVT_DESCRIBE);
    const auto start = std::chrono::steady_clock::now();
    const char* reason = "signal";
    while (!qelhost::platform::WaitForStop(0)) {
      ++polls_;
      for (Running& r : running_) {
        r.delivered.clear();
        Send(&r, qel::EVT_POLL);
        r.anyValue = r.anyValue || !r.delivered.empty();
        r.reported = qelhost::TakePollReport(r.channel, &r.report);
      }
      WarnOfRefusedReports();
      for (Running& r : running_) {
        qelhost::Explanation report;
        std::vector<std::string> warnings;
        const bool explain =
            r.explainer->AfterPoll(polls_, r.delivered, r.reported ? &r.report : nullptr, &report, &warnings);
        for (const std::string& text : warnings) {
          ++warnings_;
          writer_.Write("warning", r.channel->name, text, {{"text", text}, {"poll", polls_}});
        }
        if (explain && options_.explain) report.Write(r.channel->name, &writer_);
      }
      if (options_.count > 0 && polls_ >= options_.count) {
        reason = "count";
        break;
      }
      if (options_.step) {
        // A stop request that came during the poll ends the run before
        // the read; one during the read interrupts it natively.
        if (qelhost::platform::WaitForStop(0)) break;
        if (!ReadInputLine()) {
          if (!qelhost::platform::WaitForStop(0)) reason = "input";
          break;
        }
        continue;
      }
      // Polls keep to the interval however long each one took.
      const auto next = start + std::chrono::milliseconds(options_.intervalMs * polls_);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (qelhost::platform::WaitForStop(wait.count() > 0 ? static_cast<long>(wait.count()) : 0)) break;
    }
    const std::string why = std::strcmp(reason, "count") == 0   ? ", as many as asked"
                            : std::strcmp(reason, "input") == 0 ? ", at the end of input"
                                                                : ", on a signal";
    writer_.Write("stop", "", "after " + std::to_string(polls_) + (polls_ == 1 ? " poll" : " polls") + why,
                  {{"polls", polls_}, {"reason", reason}});
    return 0;
  }

  // Warns once of each report, or offer of reports, that the host refused
  // for its size: the module is of another version than this host.
  void WarnOfRefusedReports() {
    for (const std::string& text : qelhost::TakeReportRefusals()) {
      if (std::find(refusals_.begin(), refusals_.end(), text) != refusals_.end()) continue;
      refusals_.push_back(text);
      ++warnings_;
      writer_.Write("warning", "", text, {{"text", text}, {"poll", polls_}});
    }
  }

  void Send(Running* r, std::uint32_t code) {
    context_ = r->channel->name;
    current_ = r;
    qelhost::SendEvent(r->channel, code);
    current_ = nullptr;
  }

  // Prints what a channel hands the host.
  void Observe(const qelhost::Call& call) {
    using qelhost::Op;
    const std::string name = call.channel != nullptr ? std::string(call.channel->name) : context_;
    switch (call.op) {
      case Op::kParseChannelId: {
        qel::ChannelId id = 0;
        if (section_ != nullptr && !qelhost::ParseChannelIdText(call.text, &id)) {
          // The line of the entry whose text the module passed on.
          int line = section_->line;
          for (const qelhost::ConfigEntry& entry : section_->entries) {
            if (entry.value == call.text) line = entry.line;
          }
          Warn("ID '" + call.text + "' does not have a form that the host reads, " + qelhost::kChannelIdForms +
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

  void Delivered(const std::string& name, const qelhost::Message* message) {
    if (message == nullptr) {
      writer_.Write("message", name, "a null message", {{"kind", nullptr}, {"poll", polls_}});
    } else if (message->kind == qel::MSG_VALUE) {
      const std::string text = qelhost::FullPrecision(message->value);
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
  qelhost::EventWriter& writer_;
  std::vector<std::unique_ptr<qelhost::Module>> modules_;
  std::vector<std::unique_ptr<qelhost::Config>> configs_;
  std::vector<Running> running_;
  // The channel that the host is calling into, for log lines.
  std::string context_;
  // The section being offered to the modules.
  const qelhost::ChannelSection* section_ = nullptr;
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
};

}  // namespace

int main(int argc, char** argv) {
  qelhost::platform::PrepareConsole();
  qelhost::platform::InstallStopHandler();
  Options options;
  const int status = ParseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  qelhost::EventWriter writer(stdout,
                              options.json ? qelhost::EventWriter::Format::kJson : qelhost::EventWriter::Format::kText);
  std::vector<qelhost::ChannelSection> sections;
  std::vector<ConfigSource> sources;
  std::size_t warnings = 0;
  if (!ReadConfigs(options.configs, &writer, &sections, &sources, &warnings)) return kExitError;
  return Session(options, &writer, warnings).Run(sections, sources);
}
