// The platform layer of the fault-injection build: every operation is
// counted and may fail or run a test's hook first, before the real layer
// (compiled under the namespace qel::os) does the work.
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
  if (!sizeZero) return os::GetFileStatus(path, status, error);
  FileStatus own{};
  std::uint32_t ignored = 0;
  os::GetFileStatus(path, &own, &ignored);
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
  if (file != kNoFile && status != nullptr && Fails(kFaultSizeZero)) status->size = 0;
  return file;
}

bool GetOpenFileStatus(File file, FileStatus* status, std::uint32_t* error) {
  const bool fails = Fails(kFaultStatus);
  const bool sizeZero = Fails(kFaultSizeZero);
  if (fails) *error = kInjectedStatusError;
  if (fails || !os::GetOpenFileStatus(file, status, error)) return false;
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
  if (!Fails(kFaultList)) return os::ListFolder(folder, visitor, error);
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

void SignalEvent(EventHandle event) { os::SignalEvent(event); }

void* HostProgramSymbol(const char* name) { return os::HostProgramSymbol(name); }

FolderWatch WatchFolder(const char* folder, std::uint32_t* error) {
  if (!Fails(kFaultWatch)) return os::WatchFolder(folder, error);
  *error = kInjectedFolderError;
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
