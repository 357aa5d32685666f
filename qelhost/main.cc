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
// channel is then destroyed through its destructor slot. With --check the
// channels are built and destroyed without any event, so that no file is
// read; --channel runs only the sections named. kExitStatusHelp lists the
// exit statuses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qel_file/channel_params.h"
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
// A status per line; a line that goes on to the next ends a sentence.
constexpr const char kExitStatusHelp[] =
    "Exit status:\n"
    "  0  the run ended; with --once or --count, every channel that a module built delivered a value.\n"
    "  1  a configuration or a module is bad, or no module accepted any configuration.\n"
    "     With --check also a channel that rejected a parameter. The last line on stderr names them.\n"
    "  2  the command line is bad, or a --channel names no section.\n"
    "  3  with --once or --count, a channel delivered no value. The last line on stderr names it.\n"
    "  4  with --strict: there was a warning or a configuration that no module accepted, and nothing worse.\n"
    "     The last line on stderr counts them.";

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
  // Build and destroy the channels, reading no file.
  bool check = false;
  // The sections to run, by name; empty: all.
  std::vector<std::string> channels;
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

// The channel keys of the module, each with its rule and what applies
// when it is absent, from the module's table of rules.
std::string ChannelKeysHelp() {
  struct Row {
    std::string key;
    std::string words;
  };
  std::vector<Row> rows = {{qel::kTypeKey, std::string(qel::kChannelType) +
                                               " exactly, or the module declines the configuration; absent: declined"}};
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::ParamRule& rule = qel::RuleOf(static_cast<qel::Param>(i));
    const std::string absent = rule.defaultText != nullptr ? "'" + std::string(rule.defaultText) + "'"
                               : rule.absentWords != nullptr ? rule.absentWords
                                                             : "";
    rows.push_back({rule.key, std::string(rule.words != nullptr ? rule.words : "") +
                                  (absent.empty() ? std::string() : "; absent: " + absent)});
  }
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.key.size());
  std::string text = std::string("Channel keys of ") + qel::kTypeKey + " = " + qel::kChannelType +
                     " (matched exactly; blanks around a key or a value are dropped):";
  for (const Row& row : rows) text += "\n  " + row.key + std::string(width + 2 - row.key.size(), ' ') + row.words;
  return text + "\n";
}

// Options of other programs that check their configuration or try a run,
// which a user may try here.
constexpr const char* kOtherTestFlags[] = {"--test", "-t", "--dry-run", "--validate"};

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
  app.footer(std::string(kExitStatusHelp) + "\n\n" + ChannelKeysHelp());
  app.add_option("CONFIG", options->configs,
                 "Configuration files: a [name] section per channel, then Key = value lines")
      ->required();
  app.add_option("--module", options->modules,
                 "Channel module to load (repeatable); default: the module beside this program")
      ->type_name("PATH")
      ->expected(1)
      ->take_all()
      ->allow_extra_args(false);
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
  auto* once = app.add_flag("--once", options->once, "Poll once and stop (as --count 1)")->excludes(count);
  auto* step = app.add_flag("--step", options->step,
               "Make each poll after the first when a line arrives on standard input (Enter at a console), "
               "instead of every interval; the end of input stops the run")
      ->excludes(interval);
  app.add_flag("--json", options->json, "Print one JSON object per event instead of text");
  app.add_flag("--strict", options->strict,
               "With --once, --count or --check: exit with status 4 when there was any warning or a configuration "
               "that no module accepted, though every channel delivered (or was built without a rejected "
               "parameter)");
  auto* explain =
      app.add_flag("--explain", options->explain,
                   "Say for each channel what it read and scanned, and why: after the first poll, and after "
                   "each later one that read the file and delivered nothing or a value that the scan did not "
                   "convert; and why each refused configuration was refused");
  app.add_flag("--check", options->check,
               "Build every channel and destroy it again without polling, reading no data file and no folder: "
               "prints every warning that needs no file (keys, IDs, parameters, Type, characters)")
      ->excludes(interval)
      ->excludes(count)
      ->excludes(once)
      ->excludes(step)
      ->excludes(explain);
  app.add_option("--channel", options->channels,
                 "Run only the section NAME (repeatable); the exit status answers for those alone")
      ->type_name("NAME")
      ->expected(1)
      ->take_all()
      ->allow_extra_args(false);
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
    for (int i = 1; i < argc; ++i) {
      for (const char* flag : kOtherTestFlags) {
        if (std::strcmp(argv[i], flag) == 0) {
          Complain(std::string("for a test, --check builds every channel without reading a file, and --once polls "
                               "each channel once and tells whether it delivered a value (not ") +
                   flag + ")");
          i = argc;
          break;
        }
      }
    }
    std::fprintf(stderr, "Run '%s --help' for the options.\n", program.c_str());
    return kExitUsage;
  }
  if (options->once) options->count = 1;
  if (options->strict && options->count == 0 && !options->check) {
    Complain("--strict needs --once, --count or --check: it judges a run that ends");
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

// Converts the texts of `section`, read as UTF-8 from `source`, to the
// host's encoding. Returns the problem when it cannot hold one of them,
// naming the first character that it cannot, or one with an empty text.
ConfigProblem ToHostEncoding(const std::string& source, qelhost::ChannelSection* section) {
  ConfigProblem problem;
  auto convert = [&](std::string* text, int line) {
    std::string converted;
    if (qelhost::platform::Utf8ToHost(*text, &converted)) {
      *text = std::move(converted);
    } else if (problem.text.empty()) {
      problem = {qelhost::platform::HostToUtf8(source) + ":" + std::to_string(line) + ": '" + *text + "' holds " +
                     FirstCharacterNotHeld(*text) + ", which " + qelhost::platform::HostEncodingName() +
                     " cannot hold, and the module reads its texts in it",
                 source, line};
    }
  };
  const std::string name = section->name;
  convert(&section->name, section->line);
  for (qelhost::ConfigEntry& entry : section->entries) {
    convert(&entry.key, entry.line);
    convert(&entry.value, entry.line);
  }
  // The name stays as it was read, to name the section in the output.
  if (!problem.text.empty()) section->name = name;
  return problem;
}

// The configurations as read: their sections, and for each section the
// problem that keeps it from being offered to the modules (a character
// that the host's encoding cannot hold), or an empty text.
struct ReadSections {
  std::vector<qelhost::ChannelSection> sections;
  std::vector<ConfigProblem> notHeld;
  std::vector<ConfigSource> sources;
};

// Prints `problem` to stderr, and with --json also as an "error" event
// through `writer`.
void ReportProblem(const ConfigProblem& problem, bool shown, qelhost::EventWriter* writer) {
  if (shown) ComplainUtf8(problem.text);
  if (writer->format() == qelhost::EventWriter::Format::kJson) {
    nlohmann::ordered_json fields = {{"text", problem.text}, {"source", qelhost::platform::HostToUtf8(problem.source)}};
    if (problem.line > 0) fields["line"] = problem.line;
    writer->WriteUtf8("error", "", problem.text, fields);
  }
}

// Reads every configuration and keeps the sections that `channels` names
// (all when it is empty). Prints each problem (see ReportProblem); prints
// each warning about the channel names to stderr and adds it to
// *warnings. Returns -1 to go on, kExitError when a configuration is bad,
// kExitUsage when a name of `channels` is no section's.
int ReadConfigs(const std::vector<std::string>& paths, const std::vector<std::string>& channels,
                qelhost::EventWriter* writer, ReadSections* read, std::size_t* warnings) {
  std::vector<ConfigProblem> problems;
  auto fail = [&](const std::string& path, const std::string& message) {
    problems.push_back({qelhost::platform::HostToUtf8("cannot read configuration '" + path + "': " + message), path});
  };
  std::vector<qelhost::ChannelSection> all;
  // Whether the texts of each section of `all` are UTF-8, to be converted.
  std::vector<bool> utf8Texts;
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
    read->sources.push_back(ConfigSource{path, decoded.encoding});
    // The texts of a decoded configuration are UTF-8; those of any other
    // are in the host's encoding, as the path is.
    const bool utf8 = decoded.encoding != qelhost::ConfigEncoding::kOther &&
                      decoded.encoding != qelhost::ConfigEncoding::kAscii;
    for (const qelhost::ConfigError& e : qelhost::ParseConfig(decoded.text, path, &all)) {
      problems.push_back({qelhost::platform::HostToUtf8(e.source + ":" + std::to_string(e.line) + ": ") +
                              (utf8 ? e.message : qelhost::platform::HostToUtf8(e.message)),
                          e.source, e.line});
    }
    utf8Texts.resize(all.size(), utf8);
  }
  auto nameInUtf8 = [&](std::size_t i) {
    return utf8Texts[i] ? all[i].name : qelhost::platform::HostToUtf8(all[i].name);
  };
  if (problems.empty()) {
    // The names asked for that no section has: a usage error that lists
    // the names there are.
    std::vector<std::string> unknown;
    for (const std::string& asked : channels) {
      const std::string name = qelhost::platform::HostToUtf8(asked);
      bool found = false;
      for (std::size_t i = 0; i < all.size() && !found; ++i) found = nameInUtf8(i) == name;
      if (!found && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) unknown.push_back(name);
    }
    if (!unknown.empty()) {
      std::string names;
      for (std::size_t i = 0; i < all.size(); ++i) names += (i == 0 ? "'" : ", '") + nameInUtf8(i) + "'";
      std::string asked;
      for (const std::string& name : unknown) asked += (asked.empty() ? "'" : ", '") + name + "'";
      ComplainUtf8("--channel " + asked + ": no section of the configuration has " +
                   (unknown.size() == 1 ? "that name" : "these names") + "; the sections are " + names);
      return kExitUsage;
    }
  }
  for (std::size_t i = 0; i < all.size() && problems.empty(); ++i) {
    if (!channels.empty() &&
        std::find_if(channels.begin(), channels.end(), [&](const std::string& asked) {
          return qelhost::platform::HostToUtf8(asked) == nameInUtf8(i);
        }) == channels.end()) {
      continue;
    }
    read->sections.push_back(std::move(all[i]));
    read->notHeld.push_back(utf8Texts[i] ? ToHostEncoding(read->sections.back().source, &read->sections.back())
                                         : ConfigProblem());
  }
  if (problems.empty()) {
    const qelhost::NameProblems names = qelhost::CheckChannelNames(read->sections, qel::kNameMax);
    for (const qelhost::ConfigError& w : names.warnings) Complain("warning: " + qelhost::ToString(w));
    *warnings += names.warnings.size();
    for (const qelhost::ConfigError& e : names.errors) {
      problems.push_back({qelhost::platform::HostToUtf8(qelhost::ToString(e)), e.source, e.line});
    }
  }
  for (std::size_t i = 0; i < problems.size(); ++i) ReportProblem(problems[i], i < kMaxErrorsShown, writer);
  if (problems.size() > kMaxErrorsShown) {
    Complain("... and " + std::to_string(problems.size() - kMaxErrorsShown) + " more errors");
  }
  if (!problems.empty()) return kExitError;
  // A section that the host's encoding cannot hold is refused alone.
  for (std::size_t i = 0; i < read->notHeld.size(); ++i) {
    if (!read->notHeld[i].text.empty()) ReportProblem(read->notHeld[i], true, writer);
  }
  return -1;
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

  int Run(const ReadSections& read) {
    const std::vector<qelhost::ChannelSection>& sections = read.sections;
    notHeld_ = &read.notHeld;
    for (const ConfigSource& source : read.sources) {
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
    // --check builds the channels and sends them no event.
    int status = !CreateChannels(sections) ? kExitError : options_.check ? 0 : RunChannels();
    std::vector<std::string> silent;
    for (Running& r : running_) {
      if (!r.anyValue) silent.push_back(r.channel->name);
      context_ = r.channel->name;
      qelhost::DestroyChannel(r.channel);
    }
    running_.clear();
    qelhost::SetCallObserver(nullptr);
    if (status == 0 && !notOffered_.empty()) {
      ComplainUtf8(qelhost::CountText(notOffered_.size(), "configuration") +
                   " not offered to the modules, since the host's encoding cannot hold a character of it: " +
                   NameList(notOffered_));
      status = kExitError;
    }
    if (options_.check) return CheckStatus(status);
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
  // `names` as 'a', 'b'.
  static std::string NameList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
    return list;
  }

  // The end of a --check, whose run had the status `status` so far.
  int CheckStatus(int status) {
    writer_.Write("summary", "",
                  qelhost::CountText(built_, "channel") + " built, " + std::to_string(rejected_.size()) +
                      " of them with a parameter rejected; " + qelhost::CountText(warnings_, "warning") + "; " +
                      std::to_string(refused_) + " refused; no file read",
                  {{"built", built_},
                   {"rejected", rejected_.size()},
                   {"warnings", warnings_},
                   {"refused", refused_},
                   {"polls", 0}});
    if (status == 0 && !rejected_.empty()) {
      Complain("--check: " + std::to_string(rejected_.size()) + " of " + qelhost::CountText(built_, "channel") +
               " rejected a parameter: " + NameList(rejected_));
      status = kExitError;
    }
    if (status == 0 && options_.strict && (warnings_ > 0 || refused_ > 0)) {
      Complain("--strict: " + qelhost::CountText(warnings_, "warning") + " and " +
               qelhost::CountText(refused_, "configuration") + " that no module accepted");
      status = kExitStrict;
    }
    return status;
  }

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

  // Whether a parameter of `config` breaks its rule, as the module reads
  // it: such a channel never reads its file.
  static bool RejectsAParameter(const qelhost::Config& config) {
    qel::ParamValue values[qel::kParamCount];
    for (int i = 0; i < qel::kParamCount; ++i) {
      const qel::Param param = static_cast<qel::Param>(i);
      values[i] = qel::ReadParam(param, config.Lookup(qel::RuleOf(param).key));
    }
    qel::CheckTogether(values);
    for (const qel::ParamValue& value : values) {
      if (value.problem != nullptr) return true;
    }
    return false;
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
    for (std::size_t index = 0; index < sections.size(); ++index) {
      const qelhost::ChannelSection& section = sections[index];
      const ConfigProblem& notHeld = (*notHeld_)[index];
      if (!notHeld.text.empty()) {
        // Its name is as it was read, in UTF-8.
        notOffered_.push_back(section.name);
        writer_.WriteUtf8("refused", section.name.substr(0, qel::kNameMax),
                          "not offered to the modules: " + notHeld.text,
                          {{"source", qelhost::platform::HostToUtf8(section.source)},
                           {"line", notHeld.line},
                           {"text", notHeld.text}});
        continue;
      }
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
        if (!options_.check) r.explainer = std::make_unique<qelhost::ChannelExplainer>(config);
        r.module = module;
        r.section = &section;
        r.id = id;
        if (RejectsAParameter(config)) rejected_.push_back(context_);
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
        if (section_ == nullptr) break;
        qel::ChannelId id = 0;
        const bool reads = qelhost::ParseChannelIdText(call.text, &id);
        // The line of the entry whose text the module passed on.
        int line = section_->line;
        for (const qelhost::ConfigEntry& entry : section_->entries) {
          if (entry.value == call.text) line = entry.line;
        }
        const std::string packed = qelhost::PackedIdWarning(
            call.text, qelhost::Escape(qelhost::ChannelIdText(id), qelhost::EscapeMode::kControl));
        if (!packed.empty()) {
          Warn(packed, *section_, line);
        } else if (!reads) {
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
  // For each section, the problem that keeps it from the modules (an
  // empty text: none); the names of those sections, and of the channels
  // that rejected a parameter.
  const std::vector<ConfigProblem>* notHeld_ = nullptr;
  std::vector<std::string> notOffered_;
  std::vector<std::string> rejected_;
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
  ReadSections read;
  std::size_t warnings = 0;
  const int readStatus = ReadConfigs(options.configs, options.channels, &writer, &read, &warnings);
  if (readStatus >= 0) return readStatus;
  return Session(options, &writer, warnings).Run(read);
}
