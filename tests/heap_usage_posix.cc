#include <malloc.h>

#include "tests/heap_usage.h"
#include "tests/leak_check.h"

#ifdef QEL_TEST_HAS_LSAN
// From the sanitizer runtime; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qeltest {

bool HeapBytesInUse(std::size_t* bytes) {
#ifdef QEL_TEST_HAS_LSAN
  // The sanitizer's allocator replaces malloc; it keeps the exact count.
  *bytes = __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  *bytes = info.uordblks + info.hblkhd;
#endif
  return true;
}

}  // namespace qeltest
