// libFuzzer target for qel::CheckScanFormat and qel::ScanFloat.
//
// The input is a format, a NUL byte, and a text. Both are copied into heap
// blocks that end right at their NUL, so AddressSanitizer reports any read
// beyond it. Each input is scanned twice, once per decimal separator.
// Whenever the format is accepted, the float read must have the same bits as
// glibc's sscanf: with '.' in the "C" locale (the locale a program starts
// in), with ',' in "C" with the numeric category of a German locale (only
// that category: a UTF-8 LC_CTYPE would change what %lc, %ls and %l[ read,
// which stays as in "C"). A rejected format must leave the value untouched.
//
// One difference is expected: glibc 2.36's strtof loses the rounding bit
// when it denormalizes a hexadecimal value, so "0x1.000001p-150" gives 0
// where the nearest float is 0x1p-149. Where this glibc does that, a result
// one above glibc's even subnormal is accepted for a text holding an 'x'.

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_file/scan_format.h"
#include "tests/comma_locale.h"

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

// The German locale whose numeric category gives glibc a decimal comma, or
// null when there is none; the comma case is then left out, as said once on
// stderr.
const char* CommaLocaleName() {
  static const char* const name = [] {
    const char* found = qeltest::SetCommaNumericLocale();
    setlocale(LC_ALL, "C");
    if (found == nullptr) {
      fprintf(stderr, "scan_format_fuzz: no German locale; the decimal comma is not checked\n");
    }
    return found;
  }();
  return name;
}

// Scans `text` with ours and, for an accepted format, glibc's sscanf, with
// `separator` as the decimal point; aborts when they differ.
void Check(const char* format, const char* text, bool accepted, char separator) {
  float ours = FromBits(kUntouched);
  qel::ScanFloat(format, text, &ours, separator);
  if (!accepted) {
    if (ToBits(ours) != kUntouched) abort();
    return;
  }
  float theirs = FromBits(kUntouched);
  if (separator == ',') setlocale(LC_NUMERIC, CommaLocaleName());
  sscanf(text, format, &theirs);
  if (separator == ',') setlocale(LC_NUMERIC, "C");
  uint32_t a = ToBits(ours);
  uint32_t b = ToBits(theirs);
  if (a != b && !IsGlibcHexSubnormalRounding(text, a, b)) {
    fprintf(stderr, "format \"%s\" text \"%s\" separator '%c': glibc %08x, ours %08x\n",
            format, text, separator, static_cast<unsigned>(b), static_cast<unsigned>(a));
    abort();
  }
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
  Check(format, text, reason == nullptr, '.');
  if (CommaLocaleName() != nullptr) Check(format, text, reason == nullptr, ',');

  free(text);
  free(format);
  return 0;
}
