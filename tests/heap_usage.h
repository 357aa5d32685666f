// How much heap memory the process holds, for tests that show that memory
// stays flat. One implementation per platform.
#ifndef QEL_TESTS_HEAP_USAGE_H_
#define QEL_TESTS_HEAP_USAGE_H_

#include <cstddef>

namespace qeltest {

// The bytes of heap blocks allocated and not yet freed, from the sanitizer's
// allocator or glibc's malloc natively, and by walking the process's heaps
// on Win32. Returns false when it cannot be told.
bool HeapBytesInUse(std::size_t* bytes);

}  // namespace qeltest

#endif  // QEL_TESTS_HEAP_USAGE_H_
