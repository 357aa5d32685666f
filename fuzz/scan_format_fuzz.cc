// libFuzzer target for qel::CheckScanFormat and qel::ScanFloat.
//
// The input is a format, a NUL byte, and a text. Both are copied into heap
// blocks that end right at their NUL, so AddressSanitizer reports any read
// beyond it. Whenever the format is accepted, the float read must have the
// same bits as glibc's sscanf in the "C" locale (the locale a program starts
// in); a rejected format must leave the value untouched.
//
// One difference is expected: glibc 2.36's strtof loses the rounding bit
// when it denormalizes a hexadecimal value, so "0x1.000001p-150" gives 0
// where the nearest float is 0x1p-149. Where this glibc does that, a result
// one above glibc's even subnormal is accepted for a text holding an 'x'.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_file/scan_format.h"

namespace {

// A signalling NaN, which neither side produces.
constexpr uint32_t kUntouched = 0x7fa5a5a5u;
constexpr uint32_t kMagnitude = 0x7fffffffu;

char* CopyToHeap(const uint8_t* data, size_t size) {
  char* copy = static_cast<char*>(malloc(size + 1));
  memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

float FromBits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t ToBits(float f) {
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  return bits;
}

bool GlibcLosesHexHalfBit() {
  static const bool loses = [] {
    float f = 1.0f;
    sscanf("0x1.000001p-150", "%g", &f);
    return ToBits(f) == 0;
  }();
  return loses;
}

bool IsGlibcHexSubnormalRounding(const char* text, uint32_t ours,
                                 uint32_t theirs) {
  if (!GlibcLosesHexHalfBit() || strpbrk(text, "xX") == nullptr) return false;
  if (ours == kUntouched || theirs == kUntouched) return false;
  if ((ours & ~kMagnitude) != (theirs & ~kMagnitude)) return false;
  uint32_t below = theirs & kMagnitude;
  return (below & 1) == 0 && (ours & kMagnitude) == below + 1 &&
         below < 0x00800000u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* split = end;
  if (size > 0) split = static_cast<const uint8_t*>(memchr(data, 0, size));
  if (split == nullptr) split = end;
  const uint8_t* text_data = split != end ? split + 1 : end;
  const uint8_t* text_end = end;
  if (text_data != end) {
    text_end = static_cast<const uint8_t*>(
        memchr(text_data, 0, static_cast<size_t>(end - text_data)));
    if (text_end == nullptr) text_end = end;
  }

  char* format = CopyToHeap(data, static_cast<size_t>(split - data));
  char* text = CopyToHeap(text_data, static_cast<size_t>(text_end - text_data));

  const char* reason = qel::CheckScanFormat(format);
  if (reason != nullptr && strlen(reason) == 0) abort();

  float ours = FromBits(kUntouched);
  qel::ScanFloat(format, text, &ours);
  if (reason != nullptr) {
    if (ToBits(ours) != kUntouched) abort();
  } else {
    float theirs = FromBits(kUntouched);
    sscanf(text, format, &theirs);
    uint32_t a = ToBits(ours);
    uint32_t b = ToBits(theirs);
    if (a != b && !IsGlibcHexSubnormalRounding(text, a, b)) {
      fprintf(stderr, "format \"%s\" text \"%s\": glibc %08x, ours %08x\n",
              format, text, static_cast<unsigned>(b), static_cast<unsigned>(a));
      abort();
    }
  }

  free(text);
  free(format);
  return 0;
}
