#include "qel_file/line_reader.h"

#include <cstring>

#include "qel_file/byte_search.h"

namespace qel {

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kNewline = '\n';
constexpr char kEndOfFile = 26;  // Ctrl-Z
constexpr char kUnmappable = '?';

// A first-line read starts with one page: the first line of most files
// lies within it, and a smaller read copies less.
constexpr std::size_t kFirstLineRead = 4096;

constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char kUtf16LeMark[] = {0xFF, 0xFE};
constexpr unsigned char kUtf16BeMark[] = {0xFE, 0xFF};

template <std::size_t N>
bool StartsWith(const char* data, std::size_t size, const unsigned char (&mark)[N]) {
  return size >= N && std::memcmp(data, mark, N) == 0;
}

std::size_t RoundUp(std::size_t n, std::size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

char* AlignUp(char* p, std::size_t alignment) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  return p + ((alignment - at % alignment) % alignment);
}

// Reads until `size` bytes are in `buffer` or the file ends. Returns the
// count read or -1 on an error.
std::ptrdiff_t Fill(platform::File file, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const std::ptrdiff_t got = platform::ReadBytes(file, buffer + have, size - have);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(have);
}

// Decodes the UTF-16 bytes raw[0, size), preceded by *pending when that is
// not -1, into characters written over raw from its start. A byte without
// its partner is left in *pending. Returns the count of characters.
std::size_t DecodeUtf16(char* raw, std::size_t size, bool bigEndian, int* pending) {
  std::size_t in = 0;
  std::size_t out = 0;
  unsigned first;
  if (*pending >= 0) {
    if (size == 0) return 0;
    first = static_cast<unsigned>(*pending);
  } else {
    if (size < 2) {
      if (size == 1) *pending = static_cast<unsigned char>(raw[0]);
      return 0;
    }
    first = static_cast<unsigned char>(raw[in++]);
  }
  for (;;) {
    const unsigned second = static_cast<unsigned char>(raw[in++]);
    const unsigned unit = bigEndian ? (first << 8 | second) : (second << 8 | first);
    raw[out++] = unit <= 0xFF ? static_cast<char>(unit) : kUnmappable;
    if (in == size) {
      *pending = -1;
      break;
    }
    first = static_cast<unsigned char>(raw[in++]);
    if (in == size) {
      *pending = static_cast<int>(first);
      break;
    }
  }
  return out;
}

}  // namespace

const char* TextEncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return "UTF-8";
    case TextEncoding::kUtf16Le:
      return "UTF-16LE";
    case TextEncoding::kUtf16Be:
      return "UTF-16BE";
    case TextEncoding::kBytes:
      break;
  }
  return "bytes";
}

void LineReader::Line::Append(const char* raw, std::size_t size) {
  // The last kPieceMax characters of raw, gathered from its end.
  char gathered[kPieceMax];
  std::size_t count = 0;
  const char* at = raw + size;
  while (at > raw && count < kPieceMax) {
    const char c = *--at;
    if (c != kCarriageReturn) gathered[kPieceMax - 1 - count++] = c;
  }
  const std::size_t before = static_cast<std::size_t>(at - raw);
  length += count + (before - CountByte(raw, before, kCarriageReturn));

  const std::size_t keep = tailLength < kPieceMax - count ? tailLength : kPieceMax - count;
  std::memmove(tail, tail + tailLength - keep, keep);
  std::memcpy(tail + keep, gathered + kPieceMax - count, count);
  tailLength = keep + count;
}

void LineReader::SelectEndOf(const Line& line) {
  // Pieces restart at the start of each line, so the line's last piece
  // holds what is left after its full pieces of kPieceMax.
  const std::size_t size = static_cast<std::size_t>((line.length - 1) % kPieceMax) + 1;
  std::memcpy(piece_, line.tail + line.tailLength - size, size);
  piece_[size] = '\0';
  pieceLength_ = size;
  havePiece_ = true;
}

bool LineReader::TakeLast(const char* chars, std::size_t size) {
  const std::size_t stop = FindFirstByte(chars, size, kEndOfFile);
  const bool ended = stop != kNotFound;
  if (ended) size = stop;

  // Only the line that ends at the last newline, and what follows it, can
  // hold the last piece; everything before is passed over unread.
  const std::size_t last = FindLastByte(chars, size, kNewline);
  if (last == kNotFound) {
    line_.Append(chars, size);
    return ended;
  }
  const std::size_t previous = FindLastByte(chars, last, kNewline);
  if (previous != kNotFound) line_ = Line();
  const std::size_t from = previous == kNotFound ? 0 : previous + 1;
  line_.Append(chars + from, last + 1 - from);
  SelectEndOf(line_);
  line_ = Line();
  line_.Append(chars + last + 1, size - last - 1);
  return ended;
}

bool LineReader::TakeFirst(const char* chars, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = chars[i];
    if (c == kEndOfFile) return true;
    if (c == kCarriageReturn) continue;
    piece_[pieceLength_++] = c;
    if (c == kNewline || pieceLength_ == kPieceMax) {
      piece_[pieceLength_] = '\0';
      havePiece_ = true;
      return true;
    }
  }
  return false;
}

LineReader::Result LineReader::Read(platform::File file, bool firstOnly, std::uint64_t sizeLimit) {
  encoding_ = TextEncoding::kBytes;
  line_ = Line();
  havePiece_ = false;
  pieceLength_ = 0;
  piece_[0] = '\0';

  std::uint64_t remaining = sizeLimit != 0 ? sizeLimit : kStackBlock;
  char* heap = nullptr;
  char* block = AlignUp(stackBlock_, kBufferAlignment);
  std::size_t blockSize = kStackBlock;
  if (!firstOnly && remaining > kStackBlock) {
    // No larger than the file needs: a heap may hand out fresh pages for
    // each poll (Windows' does, for blocks this size), and every page that
    // a read touches costs a fault.
    const std::size_t size =
        remaining < kHeapBlock ? RoundUp(static_cast<std::size_t>(remaining), kBufferAlignment) : kHeapBlock;
    heap = static_cast<char*>(platform::Allocate(size + kBufferAlignment));
    if (heap != nullptr) {
      block = AlignUp(heap, kBufferAlignment);
      blockSize = size;
    }
  }

  Result result = Result::kNoText;
  bool started = false;
  int pending = -1;
  std::size_t step = firstOnly ? kFirstLineRead : blockSize;
  for (bool done = false; !done && remaining > 0; step = blockSize) {
    const std::size_t want = remaining < step ? static_cast<std::size_t>(remaining) : step;
    const std::ptrdiff_t got = Fill(file, block, want);
    if (got < 0) {
      result = Result::kError;
      break;
    }
    const std::size_t count = static_cast<std::size_t>(got);
    remaining = count < want ? 0 : remaining - count;

    char* chars = block;
    std::size_t size = count;
    if (!started) {
      started = true;
      if (StartsWith(chars, size, kUtf8Mark)) {
        encoding_ = TextEncoding::kUtf8;
        chars += sizeof kUtf8Mark;
        size -= sizeof kUtf8Mark;
      } else if (StartsWith(chars, size, kUtf16LeMark) || StartsWith(chars, size, kUtf16BeMark)) {
        encoding_ = chars[0] == static_cast<char>(kUtf16LeMark[0]) ? TextEncoding::kUtf16Le
                                                                      : TextEncoding::kUtf16Be;
        chars += sizeof kUtf16LeMark;
        size -= sizeof kUtf16LeMark;
      }
    }
    if (encoding_ == TextEncoding::kUtf16Le || encoding_ == TextEncoding::kUtf16Be) {
      size = DecodeUtf16(chars, size, encoding_ == TextEncoding::kUtf16Be, &pending);
    }
    done = firstOnly ? TakeFirst(chars, size) : TakeLast(chars, size);
  }

  if (result != Result::kError) {
    if (firstOnly) {
      if (pieceLength_ > 0) {
        piece_[pieceLength_] = '\0';
        havePiece_ = true;
      }
    } else if (line_.length > 0) {
      SelectEndOf(line_);
    }
    result = havePiece_ ? Result::kText : Result::kNoText;
  }
  platform::Free(heap);
  return result;
}

}  // namespace qel
