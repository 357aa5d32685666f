// qelhost: tries channel configurations in the stand-in host.
//
//   qelhost [OPTIONS] CONFIG...
//
// Loads the channel modules, offers every section of every CONFIG to them
// as the host does, asks each channel built to describe itself, then polls
// them every --interval milliseconds, printing every event as it happens,
// until --count polls are done or Ctrl-C or SIGTERM asks it to stop. Every
// channel is then destroyed through its destructor slot.
//
// Exit status: 0 when it ran; 1 when a configuration or module is bad or no
// configuration was accepted; 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel_file/version.h"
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

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with (0 for --help and --version).
int ParseCommandLine(int argc, char** argv, Options* options) {
  CLI::App app("Tries channel configurations in the stand-in host: loads the channel modules, offers "
               "them every section of every CONFIG, and prints what the channels do.",
               "qelhost");
  app.set_version_flag("--version", "qelhost " QEL_FILE_VERSION_TEXT);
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
               "After the first poll, say for each channel what it read and scanned, and why");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "qelhost: %s\nRun 'qelhost --help' for the options.\n", e.what());
    return kExitUsage;
  }
  if (options->once) options->count = 1;
  if (options->modules.empty()) options->modules.push_back(qelhost::DefaultModulePath());
  return -1;
}

// Reads the file at `path` whole into *text. On failure returns false with
// *error set to the reason.
bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool failed = std::ferror(f) != 0;
  if (failed) *error = std::strerror(errno);
  std::fclose(f);
  return !failed;
}

// Reads every configuration; prints each problem to stderr. Returns false
// when any configuration is bad.
bool ReadConfigs(const std::vector<std::string>& paths, std::vector<qelhost::ChannelSection>* sections) {
  std::vector<std::string> errors;
  for (const std::string& path : paths) {
    std::string text;
    std::string reason;
    if (!ReadWholeFile(path, &text, &reason)) {
      errors.push_back("cannot read configuration '" + path + "': " + reason);
      continue;
    }
    for (const qelhost::ConfigError& e : qelhost::ParseConfig(text, path, sections)) {
      errors.push_back(qelhost::ToString(e));
    }
  }
  if (errors.empty()) {
    const qelhost::NameProblems names = qelhost::CheckChannelNames(*sections, qel::kNameMax);
    for (const qelhost::ConfigError& w : names.warnings) {
      std::fprintf(stderr, "qelhost: warning: %s\n", qelhost::ToString(w).c_str());
    }
    for (const qelhost::ConfigError& e : names.errors) errors.push_back(qelhost::ToString(e));
  }
  for (std::size_t i = 0; i < errors.size() && i < kMaxErrorsShown; ++i) {
    std::fprintf(stderr, "qelhost: %s\n", errors[i].c_str());
  }
  if (errors.size() > kMaxErrorsShown) {
    std::fprintf(stderr, "qelhost: ... and %zu more errors\n", errors.size() - kMaxErrorsShown);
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
};

// The host's side of a run: the modules, the channels, and the printing of
// everything that the channels hand the host.
class Session {
 public:
  explicit Session(const Options& options)
      : options_(options),
        writer_(stdout, options.json ? qelhost::EventWriter::Format::kJson : qelhost::EventWriter::Format::kText) {}

  int Run(const std::vector<qelhost::ChannelSection>& sections) {
    if (!LoadModules()) return kExitError;
    qelhost::SetCallObserver([this](const qelhost::Call& call) { Observe(call); });
    const int status = CreateChannels(sections) ? RunChannels() : kExitError;
    for (Running& r : running_) {
      context_ = r.channel->name;
      qelhost::DestroyChannel(r.channel);
    }
    running_.clear();
    qelhost::SetCallObserver(nullptr);
    return status;
  }

 private:
  bool LoadModules() {
    for (const std::string& path : options_.modules) {
      auto module = std::make_unique<qelhost::Module>(path);
      if (!module->ok()) {
        std::fprintf(stderr, "qelhost: %s\n", module->error().c_str());
        return false;
      }
      const std::uint32_t version = module->Version();
      if (version >> 24 != kHostMajorVersion) {
        std::fprintf(stderr, "qelhost: module '%s' has version %s (%s), major version %u; this host serves "
                     "major version %u\n", path.c_str(), VersionText(version).c_str(), Hex8(version).c_str(),
                     static_cast<unsigned>(version >> 24), static_cast<unsigned>(kHostMajorVersion));
        return false;
      }
      writer_.Write("module", "", path + " version " + VersionText(version) + " (" + Hex8(version) + ")",
                    {{"path", path}, {"version", VersionText(version)}, {"version_word", version}});
      modules_.push_back(std::move(module));
    }
    return true;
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
      qel::Channel* channel = nullptr;
      for (const auto& module : modules_) {
        channel = module->AddChannel(config);
        if (channel != nullptr) break;
      }
      const std::string where = section.source + ":" + std::to_string(section.line);
      if (channel == nullptr) {
        writer_.Write("refused", context_, "no module accepted the configuration at " + where,
                      {{"source", section.source}, {"line", section.line}});
      } else {
        running_.push_back(Running{channel, &section, &config, {}});
      }
      if (qelhost::platform::WaitForStop(0)) return true;
    }
    if (running_.empty()) {
      std::fprintf(stderr, "qelhost: no module accepted any of the %zu configurations\n", sections.size());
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
        Send(&r, qel::EVT_POLL);
      }
      if (options_.explain && polls_ == 1) {
        for (Running& r : running_) {
          context_ = r.channel->name;
          qelhost::WriteExplanation(qelhost::Explain(*r.config, r.delivered), context_, &writer_);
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
  Running* current_ = nullptr;
  std::int64_t polls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  qelhost::platform::InstallStopHandler();
  Options options;
  const int status = ParseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  std::vector<qelhost::ChannelSection> sections;
  if (!ReadConfigs(options.configs, &sections)) return kExitError;
  return Session(options).Run(sections);
}
