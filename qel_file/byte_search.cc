#include "qel_file/byte_search.h"

#include <cpuid.h>
#include <immintrin.h>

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

// Whether some byte of the 16 at `p` (16-byte aligned) equals `pattern`'s:
// a mask of 0xFF where one does. The aligned load lets the compare take
// its operand straight from memory.
QEL_SSE2 __m128i Equal16(const char* p, __m128i pattern) {
  return _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(p)), pattern);
}

QEL_SSE2 std::size_t FindFirstSse2(const char* data, std::size_t size, char c) {
  const __m128i pattern = _mm_set1_epi8(c);
  std::size_t i = 0;
  if (size >= 16) {
    // The first 16 bytes unaligned, then aligned vectors from the next
    // 16-byte boundary on (some bytes are looked at twice).
    const unsigned head = Hits16(data, pattern);
    if (head != 0) return static_cast<std::size_t>(__builtin_ctz(head));
    i = 16 - reinterpret_cast<std::uintptr_t>(data) % 16;
    // Eight vectors per step, tested together: one branch per 128 bytes.
    for (; i + 128 <= size; i += 128) {
      const char* p = data + i;
      const __m128i a = _mm_or_si128(Equal16(p, pattern), Equal16(p + 16, pattern));
      const __m128i b = _mm_or_si128(Equal16(p + 32, pattern), Equal16(p + 48, pattern));
      const __m128i d = _mm_or_si128(Equal16(p + 64, pattern), Equal16(p + 80, pattern));
      const __m128i e = _mm_or_si128(Equal16(p + 96, pattern), Equal16(p + 112, pattern));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(d, e))) != 0) break;
    }
    for (; i + 16 <= size; i += 16) {
      const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(Equal16(data + i, pattern)));
      if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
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

// ---------------------------------------------------------------------------
// AVX2, thirty-two bytes at a time: only for the long forward search, where
// it halves the work per byte of SSE2 (the other searches run over a line
// or so).

#define QEL_AVX2 __attribute__((target("avx2")))

QEL_AVX2 __m256i Equal32(const char* p, __m256i pattern) {
  return _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(p)), pattern);
}

QEL_AVX2 std::size_t FindFirstAvx2(const char* data, std::size_t size, char c) {
  const __m256i pattern = _mm256_set1_epi8(c);
  std::size_t i = 0;
  if (size >= 32) {
    // As FindFirstSse2: the first 32 bytes unaligned, then aligned vectors.
    const unsigned head = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data)), pattern)));
    if (head != 0) return static_cast<std::size_t>(__builtin_ctz(head));
    i = 32 - reinterpret_cast<std::uintptr_t>(data) % 32;
    for (; i + 128 <= size; i += 128) {
      const char* p = data + i;
      const __m256i a = _mm256_or_si256(Equal32(p, pattern), Equal32(p + 32, pattern));
      const __m256i b = _mm256_or_si256(Equal32(p + 64, pattern), Equal32(p + 96, pattern));
      const __m256i any = _mm256_or_si256(a, b);
      if (!_mm256_testz_si256(any, any)) break;
    }
    for (; i + 32 <= size; i += 32) {
      const unsigned hits = static_cast<unsigned>(_mm256_movemask_epi8(Equal32(data + i, pattern)));
      if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
  }
  for (; i < size; ++i) {
    if (data[i] == c) return i;
  }
  return kNotFound;
}

// ---------------------------------------------------------------------------
// Which of the above the processor runs.

enum class Level { kUnknown, kWords, kSse2, kAvx2 };

Level FindLevel() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return Level::kWords;
  constexpr unsigned kSse2Bit = 1u << 26;     // leaf 1, EDX
  constexpr unsigned kOsXsaveBit = 1u << 27;  // leaf 1, ECX: XGETBV usable
  constexpr unsigned kAvxBit = 1u << 28;      // leaf 1, ECX
  constexpr unsigned kAvx2Bit = 1u << 5;      // leaf 7, EBX
  // XCR0 bits 1 and 2: the system saves the SSE and AVX registers.
  constexpr unsigned kSseAvxState = 0x6;
  if ((edx & kSse2Bit) == 0) return Level::kWords;
  if ((ecx & kOsXsaveBit) == 0 || (ecx & kAvxBit) == 0) return Level::kSse2;
  unsigned xcr0Low, xcr0High;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & kSseAvxState) != kSseAvxState) return Level::kSse2;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || (ebx & kAvx2Bit) == 0) return Level::kSse2;
  return Level::kAvx2;
}

Level CurrentLevel() {
  // Threads that race on the first call all find the same answer.
  // Constant-initialised: no guard, no library call.
  static std::atomic<Level> level{Level::kUnknown};
  Level found = level.load(std::memory_order_relaxed);
  if (found == Level::kUnknown) {
    found = FindLevel();
    level.store(found, std::memory_order_relaxed);
  }
  return found;
}

bool HaveSse2() { return CurrentLevel() != Level::kWords; }

}  // namespace

std::size_t FindFirstByte(const char* data, std::size_t size, char c) {
  switch (CurrentLevel()) {
    case Level::kAvx2:
      return FindFirstAvx2(data, size, c);
    case Level::kSse2:
      return FindFirstSse2(data, size, c);
    default:
      return FindFirstWords(data, size, c);
  }
}

std::size_t FindLastByte(const char* data, std::size_t size, char c) {
  return HaveSse2() ? FindLastSse2(data, size, c) : FindLastWords(data, size, c);
}

std::size_t CountByte(const char* data, std::size_t size, char c) {
  return HaveSse2() ? CountBytesSse2(data, size, c) : CountBytesPlain(data, size, c);
}

const char* SearchMethodName() {
  switch (CurrentLevel()) {
    case Level::kAvx2:
      return "AVX2";
    case Level::kSse2:
      return "SSE2";
    default:
      return "words";
  }
}

}  // namespace qel
