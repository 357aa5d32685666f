// Benchmarks of the module through its real boundary: the module is loaded
// by the stand-in host and polled through slot 3, as the host does.
//
// Every goal is the ratio of two figures taken in the same run: each
// benchmark alternates the loops it compares, iteration by iteration, and
// times each with the same clock (manual time), so that a noisy machine
// slows both alike. The figures are reported as counters, in nanoseconds
// per operation, beside their ratio:
//
//   BM_UnchangedPoll            poll of an unchanged file vs one bare status call
//   BM_ChangedPoll/SIZE         changed last-line poll vs the plainest full read,
//                               beside the same poll's system calls made bare
//   BM_RewrittenPoll/SIZE       changed poll reading a file renamed over the path
//                               whole vs the plainest full read
//   BM_SecondLook               first unchanged poll after a value vs the ones
//                               after it and one bare status call
//   BM_HandleCalls              each call on an open file vs one status call
//   BM_ChangedPollVsFgets/SIZE  changed last-line poll vs fopen + fgets + sscanf
//   BM_FirstLine/SIZE           changed first-line poll of SIZE bytes vs of 100 bytes
//   BM_ChannelCount/N           unchanged polls of 100, 1000 and N channels, per channel
//   BM_UnchangedPatternPoll/N   poll of an unchanged pattern with 10 matches among N
//                               folder entries vs one bare status call of the picked file
//   BM_NewMatchPatternPoll/N    the same pattern's poll after a new match, older than the
//                               pick, was written, vs one bare status call of the picked file
//   BM_NewNewestMatchPatternPoll/N  the poll after a new match, the newest, was written,
//                               vs a changed poll of that file alone
//   BM_PatternChannelFolders/N  unchanged polls of N pattern channels on folders of their
//                               own vs one status call each, and a new match in each
//   BM_PatternChannelsOnOneFolder/N  the same for N channels on one folder of 10,000 entries
//   BM_FirstPatternPoll/N       first poll of a pattern with N matches vs a bare listing
//   BM_NewMatchCalls            each call of the poll after a new match, made bare
//   BM_ReadBlock/SIZE           reading and searching through 64 KiB to 1 MiB buffers
//   BM_RacyLooks/FS             the polls of the first resolution after a change,
//                               on fine times (FS 0) and whole seconds (FS 1), vs
//                               as many status calls; and how long a value waits
//                               with a writer once per poll interval
//   BM_AppendedColumnPoll/SIZE  poll after an append to a CSV file with a header, of a
//                               channel with a named Column vs one whose ScanFormat skips
//                               the columns before it
//
// A changed poll follows a new modification time (a new nanosecond value),
// which is set outside the timed region. The module's own heap calls are
// counted too (module_allocs_per_poll). Files go to qel_bench_files/ in the
// current folder and are kept for the next run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_platform.h"
#include "tests/test_files.h"
#include "bench/fgets_reader.h"
#include "qel_file/byte_search.h"
#include "qel_file/fault_injection.h"
#include "qel_file/file_channel.h"
#include "qel_file/platform.h"
#include "qelhost/host_platform.h"
#include "qelhost/stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr std::int64_t k100B = 100;
constexpr std::int64_t k64KiB = 64 << 10;
constexpr std::int64_t k256KiB = 256 << 10;
constexpr std::int64_t k1MiB = 1 << 20;
constexpr std::int64_t k16MiB = 16 << 20;
constexpr std::int64_t k256MiB = 256 << 20;
constexpr std::size_t kPageSize = 4096;
constexpr char kEndOfFile = 26;

// ---------------------------------------------------------------------------
// Files.

const std::string& FileDir() {
  static const std::string dir = [] {
    const std::string d = "qel_bench_files";
    qelbench::MakeDir(d);
    return d + "/";
  }();
  return dir;
}

std::int64_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::int64_t>(in.tellg()) : -1;
}

// A file of `size` bytes in lines of 20 characters ("%9.4f %9u\n"); the
// last line is shorter when `size` is no multiple of 20. Written once, and
// given a time long past, so that its readings are settled at once.
std::string LinesFile(std::int64_t size, const std::string& name = std::string()) {
  const std::string path = FileDir() + (name.empty() ? "lines_" + std::to_string(size) + ".txt" : name);
  if (FileSize(path) == size) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  constexpr std::size_t kLine = 20;
  std::int64_t written = 0;
  for (unsigned i = 0; written + static_cast<std::int64_t>(kLine) <= size; ++i) {
    char line[kLine + 1];
    std::snprintf(line, sizeof line, "%9.4f %9u\n", (i % 100000) / 10.0, i);
    chunk.append(line, kLine);
    written += kLine;
    if (chunk.size() >= (1u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  const std::int64_t rest = size - written;
  if (rest > 0) chunk.append(std::string(static_cast<std::size_t>(rest - 1), '7') + "\n");
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  out.close();
  qeltest::SetModificationTime(path, 1600000000);
  return path;
}

// Gives the file a modification time that it has not had before.
bool Touch(const std::string& path) {
  // 100-nanosecond steps, the coarsest resolution among the builds.
  static std::int64_t step = 0;
  ++step;
  constexpr std::int64_t kStepsPerSecond = 10000000;
  return qeltest::SetModificationTime(path, 1700000000 + step / kStepsPerSecond,
                                       static_cast<std::int32_t>(step % kStepsPerSecond) * 100);
}

// A buffer of `size` bytes that starts on a page boundary.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) : storage_(new char[size + kPageSize]) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(storage_.get());
    data_ = storage_.get() + (kPageSize - at % kPageSize) % kPageSize;
    size_ = size;
  }
  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> storage_;
  char* data_;
  std::size_t size_;
};

// Opens `path`, reads it to the end in blocks of up to buffer.size()
// bytes, handing each to `each(data, count)`, and closes it. Returns the
// bytes read, or -1 on failure.
template <typename Each>
std::int64_t ReadEach(const std::string& path, char* buffer, std::size_t size, Each each) {
  const qelbench::File file = qelbench::OpenFile(path.c_str());
  if (file == qelbench::kNoFile) return -1;
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t got = qelbench::ReadFile(file, buffer, size);
    if (got <= 0) {
      if (got < 0) total = -1;
      break;
    }
    each(buffer, static_cast<std::size_t>(got));
    total += got;
  }
  qelbench::CloseFile(file);
  return total;
}

// The plainest full read of `path` into `buffer`.
std::int64_t PlainRead(const std::string& path, PageBuffer* buffer) {
  return ReadEach(path, buffer->data(), buffer->size(), [](const char*, std::size_t) {});
}

// What the reader does with a large file, with one buffer of `block` bytes
// from the heap, page-aligned, for the poll: open, read block by block,
// look for byte 26 and the last newline in each block, close. Returns the
// bytes read, or -1 on failure.
std::int64_t ReadAndSearch(const std::string& path, std::size_t block) {
  char* storage = static_cast<char*>(std::malloc(block + kPageSize));
  if (storage == nullptr) return -1;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(storage);
  char* buffer = storage + (kPageSize - at % kPageSize) % kPageSize;
  std::size_t found = 0;
  const std::int64_t total = ReadEach(path, buffer, block, [&found](const char* data, std::size_t count) {
    found += qel::FindFirstByte(data, count, kEndOfFile) + qel::FindLastByte(data, count, '\n');
  });
  benchmark::DoNotOptimize(found);
  std::free(storage);
  return total;
}

// Reads the whole file, for a warm page cache; true when it has `size` bytes.
bool ReadAll(const std::string& path, std::int64_t size) {
  static PageBuffer buffer(k1MiB);
  return PlainRead(path, &buffer) == size;
}

// ---------------------------------------------------------------------------
// The module.

struct Loaded {
  std::unique_ptr<qelhost::Module> module;
  bool countsHeap = false;
};

const Loaded& TheModule() {
  static const Loaded* loaded = [] {
    Loaded* l = new Loaded;
    const std::string path = qelhost::DefaultModulePath();
    l->module = std::make_unique<qelhost::Module>(path);
    if (l->module->ok()) l->countsHeap = qelbench::StartCountingModuleHeap(*l->module, path);
    return l;
  }();
  return *loaded;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// One channel of the loaded module, destroyed with this object: on `path`,
// reading the first line or the last, or with the given parameters.
class TestChannel {
 public:
  TestChannel(const std::string& path, bool firstLine)
      : TestChannel(path, firstLine ? Params{{"FirstLine", "1"}} : Params{}) {}
  TestChannel(const std::string& path, const Params& params) {
    config_.Set("Type", "FILE").Set("File", path);
    for (const auto& kv : params) config_.Set(kv.first, kv.second);
    channel_ = TheModule().module->AddChannel(config_);
  }
  ~TestChannel() {
    if (channel_ != nullptr) qelhost::DestroyChannel(channel_);
  }
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  bool ok() const { return channel_ != nullptr; }
  void Poll() { qelhost::SendEvent(channel_, qel::EVT_POLL); }

 private:
  qelhost::Config config_;
  qel::Channel* channel_ = nullptr;
};

// Counts the values that channels deliver, and empties the host's record
// of calls now and then so that it does not grow without bound.
class Deliveries {
 public:
  Deliveries() { qelhost::ClearCalls(); }
  // Call outside the timed region.
  void Collect() {
    for (const qelhost::Call& call : qelhost::Calls()) {
      if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr &&
          call.message->kind == qel::MSG_VALUE) {
        ++count_;
      }
    }
    qelhost::ClearCalls();
  }
  std::int64_t count() const { return count_; }

 private:
  std::int64_t count_ = 0;
};

// Set when a benchmark failed; the program then exits with 1.
bool gFailed = false;

void Fail(benchmark::State& state, const char* why) {
  gFailed = true;
  state.SkipWithError(why);
}

bool ModuleReady(benchmark::State& state) {
  if (!TheModule().module->ok()) {
    Fail(state, TheModule().module->error().c_str());
    return false;
  }
  return true;
}

// The module's heap calls over a stretch of the benchmark.
class HeapWatch {
 public:
  HeapWatch() : start_(qelbench::ModuleHeapCount()) {}
  // Allocations per operation since construction, or -1 when not counted.
  double PerOperation(std::int64_t operations) const {
    if (!TheModule().countsHeap || operations == 0) return -1;
    const double made = static_cast<double>(qelbench::ModuleHeapCount().allocations - start_.allocations);
    return made / static_cast<double>(operations);
  }

 private:
  qelbench::HeapCount start_;
};

constexpr double kNanosPerSecond = 1e9;

// Sums of the two timed loops of a benchmark.
struct Pair {
  double first = 0;
  double second = 0;
};

// ---------------------------------------------------------------------------
// Benchmarks.

// Times unchanged polls of `channel` in batches of `batch`, alternating
// with as many bare status calls of `path`, and sets the counters poll_ns,
// stat_ns, ratio and module_allocs_per_poll.
void CompareUnchangedPolls(benchmark::State& state, TestChannel* channel, const std::string& path, int batch) {
  Deliveries deliveries;
  Pair total;
  std::int64_t polls = 0;
  bool failed = false;
  const HeapWatch heap;
  for (auto _ : state) {
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      // The first of the two alternates, so that neither always follows the other.
      const bool poll = (turn + polls / batch) % 2 == 0;
      const Clock::time_point start = Clock::now();
      if (poll) {
        for (int i = 0; i < batch; ++i) channel->Poll();
      } else {
        for (int i = 0; i < batch; ++i) failed |= !qelbench::StatusCall(path.c_str());
      }
      seconds[poll ? 0 : 1] = SecondsSince(start);
    }
    total.first += seconds[0];
    total.second += seconds[1];
    polls += batch;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  const double allocs = heap.PerOperation(polls);
  deliveries.Collect();
  if (failed || deliveries.count() != 0) Fail(state, "a status call failed or an unchanged poll delivered");
  state.counters["poll_ns"] = total.first / polls * kNanosPerSecond;
  state.counters["stat_ns"] = total.second / polls * kNanosPerSecond;
  state.counters["ratio"] = total.first / total.second;
  state.counters["module_allocs_per_poll"] = allocs;
}

void BM_UnchangedPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string path = LinesFile(k64KiB);
  TestChannel channel(path, false);
  channel.Poll();  // the first poll reads; the rest find the file unchanged
  CompareUnchangedPolls(state, &channel, path, 64);
}
BENCHMARK(BM_UnchangedPoll)->UseManualTime();

// Reads `size` bytes of `file` through `buffer`, looking for byte 26 in
// every byte. Returns the bytes read.
std::int64_t ReadAndLook(qelbench::File file, std::int64_t size, PageBuffer* buffer) {
  std::int64_t total = 0;
  std::size_t found = 0;
  while (total < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - total, buffer->size()));
    const std::int64_t got = qelbench::ReadFile(file, buffer->data(), want);
    if (got <= 0) break;
    found += qel::FindFirstByte(buffer->data(), static_cast<std::size_t>(got), kEndOfFile);
    total += got;
  }
  benchmark::DoNotOptimize(found);
  return total;
}

// The least work that the module's changed poll of `path` (`size` bytes)
// does, made bare: the status call, the open with its regular-file check,
// reads of `size` bytes through `buffer` with one pass over every byte
// looking for byte 26, the close and the second status call. Returns the
// bytes read, or -1 on failure.
std::int64_t BarePoll(const std::string& path, std::int64_t size, PageBuffer* buffer) {
  if (!qelbench::StatusCall(path.c_str())) return -1;
  const qelbench::File file = qelbench::OpenCheckedFile(path.c_str());
  if (file == qelbench::kNoFile) return -1;
  const std::int64_t total = ReadAndLook(file, size, buffer);
  qelbench::CloseFile(file);
  return qelbench::StatusCall(path.c_str()) ? total : -1;
}

// The same with fewer system calls: the second status call is made on the
// open file as the module makes it (which shows whether it changed since
// the first, and whether it is a regular file), so there is no separate
// check after the open.
std::int64_t LeanPoll(const std::string& path, std::int64_t size, PageBuffer* buffer) {
  if (!qelbench::StatusCall(path.c_str())) return -1;
  const qelbench::File file = qelbench::OpenFile(path.c_str());
  if (file == qelbench::kNoFile) return -1;
  const std::int64_t total = ReadAndLook(file, size, buffer);
  const bool ok = qelbench::OpenFileTimeAndSize(file);
  qelbench::CloseFile(file);
  return ok ? total : -1;
}

// Polls `channel` after each change of `path` (a new modification time, or
// what `change` does when it is given), alternating with the loops in
// `others`, each timed the same way; seconds[0] sums the polls,
// seconds[1 + i] the loop others[i]. Returns false when a poll delivered
// no value.
bool AlternateChangedPolls(benchmark::State& state, const std::string& path, TestChannel* channel,
                           const std::vector<std::function<void()>>& others, std::vector<double>* seconds,
                           double* allocsPerPoll, const std::function<bool()>& change = nullptr) {
  Deliveries deliveries;
  const std::size_t loops = others.size() + 1;
  seconds->assign(loops, 0.0);
  std::int64_t polls = 0;
  const HeapWatch heap;
  for (auto _ : state) {
    if (!(change ? change() : Touch(path))) {
      Fail(state, "cannot change the file");
      break;
    }
    double iteration = 0;
    for (std::size_t turn = 0; turn < loops; ++turn) {
      // The loops take turns at going first.
      const std::size_t which = (turn + static_cast<std::size_t>(polls)) % loops;
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        channel->Poll();
      } else {
        others[which - 1]();
      }
      const double took = SecondsSince(start);
      (*seconds)[which] += took;
      iteration += took;
    }
    ++polls;
    state.SetIterationTime(iteration);
    if (polls % 256 == 0) deliveries.Collect();
  }
  *allocsPerPoll = heap.PerOperation(polls);
  deliveries.Collect();
  return deliveries.count() == polls;
}

void BM_ChangedPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string path = LinesFile(size);
  PageBuffer readBuffer(k1MiB);
  PageBuffer bareBuffer(k256KiB);
  TestChannel channel(path, false);
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  bool complete = true;
  const std::vector<std::function<void()>> others = {
      [&] { complete &= PlainRead(path, &readBuffer) == size; },
      [&] { complete &= BarePoll(path, size, &bareBuffer) == size; },
      [&] { complete &= LeanPoll(path, size, &bareBuffer) == size; },
  };
  std::vector<double> seconds;
  double allocs = 0;
  if (!AlternateChangedPolls(state, path, &channel, others, &seconds, &allocs) || !complete) {
    return Fail(state, "a poll delivered nothing or a read was short");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["read_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["bare_ns"] = seconds[2] / n * kNanosPerSecond;
  state.counters["ratio"] = seconds[0] / seconds[1];
  state.counters["bare_ratio"] = seconds[2] / seconds[1];
  state.counters["lean_ns"] = seconds[3] / n * kNanosPerSecond;
  state.counters["lean_ratio"] = seconds[3] / seconds[1];
  state.counters["module_allocs_per_poll"] = allocs;
}
BENCHMARK(BM_ChangedPoll)->Arg(k100B)->Arg(k64KiB)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime();

// A changed poll of a file whose last line is LENGTH characters (a reading
// "21.5" and then filler, after 100 lines of 20 characters), against the
// plainest full read of the file. The line is scanned whole: a file of up
// to one stack block is read in one block, a larger one goes on from where
// its last read stopped and reads the line from its start.
void BM_LongLinePoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const std::string path = FileDir() + "long_line_" + std::to_string(length) + ".txt";
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "    0.2500 123456789\n";
  bytes += "21.5 " + std::string(length - 5, 'x') + "\n";
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  if (FileSize(path) != size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  PageBuffer readBuffer(k1MiB);
  TestChannel channel(path, false);
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  bool complete = true;
  const std::vector<std::function<void()>> others = {[&] { complete &= PlainRead(path, &readBuffer) == size; }};
  std::vector<double> seconds;
  double allocs = 0;
  if (!AlternateChangedPolls(state, path, &channel, others, &seconds, &allocs) || !complete) {
    return Fail(state, "a poll delivered nothing or a read was short");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["read_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["ratio"] = seconds[0] / seconds[1];
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["module_allocs_per_poll"] = allocs;
}
BENCHMARK(BM_LongLinePoll)->Arg(300)->Arg(60 << 10)->UseManualTime();

// A changed poll that reads a file whole because another file was renamed
// over the path (the way of rewriting a file that the README recommends),
// against the plainest full read. Two files of `size` bytes take turns at
// the path; the renames are made outside the timed region.
void BM_RewrittenPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string path = LinesFile(size, "rewritten_" + std::to_string(size) + ".txt");
  const std::string other = LinesFile(size, "rewritten_" + std::to_string(size) + ".other");
  const std::string spare = path + ".spare";
  PageBuffer readBuffer(k1MiB);
  TestChannel channel(path, false);
  if (!ReadAll(path, size) || !ReadAll(other, size)) return Fail(state, "cannot read the files");
  channel.Poll();
  qelhost::ClearCalls();
  const auto swap = [&] {
    return qeltest::RenameOver(path, spare) && qeltest::RenameOver(other, path) &&
           qeltest::RenameOver(spare, other) && Touch(path);
  };
  bool complete = true;
  const std::vector<std::function<void()>> others = {[&] { complete &= PlainRead(path, &readBuffer) == size; }};
  std::vector<double> seconds;
  double allocs = 0;
  if (!AlternateChangedPolls(state, path, &channel, others, &seconds, &allocs, swap) || !complete) {
    return Fail(state, "a poll delivered nothing or a read was short");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["read_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["ratio"] = seconds[0] / seconds[1];
  state.counters["module_allocs_per_poll"] = allocs;
}
BENCHMARK(BM_RewrittenPoll)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime();

// The first unchanged poll after a value, which looks at the bytes of that
// value once more, against the unchanged polls after it and one bare status
// call; beside them the look made bare (open, one read of the last line,
// close). The change (a new modification time) and the changed poll are
// outside the timed region.
void BM_SecondLook(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string path = LinesFile(k64KiB);
  TestChannel channel(path, false);
  PageBuffer buffer(kPageSize);
  constexpr int kSteadyPolls = 4;
  Deliveries deliveries;
  double look = 0, steady = 0, stat = 0, bare = 0;
  std::int64_t rounds = 0;
  bool ok = true;
  for (auto _ : state) {
    if (!Touch(path)) {
      Fail(state, "cannot set the modification time");
      break;
    }
    channel.Poll();
    double iteration = 0;
    // The look comes first after the change; the bare loops take turns
    // before and after the polls.
    const auto bareLoops = [&] {
      Clock::time_point start = Clock::now();
      ok &= qelbench::StatusCall(path.c_str());
      double took = SecondsSince(start);
      stat += took;
      iteration += took;
      start = Clock::now();
      const qelbench::File file = qelbench::OpenCheckedFile(path.c_str());
      ok &= file != qelbench::kNoFile && qelbench::ReadFileAt(file, k64KiB - 21, buffer.data(), 21) == 21;
      if (file != qelbench::kNoFile) qelbench::CloseFile(file);
      took = SecondsSince(start);
      bare += took;
      iteration += took;
    };
    if (rounds % 2 == 1) bareLoops();
    Clock::time_point start = Clock::now();
    channel.Poll();
    double took = SecondsSince(start);
    look += took;
    iteration += took;
    start = Clock::now();
    for (int i = 0; i < kSteadyPolls; ++i) channel.Poll();
    took = SecondsSince(start);
    steady += took / kSteadyPolls;
    iteration += took;
    if (rounds % 2 == 0) bareLoops();
    state.SetIterationTime(iteration);
    if (++rounds % 256 == 0) deliveries.Collect();
  }
  deliveries.Collect();
  if (!ok || deliveries.count() != rounds) return Fail(state, "a call failed or a poll delivered wrongly");
  const double n = static_cast<double>(rounds);
  state.counters["look_ns"] = look / n * kNanosPerSecond;
  state.counters["steady_ns"] = steady / n * kNanosPerSecond;
  state.counters["stat_ns"] = stat / n * kNanosPerSecond;
  state.counters["bare_look_ns"] = bare / n * kNanosPerSecond;
  state.counters["look_added_ns"] = (look - steady) / n * kNanosPerSecond;
  state.counters["look_ratio"] = look / stat;
  state.counters["steady_ratio"] = steady / stat;
}
BENCHMARK(BM_SecondLook)->UseManualTime();

// What each call that a changed poll makes on its open file costs, against
// one status call of the path: the module's status of the open file, the
// file index alone, the volume, and a read of 4 KiB at an offset the
// module's way and the earlier way. The calls take turns in batches.
void BM_HandleCalls(benchmark::State& state) {
  const std::string path = LinesFile(k64KiB);
  const qelbench::File file = qelbench::OpenCheckedFile(path.c_str());
  if (file == qelbench::kNoFile) return Fail(state, "cannot open the file");
  PageBuffer buffer(kPageSize);
  const auto moduleFile = static_cast<qel::platform::File>(file);
  qel::platform::FileStatus status;
  qel::platform::FileId volume{};
  std::uint32_t error = 0;
  constexpr int kBatch = 32;
  struct Call {
    const char* name;
    std::function<bool()> run;
    double seconds;
  };
  Call calls[] = {
      {"path_status", [&] { return qelbench::StatusCall(path.c_str()); }, 0},
      {"open_file_status", [&] { return qel::platform::GetOpenFileStatus(moduleFile, &status, &error); }, 0},
      {"file_index", [&] { return qelbench::FileIndexCall(file); }, 0},
      {"volume", [&] { return qel::platform::GetFileVolume(moduleFile, &volume, &error); }, 0},
      {"read_4k", [&] { return qel::platform::ReadBytesAt(moduleFile, 8192, buffer.data(), kPageSize, &error) == 4096; }, 0},
      {"read_4k_overlapped",
       [&] { return qelbench::ReadFileAtOverlapped(file, 8192, buffer.data(), kPageSize) == 4096; }, 0},
  };
  constexpr std::size_t kCalls = sizeof calls / sizeof calls[0];
  std::int64_t rounds = 0;
  bool ok = true;
  for (auto _ : state) {
    double iteration = 0;
    for (std::size_t turn = 0; turn < kCalls; ++turn) {
      Call& call = calls[(turn + static_cast<std::size_t>(rounds)) % kCalls];
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kBatch; ++i) ok &= call.run();
      const double took = SecondsSince(start);
      call.seconds += took;
      iteration += took;
    }
    state.SetIterationTime(iteration);
    ++rounds;
  }
  qelbench::CloseFile(file);
  if (!ok) return Fail(state, "a call failed");
  const double n = static_cast<double>(rounds) * kBatch;
  for (const Call& call : calls) {
    state.counters[std::string(call.name) + "_ns"] = call.seconds / n * kNanosPerSecond;
    state.counters[std::string(call.name) + "_ratio"] = call.seconds / calls[0].seconds;
  }
}
BENCHMARK(BM_HandleCalls)->UseManualTime();

void BM_ChangedPollVsFgets(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string path = LinesFile(size);
  TestChannel channel(path, false);
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  bool complete = true;
  auto fgets = [&] {
    float value = 0;
    complete &= qelbench::FgetsPoll(path.c_str(), false, &value);
    benchmark::DoNotOptimize(value);
  };
  std::vector<double> seconds;
  double allocs = 0;
  if (!AlternateChangedPolls(state, path, &channel, {fgets}, &seconds, &allocs) || !complete) {
    return Fail(state, "a poll delivered nothing or fgets read no line");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["fgets_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["speedup"] = seconds[1] / seconds[0];
}
BENCHMARK(BM_ChangedPollVsFgets)->Arg(k100B)->Arg(k64KiB)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime();

void BM_FirstLine(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string smallPath = LinesFile(k100B);
  const std::string largePath = LinesFile(size);
  TestChannel small(smallPath, true);
  TestChannel large(largePath, true);
  if (!ReadAll(largePath, size)) return Fail(state, "cannot read the file");
  Deliveries deliveries;
  Pair total;
  std::int64_t rounds = 0;
  const HeapWatch heap;
  for (auto _ : state) {
    if (!Touch(smallPath) || !Touch(largePath)) {
      Fail(state, "cannot set the modification time");
      break;
    }
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool first = (turn + rounds) % 2 == 0;
      const Clock::time_point start = Clock::now();
      (first ? large : small).Poll();
      seconds[first ? 0 : 1] = SecondsSince(start);
    }
    total.first += seconds[0];
    total.second += seconds[1];
    state.SetIterationTime(seconds[0] + seconds[1]);
    if (++rounds % 256 == 0) deliveries.Collect();
  }
  const double n = static_cast<double>(rounds);
  const double allocs = heap.PerOperation(2 * rounds);
  deliveries.Collect();
  if (deliveries.count() != 2 * rounds) return Fail(state, "a poll delivered nothing");
  state.counters["large_ns"] = total.first / n * kNanosPerSecond;
  state.counters["small_ns"] = total.second / n * kNanosPerSecond;
  state.counters["ratio"] = total.first / total.second;
  state.counters["module_allocs_per_poll"] = allocs;
}
BENCHMARK(BM_FirstLine)->Arg(k64KiB)->Arg(k256MiB)->UseManualTime();

void BM_ChannelCount(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const int most = static_cast<int>(state.range(0));
  const int counts[] = {100, most / 10, most};
  const qelbench::HeapCount before = qelbench::ModuleHeapCount();
  std::vector<std::unique_ptr<TestChannel>> channels;
  for (int i = 0; i < most; ++i) {
    const std::string path = LinesFile(k100B, "channel_" + std::to_string(i) + ".txt");
    channels.push_back(std::make_unique<TestChannel>(path, false));
    if (!channels.back()->ok()) return Fail(state, "the module refused a channel");
    channels.back()->Poll();
  }
  const qelbench::HeapCount after = qelbench::ModuleHeapCount();
  qelhost::ClearCalls();
  double total[3] = {0, 0, 0};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = static_cast<int>((turn + rounds) % 3);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < counts[which]; ++i) channels[static_cast<std::size_t>(i)]->Poll();
      const double took = SecondsSince(start);
      total[which] += took;
      seconds += took;
    }
    state.SetIterationTime(seconds);
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  const double perChannel[] = {total[0] / n / counts[0] * kNanosPerSecond,
                               total[1] / n / counts[1] * kNanosPerSecond,
                               total[2] / n / counts[2] * kNanosPerSecond};
  state.counters["ns_per_channel_100"] = perChannel[0];
  state.counters["ns_per_channel_tenth"] = perChannel[1];
  state.counters["ns_per_channel_all"] = perChannel[2];
  state.counters["ratio_tenth"] = perChannel[1] / perChannel[0];
  state.counters["ratio_all"] = perChannel[2] / perChannel[0];
  if (TheModule().countsHeap) {
    state.counters["module_blocks_per_channel"] =
        static_cast<double>((after.allocations - before.allocations) - (after.frees - before.frees)) / most;
    state.counters["module_bytes_per_channel"] = static_cast<double>(after.liveBytes - before.liveBytes) / most;
  }
  state.counters["channel_struct_bytes"] = static_cast<double>(sizeof(qel::FileChannel));
}
BENCHMARK(BM_ChannelCount)->Arg(1000)->Arg(10000)->UseManualTime();

// A folder of `entries` files for a pattern: 10 match "T_*.csv", the
// newest of them T_09.csv; the rest are other names. Written once.
std::string PatternFolder(int entries) {
  const std::string dir = FileDir() + "pattern_" + std::to_string(entries);
  qelbench::MakeDir(dir);
  constexpr int kMatches = 10;
  for (int i = 0; i < entries; ++i) {
    char name[32];
    if (i < kMatches) {
      std::snprintf(name, sizeof name, "/T_%02d.csv", i);
    } else {
      std::snprintf(name, sizeof name, "/other_%05d.txt", i);
    }
    const std::string path = dir + name;
    if (FileSize(path) == 5) continue;
    if (!qeltest::WriteFileAt(path, "1.25\n", 1700000000 + (i < kMatches ? i : 0))) return std::string();
  }
  return dir + "/";
}

void BM_UnchangedPatternPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string dir = PatternFolder(static_cast<int>(state.range(0)));
  if (dir.empty()) return Fail(state, "cannot write the folder's files");
  TestChannel channel(dir + "T_*.csv", false);
  // The first poll reads; the rest find the folder unchanged.
  Deliveries first;
  channel.Poll();
  first.Collect();
  if (first.count() != 1) return Fail(state, "the first poll of the pattern delivered nothing");
  CompareUnchangedPolls(state, &channel, dir + "T_09.csv", 16);
}
BENCHMARK(BM_UnchangedPatternPoll)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

// A new match that is not the newest: the poll takes its status and keeps
// its pick, without listing the folder. Before each timed poll the file
// T_new.csv is written, older than the pick; after it the file is removed
// and the removal polled, untimed.
void BM_NewMatchPatternPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string dir = PatternFolder(static_cast<int>(state.range(0)));
  if (dir.empty()) return Fail(state, "cannot write the folder's files");
  const std::string added = dir + "T_new.csv";
  const std::string picked = dir + "T_09.csv";
  qeltest::RemoveFile(added);
  TestChannel channel(dir + "T_*.csv", false);
  channel.Poll();
  channel.Poll();
  Deliveries deliveries;
  Pair total;
  std::int64_t rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool poll = (turn + rounds) % 2 == 0;
      if (poll) failed |= !qeltest::WriteFileAt(added, "0.5\n", 1700000000 - 1000);
      const Clock::time_point start = Clock::now();
      if (poll) {
        channel.Poll();
      } else {
        failed |= !qelbench::StatusCall(picked.c_str());
      }
      seconds[poll ? 0 : 1] = SecondsSince(start);
      if (poll) {
        failed |= !qeltest::RemoveFile(added);
        channel.Poll();
      }
    }
    total.first += seconds[0];
    total.second += seconds[1];
    ++rounds;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  deliveries.Collect();
  if (failed || deliveries.count() != 0) return Fail(state, "a file could not be written or a poll delivered");
  state.counters["poll_ns"] = total.first / rounds * kNanosPerSecond;
  state.counters["stat_ns"] = total.second / rounds * kNanosPerSecond;
  state.counters["ratio"] = total.first / total.second;
}
BENCHMARK(BM_NewMatchPatternPoll)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

// Many pattern channels: a round of unchanged polls of every channel
// against a round of one status call of each channel's picked file, per
// channel; then a new match, the newest, in every folder, which each
// channel must deliver at its next poll (new_match_seen, 1 when all did).
// `instances` counts the inotify instances that the process holds with all
// the channels open (natively; -1 on Win32). The new matches are left for
// the next run, which removes them first.
void ComparePatternChannels(benchmark::State& state, const std::vector<std::string>& dirs, const char* picked) {
  std::vector<std::unique_ptr<TestChannel>> channels;
  for (const std::string& dir : dirs) qeltest::RemoveFile(dir + "T_new.csv");
  Deliveries first;
  for (const std::string& dir : dirs) {
    channels.push_back(std::make_unique<TestChannel>(dir + "T_*.csv", false));
    if (!channels.back()->ok()) return Fail(state, "the module refused a channel");
    channels.back()->Poll();
  }
  first.Collect();
  if (first.count() != static_cast<std::int64_t>(dirs.size())) return Fail(state, "a first poll delivered nothing");
  const int instances = qelbench::InotifyInstances();
  Deliveries deliveries;
  Pair total;
  std::int64_t rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool poll = (turn + rounds) % 2 == 0;
      const Clock::time_point start = Clock::now();
      if (poll) {
        for (const auto& channel : channels) channel->Poll();
      } else {
        for (const std::string& dir : dirs) failed |= !qelbench::StatusCall((dir + picked).c_str());
      }
      seconds[poll ? 0 : 1] = SecondsSince(start);
    }
    total.first += seconds[0];
    total.second += seconds[1];
    ++rounds;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  deliveries.Collect();
  if (failed || deliveries.count() != 0) return Fail(state, "a status call failed or an unchanged poll delivered");
  for (const std::string& dir : dirs) {
    if (!qeltest::WriteFileAt(dir + "T_new.csv", "2.5\n", 1700000000 + 100)) return Fail(state, "cannot write");
  }
  Deliveries seen;
  for (const auto& channel : channels) channel->Poll();
  seen.Collect();
  const double perChannel = static_cast<double>(rounds) * static_cast<double>(channels.size());
  state.counters["poll_ns"] = total.first / perChannel * kNanosPerSecond;
  state.counters["stat_ns"] = total.second / perChannel * kNanosPerSecond;
  state.counters["ratio"] = total.first / total.second;
  state.counters["instances"] = instances;
  state.counters["new_match_seen"] = static_cast<double>(seen.count()) / static_cast<double>(channels.size());
  if (seen.count() != static_cast<std::int64_t>(channels.size())) {
    Fail(state, "a channel did not deliver the new match at its next poll");
  }
}

// N channels on N folders of their own, each holding T_1.csv.
void BM_PatternChannelFolders(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const int count = static_cast<int>(state.range(0));
  const std::string base = FileDir() + "pattern_folders";
  qelbench::MakeDir(base);
  std::vector<std::string> dirs;
  for (int i = 0; i < count; ++i) {
    const std::string dir = base + "/" + std::to_string(i);
    qelbench::MakeDir(dir);
    if (FileSize(dir + "/T_1.csv") != 5 && !qeltest::WriteFileAt(dir + "/T_1.csv", "1.25\n", 1700000000)) {
      return Fail(state, "cannot write the folders' files");
    }
    dirs.push_back(dir + "/");
  }
  ComparePatternChannels(state, dirs, "T_1.csv");
}
BENCHMARK(BM_PatternChannelFolders)->Arg(1000)->UseManualTime();

// N channels on one folder of 10,000 entries (PatternFolder), the same
// pattern each.
void BM_PatternChannelsOnOneFolder(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string dir = FileDir() + "pattern_shared";
  qelbench::MakeDir(dir);
  // A folder of its own, as PatternFolder(10000) makes it.
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, i < 10 ? "/T_%02d.csv" : "/other_%05d.txt", i);
    const std::string path = dir + name;
    if (FileSize(path) != 5 && !qeltest::WriteFileAt(path, "1.25\n", 1700000000 + (i < 10 ? i : 0))) {
      return Fail(state, "cannot write the folder's files");
    }
  }
  ComparePatternChannels(state, std::vector<std::string>(static_cast<std::size_t>(state.range(0)), dir + "/"),
                         "T_09.csv");
}
BENCHMARK(BM_PatternChannelsOnOneFolder)->Arg(300)->UseManualTime();

// The first poll of a new channel on a folder of N files that all match,
// against a bare listing of the folder (ListFolderBare), and beside that
// the listing with a plain read of the newest file (open, read, close),
// which any first poll makes. Channels are made and destroyed outside the
// timed region.
void BM_FirstPatternPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const int matches = static_cast<int>(state.range(0));
  const std::string dir = FileDir() + "pattern_matches_" + std::to_string(matches) + "/";
  qelbench::MakeDir(dir.substr(0, dir.size() - 1));
  for (int i = 0; i < matches; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "T_%05d.csv", i);
    if (FileSize(dir + name) != 5 && !qeltest::WriteFileAt(dir + name, "1.25\n", 1700000000 + i)) {
      return Fail(state, "cannot write the folder's files");
    }
  }
  char newest[32];
  std::snprintf(newest, sizeof newest, "T_%05d.csv", matches - 1);
  const std::string newestPath = dir + newest;
  std::vector<char> buffer(4096);
  Deliveries deliveries;
  double total[3] = {0, 0, 0};
  std::int64_t rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    double seconds = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = static_cast<int>((turn + rounds) % 3);
      std::unique_ptr<TestChannel> channel;
      if (which == 0) channel = std::make_unique<TestChannel>(dir + "T_*.csv", false);
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        channel->Poll();
      } else {
        failed |= qelbench::ListFolderBare(dir) != matches;
        if (which == 2) {
          const qelbench::File file = qelbench::OpenFile(newestPath.c_str());
          failed |= file == qelbench::kNoFile || qelbench::ReadFile(file, buffer.data(), buffer.size()) <= 0;
          if (file != qelbench::kNoFile) qelbench::CloseFile(file);
        }
      }
      const double took = SecondsSince(start);
      channel.reset();
      total[which] += took;
      seconds += took;
    }
    ++rounds;
    state.SetIterationTime(seconds);
  }
  deliveries.Collect();
  if (failed || deliveries.count() != rounds) return Fail(state, "a listing failed or a first poll delivered nothing");
  const double n = static_cast<double>(rounds);
  state.counters["poll_ns"] = total[0] / n * kNanosPerSecond;
  state.counters["list_ns"] = total[1] / n * kNanosPerSecond;
  state.counters["list_read_ns"] = total[2] / n * kNanosPerSecond;
  state.counters["ratio"] = total[0] / total[1];
  state.counters["ratio_list_read"] = total[0] / total[2];
}
BENCHMARK(BM_FirstPatternPoll)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

// A new match that is the newest: before each timed pattern poll one of
// two names, T_new0.csv and T_new1.csv, is removed (the older of the two;
// that poll is untimed) and written anew, newer than everything, so that
// the poll takes its status and reads it. Against a changed poll of such a
// file alone: a channel on a file of the same bytes outside the folder,
// polled after the file was given a new time (untimed).
void BM_NewNewestMatchPatternPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string dir = PatternFolder(static_cast<int>(state.range(0)));
  if (dir.empty()) return Fail(state, "cannot write the folder's files");
  const std::string names[] = {dir + "T_new0.csv", dir + "T_new1.csv"};
  for (const std::string& name : names) qeltest::RemoveFile(name);
  const std::string lone = FileDir() + "new_match_alone.csv";
  if (!qeltest::WriteFileAt(lone, "2.5\n", 1700000000)) return Fail(state, "cannot write the file");
  TestChannel channel(dir + "T_*.csv", false);
  TestChannel alone(lone, false);
  channel.Poll();
  channel.Poll();
  alone.Poll();
  alone.Poll();
  Deliveries deliveries;
  Pair total;
  std::int64_t rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::string& name = names[rounds % 2];
    const std::int64_t at = 1700000000 + 1000 + rounds;
    double seconds[2];
    for (int turn = 0; turn < 2; ++turn) {
      const bool poll = (turn + rounds / 2) % 2 == 0;
      if (poll) {
        qeltest::RemoveFile(name);
        channel.Poll();
        failed |= !qeltest::WriteFileAt(name, "2.5\n", at);
      } else {
        failed |= !qeltest::SetModificationTime(lone, at);
      }
      const Clock::time_point start = Clock::now();
      if (poll) {
        channel.Poll();
      } else {
        alone.Poll();
      }
      seconds[poll ? 0 : 1] = SecondsSince(start);
    }
    total.first += seconds[0];
    total.second += seconds[1];
    ++rounds;
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  deliveries.Collect();
  for (const std::string& name : names) qeltest::RemoveFile(name);
  channel.Poll();
  if (failed || deliveries.count() != 2 * rounds) return Fail(state, "a file could not be written or a poll missed it");
  state.counters["poll_ns"] = total.first / rounds * kNanosPerSecond;
  state.counters["alone_ns"] = total.second / rounds * kNanosPerSecond;
  state.counters["ratio"] = total.first / total.second;
}
BENCHMARK(BM_NewNewestMatchPatternPoll)->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

// What each call of the poll after a new match older than the pick costs,
// made bare after the same change as the module's poll, which is timed
// first: the status call of the pick, of the folder (Win32 takes it at
// every poll; natively the module does not), taking the watch's records
// (BareWatch::Take), the status call of the new match, and the type check
// that a Win32 listing made of each provisional best entry. calls_ns sums
// the calls that the module makes on this platform (natively no folder
// status), added_ns is the rest of the poll: the module's own work.
void BM_NewMatchCalls(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string dir = PatternFolder(10);
  if (dir.empty()) return Fail(state, "cannot write the folder's files");
  const std::string added = dir + "T_new.csv";
  const std::string picked = dir + "T_09.csv";
  qeltest::RemoveFile(added);
  TestChannel channel(dir + "T_*.csv", false);
  channel.Poll();
  channel.Poll();
  qelbench::BareWatch watch(dir);
  if (!watch.ok()) return Fail(state, "cannot watch the folder");
  const bool native = qelbench::InotifyInstances() >= 0;
  enum { kPoll, kPick, kFolder, kTake, kNew, kType, kSteps };
  double total[kSteps] = {};
  std::int64_t rounds = 0;
  bool failed = false;
  Deliveries deliveries;
  for (auto _ : state) {
    failed |= !qeltest::WriteFileAt(added, "0.5\n", 1700000000 - 1000);
    double seconds = 0;
    for (int step = 0; step < kSteps; ++step) {
      const Clock::time_point start = Clock::now();
      switch (step) {
        case kPoll: channel.Poll(); break;
        case kPick: failed |= !qelbench::StatusCall(picked.c_str()); break;
        case kFolder: failed |= !qelbench::StatusCall(dir.c_str()); break;
        case kTake: failed |= watch.Take() <= 0; break;
        case kNew: failed |= !qelbench::StatusCall(added.c_str()); break;
        case kType: failed |= !qelbench::TypeCheck(added.c_str()); break;
      }
      const double took = SecondsSince(start);
      total[step] += took;
      seconds += took;
    }
    failed |= !qeltest::RemoveFile(added);
    channel.Poll();
    watch.Take();
    ++rounds;
    state.SetIterationTime(seconds);
  }
  deliveries.Collect();
  if (failed || deliveries.count() != 0) return Fail(state, "a call failed or a poll delivered");
  const char* keys[kSteps] = {"poll_ns", "pick_status_ns", "folder_status_ns", "take_records_ns", "new_status_ns",
                              "type_check_ns"};
  double ns[kSteps];
  for (int step = 0; step < kSteps; ++step) {
    ns[step] = total[step] / static_cast<double>(rounds) * kNanosPerSecond;
    state.counters[keys[step]] = ns[step];
  }
  const double calls = ns[kPick] + (native ? 0 : ns[kFolder]) + ns[kTake] + ns[kNew];
  state.counters["calls_ns"] = calls;
  state.counters["added_ns"] = ns[kPoll] - calls;
}
BENCHMARK(BM_NewMatchCalls)->UseManualTime();

void BM_ReadBlock(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const std::string path = LinesFile(size);
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  struct Block {
    std::size_t size;
    const char* name;
    double seconds;
  };
  Block blocks[] = {{64 << 10, "64k", 0}, {128 << 10, "128k", 0}, {256 << 10, "256k", 0}, {1 << 20, "1m", 0}};
  constexpr int kBlocks = sizeof blocks / sizeof blocks[0];
  std::int64_t rounds = 0;
  bool complete = true;
  for (auto _ : state) {
    double seconds = 0;
    for (int turn = 0; turn < kBlocks; ++turn) {
      Block& block = blocks[(turn + rounds) % kBlocks];
      const Clock::time_point start = Clock::now();
      complete &= ReadAndSearch(path, block.size) == size;
      const double took = SecondsSince(start);
      block.seconds += took;
      seconds += took;
    }
    state.SetIterationTime(seconds);
    ++rounds;
  }
  if (!complete) return Fail(state, "a read was short");
  for (const Block& block : blocks) {
    state.counters[std::string("ns_") + block.name] = block.seconds / rounds * kNanosPerSecond;
    state.counters[std::string("GBps_") + block.name] = size * rounds / block.seconds / kNanosPerSecond;
  }
}
BENCHMARK(BM_ReadBlock)->Arg(k64KiB)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime();

// ---------------------------------------------------------------------------
// Growing files: what a changed poll costs after an append, and the stack
// that polls use.
//
//   BM_AppendedPoll/SIZE  changed last-line poll after a 30-byte append to a
//                         file of SIZE bytes vs "stat, open, read the last
//                         4 KiB, close" made bare, beside the poll's own
//                         system calls made bare; with the module's heap
//                         calls and the bytes its reads return, per poll
//   BM_PollStack          stack used by an unchanged poll, a poll after an
//                         append and a whole read of a 1 MiB file
//
// The appends are made outside the timed region. Every kAppendsPerCut
// appends the file is cut back to SIZE, which makes the next poll read the
// whole file; that poll is not timed either, but its heap calls are counted.

constexpr std::int64_t k64MiB = 64 << 20;
// The bare loop's read: the last page of the file.
constexpr std::size_t kTailRead = 4096;
// An appended line, "%19u %9u\n": one reading, as a logger appends it.
constexpr std::size_t kAppendedLine = 30;
constexpr std::int64_t kAppendsPerCut = 256;
// The first numbers of appended lines count up to this bound and start
// again, so that each is exact in a float.
constexpr unsigned kValueBound = 1u << 24;

// Whether the module's read calls are counted; they are from the first call.
bool CountsModuleReads() {
  static const bool counts = TheModule().module->ok() &&
                             qelbench::StartCountingModuleReads(*TheModule().module, qelhost::DefaultModulePath());
  return counts;
}

// The file of `size` bytes that a benchmark named `use` appends to, made as
// LinesFile(size) makes its files; cut back to `size` bytes when an earlier
// run left it longer.
std::string GrowingFile(std::int64_t size, const std::string& use) {
  const std::string name = use + "_" + std::to_string(size) + ".txt";
  const std::string path = FileDir() + name;
  if (FileSize(path) > size) qelbench::TruncateFile(path, size);
  return LinesFile(size, name);
}

// Appends numbered lines to a file, and cuts it back to the size it had.
class Appender {
 public:
  Appender(const std::string& path, std::int64_t size) : path_(path), size_(size) { Open(); }
  ~Appender() { Cut(); }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  bool ok() const { return file_ != nullptr; }
  // Appends the next line, whose first number is value(). Returns false on
  // failure.
  bool Append() {
    if (file_ == nullptr) return false;
    value_ = (value_ + 1) % kValueBound;
    char line[kAppendedLine + 1];
    std::snprintf(line, sizeof line, "%19u %9u\n", value_, value_ % 1000000000u);
    return std::fwrite(line, 1, kAppendedLine, file_) == kAppendedLine && std::fflush(file_) == 0;
  }
  // Cuts the file back to its first size. Returns false on failure.
  bool Cut() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    const bool cut = qelbench::TruncateFile(path_, size_);
    Open();
    return cut && ok();
  }
  unsigned value() const { return value_; }

 private:
  void Open() { file_ = std::fopen(path_.c_str(), "ab"); }

  std::string path_;
  std::int64_t size_;
  std::FILE* file_ = nullptr;
  unsigned value_ = 0;
};

// Sets *value to the last value that the channels delivered since the last
// call, and empties the host's record of calls. Returns false when they
// delivered none. Call outside the timed region.
bool TakeLastValue(double* value) {
  bool found = false;
  for (const qelhost::Call& call : qelhost::Calls()) {
    if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr && call.message->kind == qel::MSG_VALUE) {
      *value = call.message->value;
      found = true;
    }
  }
  qelhost::ClearCalls();
  return found;
}

// Whether the channels delivered exactly `expected` last since the last call.
bool Delivered(unsigned expected) {
  double value = 0;
  return TakeLastValue(&value) && value == static_cast<double>(expected);
}

// The least that a poll of a grown file can do: the status call, which
// gives the size, an open, one read of the last kTailRead bytes, the close.
// Returns false on failure.
bool ReadTail(const std::string& path, PageBuffer* buffer) {
  const std::int64_t size = qelbench::StatusSize(path.c_str());
  if (size < 0) return false;
  const qelbench::File file = qelbench::OpenFile(path.c_str());
  if (file == qelbench::kNoFile) return false;
  const std::int64_t from = size > static_cast<std::int64_t>(kTailRead) ? size - kTailRead : 0;
  const bool read = qelbench::ReadFileAt(file, from, buffer->data(), kTailRead) == size - from;
  qelbench::CloseFile(file);
  return read;
}

// The system calls that the module's poll after an append makes, made
// bare: the status call, the open (`identified`: with the open file's
// status and index, as the module opens; else with the regular-file
// check only), one read of kTailRead bytes before the old end and the
// appended line, the status call on the open file, the read of the line
// again, the close. Returns false on failure.
bool AppendedPollCalls(const std::string& path, bool identified, PageBuffer* buffer) {
  const std::int64_t size = qelbench::StatusSize(path.c_str());
  constexpr std::int64_t kRead = kTailRead + kAppendedLine;
  if (size < kRead) return false;
  const qelbench::File file =
      identified ? qelbench::OpenIdentifiedFile(path.c_str()) : qelbench::OpenCheckedFile(path.c_str());
  if (file == qelbench::kNoFile) return false;
  bool read = qelbench::ReadFileAt(file, size - kRead, buffer->data(), kRead) == kRead;
  read &= qelbench::OpenFileTimeAndSize(file);
  read &= qelbench::ReadFileAt(file, size - kAppendedLine - 1, buffer->data(), kAppendedLine + 1) ==
          static_cast<std::int64_t>(kAppendedLine) + 1;
  qelbench::CloseFile(file);
  return read;
}

void BM_AppendedPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string path = GrowingFile(size, "appended");
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  const bool countsReads = CountsModuleReads();
  Appender appender(path, size);
  if (!appender.ok()) return Fail(state, "cannot append to the file");
  TestChannel channel(path, false);
  channel.Poll();  // a whole read, which the timed polls go on from
  qelhost::ClearCalls();
  PageBuffer buffer(2 * kTailRead);
  bool bareRead = true;
  // The poll, then the loops it is measured against.
  const std::function<void()> loops[] = {
      [&channel] { channel.Poll(); },
      [&] { bareRead &= ReadTail(path, &buffer); },
      [&] { bareRead &= AppendedPollCalls(path, true, &buffer); },
      [&] { bareRead &= AppendedPollCalls(path, false, &buffer); },
  };
  constexpr std::size_t kLoops = sizeof loops / sizeof loops[0];
  double seconds[kLoops] = {};
  std::int64_t polls = 0;
  std::int64_t wholeReads = 0;
  std::uint64_t allocations = 0;
  std::uint64_t wholeAllocations = 0;
  std::uint64_t bytesRead = 0;
  bool delivered = true;
  for (auto _ : state) {
    if (polls > 0 && polls % kAppendsPerCut == 0) {
      const std::uint64_t before = qelbench::ModuleHeapCount().allocations;
      if (!appender.Cut()) {
        Fail(state, "cannot cut the file");
        break;
      }
      // The file cut back was just rewritten: its whole read waits for the
      // look of the poll after.
      channel.Poll();
      channel.Poll();
      double value = 0;
      delivered &= TakeLastValue(&value);
      wholeAllocations += qelbench::ModuleHeapCount().allocations - before;
      ++wholeReads;
    }
    if (!appender.Append()) {
      Fail(state, "cannot append to the file");
      break;
    }
    const std::uint64_t allocationsBefore = qelbench::ModuleHeapCount().allocations;
    const std::uint64_t readBefore = qelbench::ModuleBytesRead();
    double iteration = 0;
    for (std::size_t turn = 0; turn < kLoops; ++turn) {
      // The loops take turns at going first.
      const std::size_t which = (turn + static_cast<std::size_t>(polls)) % kLoops;
      const Clock::time_point start = Clock::now();
      loops[which]();
      const double took = SecondsSince(start);
      seconds[which] += took;
      iteration += took;
    }
    allocations += qelbench::ModuleHeapCount().allocations - allocationsBefore;
    bytesRead += qelbench::ModuleBytesRead() - readBefore;
    state.SetIterationTime(iteration);
    delivered &= Delivered(appender.value());
    ++polls;
  }
  if (!bareRead || !delivered) return Fail(state, "a poll missed the appended value or a bare read was short");
  if (polls == 0) return;
  const double n = static_cast<double>(polls);
  const bool countsHeap = TheModule().countsHeap;
  state.counters["poll_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["bare_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["ratio"] = seconds[0] / seconds[1];
  state.counters["calls_ns"] = seconds[2] / n * kNanosPerSecond;
  state.counters["calls_unidentified_ns"] = seconds[3] / n * kNanosPerSecond;
  state.counters["module_allocs_per_poll"] = countsHeap ? static_cast<double>(allocations) / n : -1;
  state.counters["bytes_read_per_poll"] = countsReads ? static_cast<double>(bytesRead) / n : -1;
  state.counters["whole_reads"] = static_cast<double>(wholeReads);
  state.counters["whole_allocs_per_poll"] =
      countsHeap && wholeReads > 0 ? static_cast<double>(wholeAllocations) / static_cast<double>(wholeReads) : -1;
}
BENCHMARK(BM_AppendedPoll)->Arg(k1MiB)->Arg(k16MiB)->Arg(k64MiB)->Arg(k256MiB)->UseManualTime();

// The fault-injection build of the module, beside the benchmark: it sets
// the module's wall clock and rounds the times of statuses, so that a file
// system with whole seconds and a poll interval are inputs.
struct FaultModule {
  std::unique_ptr<qelhost::Module> module;
  qel::FaultResetFn reset = nullptr;
  qel::FaultCountFn count = nullptr;
  qel::FaultSetTimeFn setTime = nullptr;
  qel::FaultRoundTimesFn roundTimes = nullptr;
  bool ok() const { return reset && count && setTime && roundTimes; }
};

const FaultModule& Faults() {
  static const FaultModule* loaded = [] {
    auto* f = new FaultModule;
    const std::string name = qelhost::platform::ModuleFileName();
    const std::size_t dot = name.rfind('.');
    f->module = std::make_unique<qelhost::Module>(qelhost::platform::ExecutableDir() + name.substr(0, dot) +
                                                  "_faults" + name.substr(dot));
    if (f->module->ok()) {
      f->reset = reinterpret_cast<qel::FaultResetFn>(f->module->Symbol(qel::kFaultResetSymbol));
      f->count = reinterpret_cast<qel::FaultCountFn>(f->module->Symbol(qel::kFaultCountSymbol));
      f->setTime = reinterpret_cast<qel::FaultSetTimeFn>(f->module->Symbol(qel::kFaultSetTimeSymbol));
      f->roundTimes = reinterpret_cast<qel::FaultRoundTimesFn>(f->module->Symbol(qel::kFaultRoundTimesSymbol));
    }
    return f;
  }();
  return *loaded;
}

// The poll interval of BM_RacyLooks, and the clock's tick it gives.
constexpr std::int64_t kRacyInterval = 100000000;  // 100 ms
constexpr std::int64_t kRacyTick = 4000000;        // 4 ms
constexpr std::int64_t kRacyBase = 1700000001;     // an odd second: whole seconds show as such
constexpr int kRacyWriterIntervals = 400;

// Values delivered since the last call, emptying the host's record.
std::vector<double> TakeValues() {
  std::vector<double> values;
  for (const qelhost::Call& call : qelhost::Calls()) {
    if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr && call.message->kind == qel::MSG_VALUE) {
      values.push_back(call.message->value);
    }
  }
  qelhost::ClearCalls();
  return values;
}

// "<1000 + k>.5\n": the same size for every k below 9000.
std::string RacyValue(std::int64_t k) { return std::to_string(1000 + k % 9000) + ".5\n"; }

// FS 0: fine times; FS 1: whole seconds. Each iteration is one change: the
// file is rewritten in place (the same size) at a moment of the simulated
// clock, the first poll comes 1 ms after it, and polls follow every
// kRacyInterval until one makes the status call alone; those polls are
// timed against as many bare status calls. Then, untimed, a writer writes
// once per poll interval, at a random moment within it, for
// kRacyWriterIntervals intervals: how many of its values arrive, and how
// many polls a delivered value waited after the first poll that could see
// it.
void BM_RacyLooks(benchmark::State& state) {
  const FaultModule& faults = Faults();
  if (!faults.module->ok() || !faults.ok()) return Fail(state, "no fault-injection module");
  const bool wholeSeconds = state.range(0) == 1;
  const std::string path = FileDir() + (wholeSeconds ? "racy_whole.txt" : "racy_fine.txt");
  std::int64_t at = (kRacyBase + 100) * 1000000000LL;
  if (!qeltest::WriteFileAt(path, RacyValue(0), kRacyBase)) return Fail(state, "cannot write the file");
  faults.reset();
  faults.roundTimes(wholeSeconds ? 1000000000 : 0);
  faults.setTime(at, kRacyTick);
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", path);
  qel::Channel* channel = faults.module->AddChannel(config);
  if (channel == nullptr) return Fail(state, "no channel");
  const auto poll = [channel] { qelhost::SendEvent(channel, qel::EVT_POLL); };
  poll();
  TakeValues();
  double polls = 0, looks = 0, pollSeconds = 0, statSeconds = 0;
  std::int64_t changes = 0;
  bool ok = true;
  for (auto _ : state) {
    // A new second each change, 250 ms into it.
    at = ((at / 1000000000) + 10) * 1000000000LL + 250000000;
    ++changes;
    ok &= qeltest::WriteFileAt(path, RacyValue(changes), at / 1000000000, static_cast<std::int32_t>(at % 1000000000));
    double iteration = 0;
    for (std::int64_t t = at + 1000000;; t += kRacyInterval) {
      faults.setTime(t, kRacyTick);
      const long opensBefore = faults.count(qel::kFaultOpen);
      Clock::time_point start = Clock::now();
      poll();
      double took = SecondsSince(start);
      const long opened = faults.count(qel::kFaultOpen) - opensBefore;
      if (opened == 0) break;
      pollSeconds += took;
      iteration += took;
      polls += 1;
      if (t != at + 1000000) looks += 1;
      start = Clock::now();
      ok &= qelbench::StatusCall(path.c_str());
      took = SecondsSince(start);
      statSeconds += took;
      iteration += took;
    }
    state.SetIterationTime(iteration);
  }
  ok &= !TakeValues().empty();

  // The writer once per poll interval.
  std::uint32_t random = 12345;
  std::int64_t start = ((at / 1000000000) + 10) * 1000000000LL;
  std::vector<std::int64_t> writtenAt;  // the poll that could first see value i
  std::int64_t delivered = 0;
  double waited = 0;
  for (int i = 0; i <= kRacyWriterIntervals + 40; ++i) {
    const std::int64_t pollAt = start + (i + 1) * kRacyInterval;
    if (i < kRacyWriterIntervals) {
      random = random * 1103515245u + 12345u;
      const std::int64_t when = start + i * kRacyInterval + static_cast<std::int64_t>(random >> 8) * kRacyInterval / (1 << 24);
      ok &= qeltest::WriteFileAt(path, RacyValue(10000 + i), when / 1000000000,
                                 static_cast<std::int32_t>(when % 1000000000));
    }
    faults.setTime(pollAt, kRacyTick);
    poll();
    for (const double v : TakeValues()) {
      const int k = static_cast<int>(v) - 1000 - 10000 % 9000;
      if (k < 0 || k >= kRacyWriterIntervals) {
        ok = false;
        continue;
      }
      ++delivered;
      waited += static_cast<double>(i - k);
    }
  }
  qelhost::DestroyChannel(channel);
  faults.reset();
  if (!ok) return Fail(state, "a write failed or a value was not the writer's");
  const double n = static_cast<double>(changes);
  state.counters["polls_per_change"] = polls / n;
  state.counters["looks_per_change"] = looks / n;
  state.counters["change_polls_ns"] = pollSeconds / n * kNanosPerSecond;
  state.counters["status_calls_ns"] = statSeconds / n * kNanosPerSecond;
  state.counters["ratio"] = pollSeconds / statSeconds;
  state.counters["added_ns"] = (pollSeconds - statSeconds) / n * kNanosPerSecond;
  state.counters["writer_values_delivered"] = static_cast<double>(delivered) / kRacyWriterIntervals;
  state.counters["writer_mean_wait_polls"] = delivered > 0 ? waited / static_cast<double>(delivered) : -1;
}
BENCHMARK(BM_RacyLooks)->Arg(0)->Arg(1)->UseManualTime();

// The writers of the settling tests at their own pace, on the fault
// build's clock: a writer writes every `period` (at a random moment within
// each period for a rewrite), the host polls every `interval`, and each
// reading that stood in the file at some poll is one the channel could
// deliver (one a poll at most). Counted: the share of those delivered, and
// how many polls a delivered one waited after the first poll that could
// see it. The times of the file come from `skew` away from the host's clock.
enum class WriterKind { kRewrite, kRename, kAppend, kNewlineFirst };
struct WriterScenario {
  const char* name;
  WriterKind kind;
  std::int64_t period;
  std::int64_t interval;
  std::int64_t skew;
};
constexpr std::int64_t kMsNanos = 1000000;
const WriterScenario kWriterScenarios[] = {
    {"tee -a, a line every 2 ms, polls 20 ms", WriterKind::kAppend, 2 * kMsNanos, 20 * kMsNanos, 0},
    {"echo >>, a line every 100 ms, polls 100 ms", WriterKind::kAppend, 100 * kMsNanos, 100 * kMsNanos, 0},
    {"cp over, every 100 ms, polls 100 ms", WriterKind::kRewrite, 100 * kMsNanos, 100 * kMsNanos, 0},
    {"rename over, every 50 ms, polls 100 ms", WriterKind::kRename, 50 * kMsNanos, 100 * kMsNanos, 0},
    {"a rewrite every 1 s, polls 1 s", WriterKind::kRewrite, 1000 * kMsNanos, 1000 * kMsNanos, 0},
    {"newline first, every 100 ms, polls 100 ms", WriterKind::kNewlineFirst, 100 * kMsNanos, 100 * kMsNanos, 0},
    {"times an hour ahead, every 200 ms, polls 200 ms", WriterKind::kRewrite, 200 * kMsNanos, 200 * kMsNanos,
     3600000 * kMsNanos},
    {"times 10 s behind, every 300 ms, polls 250 ms", WriterKind::kRewrite, 300 * kMsNanos, 250 * kMsNanos,
     -10000 * kMsNanos},
};
constexpr int kWriterPolls = 300;

// The argument: twice the scenario's index in kWriterScenarios, plus 1 for
// whole seconds (0 for fine times). One iteration runs the whole scenario.
void BM_WriterScenario(benchmark::State& state) {
  const FaultModule& faults = Faults();
  if (!faults.module->ok() || !faults.ok()) return Fail(state, "no fault-injection module");
  const WriterScenario& sc = kWriterScenarios[state.range(0) / 2];
  const bool wholeSeconds = state.range(0) % 2 == 1;
  const std::string path = FileDir() + "writer_" + std::to_string(state.range(0)) + ".txt";
  double share = 0, meanWait = 0;
  bool ok = true;
  for (auto _ : state) {
    const Clock::time_point began = Clock::now();
    const std::int64_t start = (kRacyBase + 1000) * 1000000000LL;
    const auto write = [&](const std::string& bytes, std::int64_t at) {
      const std::int64_t stamp = at + sc.skew;
      const std::int64_t seconds = stamp / 1000000000;
      const std::int32_t nanos = static_cast<std::int32_t>(stamp % 1000000000);
      if (sc.kind != WriterKind::kRename) return qeltest::WriteFileAt(path, bytes, seconds, nanos);
      return qeltest::WriteFileAt(path + ".new", bytes, seconds, nanos) && qeltest::RenameOver(path + ".new", path);
    };
    std::string text = sc.kind == WriterKind::kNewlineFirst ? "1000.5" : "1000.5\n";
    ok &= write(text, start - 100 * kMsNanos);
    faults.reset();
    faults.roundTimes(wholeSeconds ? 1000000000 : 0);
    faults.setTime(start, kRacyTick);
    qelhost::Config config;
    config.Set("Type", "FILE").Set("File", path);
    qel::Channel* channel = faults.module->AddChannel(config);
    if (channel == nullptr) return Fail(state, "no channel");
    qelhost::SendEvent(channel, qel::EVT_POLL);
    // The first reading, delivered by that poll or waiting for the next.
    const bool firstCame = !TakeValues().empty();
    std::uint32_t random = 4321;
    std::int64_t nextWrite = start + sc.period / 2;
    int k = 0;
    // The first poll that saw each reading, by its k: the first one, 0.
    std::vector<int> firstSeen{0};
    std::vector<bool> delivered{firstCame};
    double waited = 0;
    int deliveredCount = firstCame ? 1 : 0;
    for (int j = 1; j <= kWriterPolls + 10; ++j) {
      const std::int64_t pollAt = start + j * sc.interval;
      while (j <= kWriterPolls && nextWrite < pollAt) {
        ++k;
        const std::string value = std::to_string(1000 + k) + ".5";
        if (sc.kind == WriterKind::kAppend) {
          text += value + "\n";
        } else if (sc.kind == WriterKind::kNewlineFirst) {
          text += "\n" + value;
        } else {
          text = value + "\n";
        }
        ok &= write(text, nextWrite);
        random = random * 1103515245u + 12345u;
        nextWrite += sc.kind == WriterKind::kRewrite || sc.kind == WriterKind::kRename
                         ? sc.period / 2 + static_cast<std::int64_t>(random >> 8) * sc.period / (1 << 24)
                         : sc.period;
      }
      if (static_cast<int>(firstSeen.size()) <= k) {
        firstSeen.resize(k + 1, -1);
        delivered.resize(k + 1, false);
      }
      if (firstSeen[k] < 0) firstSeen[k] = j;
      faults.setTime(pollAt, kRacyTick);
      qelhost::SendEvent(channel, qel::EVT_POLL);
      for (const double v : TakeValues()) {
        const int got = static_cast<int>(v) - 1000;
        if (got < 0 || got > k || firstSeen[got] < 0 || delivered[got]) {
          ok = false;
          continue;
        }
        delivered[got] = true;
        ++deliveredCount;
        waited += j - firstSeen[got];
      }
    }
    qelhost::DestroyChannel(channel);
    int could = 0;
    for (int i = 0; i <= k; ++i) could += firstSeen[i] >= 0 ? 1 : 0;
    share = could > 0 ? static_cast<double>(deliveredCount) / could : 0;
    meanWait = deliveredCount > 0 ? waited / deliveredCount : -1;
    state.SetIterationTime(SecondsSince(began));
  }
  faults.reset();
  if (!ok) return Fail(state, "a write failed or a value was not the writer's");
  state.counters["share_delivered"] = share;
  state.counters["mean_wait_polls"] = meanWait;
}
BENCHMARK(BM_WriterScenario)
    ->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(7)
    ->Arg(8)->Arg(9)->Arg(10)->Arg(11)->Arg(12)->Arg(13)->Arg(14)->Arg(15)
    ->UseManualTime();

// Bytes of stack painted below the caller's frame for StackUsedBy: more
// than any poll may use.
constexpr std::size_t kPaintedStack = 192 << 10;
constexpr unsigned char kPaint = 0xA5;

// Paints the kPaintedStack bytes below the caller's frame; *low gets the
// lowest of their addresses.
__attribute__((noinline)) void PaintStack(std::uintptr_t* low) {
  unsigned char area[kPaintedStack];
  std::memset(area, kPaint, sizeof area);
  benchmark::DoNotOptimize(area);
  *low = reinterpret_cast<std::uintptr_t>(area);
}

// How many bytes of the area that PaintStack painted from `low` were
// written since, counted from its top down to the deepest one written.
__attribute__((noinline)) std::size_t PaintedBytesUsed(std::uintptr_t low) {
  const volatile unsigned char* area = reinterpret_cast<const volatile unsigned char*>(low);
  std::size_t untouched = 0;
  while (untouched < kPaintedStack && area[untouched] == kPaint) ++untouched;
  return kPaintedStack - untouched;
}

// The stack that `run` uses, measured on a thread of its own: the stack
// below the calling frame is painted, `run` runs, and the deepest byte it
// overwrote is found.
std::size_t StackUsedBy(const std::function<void()>& run) {
  std::size_t used = 0;
  std::thread thread([&run, &used] {
    std::uintptr_t low = 0;
    PaintStack(&low);
    run();
    used = PaintedBytesUsed(low);
  });
  thread.join();
  return used;
}

void BM_PollStack(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::string path = GrowingFile(k1MiB, "stack");
  Appender appender(path, k1MiB);
  if (!appender.ok()) return Fail(state, "cannot append to the file");
  TestChannel channel(path, false);
  auto poll = [&channel] { channel.Poll(); };
  qelhost::ClearCalls();
  const std::size_t whole = StackUsedBy(poll);
  // A file just made: its whole read waits for the look of the poll after.
  channel.Poll();
  double value = 0;
  bool delivered = TakeLastValue(&value);
  const std::size_t empty = StackUsedBy([] {});
  std::size_t appended = 0;
  std::size_t unchanged = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!appender.Append()) {
      Fail(state, "cannot append to the file");
      break;
    }
    appended = std::max(appended, StackUsedBy(poll));
    delivered &= Delivered(appender.value());
    unchanged = std::max(unchanged, StackUsedBy(poll));
    delivered &= !TakeLastValue(&value);
    state.SetIterationTime(SecondsSince(start));
  }
  if (!delivered) return Fail(state, "a changed poll delivered nothing or an unchanged one delivered");
  state.counters["whole_stack_bytes"] = static_cast<double>(whole);
  state.counters["appended_stack_bytes"] = static_cast<double>(appended);
  state.counters["unchanged_stack_bytes"] = static_cast<double>(unchanged);
  state.counters["empty_call_stack_bytes"] = static_cast<double>(empty);
}
BENCHMARK(BM_PollStack)->UseManualTime();

// A CSV export with a header, appended to: a channel whose Column names
// the header's field against one whose ScanFormat skips the fields before
// it. Both watch the same file; after each append (outside the timed
// region) each is polled once, the two taking turns at going first.

// An appended CSV line: "2026-12-31 10:00:00,boiler,%8u,%8u\n".
constexpr std::size_t kCsvLine = 45;

// The CSV file of `size` bytes (a header, then lines of kCsvLine bytes)
// that the column benchmark appends to; cut back to `size` when an earlier
// run left it longer.
std::string CsvFile(std::int64_t size) {
  const std::string path = FileDir() + "columns_" + std::to_string(size) + ".csv";
  if (FileSize(path) > size) qelbench::TruncateFile(path, size);
  if (FileSize(path) == size) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string text = "time,place,celsius,count\n";
  char line[kCsvLine + 1];
  for (unsigned i = 0; static_cast<std::int64_t>(text.size() + kCsvLine) <= size; ++i) {
    std::snprintf(line, sizeof line, "2026-12-31 10:00:00,boiler,%8u,%8u\n", i % 100000, i);
    text.append(line, kCsvLine);
  }
  text.append(static_cast<std::size_t>(size) - text.size(), '\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}


void BM_AppendedColumnPoll(benchmark::State& state) {
  if (!ModuleReady(state)) return;
  const std::int64_t size = state.range(0);
  const std::string path = CsvFile(size);
  if (!ReadAll(path, size)) return Fail(state, "cannot read the file");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return Fail(state, "cannot append to the file");
  TestChannel named(path, {{"Column", "celsius"}});
  TestChannel skipped(path, {{"ScanFormat", "%*[^,],%*[^,],%g"}});
  if (!named.ok() || !skipped.ok()) {
    std::fclose(file);
    return Fail(state, "no channel");
  }
  named.Poll();  // whole reads (and the header), which the timed polls go on from
  skipped.Poll();
  qelhost::ClearCalls();
  TestChannel* const channels[] = {&named, &skipped};
  double seconds[2] = {};
  std::int64_t polls = 0;
  bool delivered = true;
  const HeapWatch heap;
  for (auto _ : state) {
    const unsigned value = static_cast<unsigned>(polls % 100000);
    char line[kCsvLine + 1];
    std::snprintf(line, sizeof line, "2026-12-31 10:00:00,boiler,%8u,%8u\n", value, static_cast<unsigned>(polls));
    if (std::fwrite(line, 1, kCsvLine, file) != kCsvLine || std::fflush(file) != 0) {
      Fail(state, "cannot append to the file");
      break;
    }
    double iteration = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn + static_cast<int>(polls % 2)) % 2;
      const Clock::time_point start = Clock::now();
      channels[which]->Poll();
      const double took = SecondsSince(start);
      seconds[which] += took;
      iteration += took;
    }
    state.SetIterationTime(iteration);
    int values = 0;
    for (const qelhost::Call& call : qelhost::Calls()) {
      if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr && call.message->kind == qel::MSG_VALUE) {
        delivered &= call.message->value == static_cast<double>(value);
        ++values;
      }
    }
    qelhost::ClearCalls();
    delivered &= values == 2;
    ++polls;
  }
  std::fclose(file);
  qelbench::TruncateFile(path, size);
  if (!delivered) return Fail(state, "a poll missed the appended value");
  if (polls == 0) return;
  const double n = static_cast<double>(polls);
  state.counters["column_ns"] = seconds[0] / n * kNanosPerSecond;
  state.counters["format_ns"] = seconds[1] / n * kNanosPerSecond;
  state.counters["ratio"] = seconds[0] / seconds[1];
  state.counters["module_allocs_per_poll"] = heap.PerOperation(2 * polls);
}
BENCHMARK(BM_AppendedColumnPoll)->Arg(k1MiB)->Arg(k64MiB)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("system", qelbench::SystemName());
  benchmark::AddCustomContext("module_heap_counted", TheModule().countsHeap ? "yes" : "no");
  benchmark::AddCustomContext("byte_search", qel::SearchMethodName());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
