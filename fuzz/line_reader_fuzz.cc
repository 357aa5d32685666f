// libFuzzer target for qel::LineReader.
//
// The input's first byte picks first-line or last-line reading; the rest is
// the file's content, written to a scratch file and read through the
// module's platform layer. The piece the reader selects must equal what
// glibc's fgets(buffer, 256, stream) leaves in the buffer after its last
// successful read, on the same bytes with every carriage return dropped and
// everything from the first byte 26 on cut off: the text-mode stream that
// the reader stands in for.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qel_file/line_reader.h"

// The platform layer signals events through the host; nothing here does.
extern "C" int SetEvent(qel::EventHandle) { return 1; }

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

// What fgets sees: the text-mode stream of `bytes`.
std::string TextMode(const uint8_t* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && bytes[i] != 26; ++i) {
    if (bytes[i] != '\r') out.push_back(static_cast<char>(bytes[i]));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool firstOnly = data[0] & 1;
  ++data;
  --size;

  FILE* out = fopen(ScratchPath().c_str(), "wb");
  if (out == nullptr) abort();
  fwrite(data, 1, size, out);
  fclose(out);

  const qel::platform::File file = qel::platform::OpenForReading(ScratchPath().c_str());
  if (file == qel::platform::kNoFile) abort();
  qel::LineReader reader;
  const qel::LineReader::Result result = reader.Read(file, firstOnly);
  qel::platform::CloseFile(file);

  std::string text = TextMode(data, size);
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
