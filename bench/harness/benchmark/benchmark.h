// A small stand-in for Google Benchmark, for the Win32 build, where no
// build of the library is at hand. It offers the part of the library's
// interface that the benchmarks use, with the same meaning: benchmarks
// registered with BENCHMARK(fn)->Arg(n)->UseManualTime(), run with more and
// more iterations until their manual time reaches --benchmark_min_time
// seconds (0.5 unless given), and reported on the console or as the
// library's JSON (--benchmark_format=json, --benchmark_out=FILE), with the
// same names, fields and counters. --benchmark_filter=REGEX selects them.
#ifndef QEL_BENCH_HARNESS_BENCHMARK_BENCHMARK_H_
#define QEL_BENCH_HARNESS_BENCHMARK_BENCHMARK_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

using IterationCount = std::int64_t;

struct Counter {
  Counter(double v = 0) : value(v) {}  // NOLINT: converts, as the library's does
  double value;
};

class State {
 public:
  // Unused by design, as the library's is: `for (auto _ : state)`.
  struct __attribute__((unused)) Value {};
  class Iterator {
   public:
    Iterator(State* state, IterationCount left) : state_(state), left_(left) {}
    bool operator!=(const Iterator&) const { return left_ > 0 && !state_->error_; }
    void operator++() {
      --left_;
      ++state_->done_;
    }
    Value operator*() const { return Value(); }

   private:
    State* state_;
    IterationCount left_;
  };

  State(IterationCount iterations, const std::vector<std::int64_t>& args) : max_(iterations), args_(args) {}

  Iterator begin() { return Iterator(this, error_ ? 0 : max_); }
  Iterator end() { return Iterator(this, 0); }

  std::int64_t range(std::size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
  // The iterations run so far. (The library gives 0 within the loop; the
  // benchmarks ask only after it.)
  IterationCount iterations() const { return done_; }
  void SetIterationTime(double seconds) { manualSeconds_ += seconds; }
  void SkipWithError(const char* message) {
    error_ = true;
    errorMessage_ = message;
  }

  std::map<std::string, Counter> counters;

  // For the runner.
  double manualSeconds() const { return manualSeconds_; }
  bool error() const { return error_; }
  const std::string& errorMessage() const { return errorMessage_; }

 private:
  IterationCount max_;
  IterationCount done_ = 0;
  std::vector<std::int64_t> args_;
  double manualSeconds_ = 0;
  bool error_ = false;
  std::string errorMessage_;
};

namespace internal {

using Function = void (*)(State&);

class Benchmark {
 public:
  Benchmark(const char* name, Function fn) : name_(name), fn_(fn) {}
  Benchmark* Arg(std::int64_t x) {
    args_.push_back(x);
    return this;
  }
  // Every benchmark here reports its own time through SetIterationTime.
  Benchmark* UseManualTime() {
    manualTime_ = true;
    return this;
  }

  const std::string& name() const { return name_; }
  Function fn() const { return fn_; }
  const std::vector<std::int64_t>& args() const { return args_; }
  bool manualTime() const { return manualTime_; }

 private:
  std::string name_;
  Function fn_;
  std::vector<std::int64_t> args_;
  bool manualTime_ = false;
};

Benchmark* Register(const char* name, Function fn);

}  // namespace internal

template <typename T>
inline void DoNotOptimize(T& value) {
  asm volatile("" : "+m"(value) : : "memory");
}

void Initialize(int* argc, char** argv);
// Prints the arguments that Initialize left and returns true if there are any.
bool ReportUnrecognizedArguments(int argc, char** argv);
void AddCustomContext(const std::string& key, const std::string& value);
std::size_t RunSpecifiedBenchmarks();
void Shutdown();

}  // namespace benchmark

#define QEL_BENCHMARK_CAT2(a, b) a##b
#define QEL_BENCHMARK_CAT(a, b) QEL_BENCHMARK_CAT2(a, b)
#define BENCHMARK(fn)                                                 \
  static ::benchmark::internal::Benchmark* QEL_BENCHMARK_CAT(bm_, __LINE__) \
      [[maybe_unused]] = ::benchmark::internal::Register(#fn, fn)

#endif  // QEL_BENCH_HARNESS_BENCHMARK_BENCHMARK_H_
