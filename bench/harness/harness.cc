/*
 * Runs the registered benchmarks and reports their times. Register fills the registry while static
 * objects are initialised; Initialize then takes the harness's flags out of the command line into
 * shared options. RunSpecifiedBenchmarks makes one run per argument, filters the runs by name,
 * lets Run find an iteration count that lasts long enough, and prints or writes the results. Flags
 * and custom context must be set before that call to have an effect.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "benchmark/benchmark.h"

namespace benchmark {

namespace {

struct Options {
  std::string filter = ".";
  double minTime = 0.5;
  std::string format = "console";
  std::string out;
};

Options& Opts() {
  static Options options;
  return options;
}

// Built on first use, so a Register call from a static initialiser finds it ready whatever the
// order of initialisation. It is not destroyed at exit.
std::vector<std::unique_ptr<internal::Benchmark>>& Registry() {
  static auto* registry = new std::vector<std::unique_ptr<internal::Benchmark>>;
  return *registry;
}

std::vector<std::pair<std::string, std::string>>& CustomContext() {
  static auto* context = new std::vector<std::pair<std::string, std::string>>;
  return *context;
}

// When `error` is set, only the name and the message are filled in; the numbers stay 0.
struct Result {
  std::string name;
  IterationCount iterations = 0;
  double nanosPerIteration = 0;
  std::map<std::string, Counter> counters;
  bool error = false;
  std::string errorMessage;
};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[32];
  // Seventeen significant digits are enough to read back the same double.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string LocalDate() {
  const std::time_t now = std::time(nullptr);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
  return text;
}

void WriteJson(std::ostream& out, const std::vector<Result>& results, const char* executable) {
  out << "{\n  \"context\": {\n";
  out << "    \"date\": " << JsonString(LocalDate()) << ",\n";
  out << "    \"executable\": " << JsonString(executable) << ",\n";
  out << "    \"num_cpus\": " << std::thread::hardware_concurrency() << ",\n";
  // Each entry can end in a comma because fixed fields follow it.
  for (const auto& kv : CustomContext()) out << "    " << JsonString(kv.first) << ": " << JsonString(kv.second) << ",\n";
  out << "    \"library_build_type\": \"release\",\n";
  out << "    \"library\": \"qel benchmark harness\"\n  },\n  \"benchmarks\": [";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\n";
    out << "      \"name\": " << JsonString(r.name) << ",\n";
    out << "      \"run_name\": " << JsonString(r.name) << ",\n";
    out << "      \"run_type\": \"iteration\",\n";
    // A failed run has no times to report, so its object ends after the message.
    if (r.error) {
      out << "      \"error_occurred\": true,\n";
      out << "      \"error_message\": " << JsonString(r.errorMessage) << "\n    }";
      continue;
    }
    out << "      \"iterations\": " << r.iterations << ",\n";
    out << "      \"real_time\": " << JsonNumber(r.nanosPerIteration) << ",\n";
    // CPU time is not measured; the manual time fills both fields.
    out << "      \"cpu_time\": " << JsonNumber(r.nanosPerIteration) << ",\n";
    out << "      \"time_unit\": \"ns\"";
    for (const auto& kv : r.counters) out << ",\n      " << JsonString(kv.first) << ": " << JsonNumber(kv.second.value);
    out << "\n    }";
  }
  out << "\n  ]\n}\n";
}

void PrintConsole(const Result& r) {
  if (r.error) {
    std::printf("%-40s ERROR OCCURRED: '%s'\n", r.name.c_str(), r.errorMessage.c_str());
  } else {
    std::printf("%-40s %14.0f ns %10lld", r.name.c_str(), r.nanosPerIteration, static_cast<long long>(r.iterations));
    for (const auto& kv : r.counters) std::printf(" %s=%.4g", kv.first.c_str(), kv.second.value);
    std::printf("\n");
  }
  // Shows each result as soon as its run ends, even when the output is a pipe.
  std::fflush(stdout);
}

// Runs one benchmark with more iterations each time, the way the library
// grows them, until its manual time reaches the minimum.
Result Run(const internal::Benchmark& b, const std::vector<std::int64_t>& args, const std::string& name) {
  Result result;
  result.name = name;
  IterationCount n = 1;
  constexpr IterationCount kMaxIterations = 1000000000;
  for (;;) {
    // Each round starts from a fresh State and calls the whole function again, so only the last
    // round's time and counters are reported.
    State state(n, args);
    b.fn()(state);
    if (state.error()) {
      result.error = true;
      result.errorMessage = state.errorMessage();
      return result;
    }
    const double seconds = state.manualSeconds();
    if (seconds >= Opts().minTime || n >= kMaxIterations) {
      result.iterations = state.iterations();
      result.nanosPerIteration = seconds * 1e9 / static_cast<double>(state.iterations());
      result.counters = state.counters;
      return result;
    }
    // Aims 40% past the minimum so that the next round is likely to be the last. With a minimum of
    // 0.5 s, 100 iterations in 0.2 s give 0.7 / 0.2 = 3.5, so 350 come next. The floor of 1e-9
    // avoids a division by zero.
    double multiplier = Opts().minTime * 1.4 / (seconds > 1e-9 ? seconds : 1e-9);
    // A round of at most a tenth of the minimum says too little to extrapolate far: one iteration
    // of 1 us would ask for 700000, but gets 10.
    if (seconds / Opts().minTime <= 0.1 && multiplier > 10) multiplier = 10;
    IterationCount next = static_cast<IterationCount>(std::lround(multiplier * static_cast<double>(n)));
    // Guarantees progress: one iteration of 0.49 s gives a factor of about 1.43, which rounds back
    // to 1, so 2 is taken.
    if (next <= n) next = n + 1;
    n = next < kMaxIterations ? next : kMaxIterations;
  }
}

const char* gExecutable = "";

bool TakeFlag(const char* arg, const char* flag, std::string* value) {
  const std::size_t length = std::strlen(flag);
  // Requiring the '=' right after the name keeps --benchmark_out from matching
  // --benchmark_out_format=json.
  if (std::strncmp(arg, flag, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace

namespace internal {

Benchmark* Register(const char* name, Function fn) {
  // The registry holds pointers, so the address returned for chaining Arg and UseManualTime stays
  // valid as the vector grows.
  Registry().push_back(std::make_unique<Benchmark>(name, fn));
  return Registry().back().get();
}

}  // namespace internal

void Initialize(int* argc, char** argv) {
  gExecutable = *argc > 0 ? argv[0] : "";
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string value;
    if (TakeFlag(argv[i], "--benchmark_filter", &value)) {
      Opts().filter = value;
    } else if (TakeFlag(argv[i], "--benchmark_min_time", &value)) {
      Opts().minTime = std::atof(value.c_str());
    } else if (TakeFlag(argv[i], "--benchmark_format", &value)) {
      Opts().format = value;
    } else if (TakeFlag(argv[i], "--benchmark_out", &value)) {
      Opts().out = value;
    } else if (TakeFlag(argv[i], "--benchmark_out_format", &value)) {
      // JSON is the only file format.
    } else {
      // Arguments not taken move down over those that were: {prog, --benchmark_filter=x, foo}
      // becomes {prog, foo} with a count of 2.
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

bool ReportUnrecognizedArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[i]);
  return argc > 1;
}

void AddCustomContext(const std::string& key, const std::string& value) { CustomContext().emplace_back(key, value); }

std::size_t RunSpecifiedBenchmarks() {
  // An invalid pattern throws here, before any benchmark has run.
  const std::regex filter(Opts().filter);
  std::vector<Result> results;
  for (const auto& b : Registry()) {
    std::vector<std::vector<std::int64_t>> runs;
    // A benchmark without arguments still gets one run, with an empty list.
    if (b->args().empty()) runs.emplace_back();
    for (const std::int64_t arg : b->args()) runs.push_back({arg});
    for (const auto& args : runs) {
      std::string name = b->name();
      for (const std::int64_t arg : args) name += "/" + std::to_string(arg);
      if (b->manualTime()) name += "/manual_time";
      // The filter may match anywhere in the full name, suffixes included: arguments 1 and 8 of
      // BM_X with manual time are tested as BM_X/1/manual_time and BM_X/8/manual_time.
      if (!std::regex_search(name, filter)) continue;
      results.push_back(Run(*b, args, name));
      if (Opts().format != "json") PrintConsole(results.back());
    }
  }
  if (Opts().format == "json") WriteJson(std::cout, results, gExecutable);
  if (!Opts().out.empty()) {
    std::ofstream out(Opts().out);
    WriteJson(out, results, gExecutable);
  }
  // Failed runs are counted, filtered ones are not.
  return results.size();
}

void Shutdown() {}

}  // namespace benchmark
