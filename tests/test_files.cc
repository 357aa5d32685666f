#include "tests/test_files.h"

#include <cstdio>

namespace qeltest {

bool WriteFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written && SetModificationTime(path, mtime);
}

}  // namespace qeltest
