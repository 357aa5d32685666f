/*
 * Reads a file through the C library's stream calls and scans one kept line for a number.
 */
#include "bench/fgets_reader.h"

#include <cstdio>
#include <cstring>

#include "bench/bench_platform.h"

namespace qelbench {

bool FgetsPoll(const char* path, bool firstLine, float* value) {
  if (!StatusCall(path)) return false;
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[256];
  char last[256];
  bool have = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // A line over 255 characters arrives in pieces, each treated as a line.
    std::strcpy(last, line);
    have = true;
    if (firstLine) break;
  }
  std::fclose(file);
  return have && std::sscanf(last, "%g", value) == 1;
}

}  // namespace qelbench
