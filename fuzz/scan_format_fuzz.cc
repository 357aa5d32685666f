// libFuzzer target for qel::CheckScanFormat and qel::ScanFloat.
//
// The input is a format, a NUL byte, and a text. Both are copied into heap
// blocks that end right at their NUL, so AddressSanitizer reports any read
// beyond it. Whenever the format is accepted, the float read must have the
// same bits as glibc's sscanf in the "C" locale (the locale a program starts
// in); a rejected format must leave the value untouched.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_file/scan_format.h"

namespace {

constexpr uint32_t kUntouched = 0x7fa5a5a5u;  // a signalling NaN neither side makes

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t format_size = split != nullptr ? static_cast<size_t>(split - data) : size;
  const uint8_t* text_data = split != nullptr ? split + 1 : data + size;
  size_t text_size = static_cast<size_t>(data + size - text_data);
  const uint8_t* text_nul = static_cast<const uint8_t*>(memchr(text_data, 0, text_size));
  if (text_nul != nullptr) text_size = static_cast<size_t>(text_nul - text_data);

  char* format = CopyToHeap(data, format_size);
  char* text = CopyToHeap(text_data, text_size);

  const char* reason = qel::CheckScanFormat(format);
  if (reason != nullptr && strlen(reason) == 0) abort();

  float ours = FromBits(kUntouched);
  qel::ScanFloat(format, text, &ours);
  if (reason != nullptr) {
    if (ToBits(ours) != kUntouched) abort();
  } else {
    float theirs = FromBits(kUntouched);
    sscanf(text, format, &theirs);
    if (ToBits(ours) != ToBits(theirs)) {
      fprintf(stderr, "format \"%s\" text \"%s\": glibc %08x, ours %08x\n", format,
              text, static_cast<unsigned>(ToBits(theirs)),
              static_cast<unsigned>(ToBits(ours)));
      abort();
    }
  }

  free(text);
  free(format);
  return 0;
}
