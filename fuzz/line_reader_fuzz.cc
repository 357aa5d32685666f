// libFuzzer target for qel::LineReader.
//
// The input's first byte picks first-line or last-line reading and how
// large the file is: the rest of the input as it is, or repeated to cross
// the reader's stack block or its larger buffer. The file is written to a
// scratch file and read through the module's platform layer. The line the
// reader selects must be the whole last (or first) line of the file's
// characters (after a byte-order mark, in UTF-16 code units) with every
// carriage return dropped and everything from the first character 26 on
// cut off: the text-mode stream that the reader stands in for. A line
// longer than the bound gives kTooLong; UTF-16 text is what glibc's iconv
// makes of it in UTF-8.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iconv.h>

#include <string>
#include <vector>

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

// A file's characters: code units, each with its bytes as the file holds
// them, after the byte-order mark.
struct Characters {
  bool utf16 = false;
  std::vector<unsigned> units;
};

Characters CharactersOf(const std::string& bytes) {
  const auto starts = [&](const char* mark) { return bytes.compare(0, strlen(mark), mark) == 0; };
  Characters c;
  const bool utf8 = starts("\xEF\xBB\xBF");
  const bool le = starts("\xFF\xFE");
  const bool be = !le && starts("\xFE\xFF");
  c.utf16 = le || be;
  if (!c.utf16) {
    for (size_t i = utf8 ? 3 : 0; i < bytes.size(); ++i) c.units.push_back(static_cast<unsigned char>(bytes[i]));
    return c;
  }
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
    c.units.push_back(le ? (b << 8 | a) : (a << 8 | b));
  }
  return c;
}

// The text-mode stream of `units`: carriage returns dropped, cut at the
// first 26.
std::vector<unsigned> TextMode(const std::vector<unsigned>& units) {
  std::vector<unsigned> out;
  for (const unsigned u : units) {
    if (u == 26) break;
    if (u != '\r') out.push_back(u);
  }
  return out;
}

// UTF-16 units as glibc's iconv writes them in UTF-8; what it cannot
// convert (an unpaired surrogate) becomes '?'.
std::string Utf8Of(const std::vector<unsigned>& units) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) abort();
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char in[4];
    size_t inSize = 2;
    in[0] = static_cast<char>(units[i] & 0xFF);
    in[1] = static_cast<char>(units[i] >> 8);
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      in[2] = static_cast<char>(units[i + 1] & 0xFF);
      in[3] = static_cast<char>(units[i + 1] >> 8);
      inSize = 4;
    }
    char buffer[8];
    char* inp = in;
    char* outp = buffer;
    size_t outLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &inp, &inSize, &outp, &outLeft) == static_cast<size_t>(-1) || inSize != 0) {
      out.push_back('?');
      continue;
    }
    out.append(buffer, static_cast<size_t>(outp - buffer));
    if (inp - in == 4) ++i;
  }
  iconv_close(cd);
  return out;
}

// The bound on a line that the README promises: "up to 65,536 characters".
constexpr size_t kLineBound = 65536;

// File sizes that the first input byte picks: as given, or past the stack
// block, or past the larger buffer, or just past the bound on a line.
constexpr size_t kRepeatTo[] = {0, qel::LineReader::kStackBlock + 1000, qel::LineReader::kHeapBlock + 5000,
                                kLineBound + 2};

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

  const Characters chars = CharactersOf(bytes);
  const std::vector<unsigned> text = TextMode(chars.units);
  // The line a text-mode stream gives last (or first): the units after the
  // newline before the last one (or up to the first newline).
  size_t from = 0;
  size_t to = text.size();
  if (firstOnly) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        to = i + 1;
        break;
      }
    }
  } else {
    const size_t scan = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    for (size_t i = scan; i > 0; --i) {
      if (text[i - 1] == '\n') {
        from = i;
        break;
      }
    }
  }
  const std::vector<unsigned> line(text.begin() + from, text.begin() + to);
  const size_t length = line.size() - (!line.empty() && line.back() == '\n' ? 1 : 0);
  if (result == qel::LineReader::Result::kError) abort();
  if (line.empty()) {
    if (result != qel::LineReader::Result::kNoText) abort();
  } else if (length > kLineBound) {
    if (result != qel::LineReader::Result::kTooLong) abort();
  } else {
    std::string expected;
    if (chars.utf16) {
      expected = Utf8Of(line);
    } else {
      for (const unsigned u : line) expected.push_back(static_cast<char>(u));
    }
    if (result != qel::LineReader::Result::kText) abort();
    if (expected.size() != reader.length() || memcmp(expected.data(), reader.text(), expected.size()) != 0) abort();
  }
  return 0;
}
