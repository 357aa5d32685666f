#include <windows.h>

#include <vector>

#include "tests/heap_usage.h"

namespace qeltest {

bool HeapBytesInUse(std::size_t* bytes) {
  // The C runtime's heap is one of the process's heaps: walk them all and
  // add up the blocks in use, large ones included.
  std::vector<HANDLE> heaps(::GetProcessHeaps(0, nullptr) + 8);
  const DWORD count = ::GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (count == 0 || count > heaps.size()) return false;
  std::size_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (!::HeapLock(heaps[i])) return false;
    PROCESS_HEAP_ENTRY entry{};
    while (::HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
    }
    const bool walked = ::GetLastError() == ERROR_NO_MORE_ITEMS;
    ::HeapUnlock(heaps[i]);
    if (!walked) return false;
  }
  *bytes = total;
  return true;
}

}  // namespace qeltest
