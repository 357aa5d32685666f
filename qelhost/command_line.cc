#include "qelhost/command_line.h"

#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "qel_file/version.h"
#include "qelhost/events.h"
#include "qelhost/host_platform.h"
#include "qelhost/module_keys.h"
#include "qelhost/stand_in.h"

namespace qelhost {

static_assert(kHostMajorVersion == QEL_FILE_VERSION_MAJOR, "a new module major version needs a host that serves it");

namespace {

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

// Options of other programs that check their configuration or try a run,
// which a user may try here.
constexpr const char* kOtherTestFlags[] = {"--test", "-t", "--dry-run", "--validate"};

}  // namespace

// Writes `message`, UTF-8, to stderr as one line after the program's
// name, with control bytes escaped.
void ComplainUtf8(const std::string& message) {
  const std::string line = std::string(platform::ProgramName()) + ": " +
                           Escape(message, EscapeMode::kControl);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// As ComplainUtf8, for a message in the host's encoding.
void Complain(const std::string& message) { ComplainUtf8(platform::HostToUtf8(message)); }

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with (0 for --help and --version).
int ParseCommandLine(int argc, char** argv, Options* options) {
  const std::string program = platform::ProgramName();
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
  auto* once = app.add_flag("--once", options->once, "Poll once and stop (as --count 1); a reading that waits for the next poll gets it, one interval later, "
                            "as the host would make it")->excludes(count);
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
               "prints every warning that needs no file (keys, IDs, parameters, Type, characters) and each channel's "
               "parameters as the loaded module read them")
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
    if (platform::IsSystemHelpSwitch(argv[i])) argv[i] = helpFlag;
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
  if (options->modules.empty()) options->modules.push_back(DefaultModulePath());
  return -1;
}

}  // namespace qelhost
