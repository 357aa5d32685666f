// What the unit tables share: scratch files read through the module's own
// platform layer, and texts that make long lines and large files.
#ifndef QEL_TESTS_UNIT_FILES_H_
#define QEL_TESTS_UNIT_FILES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "qel_file/platform.h"
#include "tests/test_files.h"

namespace qeltest {

// A path in the scratch folder unique to the running test and `name`.
inline std::string UnitPath(const std::string& name) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return ScratchDir() + info->test_suite_name() + "." + info->name() + "." + name;
}

// `length` characters 'a' to 'z' over and over, so that any piece of the
// line tells where it was cut.
inline std::string Letters(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Lines "x\n" (with one "\n" first when `size` is odd): exactly `size` bytes.
inline std::string FillTo(std::size_t size) {
  std::string s(size % 2, '\n');
  while (s.size() < size) s += "x\n";
  return s;
}

// UTF-16 bytes (with their mark) of an 8-bit text, one code unit a character.
inline std::string Utf16(const std::string& text, bool bigEndian = false) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : text) {
    out.push_back(bigEndian ? '\0' : c);
    out.push_back(bigEndian ? c : '\0');
  }
  return out;
}

// Writes `bytes` over `path` from byte `offset` on, without truncating it.
inline bool PatchFile(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
                  std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A file opened as the module opens it, closed when this goes away.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) {
    std::uint32_t error = 0;
    file_ = qel::platform::OpenForReading(path.c_str(), &status_, &id_, &error);
  }
  ~OpenFile() {
    if (ok()) qel::platform::CloseFile(file_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool ok() const { return file_ != qel::platform::kNoFile; }
  qel::platform::File get() const { return file_; }
  // The open file's status, and its identity as far as the open gives it
  // (its kind and index; GetFileVolume adds the volume).
  const qel::platform::FileStatus& status() const { return status_; }
  qel::platform::FileId& id() { return id_; }

 private:
  qel::platform::File file_ = qel::platform::kNoFile;
  qel::platform::FileStatus status_{};
  qel::platform::FileId id_{};
};

}  // namespace qeltest

#endif  // QEL_TESTS_UNIT_FILES_H_
