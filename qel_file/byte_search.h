// Searching blocks of bytes for one byte value, at close to memory speed.
// The same code in both builds, picked by CPUID on first use: AVX2 for the
// long forward search where the processor and the system support it, SSE2
// where the processor has it (always on x86-64), a word at a time
// elsewhere.
#ifndef QEL_FILE_BYTE_SEARCH_H_
#define QEL_FILE_BYTE_SEARCH_H_

#include <cstddef>

namespace qel {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Index of the first byte equal to `c` in data[0, size), or kNotFound.
std::size_t FindFirstByte(const char* data, std::size_t size, char c);

// Index of the last byte equal to `c` in data[0, size), or kNotFound.
std::size_t FindLastByte(const char* data, std::size_t size, char c);

// How many bytes of data[0, size) equal `c`.
std::size_t CountByte(const char* data, std::size_t size, char c);

// "AVX2", "SSE2" or "words": the code that FindFirstByte runs here.
const char* SearchMethodName();

}  // namespace qel

#endif  // QEL_FILE_BYTE_SEARCH_H_
