#include "qel_file/line_reader.h"

#include <atomic>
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
// UTF-16 is decoded this many characters at a time, so that the raw bytes
// stay as they were read.
constexpr std::size_t kDecodeChunk = 2048;

constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char kUtf16LeMark[] = {0xFF, 0xFE};
constexpr unsigned char kUtf16BeMark[] = {0xFE, 0xFF};

template <std::size_t N>
bool StartsWith(const char* data, std::size_t size, const unsigned char (&mark)[N]) {
  return size >= N && std::memcmp(data, mark, N) == 0;
}

bool IsUtf16(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be;
}

// The byte-order mark of `encoding`: its bytes and their count.
std::size_t MarkOf(TextEncoding encoding, const unsigned char** bytes) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      *bytes = kUtf8Mark;
      return sizeof kUtf8Mark;
    case TextEncoding::kUtf16Le:
      *bytes = kUtf16LeMark;
      return sizeof kUtf16LeMark;
    case TextEncoding::kUtf16Be:
      *bytes = kUtf16BeMark;
      return sizeof kUtf16BeMark;
    case TextEncoding::kBytes:
      break;
  }
  *bytes = nullptr;
  return 0;
}

// The byte where character `index` starts.
std::uint64_t RawOffset(TextEncoding encoding, std::uint64_t index) {
  const unsigned char* mark;
  return MarkOf(encoding, &mark) + (IsUtf16(encoding) ? 2 * index : index);
}

char* AlignUp(char* p, std::size_t alignment) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  return p + ((alignment - at % alignment) % alignment);
}

std::size_t Smaller(std::uint64_t a, std::size_t b) { return a < b ? static_cast<std::size_t>(a) : b; }

// Decodes the UTF-16 bytes raw[0, size), preceded by *pending when that is
// not -1, into characters at `out`, which has room for (size + 1) / 2. A
// byte without its partner is left in *pending. Returns the count written.
std::size_t DecodeUtf16(const char* raw, std::size_t size, bool bigEndian, int* pending, char* out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned byte = static_cast<unsigned char>(raw[i]);
    if (*pending < 0) {
      *pending = static_cast<int>(byte);
      continue;
    }
    const unsigned first = static_cast<unsigned>(*pending);
    *pending = -1;
    const unsigned unit = bigEndian ? (first << 8 | byte) : (byte << 8 | first);
    out[count++] = unit <= 0xFF ? static_cast<char>(unit) : kUnmappable;
  }
  return count;
}

// The large read buffer that the module keeps: a read takes it, or a new
// one when another read holds it, and puts it back afterwards, so that
// polls take nothing from the heap once it exists.
std::atomic<char*> spareBuffer{nullptr};

char* TakeLargeBuffer() {
  char* buffer = spareBuffer.exchange(nullptr);
  if (buffer == nullptr) {
    buffer = static_cast<char*>(platform::Allocate(LineReader::kHeapBlock + LineReader::kBufferAlignment));
  }
  return buffer;
}

void PutBackLargeBuffer(char* buffer) {
  if (buffer != nullptr) platform::Free(spareBuffer.exchange(buffer));
}

// The block a read goes through: the large buffer when it is wanted and can
// be had, the reader's stack block otherwise.
class ReadBlock {
 public:
  ReadBlock(char* stackBlock, bool large)
      : large_(large ? TakeLargeBuffer() : nullptr),
        data_(AlignUp(large_ != nullptr ? large_ : stackBlock, LineReader::kBufferAlignment)),
        size_(large_ != nullptr ? LineReader::kHeapBlock : LineReader::kStackBlock) {}
  ~ReadBlock() { PutBackLargeBuffer(large_); }
  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* large_;
  char* data_;
  std::size_t size_;
};

// Compares characters with an expected text, carriage returns skipped.
class TextMatch {
 public:
  TextMatch(const char* expected, std::size_t size) : expected_(expected), size_(size) {}
  // Takes chars[0, count); returns false once they differ.
  bool Take(const char* chars, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (chars[i] == kCarriageReturn) continue;
      if (matched_ == size_ || chars[i] != expected_[matched_]) return false;
      ++matched_;
    }
    return true;
  }
  bool complete() const { return matched_ == size_; }

 private:
  const char* expected_;
  std::size_t size_;
  std::size_t matched_ = 0;
};

// The last piece of `line`, which has characters: its size, and where its
// check starts.
std::size_t EndPiece(const LineReader::Line& line, std::uint64_t* from, bool* afterNewline) {
  const std::size_t size = static_cast<std::size_t>((line.length - 1) % LineReader::kPieceMax) + 1;
  if (size == line.length) {
    *afterNewline = line.start > 0;
    *from = line.start > 0 ? line.start - 1 : 0;
  } else {
    *afterNewline = false;
    *from = line.tailAt[line.tailLength - size];
  }
  return size;
}

}  // namespace

void ReleaseSpareReadBuffer() { platform::Free(spareBuffer.exchange(nullptr)); }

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

void LineReader::Line::Reset(std::uint64_t at) {
  start = at;
  length = 0;
  tailLength = 0;
}

void LineReader::Line::Append(const char* raw, std::size_t size, std::uint64_t at) {
  // The last kPieceMax characters of raw, gathered from its end.
  char gathered[kPieceMax];
  std::uint64_t gatheredAt[kPieceMax];
  std::size_t count = 0;
  const char* p = raw + size;
  while (p > raw && count < kPieceMax) {
    const char c = *--p;
    if (c == kCarriageReturn) continue;
    const std::size_t slot = kPieceMax - 1 - count++;
    gathered[slot] = c;
    gatheredAt[slot] = at + static_cast<std::uint64_t>(p - raw);
  }
  const std::size_t before = static_cast<std::size_t>(p - raw);
  length += count + (before - CountByte(raw, before, kCarriageReturn));

  const std::size_t keep = tailLength < kPieceMax - count ? tailLength : kPieceMax - count;
  std::memmove(tail, tail + tailLength - keep, keep);
  std::memmove(tailAt, tailAt + tailLength - keep, keep * sizeof *tailAt);
  std::memcpy(tail + keep, gathered + kPieceMax - count, count);
  std::memcpy(tailAt + keep, gatheredAt + kPieceMax - count, count * sizeof *tailAt);
  tailLength = keep + count;
}

bool LineReader::TakeLast(const char* chars, std::size_t size, std::size_t* used) {
  const std::uint64_t at = s_.chars;
  const std::size_t stop = FindFirstByte(chars, size, kEndOfFile);
  const bool ended = stop != kNotFound;
  if (ended) size = stop;

  // Only the line that ends at the last newline, and what follows it, can
  // hold the last piece; everything before is passed over unread.
  const std::size_t last = FindLastByte(chars, size, kNewline);
  if (last == kNotFound) {
    s_.line.Append(chars, size, at);
  } else {
    const std::size_t previous = FindLastByte(chars, last, kNewline);
    const std::size_t from = previous == kNotFound ? 0 : previous + 1;
    if (previous != kNotFound) s_.line.Reset(at + from);
    s_.line.Append(chars + from, last + 1 - from, at + from);
    const std::size_t pieceSize = EndPiece(s_.line, &s_.pieceFrom, &s_.pieceAfterNewline);
    std::memcpy(s_.piece, s_.line.tail + s_.line.tailLength - pieceSize, pieceSize);
    s_.pieceLength = pieceSize;
    s_.havePiece = true;
    s_.line.Reset(at + last + 1);
    s_.line.Append(chars + last + 1, size - last - 1, at + last + 1);
  }
  s_.ended = ended;
  *used = ended ? stop + 1 : size;
  return ended;
}

bool LineReader::TakeFirst(const char* chars, std::size_t size, std::size_t* used) {
  for (std::size_t i = 0; i < size; ++i) {
    const char c = chars[i];
    if (c == kEndOfFile) {
      s_.ended = true;
      *used = i + 1;
      return true;
    }
    if (c == kCarriageReturn) continue;
    s_.piece[s_.pieceLength++] = c;
    if (c == kNewline || s_.pieceLength == kPieceMax) {
      *used = i + 1;
      return true;
    }
  }
  *used = size;
  return false;
}

bool LineReader::Take(const char* chars, std::size_t size, std::size_t* used) {
  return firstOnly_ ? TakeFirst(chars, size, used) : TakeLast(chars, size, used);
}

void LineReader::Remember(const char* raw, std::size_t size) {
  if (size >= kResumeCheck) {
    std::memcpy(s_.window, raw + size - kResumeCheck, kResumeCheck);
    s_.windowLength = kResumeCheck;
    return;
  }
  const std::size_t keep = s_.windowLength < kResumeCheck - size ? s_.windowLength : kResumeCheck - size;
  std::memmove(s_.window, s_.window + s_.windowLength - keep, keep);
  std::memcpy(s_.window + keep, raw, size);
  s_.windowLength = keep + size;
}

bool LineReader::Consume(const char* raw, std::size_t size) {
  const char* const block = raw;
  const std::uint64_t rawBefore = s_.raw;
  if (!s_.started) {
    s_.started = true;
    std::size_t mark = 0;
    if (StartsWith(raw, size, kUtf8Mark)) {
      s_.encoding = TextEncoding::kUtf8;
      mark = sizeof kUtf8Mark;
    } else if (StartsWith(raw, size, kUtf16LeMark) || StartsWith(raw, size, kUtf16BeMark)) {
      s_.encoding = raw[0] == static_cast<char>(kUtf16LeMark[0]) ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
      mark = sizeof kUtf16LeMark;
    }
    raw += mark;
    size -= mark;
    s_.raw += mark;
  }

  bool done = false;
  std::size_t used = 0;
  if (IsUtf16(s_.encoding)) {
    const bool bigEndian = s_.encoding == TextEncoding::kUtf16Be;
    char decoded[kDecodeChunk];
    for (std::size_t at = 0; at < size && !done;) {
      const std::size_t slice = size - at < 2 * kDecodeChunk ? size - at : 2 * kDecodeChunk;
      const std::size_t count = DecodeUtf16(raw + at, slice, bigEndian, &s_.pending, decoded);
      done = Take(decoded, count, &used);
      s_.chars += used;
      s_.raw += slice;
      at += slice;
    }
  } else {
    done = Take(raw, size, &used);
    s_.chars += used;
    s_.raw += size;
  }
  // What follows the character that ended the reading was not taken.
  if (done) s_.raw = RawOffset(s_.encoding, s_.chars);
  if (!firstOnly_) Remember(block, static_cast<std::size_t>(s_.raw - rawBefore));
  return done;
}

void LineReader::Reset(bool firstOnly) {
  firstOnly_ = firstOnly;
  s_.encoding = TextEncoding::kBytes;
  s_.started = false;
  s_.ended = false;
  s_.pending = -1;
  s_.chars = 0;
  s_.raw = 0;
  s_.line.Reset(0);
  s_.havePiece = false;
  s_.pieceLength = 0;
  s_.pieceFrom = 0;
  s_.pieceAfterNewline = false;
  s_.windowLength = 0;
  textLength_ = 0;
  text_[0] = '\0';
}

LineReader::Result LineReader::ReadFrom(platform::File file, std::uint64_t offset, std::uint64_t sizeLimit,
                                        char* block, std::size_t blockSize) {
  std::uint64_t remaining = sizeLimit > offset ? sizeLimit - offset : 0;
  std::size_t step = firstOnly_ && offset == 0 ? kFirstLineRead : blockSize;
  while (remaining > 0) {
    const std::size_t want = Smaller(remaining, step);
    const std::ptrdiff_t got = platform::ReadBytesAt(file, offset, block, want, &readError_);
    if (got < 0) return Result::kError;
    const std::size_t count = static_cast<std::size_t>(got);
    offset += count;
    remaining = count < want ? 0 : remaining - count;
    if (Consume(block, count)) break;
    step = blockSize;
  }
  return Result::kText;
}

LineReader::Result LineReader::Select() {
  const char* piece = s_.piece;
  std::size_t size = s_.pieceLength;
  checkFrom_ = s_.pieceFrom;
  checkAfterNewline_ = s_.pieceAfterNewline;
  checkTo_ = s_.chars;
  textEnd_ = s_.chars;
  if (firstOnly_) {
    checkFrom_ = 0;
    checkAfterNewline_ = false;
    finished_ = s_.ended || size == kPieceMax || (size > 0 && piece[size - 1] == kNewline);
    if (completeOnly_ && !finished_) size = 0;
  } else if (s_.line.length > 0 && (!completeOnly_ || s_.ended)) {
    size = EndPiece(s_.line, &checkFrom_, &checkAfterNewline_);
    piece = s_.line.tail + s_.line.tailLength - size;
    finished_ = s_.ended;
  } else {
    if (!s_.havePiece) size = 0;
    // The piece's line ended where the line after it starts.
    textEnd_ = s_.line.start;
    // An unfinished line after the piece, passed over, is no part of it.
    if (s_.line.length > 0) checkTo_ = s_.line.start;
    finished_ = true;
  }
  if (size == 0) return Result::kNoText;
  std::memcpy(text_, piece, size);
  text_[size] = '\0';
  textLength_ = size;
  return Result::kText;
}

LineReader::Result LineReader::Read(platform::File file, bool firstOnly, std::uint64_t sizeLimit) {
  Reset(firstOnly);
  const std::uint64_t limit = sizeLimit != 0 ? sizeLimit : kStackBlock;
  const ReadBlock block(stackBlock_, !firstOnly && limit > kStackBlock);
  if (ReadFrom(file, 0, limit, block.data(), block.size()) == Result::kError) return Result::kError;
  return Select();
}

LineReader::Result LineReader::Resume(platform::File file, const State& from, std::uint64_t sizeLimit) {
  Reset(false);
  if (sizeLimit < from.raw) return Result::kMismatch;
  s_ = from;
  return GoOn(file, sizeLimit);
}

LineReader::Result LineReader::Extend(platform::File file, std::uint64_t sizeLimit) {
  if (firstOnly_ || sizeLimit < s_.raw) {
    Reset(firstOnly_);
    return Result::kMismatch;
  }
  return GoOn(file, sizeLimit);
}

LineReader::Result LineReader::GoOn(platform::File file, std::uint64_t sizeLimit) {
  const std::size_t windowLength = s_.windowLength;
  const std::uint64_t start = s_.raw - windowLength;
  const ReadBlock block(stackBlock_, sizeLimit - start > kStackBlock);
  // Once character 26 was met nothing after it counts: only the window is
  // read again.
  const std::size_t want = s_.ended ? windowLength : Smaller(sizeLimit - start, block.size());
  const std::ptrdiff_t got = platform::ReadBytesAt(file, start, block.data(), want, &readError_);
  if (got < 0) return Result::kError;
  const std::size_t count = static_cast<std::size_t>(got);
  if (count < windowLength || std::memcmp(block.data(), s_.window, windowLength) != 0) {
    Reset(false);
    return Result::kMismatch;
  }
  if (!s_.ended && !Consume(block.data() + windowLength, count - windowLength) && count == want) {
    if (ReadFrom(file, start + count, sizeLimit, block.data(), block.size()) == Result::kError) {
      return Result::kError;
    }
  }
  return Select();
}

LineReader::Check LineReader::Verify(platform::File file) {
  char expected[kPieceMax + 2];
  std::size_t count = 0;
  if (checkAfterNewline_) expected[count++] = kNewline;
  std::memcpy(expected + count, text_, textLength_);
  count += textLength_;
  if (s_.ended && checkTo_ == s_.chars) expected[count++] = kEndOfFile;
  TextMatch match(expected, count);

  // A first line is checked from the very start, its byte-order mark
  // included; a last line from where its piece starts.
  const unsigned char* mark = nullptr;
  std::size_t markLeft = firstOnly_ ? MarkOf(s_.encoding, &mark) : 0;
  std::uint64_t offset = firstOnly_ ? 0 : RawOffset(s_.encoding, checkFrom_);
  const std::uint64_t from = offset;
  const std::uint64_t end = RawOffset(s_.encoding, checkTo_);
  std::uint64_t digest = kDigestStart;
  const bool bigEndian = s_.encoding == TextEncoding::kUtf16Be;
  int pending = -1;
  char* block = AlignUp(stackBlock_, kBufferAlignment);
  while (offset < end) {
    const std::size_t want = Smaller(end - offset, kStackBlock);
    const std::ptrdiff_t got = platform::ReadBytesAt(file, offset, block, want, &readError_);
    if (got < 0) return Check::kError;
    if (static_cast<std::size_t>(got) < want) return Check::kChanged;
    digest = DigestBytes(digest, block, want);
    offset += want;
    const char* raw = block;
    std::size_t size = want;
    if (markLeft > 0) {
      if (size < markLeft || std::memcmp(raw, mark, markLeft) != 0) return Check::kChanged;
      raw += markLeft;
      size -= markLeft;
      markLeft = 0;
    }
    if (!IsUtf16(s_.encoding)) {
      if (!match.Take(raw, size)) return Check::kChanged;
      continue;
    }
    char decoded[kDecodeChunk];
    for (std::size_t at = 0; at < size;) {
      const std::size_t slice = size - at < 2 * kDecodeChunk ? size - at : 2 * kDecodeChunk;
      if (!match.Take(decoded, DecodeUtf16(raw + at, slice, bigEndian, &pending, decoded))) return Check::kChanged;
      at += slice;
    }
  }
  if (!match.complete()) return Check::kChanged;
  checked_ = Checked{from, end, digest};
  return Check::kSame;
}

std::uint64_t DigestBytes(std::uint64_t digest, const char* bytes, std::size_t size) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  for (std::size_t i = 0; i < size; ++i) digest = (digest ^ static_cast<unsigned char>(bytes[i])) * kPrime;
  return digest;
}

}  // namespace qel
