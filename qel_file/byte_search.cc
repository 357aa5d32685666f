#include "qel_file/byte_search.h"

#include <cpuid.h>
#include <emmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qel {
namespace {

// ---------------------------------------------------------------------------
// A word at a time.

using Word = std::uint64_t;
constexpr Word kOnes = ~Word{0} / 0xFF;  // 0x0101...01
constexpr Word kHighs = kOnes * 0x80;    // 0x8080...80

Word LoadWord(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero when some byte of `w` is zero; the lowest set bit marks the first
// zero byte (in memory order, on a little-endian machine) exactly.
Word ZeroBytes(Word w) { return (w - kOnes) & ~w & kHighs; }

std::size_t FindFirstWords(const char* data, std::size_t size, char c) {
  const Word pattern = kOnes * static_cast<unsigned char>(c);
  std::size_t i = 0;
  for (; i + sizeof(Word) <= size; i += sizeof(Word)) {
    const Word hits = ZeroBytes(LoadWord(data + i) ^ pattern);
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
  }
  for (; i < size; ++i) {
    if (data[i] == c) return i;
  }
  return kNotFound;
}

std::size_t FindLastWords(const char* data, std::size_t size, char c) {
  const Word pattern = kOnes * static_cast<unsigned char>(c);
  std::size_t i = size;
  for (; i >= sizeof(Word); i -= sizeof(Word)) {
    // Above a true hit the mask may show false ones, so look bytewise.
    if (ZeroBytes(LoadWord(data + i - sizeof(Word)) ^ pattern) == 0) continue;
    for (std::size_t j = i; j > i - sizeof(Word); --j) {
      if (data[j - 1] == c) return j - 1;
    }
  }
  for (; i > 0; --i) {
    if (data[i - 1] == c) return i - 1;
  }
  return kNotFound;
}

std::size_t CountBytesPlain(const char* data, std::size_t size, char c) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) count += data[i] == c;
  return count;
}

// ---------------------------------------------------------------------------
// SSE2, sixteen bytes at a time.

#define QEL_SSE2 __attribute__((target("sse2")))

QEL_SSE2 unsigned Hits16(const char* p, __m128i pattern) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, pattern)));
}

QEL_SSE2 std::size_t FindFirstSse2(const char* data, std::size_t size, char c) {
  const __m128i pattern = _mm_set1_epi8(c);
  std::size_t i = 0;
  // Four vectors per step, tested together: one branch per 64 bytes.
  for (; i + 64 <= size; i += 64) {
    const __m128i* p = reinterpret_cast<const __m128i*>(data + i);
    const __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128(p), pattern);
    const __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128(p + 1), pattern);
    const __m128i d = _mm_cmpeq_epi8(_mm_loadu_si128(p + 2), pattern);
    const __m128i e = _mm_cmpeq_epi8(_mm_loadu_si128(p + 3), pattern);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(d, e))) != 0) break;
  }
  for (; i + 16 <= size; i += 16) {
    const unsigned hits = Hits16(data + i, pattern);
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
  }
  for (; i < size; ++i) {
    if (data[i] == c) return i;
  }
  return kNotFound;
}

QEL_SSE2 std::size_t FindLastSse2(const char* data, std::size_t size, char c) {
  const __m128i pattern = _mm_set1_epi8(c);
  std::size_t i = size;
  for (; i >= 16; i -= 16) {
    const unsigned hits = Hits16(data + i - 16, pattern);
    if (hits != 0) return i - 16 + 31 - static_cast<std::size_t>(__builtin_clz(hits));
  }
  for (; i > 0; --i) {
    if (data[i - 1] == c) return i - 1;
  }
  return kNotFound;
}

QEL_SSE2 std::size_t CountBytesSse2(const char* data, std::size_t size, char c) {
  const __m128i pattern = _mm_set1_epi8(c);
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) count += static_cast<std::size_t>(__builtin_popcount(Hits16(data + i, pattern)));
  return count + CountBytesPlain(data + i, size - i, c);
}

bool HaveSse2() {
#if defined(__SSE2__)
  return true;
#else
  // 0 not yet known, 1 yes, 2 no. Threads that race on the first call all
  // find the same answer. Constant-initialised: no guard, no library call.
  static std::atomic<int> sse2State{0};
  int state = sse2State.load(std::memory_order_relaxed);
  if (state == 0) {
    unsigned eax, ebx, ecx, edx;
    constexpr unsigned kSse2Bit = 1u << 26;  // CPUID leaf 1, EDX
    state = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & kSse2Bit) != 0 ? 1 : 2;
    sse2State.store(state, std::memory_order_relaxed);
  }
  return state == 1;
#endif
}

}  // namespace

std::size_t FindFirstByte(const char* data, std::size_t size, char c) {
  return HaveSse2() ? FindFirstSse2(data, size, c) : FindFirstWords(data, size, c);
}

std::size_t FindLastByte(const char* data, std::size_t size, char c) {
  return HaveSse2() ? FindLastSse2(data, size, c) : FindLastWords(data, size, c);
}

std::size_t CountByte(const char* data, std::size_t size, char c) {
  return HaveSse2() ? CountBytesSse2(data, size, c) : CountBytesPlain(data, size, c);
}

}  // namespace qel
