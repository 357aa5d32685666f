// qelhost: tries channel configurations in the stand-in host (QEL.EXE in
// the Win32 build).
//
//   qelhost [OPTIONS] CONFIG...
//
// Loads the channel modules, offers every section of every CONFIG to them
// as the host does, asks each channel built to describe itself, then polls
// them every --interval milliseconds, printing every event as it happens,
// until --count polls are done or Ctrl-C or SIGTERM asks it to stop. Every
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
constexpr const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  the run ended; with --once or --count, every channel that a module built delivered a value\n"
    "  1  a configuration or a module is bad, or no module accepted any configuration\n"
    "  2  the command line is bad\n"
    "  3  with --once or --count, a channel delivered no value; the last line on stderr names it";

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
  bool json = false;
  bool explain = false;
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

// Writes `message` to stderr as one line after the program's name, with
// control bytes escaped and in UTF-8.
void Complain(const std::string& message) {
  const std::string line = std::string(qelhost::platform::ProgramName()) + ": " +
                           qelhost::Escape(message, qelhost::EscapeMode::kControl);
  std::fprintf(stderr, "%s\n", qelhost::platform::HostToUtf8(line).c_str());
}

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
  app.add_option("--interval", options->intervalMs,
                 "Milliseconds between polls, 1 to " + std::to_string(kMaxIntervalMs) + " (default " +
                     std::to_string(kDefaultIntervalMs) + ")")
      ->type_name("MS")
      ->check(kDecimal)
      ->check(CLI::Range(std::int64_t{1}, kMaxIntervalMs).description(""));
  auto* count = app.add_option("--count", options->count,
                               "Stop after N polls, 1 to " + std::to_string(kMaxCount) + " (default: until stopped)")
                    ->type_name("N")
                    ->check(kDecimal)
                    ->check(CLI::Range(std::int64_t{1}, kMaxCount).description(""));
  app.add_flag("--once", options->once, "Poll once and stop (as --count 1)")->excludes(count);
  app.add_flag("--json", options->json, "Print one JSON object per event instead of text");
  app.add_flag("--explain", options->explain,
               "Say for each channel what it read and scanned, and why: after the first poll, and after "
               "each later one that read the file and delivered nothing or a value that the scan did not "
               "convert; and why each refused configuration was refused");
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
  if (options->modules.empty()) options->modules.push_back(qelhost::DefaultModulePath());
  return -1;
}

// A configuration as it was read.
struct ConfigSource {
  std::string path;
  qelhost::ConfigEncoding encoding;
};

// Converts the texts of `sections`, read as UTF-8 from `source`, to the
// host's encoding; adds an error for each that it cannot hold.
void ToHostEncoding(const std::string& source, std::vector<qelhost::ChannelSection>::iterator begin,
                    std::vector<qelhost::ChannelSection>::iterator end, std::vector<std::string>* errors) {
  auto convert = [&](std::string* text, int line) {
    std::string converted;
    if (qelhost::platform::Utf8ToHost(*text, &converted)) {
      *text = std::move(converted);
    } else {
      errors->push_back(source + ":" + std::to_string(line) + ": '" +
                        qelhost::Escape(*text, qelhost::EscapeMode::kExact) + "' holds a character that " +
                        qelhost::platform::HostEncodingName() + " cannot hold, and the module reads its texts in it");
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

// Reads every configuration; prints each problem to stderr. Returns false
// when any configuration is bad.
bool ReadConfigs(const std::vector<std::string>& paths, std::vector<qelhost::ChannelSection>* sections,
                 std::vector<ConfigSource>* sources) {
  std::vector<std::string> errors;
  for (const std::string& path : paths) {
    std::string bytes;
    std::string reason;
    switch (qelhost::platform::ReadRegularFile(path, kMaxConfigBytes, &bytes, &reason)) {
      case qelhost::platform::ReadResult::kOk:
        break;
      case qelhost::platform::ReadResult::kSystemError:
        errors.push_back("cannot read configuration '" + path + "': " + reason);
        continue;
      case qelhost::platform::ReadResult::kNotRegular:
        errors.push_back("cannot read configuration '" + path + "': not a regular file");
        continue;
      case qelhost::platform::ReadResult::kTooLarge:
        errors.push_back("cannot read configuration '" + path + "': larger than " + std::to_string(kMaxConfigMiB) +
                         " MiB, the limit for a configuration");
        continue;
    }
    const qelhost::DecodedConfig decoded = qelhost::DecodeConfig(bytes);
    sources->push_back(ConfigSource{path, decoded.encoding});
    const std::size_t first = sections->size();
    for (const qelhost::ConfigError& e : qelhost::ParseConfig(decoded.text, path, sections)) {
      errors.push_back(qelhost::ToString(e));
    }
    if (decoded.encoding != qelhost::ConfigEncoding::kOther) {
      ToHostEncoding(path, sections->begin() + static_cast<std::ptrdiff_t>(first), sections->end(), &errors);
    }
  }
  if (errors.empty()) {
    const qelhost::NameProblems names = qelhost::CheckChannelNames(*sections, qel::kNameMax);
    for (const qelhost::ConfigError& w : names.warnings) Complain("warning: " + qelhost::ToString(w));
    for (const qelhost::ConfigError& e : names.errors) errors.push_back(qelhost::ToString(e));
  }
  for (std::size_t i = 0; i < errors.size() && i < kMaxErrorsShown; ++i) Complain(errors[i]);
  if (errors.size() > kMaxErrorsShown) {
    Complain("... and " + std::to_string(errors.size() - kMaxErrorsShown) + " more errors");
  }
  return errors.empty();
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
  const qelhost::ChannelSection* section;
  qelhost::Config* config;
  // Values it delivered in the current poll.
  std::vector<double> delivered;
  // Whether it delivered any value in the run.
  bool anyValue = false;
  // With --explain.
  std::unique_ptr<qelhost::ChannelExplainer> explainer;
};

// The host's side of a run: the modules, the channels, and the printing of
// everything that the channels hand the host.
class Session {
 public:
  explicit Session(const Options& options)
      : options_(options),
        writer_(stdout, options.json ? qelhost::EventWriter::Format::kJson : qelhost::EventWriter::Format::kText) {}

  int Run(const std::vector<qelhost::ChannelSection>& sections, const std::vector<ConfigSource>& sources) {
    for (const ConfigSource& source : sources) {
      const std::string encoding = qelhost::ConfigEncodingName(source.encoding);
      const bool other = source.encoding == qelhost::ConfigEncoding::kOther;
      writer_.Write("config", "",
                    source.path + ": " +
                        (other ? "no byte-order mark and not UTF-8: its texts go to the module as they are"
                               : "read as " + encoding + ", its texts go to the module in " +
                                     qelhost::platform::HostEncodingName()),
                    {{"source", source.path}, {"encoding", encoding}});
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
    if (status == 0 && options_.count > 0 && !silent.empty()) {
      std::string names;
      for (const std::string& name : silent) names += (names.empty() ? "'" : ", '") + name + "'";
      Complain("no value from " + std::to_string(silent.size()) + " of " + std::to_string(built_) +
               " channels in " + std::to_string(polls_) + (polls_ == 1 ? " poll: " : " polls: ") + names);
      status = kExitNoValue;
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
    writer_.Write("warning", context_, text, {{"text", text}, {"source", section.source}, {"line", line}});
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
      for (const auto& module : modules_) {
        channel = module->AddChannel(config);
        if (channel != nullptr) break;
      }
      section_ = nullptr;
      const std::string where = section.source + ":" + std::to_string(section.line);
      if (channel == nullptr) {
        writer_.Write("refused", context_, "no module accepted the configuration at " + where,
                      {{"source", section.source}, {"line", section.line}});
        if (options_.explain) qelhost::ExplainRefused(config).Write(context_, &writer_);
      } else {
        ++built_;
        const std::vector<std::string> lookedUp = config.LookedUp();
        for (const qelhost::ConfigEntry& entry : section.entries) {
          if (std::find(lookedUp.begin(), lookedUp.end(), entry.key) == lookedUp.end()) {
            Warn(qelhost::UnreadKeyWarning(entry.key, lookedUp), section, entry.line);
          }
        }
        running_.push_back(Running{channel, &section, &config, {}, false, nullptr});
        if (options_.explain) running_.back().explainer = std::make_unique<qelhost::ChannelExplainer>(config);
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
        if (r.explainer) r.explainer->BeforePoll();
        Send(&r, qel::EVT_POLL);
        r.anyValue = r.anyValue || !r.delivered.empty();
      }
      for (Running& r : running_) {
        qelhost::Explanation report;
        if (r.explainer && r.explainer->AfterPoll(polls_, r.delivered, &report)) {
          report.Write(r.channel->name, &writer_);
        }
      }
      if (options_.count > 0 && polls_ >= options_.count) {
        reason = "count";
        break;
      }
      // Polls keep to the interval however long each one took.
      const auto next = start + std::chrono::milliseconds(options_.intervalMs * polls_);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      if (qelhost::platform::WaitForStop(wait.count() > 0 ? static_cast<long>(wait.count()) : 0)) break;
    }
    writer_.Write("stop", "", "after " + std::to_string(polls_) + (polls_ == 1 ? " poll" : " polls") +
                                  (std::strcmp(reason, "count") == 0 ? ", as many as asked" : ", on a signal"),
                  {{"polls", polls_}, {"reason", reason}});
    return 0;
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
  qelhost::EventWriter writer_;
  std::vector<std::unique_ptr<qelhost::Module>> modules_;
  std::vector<std::unique_ptr<qelhost::Config>> configs_;
  std::vector<Running> running_;
  // The channel that the host is calling into, for log lines.
  std::string context_;
  // The section being offered to the modules.
  const qelhost::ChannelSection* section_ = nullptr;
  Running* current_ = nullptr;
  std::int64_t polls_ = 0;
  // How many channels the modules built.
  std::size_t built_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  qelhost::platform::PrepareConsole();
  qelhost::platform::InstallStopHandler();
  Options options;
  const int status = ParseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  std::vector<qelhost::ChannelSection> sections;
  std::vector<ConfigSource> sources;
  if (!ReadConfigs(options.configs, &sections, &sources)) return kExitError;
  return Session(options).Run(sections, sources);
}
