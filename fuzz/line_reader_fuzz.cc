// libFuzzer target for qel::LineReader.
//
// The input's first byte picks first-line or last-line reading and how
// large the file is: the rest of the input as it is, or repeated to cross
// the reader's stack block or its larger buffer. The file is written to a
// scratch file and read through the module's platform layer. The piece the
// reader selects must equal what glibc's fgets(buffer, 256, stream) leaves
// in the buffer after its last successful read, on the file's characters
// (after a byte-order mark, UTF-16 decoded) with every carriage return
// dropped and everything from the first character 26 on cut off: the
// text-mode stream that the reader stands in for.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qel_file/line_reader.h"

// The platform layer signals events through the host; nothing here does.
extern "C" int SetEvent(qel::EventHandle) noexcept { return 1; }

namespace {

const std::string& ScratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/line_reader_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

// The characters of a file's bytes.
std::string Characters(const std::string& bytes) {
  const auto starts = [&](const char* mark) { return bytes.compare(0, strlen(mark), mark) == 0; };
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool le = starts("\xFF\xFE");
  if (!le && !starts("\xFE\xFF")) return bytes;
  std::string out;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
    const unsigned unit = le ? (b << 8 | a) : (a << 8 | b);
    out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  }
  return out;
}

// What fgets sees: the text-mode stream of `chars`.
std::string TextMode(const std::string& chars) {
  std::string out;
  for (size_t i = 0; i < chars.size() && chars[i] != 26; ++i) {
    if (chars[i] != '\r') out.push_back(chars[i]);
  }
  return out;
}

// File sizes that the first input byte picks: as given, or past the stack
// block, or past the larger buffer.
constexpr size_t kRepeatTo[] = {0, qel::LineReader::kStackBlock + 1000, qel::LineReader::kHeapBlock + 5000, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool firstOnly = data[0] & 1;
  const size_t repeatTo = kRepeatTo[(data[0] >> 1) & 3];
  ++data;
  --size;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0) {
    while (bytes.size() < repeatTo) bytes.append(reinterpret_cast<const char*>(data), size);
  }

  FILE* out = fopen(ScratchPath().c_str(), "wb");
  if (out == nullptr) abort();
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);

  std::uint32_t error = 0;
  const qel::platform::File file = qel::platform::OpenForReading(ScratchPath().c_str(), nullptr, nullptr, &error);
  if (file == qel::platform::kNoFile) abort();
  qel::LineReader reader;
  const qel::LineReader::Result result = reader.Read(file, firstOnly, bytes.size());
  qel::platform::CloseFile(file);

  std::string text = TextMode(Characters(bytes));
  char expected[qel::LineReader::kPieceMax + 1];
  bool any = false;
  FILE* in = text.empty() ? nullptr : fmemopen(&text[0], text.size(), "r");
  if (in != nullptr) {
    char buffer[sizeof expected];
    while (fgets(buffer, sizeof buffer, in) != nullptr) {
      memcpy(expected, buffer, sizeof buffer);
      any = true;
      if (firstOnly) break;
    }
    fclose(in);
  }

  if (result == qel::LineReader::Result::kError) abort();
  if (any != (result == qel::LineReader::Result::kText)) abort();
  if (any && strcmp(expected, reader.text()) != 0) abort();
  return 0;
}
