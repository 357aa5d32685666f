#include "tests/test_files.h"

#include <cstdio>

namespace qeltest {

bool RewriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

bool WriteFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos) {
  return RewriteFile(path, bytes) && SetModificationTime(path, mtime, nanos);
}

}  // namespace qeltest
