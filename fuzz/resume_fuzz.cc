// libFuzzer target for a changed poll's read that goes on from where the
// last read of a file stopped (qel::ReadChangedFile with a ResumePoint).
//
// The input is a script of changes to one scratch file: appends of its own
// bytes (short ones, and ones repeated past the read blocks), bytes changed
// in place within the last 4 KiB, truncations, a rename of a
// longer copy over the file, and a file written anew. The first byte picks
// the file's start: a byte-order mark or none, its size (one block or less,
// or more), whether its lines are CSV records read as Column reads them,
// with quoted fields over line breaks, and whether only finished lines (or
// records) count, as with CompleteLines. After every change the file is
// read twice, by a read that keeps its point from one change to the next
// and by one that reads the whole file: outcome and text (and for records
// whether their quotes balance) must agree.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qel_file/changed_read.h"

// The platform layer signals events through the host; nothing here does.
extern "C" int SetEvent(qel::EventHandle) noexcept { return 1; }

namespace {

std::string ScratchPath(const char* suffix) {
  static const std::string stem = [] {
    char name[] = "/tmp/resume_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return stem + suffix;
}

void Put(const std::string& path, const std::string& bytes, const char* mode) {
  FILE* out = fopen(path.c_str(), mode);
  if (out == nullptr) abort();
  if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) abort();
  fclose(out);
}

// Reads the input from its start, giving zeros past its end.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t count) {
    const size_t n = count < size_ - at_ ? count : size_ - at_;
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Fresh(unsigned start) {
  static const char* const kMarks[] = {"", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  static const size_t kSizes[] = {100, qel::LineReader::kStackBlock + 100, 3 * qel::LineReader::kStackBlock,
                                  qel::LineReader::kHeapBlock + 300};
  const std::string mark = kMarks[start & 3];
  const bool utf16 = (start & 3) >= 2;
  std::string bytes = mark;
  const bool records = (start & 16) != 0;
  for (unsigned n = 0; bytes.size() < kSizes[(start >> 2) & 3]; ++n) {
    const std::string number = std::to_string(n % 1000) + ".5";
    const std::string line = !records ? number + "\r\n"
                             : n % 3 == 0 ? number + ",\"a\r\n\"\"b\"\",c\r\nd\"\r\n"
                                          : number + ",\"" + number + "\"\r\n";
    for (const char c : line) {
      if (utf16 && (start & 3) == 3) bytes += '\0';
      bytes += c;
      if (utf16 && (start & 3) == 2) bytes += '\0';
    }
  }
  return bytes;
}

// Reads `path` as a changed poll does, going on from *point when it is not
// null.
qel::ChangedRead ReadNow(const std::string& path, bool completeLines, qel::ResumePoint** point,
                         qel::LineReader* reader) {
  qel::platform::FileStatus before;
  std::uint32_t error = 0;
  if (!qel::platform::GetFileStatus(path.c_str(), &before, &error)) abort();
  return qel::ReadChangedFile(path.c_str(), before, {false, completeLines, nullptr}, point, reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  const std::string path = ScratchPath("");
  const std::string next = ScratchPath(".next");
  const unsigned start = script.Byte();
  std::string bytes = Fresh(start);
  Put(path, bytes, "wb");

  qel::ResumePoint* point = nullptr;
  static qel::LineReader followed;
  static qel::LineReader whole;
  const char separator = (start & 16) != 0 ? ',' : '\0';
  followed.SetRecordSeparator(separator);
  whole.SetRecordSeparator(separator);
  for (int step = 0; step < 64; ++step) {
    const bool completeLines = (start & 32) != 0;
    const qel::ChangedRead a = ReadNow(path, completeLines, &point, &followed);
    const qel::ChangedRead b = ReadNow(path, completeLines, nullptr, &whole);
    if (a.outcome != b.outcome) abort();
    if (a.outcome == qel::ReadOutcome::kText &&
        (followed.length() != whole.length() || memcmp(followed.text(), whole.text(), whole.length()) != 0 ||
         followed.recordUnbalanced() != whole.recordUnbalanced())) {
      abort();
    }
    if (script.done()) break;

    const unsigned op = script.Byte() % 6;
    const unsigned count = script.Byte();
    std::string payload = script.Bytes(count % 64);
    switch (op) {
      case 0:
        Put(path, payload, "ab");
        bytes += payload;
        break;
      case 1: {
        // Past one or more blocks.
        std::string grown;
        const size_t target = (count + 1) * 512;
        while (!payload.empty() && grown.size() < target) grown += payload;
        Put(path, grown, "ab");
        bytes += grown;
        break;
      }
      case 2: {
        // In place, among the last 4 KiB read, which the README promises a
        // resumed read checks again.
        const size_t span = bytes.size() < 4096 ? bytes.size() : 4096;
        if (span == 0) break;
        size_t at = bytes.size() - 1 - (count * 131u + script.Byte()) % span;
        for (size_t i = 0; i < payload.size() && at < bytes.size(); ++i) bytes[at++] = payload[i];
        Put(path, bytes, "wb");
        break;
      }
      case 3:
        bytes.resize(bytes.size() - (count * 97u) % (bytes.size() + 1));
        Put(path, bytes, "wb");
        break;
      case 4:
        bytes += payload;
        Put(next, bytes, "wb");
        if (rename(next.c_str(), path.c_str()) != 0) abort();
        break;
      case 5:
        bytes = Fresh(count);
        Put(path, bytes, "wb");
        break;
    }
  }
  qel::FreeResumePoint(point);
  return 0;
}
