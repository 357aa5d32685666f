/*
 * Builds the content-writing helpers on one open, write and close routine; a requested time is set
 * only after the stream is closed, as a later flush would stamp the file anew.
 */
#include "tests/test_files.h"

#include <cstdio>

namespace qeltest {

namespace {

bool Put(const std::string& path, const std::string& bytes, const char* mode) {
  std::FILE* f = OpenStream(path, mode);
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that a short write still closes the stream; a failed final flush also
  // gives false.
  return std::fclose(f) == 0 && written;
}

}  // namespace

bool RewriteFile(const std::string& path, const std::string& bytes) { return Put(path, bytes, "wb"); }

bool OverwriteFile(const std::string& path, const std::string& bytes) { return Put(path, bytes, "r+b"); }

bool WriteFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos) {
  return RewriteFile(path, bytes) && SetModificationTime(path, mtime, nanos);
}

bool AppendFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos) {
  return Put(path, bytes, "ab") && SetModificationTime(path, mtime, nanos);
}

}  // namespace qeltest
