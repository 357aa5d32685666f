// The platform layer of the fault-injection build: every operation is
// counted and may fail or run a test's hook first, before the real layer
// (compiled under the namespace qel::os) does the work. The clocks may be
// set, and the modification times of statuses rounded.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The real layer's functions, declared under qel::os.
#define QEL_OS_NAMESPACE os
#include "qel_file/exports.h"
#include "qel_file/fault_injection.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"

namespace qel {
namespace {

struct Plan {
  long calls = 0;
  long failAt = 0;  // 0: never
  bool failAll = false;
  long hookAt = 0;  // 0: never
  void (*hook)(void*) = nullptr;
  void* context = nullptr;
};

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

Plan plans[kFaultOpCount];
// The clock that MonotonicMillis gives when it is not negative.
long long testClock = -1;
// The wall clock and its tick that WallClockNanos and WallClockTickNanos
// give when testTime is not negative.
long long testTime = -1;
long long testTick = 1;
// The step that the modification times of statuses are rounded down to,
// in nanoseconds; 0 for none.
long long timeStep = 0;

constexpr long long kNanosPerSecond = 1000000000;

// Rounds the modification time of *status down to a multiple of timeStep
// since 1970, as a file system that keeps times at that step would.
void RoundTime(platform::FileStatus* status) {
  long long step;
  {
    std::lock_guard<std::mutex> hold(Lock());
    step = timeStep;
  }
  if (step <= 0) return;
  const long long nanos = status->mtime * kNanosPerSecond + status->mtimeNanos;
  long long rounded = nanos - nanos % step;
  if (nanos % step < 0) rounded -= step;
  status->mtime = rounded / kNanosPerSecond;
  status->mtimeNanos = static_cast<std::int32_t>(rounded % kNanosPerSecond);
  if (status->mtimeNanos < 0) {
    status->mtimeNanos += kNanosPerSecond;
    status->mtime -= 1;
  }
  // The Win32 creation time (100 ns ticks since 1601, an even number of
  // seconds before 1970), which Wine derives from the other times, at the
  // same step.
  const long long ticks = step / 100;
  if (status->created != 0 && ticks > 0) {
    status->created -= status->created % static_cast<std::uint64_t>(ticks);
  }
}

// Hands a listing's statuses on with their times rounded.
class RoundingVisitor : public platform::FolderVisitor {
 public:
  explicit RoundingVisitor(platform::FolderVisitor* inner) : inner_(inner) {}
  bool Wants(const char* name) override { return inner_->Wants(name); }
  bool Keeps(const char* name, const platform::FileStatus& status) override {
    platform::FileStatus rounded = status;
    RoundTime(&rounded);
    return inner_->Keeps(name, rounded);
  }
  void Visit(const char* name, const platform::FileStatus& status) override {
    platform::FileStatus rounded = status;
    RoundTime(&rounded);
    inner_->Visit(name, rounded);
  }
  void PassedOver(const char* name, platform::PassOver why) override { inner_->PassedOver(name, why); }

 private:
  platform::FolderVisitor* inner_;
};

// Counts a call of `op`, runs a hook that is due, and tells whether the call
// is to fail.
bool Fails(FaultOp op) {
  void (*hook)(void*) = nullptr;
  void* context = nullptr;
  bool fail;
  {
    std::lock_guard<std::mutex> hold(Lock());
    Plan& plan = plans[op];
    ++plan.calls;
    if (plan.hookAt == plan.calls) {
      hook = plan.hook;
      context = plan.context;
    }
    fail = plan.failAll || plan.failAt == plan.calls;
  }
  if (hook != nullptr) hook(context);
  return fail;
}

// Counts a step of the native table of watches and runs its hook.
void ProbeWatchTable(platform::WatchTableStep step) {
  switch (step) {
    case platform::WatchTableStep::kLocking:
      Fails(kFaultWatchLock);
      break;
    case platform::WatchTableStep::kMakingInstance:
      Fails(kFaultWatchInstance);
      break;
    case platform::WatchTableStep::kWritingChange:
      Fails(kFaultWatchRingWrite);
      break;
    case platform::WatchTableStep::kRemovingWatch:
      Fails(kFaultWatchRemove);
      break;
  }
}

// Set as the module is loaded, before any watch is made.
const bool probeSet = (os::SetWatchTableProbe(&ProbeWatchTable), true);

// A change that ReadFolderChanges holds back: `name` empty for an unnamed
// one.
struct HeldChange {
  std::string name;
  bool named;
  bool written;
};

// The changes held back for the next read of `heldFor`.
platform::FolderWatch heldFor = platform::kNoFolderWatch;
std::vector<HeldChange> held;

class ChangeRecorder : public platform::FolderChangeVisitor {
 public:
  void Changed(const char* name, bool written) override {
    changes.push_back({name != nullptr ? name : "", name != nullptr, written});
  }
  std::vector<HeldChange> changes;
};

// Takes the changes held back for `watch`, forgetting any held for another.
std::vector<HeldChange> TakeHeld(platform::FolderWatch watch) {
  std::lock_guard<std::mutex> hold(Lock());
  std::vector<HeldChange> taken;
  if (heldFor == watch) taken.swap(held);
  held.clear();
  heldFor = platform::kNoFolderWatch;
  return taken;
}

}  // namespace

namespace platform {

bool GetFileStatus(const char* path, FileStatus* status, std::uint32_t* error) {
  const bool fails = Fails(kFaultStatus);
  const bool sizeZero = Fails(kFaultSizeZero);
  if (fails) {
    *error = kInjectedStatusError;
    return false;
  }
  if (!sizeZero) {
    if (!os::GetFileStatus(path, status, error)) return false;
    RoundTime(status);
    return true;
  }
  FileStatus own{};
  std::uint32_t ignored = 0;
  os::GetFileStatus(path, &own, &ignored);
  RoundTime(&own);
  own.size = 0;
  own.regular = true;
  *status = own;
  return true;
}

File OpenForReading(const char* path, FileStatus* status, FileId* id, std::uint32_t* error) {
  if (Fails(kFaultOpen)) {
    // Any code but kNotRegularFile: a failure that may pass.
    *error = kInjectedOpenError;
    return kNoFile;
  }
  const File file = os::OpenForReading(path, status, id, error);
  if (file != kNoFile && status != nullptr) {
    RoundTime(status);
    if (Fails(kFaultSizeZero)) status->size = 0;
  }
  return file;
}

bool GetOpenFileStatus(File file, FileStatus* status, std::uint32_t* error) {
  const bool fails = Fails(kFaultStatus);
  const bool sizeZero = Fails(kFaultSizeZero);
  if (fails) *error = kInjectedStatusError;
  if (fails || !os::GetOpenFileStatus(file, status, error)) return false;
  RoundTime(status);
  if (sizeZero) status->size = 0;
  return true;
}

bool GetFileVolume(File file, FileId* id, std::uint32_t* error) {
  Fails(kFaultVolume);
  return os::GetFileVolume(file, id, error);
}

std::ptrdiff_t ReadBytesAt(File file, std::uint64_t offset, char* buffer, std::size_t size, std::uint32_t* error) {
  if (!Fails(kFaultRead)) return os::ReadBytesAt(file, offset, buffer, size, error);
  *error = kInjectedReadError;
  return -1;
}

void CloseFile(File file) {
  Fails(kFaultClose);
  os::CloseFile(file);
}

bool ListFolder(const char* folder, FolderVisitor* visitor, std::uint32_t* error) {
  RoundingVisitor rounding(visitor);
  if (!Fails(kFaultList)) return os::ListFolder(folder, &rounding, error);
  *error = kInjectedFolderError;
  return false;
}

bool IsPathSeparator(char c) { return os::IsPathSeparator(c); }

std::size_t LiteralPrefixLength(const char* path) { return os::LiteralPrefixLength(path); }

void* Allocate(std::size_t size) { return Fails(kFaultAllocate) ? nullptr : os::Allocate(size); }

void Free(void* block) { os::Free(block); }

std::uint32_t MonotonicMillis() {
  std::lock_guard<std::mutex> hold(Lock());
  return testClock >= 0 ? static_cast<std::uint32_t>(testClock) : os::MonotonicMillis();
}

std::int64_t WallClockNanos() {
  {
    std::lock_guard<std::mutex> hold(Lock());
    if (testTime >= 0) return testTime;
  }
  return os::WallClockNanos();
}

std::int64_t WallClockTickNanos() {
  {
    std::lock_guard<std::mutex> hold(Lock());
    if (testTime >= 0) return testTick;
  }
  return os::WallClockTickNanos();
}

void SignalEvent(EventHandle event) { os::SignalEvent(event); }

void* HostProgramSymbol(const char* name) { return os::HostProgramSymbol(name); }

FolderWatch WatchFolder(const char* folder, std::uint32_t* error) {
  if (!Fails(kFaultWatch)) return os::WatchFolder(folder, error);
  bool every;
  {
    std::lock_guard<std::mutex> hold(Lock());
    every = plans[kFaultWatch].failAll;
  }
  *error = every ? kInjectedWatchError : kInjectedFolderError;
  return kNoFolderWatch;
}

FolderCheck CheckWatchedFolder(FolderWatch watch, const FileStatus* pickNow, const FileStatus* pickSeen,
                               std::uint32_t* error) {
  if (!Fails(kFaultWatch)) return os::CheckWatchedFolder(watch, pickNow, pickSeen, error);
  *error = kInjectedFolderError;
  return FolderCheck::kElsewhere;
}

bool ReadFolderChanges(FolderWatch watch, FolderChangeVisitor* visitor, std::uint32_t* error) {
  const bool late = Fails(kFaultLateChanges);
  const bool lost = Fails(kFaultLostChanges);
  if (Fails(kFaultWatch)) {
    *error = kInjectedFolderError;
    return false;
  }
  for (const HeldChange& change : TakeHeld(watch)) {
    visitor->Changed(change.named ? change.name.c_str() : nullptr, change.written);
  }
  if (!late && !lost) return os::ReadFolderChanges(watch, visitor, error);
  ChangeRecorder recorder;
  const bool working = os::ReadFolderChanges(watch, &recorder, error);
  if (lost) {
    visitor->Changed(nullptr, false);
  } else {
    std::lock_guard<std::mutex> hold(Lock());
    heldFor = watch;
    held = recorder.changes;
  }
  return working;
}

void CloseFolderWatch(FolderWatch watch) {
  TakeHeld(watch);
  os::CloseFolderWatch(watch);
}

bool IsRegularFile(const char* path) {
  Fails(kFaultTypeCheck);
  return os::IsRegularFile(path);
}

}  // namespace platform
}  // namespace qel

#define QEL_FAULT_API extern "C" QEL_EXPORT

QEL_FAULT_API void QelFaultReset() {
  // Counts of allocations then do not depend on what earlier polls left.
  qel::ReleaseSpareReadBuffer();
  std::lock_guard<std::mutex> hold(qel::Lock());
  for (qel::Plan& plan : qel::plans) plan = qel::Plan();
  qel::testClock = -1;
  qel::testTime = -1;
  qel::testTick = 1;
  qel::timeStep = 0;
}

QEL_FAULT_API void QelFaultSetTime(long long nanos, long long tickNanos) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  qel::testTime = nanos;
  qel::testTick = tickNanos > 0 ? tickNanos : 1;
}

QEL_FAULT_API void QelFaultRoundTimes(long long stepNanos) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  qel::timeStep = stepNanos > 0 ? stepNanos : 0;
}

QEL_FAULT_API void QelFaultSetClock(long long millis) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  qel::testClock = millis;
}

QEL_FAULT_API void QelFaultFail(int op, long nth) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  qel::Plan& plan = qel::plans[op];
  if (nth == 0) {
    plan.failAll = true;
  } else {
    plan.failAt = plan.calls + nth;
  }
}

QEL_FAULT_API void QelFaultBefore(int op, long nth, void (*hook)(void*), void* context) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  qel::Plan& plan = qel::plans[op];
  plan.hookAt = plan.calls + nth;
  plan.hook = hook;
  plan.context = context;
}

QEL_FAULT_API long QelFaultCount(int op) {
  std::lock_guard<std::mutex> hold(qel::Lock());
  return qel::plans[op].calls;
}
