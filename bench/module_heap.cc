// The counts that the platform's hooks of the module's heap and read calls
// keep (bench_platform.h).
#include <atomic>

#include "bench/bench_platform.h"

namespace qelbench {

namespace {
std::atomic<std::uint64_t> gAllocations{0};
std::atomic<std::uint64_t> gFrees{0};
// Signed, so a free noted without its allocation takes the sum below zero instead of wrapping.
std::atomic<std::int64_t> gLiveBytes{0};
std::atomic<std::uint64_t> gBytesRead{0};
}  // namespace

void NoteModuleAllocation(std::size_t bytes) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

// `bytes` must equal the size noted when the block was allocated, or gLiveBytes drifts.
void NoteModuleFree(std::size_t bytes) {
  gFrees.fetch_add(1, std::memory_order_relaxed);
  gLiveBytes.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

// The three loads are separate, so a call noted meanwhile on another thread may show in only some
// fields. Totals are never reset: callers subtract two snapshots.
HeapCount ModuleHeapCount() {
  HeapCount count;
  count.allocations = gAllocations.load();
  count.frees = gFrees.load();
  count.liveBytes = gLiveBytes.load();
  return count;
}

void NoteModuleRead(std::size_t bytes) { gBytesRead.fetch_add(bytes, std::memory_order_relaxed); }

// A running total as well; the cost of a stretch is the difference between two calls.
std::uint64_t ModuleBytesRead() { return gBytesRead.load(); }

}  // namespace qelbench
