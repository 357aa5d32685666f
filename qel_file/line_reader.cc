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
// A UTF-16 code unit of a carriage return, and the block that Verify reads
// through when the stack block holds the line.
constexpr unsigned kCarriageReturnUnit = 0x0D;
constexpr std::size_t kVerifyLocalBlock = 4096;
// A last line of more bytes than this, whose text is its characters as the
// file holds them, is checked after its read at the characters that
// decided the reading and at its last kTailChecked bytes, rather than read
// again whole; the first read of its deciding characters takes this many
// bytes more than they need, for carriage returns among them.
constexpr std::size_t kPartialCheckOver = 4096;
constexpr std::size_t kTailChecked = 32;
constexpr std::size_t kDecidingSlack = 64;
// Where a converted text starts after its source.
constexpr std::size_t kConvertedAlignment = 8;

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
  return encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be ||
         encoding == TextEncoding::kUtf16LeNamed || encoding == TextEncoding::kUtf16BeNamed;
}

bool IsBigEndian(TextEncoding encoding) {
  return encoding == TextEncoding::kUtf16Be || encoding == TextEncoding::kUtf16BeNamed;
}

// The encoding named without its mark.
TextEncoding Unmarked(TextEncoding named) {
  switch (named) {
    case TextEncoding::kUtf8:
      return TextEncoding::kUtf8Named;
    case TextEncoding::kUtf16Le:
      return TextEncoding::kUtf16LeNamed;
    case TextEncoding::kUtf16Be:
      return TextEncoding::kUtf16BeNamed;
    default:
      break;
  }
  return named;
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
    case TextEncoding::kUtf8Named:
    case TextEncoding::kUtf16LeNamed:
    case TextEncoding::kUtf16BeNamed:
      break;
  }
  *bytes = nullptr;
  return 0;
}

// The byte where character `index` starts.
std::uint64_t RawOffset(TextEncoding encoding, std::uint64_t index) {
  const unsigned char* mark;
  // Character positions leave the mark out, byte positions include it: in UTF-16LE, character 3
  // starts at byte 2 + 2 * 3 = 8.
  return MarkOf(encoding, &mark) + (IsUtf16(encoding) ? 2 * index : index);
}

char* AlignUp(char* p, std::size_t alignment) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  // The outer remainder turns a full step into 0 for a pointer already aligned. The pointer moves
  // by up to alignment - 1 bytes, so the buffer needs that much spare room.
  return p + ((alignment - at % alignment) % alignment);
}

// Compares in 64 bits before narrowing, so a count too large for size_t is never cut off.
std::size_t Smaller(std::uint64_t a, std::size_t b) { return a < b ? static_cast<std::size_t>(a) : b; }

// Decodes the UTF-16 bytes raw[0, size), preceded by *pending when that is
// not -1, into characters at `out`, which has room for (size + 1) / 2: a
// unit up to 0xFF is that character, any other '?', which is enough to
// find the lines (the line's text is converted from its units). A byte
// without its partner is left in *pending. Returns the count written.
std::size_t DecodeUtf16(const char* raw, std::size_t size, bool bigEndian, int* pending, char* out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned byte = static_cast<unsigned char>(raw[i]);
    // A unit may be split between two calls; its first byte waits in *pending for the next one.
    if (*pending < 0) {
      *pending = static_cast<int>(byte);
      continue;
    }
    const unsigned first = static_cast<unsigned>(*pending);
    *pending = -1;
    const unsigned unit = bigEndian ? (first << 8 | byte) : (byte << 8 | first);
    // Each unit gives exactly one character, which RawOffset relies on. Unit 0x0041 becomes 'A'
    // and 0x20AC becomes '?'; a surrogate pair becomes two '?'.
    out[count++] = unit <= 0xFF ? static_cast<char>(unit) : kUnmappable;
  }
  return count;
}

// The large read buffer that the module keeps: a reader takes it, or a new
// one when another reader holds it, and puts it back when it goes, so that
// polls take nothing from the heap once it exists.
std::atomic<char*> spareBuffer{nullptr};

char* TakeLargeBuffer() {
  // The exchange takes the pointer and leaves null in one step, so two reads at once cannot get
  // the same buffer.
  char* buffer = spareBuffer.exchange(nullptr);
  if (buffer == nullptr) {
    buffer = static_cast<char*>(platform::Allocate(LineReader::kHeapBlock + LineReader::kBufferAlignment));
  }
  return buffer;
}

void PutBackLargeBuffer(char* buffer) {
  // If another read has put its buffer back meanwhile, that one is swapped out and freed, so at
  // most one spare is kept.
  if (buffer != nullptr) platform::Free(spareBuffer.exchange(buffer));
}

platform::UnicodeForm FormOf(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16LeNamed:
      return platform::UnicodeForm::kUtf16Le;
    case TextEncoding::kUtf16Be:
    case TextEncoding::kUtf16BeNamed:
      return platform::UnicodeForm::kUtf16Be;
    case TextEncoding::kUtf8:
    case TextEncoding::kUtf8Named:
    case TextEncoding::kBytes:
      break;
  }
  return platform::UnicodeForm::kUtf8;
}

// The value of the UTF-16 unit at p.
unsigned UnitAt(const char* p, bool bigEndian) {
  const unsigned a = static_cast<unsigned char>(p[0]);
  const unsigned b = static_cast<unsigned char>(p[1]);
  return bigEndian ? (a << 8 | b) : (b << 8 | a);
}

// Copies the characters of raw[0, size), carriage returns dropped, to
// `out`, which may be raw itself or lie before it. Returns the bytes
// written. UTF-16 (`unit` 2) is taken a whole unit at a time.
std::size_t CopyDroppingCr(const char* raw, std::size_t size, char* out, std::size_t unit, bool bigEndian) {
  char* const start = out;
  if (unit == 1) {
    while (size > 0) {
      const std::size_t cr = FindFirstByte(raw, size, kCarriageReturn);
      const std::size_t run = cr == kNotFound ? size : cr;
      if (out != raw) std::memmove(out, raw, run);
      out += run;
      const std::size_t skip = cr == kNotFound ? run : run + 1;
      raw += skip;
      size -= skip;
    }
    return static_cast<std::size_t>(out - start);
  }
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    if (UnitAt(raw + i, bigEndian) == kCarriageReturnUnit) continue;
    out[0] = raw[i];
    out[1] = raw[i + 1];
    out += 2;
  }
  return static_cast<std::size_t>(out - start);
}

// Whether chars[0, size) (units of `unit` bytes) holds the unit `value`.
bool HoldsUnit(const char* chars, std::size_t size, std::size_t unit, bool bigEndian, unsigned value) {
  if (unit == 1) return FindFirstByte(chars, size, static_cast<char>(value)) != kNotFound;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    if (UnitAt(chars + i, bigEndian) == value) return true;
  }
  return false;
}

// Compares the characters of raw reads, carriage returns skipped, with an
// expected line: an optional newline, the line's characters as the file
// holds them, and an optional character 26, each a unit of `unit` bytes.
class LineMatch {
 public:
  LineMatch(bool newlineFirst, const char* source, std::size_t size, bool endOfFileLast, std::size_t unit,
            bool bigEndian)
      : source_(source), size_(size), unit_(unit), bigEndian_(bigEndian) {
    before_ = newlineFirst ? 1 : 0;
    after_ = endOfFileLast ? 1 : 0;
  }

  // Takes raw[0, size) (whole units); returns false once they differ.
  bool Take(const char* raw, std::size_t size) {
    if (unit_ == 1) return TakeBytes(raw, size);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      const unsigned unit = UnitAt(raw + i, bigEndian_);
      if (unit == kCarriageReturnUnit) continue;
      if (!TakeUnit(raw + i, unit)) return false;
    }
    return true;
  }
  // Whether everything expected was met.
  bool Done() {
    Advance();
    return stage_ == 3;
  }
  // Bytes of the line's characters matched so far.
  std::size_t matched() const { return matched_; }

 private:
  // One character that is no carriage return.
  bool TakeUnit(const char* p, unsigned value) {
    Advance();
    switch (stage_) {
      case 0:
        stage_ = 1;
        return value == static_cast<unsigned char>(kNewline);
      case 1:
        if (std::memcmp(p, source_ + matched_, unit_) != 0) return false;
        matched_ += unit_;
        return true;
      case 2:
        stage_ = 3;
        return value == static_cast<unsigned char>(kEndOfFile);
      default:
        return false;
    }
  }
  bool TakeBytes(const char* raw, std::size_t size) {
    while (size > 0) {
      Advance();
      if (stage_ != 1) {
        if (raw[0] != kCarriageReturn && !TakeUnit(raw, static_cast<unsigned char>(raw[0]))) return false;
        ++raw;
        --size;
        continue;
      }
      // A run of the line's own characters, up to a carriage return.
      const std::size_t cr = FindFirstByte(raw, size, kCarriageReturn);
      std::size_t run = cr == kNotFound ? size : cr;
      if (run > size_ - matched_) run = size_ - matched_;
      if (std::memcmp(raw, source_ + matched_, run) != 0) return false;
      matched_ += run;
      raw += run;
      size -= run;
      if (size > 0 && raw[0] == kCarriageReturn) {
        ++raw;
        --size;
      }
    }
    return true;
  }
  // Moves past the parts that are done or absent.
  void Advance() {
    if (stage_ == 0 && before_ == 0) stage_ = 1;
    if (stage_ == 1 && matched_ == size_) stage_ = 2;
    if (stage_ == 2 && after_ == 0) stage_ = 3;
  }

  const char* source_;
  std::size_t size_;
  std::size_t unit_;
  bool bigEndian_;
  int before_;
  int after_;
  int stage_ = 0;  // 0 the newline, 1 the line, 2 the character 26, 3 done
  std::size_t matched_ = 0;
};

// Characters of a file by their position, for the look back over the lines
// before a last line: from the block that the read filled last when it
// holds them, else read from the file a page at a time. A UTF-16 unit
// above 0xFF is '?', as the reader finds lines.
class CharsAt {
 public:
  CharsAt(platform::File file, TextEncoding encoding, const char* block, std::uint64_t blockRaw,
          std::size_t blockCount)
      : file_(file), encoding_(encoding), block_(block), blockRaw_(blockRaw), blockCount_(blockCount) {}

  // Sets *c to character `pos`. Returns false when it cannot be read:
  // *error is then the system's code, or 0 when the file no longer holds it.
  bool At(std::uint64_t pos, char* c, std::uint32_t* error) {
    const std::uint64_t raw = RawOffset(encoding_, pos);
    const std::size_t unit = IsUtf16(encoding_) ? 2 : 1;
    const char* p = nullptr;
    if (block_ != nullptr && raw >= blockRaw_ && raw + unit <= blockRaw_ + blockCount_) {
      p = block_ + (raw - blockRaw_);
    } else {
      if (!(pageCount_ > 0 && raw >= pageRaw_ && raw + unit <= pageRaw_ + pageCount_)) {
        pageRaw_ = raw - raw % sizeof page_;
        pageCount_ = 0;
        const std::ptrdiff_t got = platform::ReadBytesAt(file_, pageRaw_, page_, sizeof page_, error);
        if (got < 0) return false;
        pageCount_ = static_cast<std::size_t>(got);
        if (raw + unit > pageRaw_ + pageCount_) {
          *error = 0;
          return false;
        }
      }
      p = page_ + (raw - pageRaw_);
    }
    if (unit == 1) {
      *c = *p;
    } else {
      const unsigned value = UnitAt(p, IsBigEndian(encoding_));
      *c = value <= 0xFF ? static_cast<char>(value) : kUnmappable;
    }
    return true;
  }

 private:
  platform::File file_;
  TextEncoding encoding_;
  const char* block_;
  std::uint64_t blockRaw_;
  std::size_t blockCount_;
  std::uint64_t pageRaw_ = 0;
  std::size_t pageCount_ = 0;
  char page_[4096];
};

// How the quotes of one line leave it: whether it ends inside a quoted
// field when it starts outside quotes (it opens one) and when it starts
// inside one (it keeps it open), and its characters, carriage returns not
// counted.
struct LineQuotes {
  bool opens;
  bool keepsOpen;
  std::uint64_t length;
};

// The quotes of characters [from, to) of a file, which hold no newline.
bool QuotesOf(CharsAt* chars, std::uint64_t from, std::uint64_t to, char separator, LineQuotes* out,
              std::uint32_t* error) {
  QuoteState outside = QuoteState::kFieldStart;
  QuoteState inside = QuoteState::kQuoted;
  std::uint64_t length = 0;
  for (std::uint64_t pos = from; pos < to; ++pos) {
    char c;
    if (!chars->At(pos, &c, error)) return false;
    if (c == kCarriageReturn) continue;
    ++length;
    outside = QuoteStateAfter(outside, c, separator);
    inside = QuoteStateAfter(inside, c, separator);
  }
  *out = LineQuotes{outside == QuoteState::kQuoted, inside == QuoteState::kQuoted, length};
  return true;
}

}  // namespace

// Takes the spare only when no read holds it; the next read that wants a large buffer allocates
// one.
void ReleaseSpareReadBuffer() { platform::Free(spareBuffer.exchange(nullptr)); }

const char* TextEncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return "UTF-8";
    case TextEncoding::kUtf16Le:
      return "UTF-16LE";
    case TextEncoding::kUtf16Be:
      return "UTF-16BE";
    case TextEncoding::kUtf8Named:
      return "UTF-8, no mark";
    case TextEncoding::kUtf16LeNamed:
      return "UTF-16LE, no mark";
    case TextEncoding::kUtf16BeNamed:
      return "UTF-16BE, no mark";
    case TextEncoding::kBytes:
      break;
  }
  return "bytes";
}

LineReader::~LineReader() {
  PutBackLargeBuffer(large_);
  platform::Free(ownHeap_);
}

char* LineReader::ReadBuffer(bool large, std::size_t* size) {
  if (large && large_ == nullptr) large_ = TakeLargeBuffer();
  if (large && large_ != nullptr) {
    *size = kHeapBlock;
    return AlignUp(large_, kBufferAlignment);
  }
  *size = kStackBlock;
  return AlignUp(stackBlock_, kBufferAlignment);
}

char* LineReader::LineBuffer(std::size_t size, std::size_t* capacity) {
  if (size <= kStackBlock) {
    *capacity = kStackBlock;
    return AlignUp(stackBlock_, kBufferAlignment);
  }
  if (size <= kHeapBlock) {
    if (large_ == nullptr) large_ = TakeLargeBuffer();
    if (large_ == nullptr) return nullptr;
    *capacity = kHeapBlock;
    return AlignUp(large_, kBufferAlignment);
  }
  if (ownHeapSize_ < size) {
    platform::Free(ownHeap_);
    ownHeap_ = static_cast<char*>(platform::Allocate(size));
    ownHeapSize_ = ownHeap_ != nullptr ? size : 0;
    if (ownHeap_ == nullptr) return nullptr;
  }
  *capacity = ownHeapSize_;
  return ownHeap_;
}

bool LineReader::TakeLast(const char* chars, std::size_t size, std::size_t* used) {
  State& s = *s_;
  const std::uint64_t at = s.chars;
  const std::size_t stop = FindFirstByte(chars, size, kEndOfFile);
  const bool ended = stop != kNotFound;
  if (ended) size = stop;

  // Only the line that ends at the last newline, and what follows it,
  // matter; everything before is passed over unread.
  const std::size_t last = FindLastByte(chars, size, kNewline);
  if (last == kNotFound) {
    s.lineLength += size - CountByte(chars, size, kCarriageReturn);
  } else {
    const std::size_t previous = FindLastByte(chars, last, kNewline);
    const std::size_t from = previous == kNotFound ? 0 : previous + 1;
    const std::size_t count = last + 1 - from;
    const std::uint64_t length = count - CountByte(chars + from, count, kCarriageReturn);
    if (previous == kNotFound) {
      s.pieceStart = s.lineStart;
      s.pieceLength = s.lineLength + length;
    } else {
      s.pieceStart = at + from;
      s.pieceLength = length;
    }
    s.pieceEnd = at + last + 1;
    s.havePiece = true;
    const std::size_t rest = size - last - 1;
    s.lineStart = at + last + 1;
    s.lineLength = rest - CountByte(chars + last + 1, rest, kCarriageReturn);
  }
  s.ended = ended;
  *used = ended ? stop + 1 : size;
  return ended;
}

bool LineReader::TakeFirst(const char* chars, std::size_t size, std::size_t* used) {
  State& s = *s_;
  const std::size_t newline = FindFirstByte(chars, size, kNewline);
  const std::size_t upTo = newline == kNotFound ? size : newline + 1;
  const std::size_t stop = FindFirstByte(chars, upTo, kEndOfFile);
  const std::size_t count = stop != kNotFound ? stop : upTo;
  s.pieceLength += count - CountByte(chars, count, kCarriageReturn);
  if (stop != kNotFound) {
    s.ended = true;
    *used = stop + 1;
    return true;
  }
  *used = upTo;
  s.havePiece = newline != kNotFound;
  // Past the bound, nothing more of the line matters.
  return s.havePiece || s.pieceLength > kLineMax;
}

bool LineReader::TakeFirstRecord(const char* chars, std::size_t size, std::size_t* used) {
  State& s = *s_;
  std::size_t i = 0;
  std::size_t carriageReturns = 0;
  bool done = false;
  for (; i < size; ++i) {
    const char c = chars[i];
    if (c == kEndOfFile) {
      s.pieceLength += i - carriageReturns;
      s.ended = true;
      *used = i + 1;
      return true;
    }
    if (c == kCarriageReturn) {
      ++carriageReturns;
      continue;
    }
    if (c == kNewline) {
      if (firstQuote_ != QuoteState::kQuoted) {
        ++i;
        s.havePiece = true;
        done = true;
        break;
      }
      ++recordLines_;
    }
    firstQuote_ = QuoteStateAfter(firstQuote_, c, recordSeparator_);
  }
  s.pieceLength += i - carriageReturns;
  *used = i;
  // Past the bound, nothing more of the record matters.
  return done || s.pieceLength > kLineMax;
}

bool LineReader::Take(const char* chars, std::size_t size, std::size_t* used) {
  if (firstOnly_) {
    return recordSeparator_ != '\0' ? TakeFirstRecord(chars, size, used) : TakeFirst(chars, size, used);
  }
  return TakeLast(chars, size, used);
}

LineReader::Result LineReader::LineBefore(platform::File file, std::uint64_t end, std::uint64_t* start,
                                          std::uint64_t* length) {
  CharsAt chars(file, s_->encoding, blockData_, blockRaw_, blockCount_);
  std::uint32_t error = 0;
  std::uint64_t at = end - 1;
  std::uint64_t counted = 1;
  while (at > 0 && counted <= kLineMax + 1) {
    char c;
    if (!chars.At(at - 1, &c, &error)) {
      readError_ = error;
      return error != 0 ? Result::kError : Result::kChanged;
    }
    if (c == kNewline) break;
    --at;
    if (c != kCarriageReturn) ++counted;
  }
  *start = at;
  *length = counted;
  return Result::kText;
}

LineReader::Result LineReader::FindRecordStart(platform::File file, std::uint64_t from, std::uint64_t to,
                                               bool endsInNewline, std::uint64_t* start, std::uint64_t* before) {
  *start = from;
  *before = 0;
  CharsAt chars(file, s_->encoding, blockData_, blockRaw_, blockCount_);
  std::uint32_t error = 0;
  auto failed = [&]() {
    readError_ = error;
    return error != 0 ? Result::kError : Result::kChanged;
  };
  LineQuotes last;
  if (!QuotesOf(&chars, from, endsInNewline ? to - 1 : to, recordSeparator_, &last, &error)) return failed();
  // Read from its start, the line is a record of its own; read as the
  // rest of a quoted field, it may close one.
  const bool alone = !last.opens;
  lastOpens_ = last.opens;
  if (last.keepsOpen) {
    unbalanced_ = !alone;
    return Result::kText;
  }
  // The characters that the record may still have before the line.
  const std::uint64_t room = kLineMax - last.length;
  std::uint64_t taken = 0;
  std::uint32_t lines = 1;
  // A line that both opens a quoted field and keeps one open starts the
  // record when the line before it does neither.
  bool haveCandidate = false;
  std::uint64_t candidate = 0;
  std::uint64_t candidateBefore = 0;
  std::uint32_t candidateLines = 0;
  // Whether the look back reached the bound with the quoted field still
  // open: the record cannot be told then.
  bool over = false;
  for (std::uint64_t top = from; top > 0;) {
    // The line before ends in the newline at top - 1.
    std::uint64_t lineFrom = top - 1;
    std::uint64_t counted = 1;
    while (lineFrom > 0) {
      char c;
      if (!chars.At(lineFrom - 1, &c, &error)) return failed();
      if (c == kNewline) break;
      --lineFrom;
      if (c != kCarriageReturn && taken + ++counted > room) {
        over = true;
        break;
      }
    }
    over = over || taken + counted > room;
    if (over) break;
    LineQuotes quotes;
    if (!QuotesOf(&chars, lineFrom, top - 1, recordSeparator_, &quotes, &error)) return failed();
    taken += quotes.length + 1;
    ++lines;
    top = lineFrom;
    if (quotes.opens && !quotes.keepsOpen) {
      *start = lineFrom;
      *before = taken;
      recordLines_ = lines;
      return Result::kText;
    }
    if (!quotes.keepsOpen) break;
    if (quotes.opens) {
      haveCandidate = true;
      candidate = lineFrom;
      candidateBefore = taken;
      candidateLines = lines;
    }
  }
  if (haveCandidate) {
    *start = candidate;
    *before = candidateBefore;
    recordLines_ = candidateLines;
    return Result::kText;
  }
  unbalanced_ = over || !alone;
  return Result::kText;
}

void LineReader::Remember(const char* raw, std::size_t size) {
  State& s = *s_;
  if (size >= kResumeCheck) {
    std::memcpy(s.window, raw + size - kResumeCheck, kResumeCheck);
    s.windowLength = kResumeCheck;
    return;
  }
  const std::size_t keep = s.windowLength < kResumeCheck - size ? s.windowLength : kResumeCheck - size;
  std::memmove(s.window, s.window + s.windowLength - keep, keep);
  std::memcpy(s.window + keep, raw, size);
  s.windowLength = keep + size;
}

bool LineReader::Consume(const char* raw, std::size_t size) {
  State& s = *s_;
  const char* const block = raw;
  const std::uint64_t rawBefore = s.raw;
  if (!s.started) {
    s.started = true;
    std::size_t mark = 0;
    if (StartsWith(raw, size, kUtf8Mark)) {
      s.mark = TextEncoding::kUtf8;
      mark = sizeof kUtf8Mark;
    } else if (StartsWith(raw, size, kUtf16LeMark) || StartsWith(raw, size, kUtf16BeMark)) {
      s.mark = raw[0] == static_cast<char>(kUtf16LeMark[0]) ? TextEncoding::kUtf16Le : TextEncoding::kUtf16Be;
      mark = sizeof kUtf16LeMark;
    }
    if (byMark_) {
      s.encoding = s.mark;
    } else if (s.mark == named_ && named_ != TextEncoding::kBytes) {
      s.encoding = named_;
    } else {
      // The encoding named wins: another mark is read as characters.
      s.encoding = Unmarked(named_);
      s.otherMark = s.mark != TextEncoding::kBytes;
      mark = 0;
    }
    raw += mark;
    size -= mark;
    s.raw += mark;
  }

  bool done = false;
  std::size_t used = 0;
  if (IsUtf16(s.encoding)) {
    const bool bigEndian = IsBigEndian(s.encoding);
    char decoded[kDecodeChunk];
    for (std::size_t at = 0; at < size && !done;) {
      const std::size_t slice = size - at < 2 * kDecodeChunk ? size - at : 2 * kDecodeChunk;
      const std::size_t count = DecodeUtf16(raw + at, slice, bigEndian, &s.pending, decoded);
      done = Take(decoded, count, &used);
      s.chars += used;
      s.raw += slice;
      at += slice;
    }
  } else {
    done = Take(raw, size, &used);
    s.chars += used;
    s.raw += size;
  }
  // What follows the character that ended the reading was not taken.
  if (done) {
    s.raw = RawOffset(s.encoding, s.chars);
    s.pending = -1;
  }
  if (!firstOnly_) Remember(block, static_cast<std::size_t>(s.raw - rawBefore));
  return done;
}

void LineReader::Reset(bool firstOnly) {
  firstOnly_ = firstOnly;
  State& s = *s_;
  s.encoding = TextEncoding::kBytes;
  s.mark = TextEncoding::kBytes;
  s.otherMark = false;
  s.started = false;
  s.ended = false;
  s.pending = -1;
  s.chars = 0;
  s.raw = 0;
  s.lineStart = 0;
  s.lineLength = 0;
  s.havePiece = false;
  s.pieceStart = 0;
  s.pieceEnd = 0;
  s.pieceLength = 0;
  s.windowLength = 0;
  blockData_ = nullptr;
  blockCount_ = 0;
  freshFrom_ = 0;
  firstQuote_ = QuoteState::kFieldStart;
  recordLines_ = 1;
  unbalanced_ = false;
  text_ = "";
  textLength_ = 0;
  source_ = nullptr;
  sourceSize_ = 0;
  sourceArea_ = nullptr;
}

LineReader::Result LineReader::ReadFrom(platform::File file, std::uint64_t offset, std::uint64_t sizeLimit,
                                        char* block, std::size_t blockSize) {
  std::uint64_t remaining = sizeLimit > offset ? sizeLimit - offset : 0;
  // A first line is read into the block after the page that started it,
  // so that one of up to a block stays whole in the block.
  std::size_t filled = 0;
  std::size_t step = firstOnly_ && offset == 0 ? kFirstLineRead : blockSize;
  while (remaining > 0) {
    if (!firstOnly_ || filled >= blockSize) filled = 0;
    const std::size_t room = blockSize - filled;
    const std::size_t want = Smaller(remaining, step < room ? step : room);
    const std::ptrdiff_t got = platform::ReadBytesAt(file, offset, block + filled, want, &readError_);
    if (got < 0) return Result::kError;
    const std::size_t count = static_cast<std::size_t>(got);
    if (count > 0) {
      if (filled == 0) {
        blockData_ = block;
        blockRaw_ = offset;
        blockCount_ = 0;
      }
      blockCount_ += count;
    }
    offset += count;
    remaining = count < want ? 0 : remaining - count;
    const bool done = Consume(block + filled, count);
    filled += count;
    if (done) break;
    step = blockSize;
  }
  return Result::kText;
}

LineReader::Result LineReader::Place(platform::File file, std::uint64_t from, std::uint64_t to,
                                     std::uint64_t length, bool endsInNewline, std::uint32_t lines) {
  const State& s = *s_;
  const bool utf16 = IsUtf16(s.encoding);
  const bool bigEndian = IsBigEndian(s.encoding);
  const std::size_t unit = utf16 ? 2 : 1;
  const std::size_t size = static_cast<std::size_t>(length) * unit;
  const bool convert = s.encoding != TextEncoding::kBytes && platform::NeedsConversion(FormOf(s.encoding));
  const std::size_t convertAt = (size + kConvertedAlignment) / kConvertedAlignment * kConvertedAlignment;
  const std::size_t need = convert ? convertAt + platform::ConversionRoom(size) + 1 : size + 1;
  std::size_t capacity = 0;
  char* area = LineBuffer(need, &capacity);
  if (area == nullptr) {
    readError_ = 0;
    return Result::kError;
  }

  const std::uint64_t rawFrom = RawOffset(s.encoding, from);
  const std::uint64_t rawTo = RawOffset(s.encoding, to);
  std::uint64_t takenFrom = freshFrom_;
  std::size_t written = 0;
  if (blockData_ != nullptr && rawFrom >= blockRaw_ && rawTo <= blockRaw_ + blockCount_) {
    const char* raw = blockData_ + (rawFrom - blockRaw_);
    const std::size_t rawSize = static_cast<std::size_t>(rawTo - rawFrom);
    if (rawSize == size) {
      // As many bytes as characters: the reading counted no carriage
      // return among them, so they are not searched for one again. (One
      // written since into bytes before a resumed reading's window is kept,
      // as any other byte changed there is; the check after the read reads
      // the bytes that decide the value.)
      if (area != raw) std::memmove(area, raw, size);
      written = size;
    } else {
      written = CopyDroppingCr(raw, rawSize, area, unit, bigEndian);
    }
  } else {
    // The reading went on past the block that held the line: its bytes
    // are read again, each read into the room after what is kept.
    takenFrom = rawTo;
    for (std::uint64_t at = rawFrom; at < rawTo;) {
      std::size_t room = capacity - written;
      if (utf16) room &= ~static_cast<std::size_t>(1);
      const std::size_t want = Smaller(rawTo - at, room);
      const std::ptrdiff_t got = platform::ReadBytesAt(file, at, area + written, want, &readError_);
      if (got < 0) return Result::kError;
      if (static_cast<std::size_t>(got) < want) return Result::kChanged;
      written += CopyDroppingCr(area + written, want, area + written, unit, bigEndian);
      if (written > size) return Result::kChanged;
      at += want;
    }
  }
  // Bytes that this reading did not take (read again, or read before the
  // point it went on from) must still form the line it found; a record of
  // several lines holds newlines, and Verify compares all of its bytes.
  const std::size_t inner = endsInNewline ? size - unit : size;
  if (written != size ||
      (rawFrom < takenFrom &&
       ((lines == 1 && HoldsUnit(area, inner, unit, bigEndian, static_cast<unsigned char>(kNewline))) ||
        HoldsUnit(area, size, unit, bigEndian, static_cast<unsigned char>(kEndOfFile)) ||
        (endsInNewline && !HoldsUnit(area + inner, unit, unit, bigEndian, static_cast<unsigned char>(kNewline)))))) {
    return Result::kChanged;
  }
  source_ = area;
  sourceSize_ = size;
  sourceArea_ = area;
  if (convert) {
    char* out = area + convertAt;
    textLength_ = platform::ConvertText(FormOf(s.encoding), area, size, out);
    out[textLength_] = '\0';
    text_ = out;
    sourceAreaUsed_ = convertAt + textLength_ + 1;
  } else {
    area[size] = '\0';
    text_ = area;
    textLength_ = size;
    sourceAreaUsed_ = size + 1;
  }
  return Result::kText;
}

LineReader::Result LineReader::Select(platform::File file) {
  const State& s = *s_;
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t length;
  bool endsInNewline;
  checkTo_ = s.chars;
  textEnd_ = s.chars;
  text_ = "";
  textLength_ = 0;
  source_ = nullptr;
  sourceArea_ = nullptr;
  unbalanced_ = false;
  if (!firstOnly_) recordLines_ = 1;
  if (firstOnly_) {
    from = 0;
    to = s.ended ? s.chars - 1 : s.chars;
    length = s.pieceLength;
    endsInNewline = s.havePiece;
    checkFrom_ = 0;
    checkAfterNewline_ = false;
    finished_ = s.ended || s.havePiece || length > kLineMax;
    if (completeOnly_ && !finished_) length = 0;
  } else if (s.lineLength > 0 && (!completeOnly_ || s.ended)) {
    from = s.lineStart;
    to = s.ended ? s.chars - 1 : s.chars;
    length = s.lineLength;
    endsInNewline = false;
    finished_ = s.ended;
  } else {
    from = s.pieceStart;
    to = s.pieceEnd;
    length = s.havePiece ? s.pieceLength : 0;
    endsInNewline = true;
    // The line ended where the line after it starts.
    textEnd_ = s.lineStart;
    // An unfinished line after it, passed over, is no part of it.
    if (s.lineLength > 0) checkTo_ = s.lineStart;
    finished_ = true;
  }
  if (recordSeparator_ != '\0' && firstOnly_) {
    unbalanced_ = firstQuote_ == QuoteState::kQuoted;
  } else if (recordSeparator_ != '\0' && length > 0 && length - (endsInNewline ? 1 : 0) <= kLineMax) {
    std::uint64_t start = from;
    std::uint64_t before = 0;
    Result found = FindRecordStart(file, from, to, endsInNewline, &start, &before);
    if (found != Result::kText) return found;
    // With CompleteLines, a record whose first line opens a quoted field
    // that no line closes yet is still being written: the last finished
    // record ends before it.
    if (completeOnly_ && unbalanced_ && lastOpens_) {
      unbalanced_ = false;
      textEnd_ = from;
      checkTo_ = from;
      finished_ = true;
      endsInNewline = true;
      to = from;
      length = 0;
      before = 0;
      if (from > 0) {
        found = LineBefore(file, from, &from, &length);
        if (found != Result::kText) return found;
        start = from;
        if (length - 1 <= kLineMax) {
          found = FindRecordStart(file, from, to, true, &start, &before);
          if (found != Result::kText) return found;
        }
      }
    }
    from = start;
    length += before;
  }
  if (!firstOnly_) {
    checkAfterNewline_ = from > 0;
    checkFrom_ = from > 0 ? from - 1 : 0;
  }
  if (length == 0) return Result::kNoText;
  // The bound counts the characters before the newline.
  if (length - (endsInNewline ? 1 : 0) > kLineMax) return Result::kTooLong;
  return Place(file, from, to, length, endsInNewline, recordLines_);
}

LineReader::Result LineReader::Read(platform::File file, bool firstOnly, std::uint64_t sizeLimit, State* into) {
  s_ = into != nullptr ? into : &own_;
  Reset(firstOnly);
  const std::uint64_t limit = sizeLimit != 0 ? sizeLimit : kStackBlock;
  std::size_t size = 0;
  char* block = ReadBuffer(!firstOnly && limit > kStackBlock, &size);
  if (ReadFrom(file, 0, limit, block, size) == Result::kError) return Result::kError;
  return Select(file);
}

LineReader::Result LineReader::Resume(platform::File file, State* from, std::uint64_t sizeLimit) {
  s_ = from;
  firstOnly_ = false;
  if (sizeLimit < from->raw) {
    Reset(false);
    return Result::kMismatch;
  }
  blockData_ = nullptr;
  blockCount_ = 0;
  return GoOn(file, sizeLimit);
}

LineReader::Result LineReader::Extend(platform::File file, std::uint64_t sizeLimit) {
  if (firstOnly_ || sizeLimit < s_->raw) {
    Reset(firstOnly_);
    return Result::kMismatch;
  }
  return GoOn(file, sizeLimit);
}

LineReader::Result LineReader::GoOn(platform::File file, std::uint64_t sizeLimit) {
  State& s = *s_;
  const std::size_t windowLength = s.windowLength;
  const std::uint64_t windowStart = s.raw - windowLength;
  // The read starts early enough to hold the lines that may be selected
  // (the last finished one, the one in progress) when they began before
  // the window, so that they need not be read again; within the bound.
  const std::uint64_t lineRaw = RawOffset(s.encoding, s.havePiece ? s.pieceStart : s.lineStart);
  const std::uint64_t reach = 2 * (kLineMax + 1) * (IsUtf16(s.encoding) ? 2 : 1);
  std::uint64_t start = lineRaw < windowStart && windowStart - lineRaw <= reach ? lineRaw : windowStart;
  std::size_t size = 0;
  char* block = ReadBuffer(sizeLimit - start > kStackBlock, &size);
  if (s.raw - start > size) start = windowStart;
  const std::size_t kept = static_cast<std::size_t>(s.raw - start);
  // Once character 26 was met nothing after it counts: only what was read
  // before is read again.
  const std::size_t want = s.ended ? kept : Smaller(sizeLimit - start, size);
  const std::ptrdiff_t got = platform::ReadBytesAt(file, start, block, want, &readError_);
  if (got < 0) return Result::kError;
  const std::size_t count = static_cast<std::size_t>(got);
  if (count < kept || std::memcmp(block + kept - windowLength, s.window, windowLength) != 0) {
    Reset(false);
    return Result::kMismatch;
  }
  blockData_ = block;
  blockRaw_ = start;
  blockCount_ = count;
  freshFrom_ = s.raw;
  if (!s.ended && !Consume(block + kept, count - kept) && count == want) {
    if (ReadFrom(file, start + count, sizeLimit, block, size) == Result::kError) return Result::kError;
  }
  return Select(file);
}

LineReader::Check LineReader::Verify(platform::File file, const Decider* decider, bool readEnd) {
  const State& s = *s_;
  const bool bigEndian = IsBigEndian(s.encoding);
  const std::size_t unit = IsUtf16(s.encoding) ? 2 : 1;
  const bool endOfFileLast = s.ended && checkTo_ == s.chars;
  LineMatch match(checkAfterNewline_, source_, sourceSize_, endOfFileLast, unit, bigEndian);

  // The raw reads go through a block that does not hold the line.
  char local[kVerifyLocalBlock];
  char* const stack = AlignUp(stackBlock_, kBufferAlignment);
  char* block = stack;
  std::size_t blockSize = kStackBlock;
  if (sourceArea_ == stack) {
    const std::size_t used = (sourceAreaUsed_ + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    if (kStackBlock >= used + kVerifyLocalBlock) {
      block = stack + used;
      blockSize = kStackBlock - used;
    } else {
      block = local;
      blockSize = sizeof local;
    }
  }

  // A first line is checked from the very start, its byte-order mark
  // included; a last line from the newline before it.
  const unsigned char* mark = nullptr;
  std::size_t markLeft = firstOnly_ ? MarkOf(s.encoding, &mark) : 0;
  std::uint64_t offset = firstOnly_ ? 0 : RawOffset(s.encoding, checkFrom_);
  const std::uint64_t from = offset;
  const std::uint64_t end = RawOffset(s.encoding, checkTo_);

  // A long last line whose text is its characters, one byte each: only the
  // characters that decided the reading (from the newline before the line)
  // and the line's last bytes are read again. A changed line that keeps
  // both, and its start and end, gives the same reading.
  std::size_t decided = sourceSize_;
  if (decider != nullptr && !firstOnly_ && recordSeparator_ == '\0' && unit == 1 && text_ == source_ &&
      sourceSize_ > kPartialCheckOver) {
    decided = decider->Decided(text_, textLength_);
  }
  const bool partial = decided + kDecidingSlack + kTailChecked < sourceSize_;
  const std::uint64_t tailFrom = partial ? end - kTailChecked : end;
  std::uint64_t digest = kDigestStart;
  while (offset < end && (!partial || match.matched() < decided)) {
    std::size_t want = Smaller(end - offset, blockSize);
    if (partial && offset == from) want = Smaller(tailFrom - offset, (decided + kDecidingSlack + 7) / 8 * 8);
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
    if (!match.Take(raw, size)) return Check::kChanged;
  }
  // The characters expected at the line's end: its own, then a character
  // 26 that ended the file. Without carriage returns they are its bytes.
  const std::size_t expected = sourceSize_ + (endOfFileLast ? 1 : 0);
  const auto expectedAt = [&](std::size_t at) { return at < sourceSize_ ? source_[at] : kEndOfFile; };
  if (partial && offset < tailFrom && !readEnd && end - from == expected + (checkAfterNewline_ ? 1 : 0)) {
    // The line's end as the read found it, which the look after a value
    // reads again.
    char tail[kTailChecked];
    for (std::size_t i = 0; i < kTailChecked; ++i) tail[i] = expectedAt(expected - kTailChecked + i);
    digest = DigestBytes(digest, tail, kTailChecked);
    checked_ = Checked{from, end, offset, tailFrom, digest};
    return Check::kSame;
  }
  if (partial && offset < tailFrom) {
    // The line's end: its last bytes, carriage returns dropped, are the
    // last characters expected.
    char tail[kTailChecked];
    const std::ptrdiff_t got = platform::ReadBytesAt(file, tailFrom, tail, kTailChecked, &readError_);
    if (got < 0) return Check::kError;
    if (static_cast<std::size_t>(got) < kTailChecked) return Check::kChanged;
    digest = DigestBytes(digest, tail, kTailChecked);
    std::size_t at = expected;
    for (std::size_t i = kTailChecked; i-- > 0;) {
      if (tail[i] == kCarriageReturn) continue;
      if (at == 0 || tail[i] != expectedAt(--at)) return Check::kChanged;
    }
    checked_ = Checked{from, end, offset, tailFrom, digest};
    return Check::kSame;
  }
  // The whole line was read again (it is short, or its deciding
  // characters reach its end).
  while (offset < end) {
    const std::size_t want = Smaller(end - offset, blockSize);
    const std::ptrdiff_t got = platform::ReadBytesAt(file, offset, block, want, &readError_);
    if (got < 0) return Check::kError;
    if (static_cast<std::size_t>(got) < want) return Check::kChanged;
    digest = DigestBytes(digest, block, want);
    offset += want;
    if (!match.Take(block, want)) return Check::kChanged;
  }
  if (!match.Done()) return Check::kChanged;
  checked_ = Checked{from, end, end, end, digest};
  return Check::kSame;
}

std::uint64_t DigestBytes(std::uint64_t digest, const char* bytes, std::size_t size) {
  constexpr std::uint64_t kWordPrime = 0x9e3779b97f4a7c15ull;
  constexpr std::uint64_t kBytePrime = 0x100000001b3ull;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    digest = (digest ^ word) * kWordPrime;
    digest = digest << 31 | digest >> 33;
  }
  for (; i < size; ++i) digest = (digest ^ static_cast<unsigned char>(bytes[i])) * kBytePrime;
  return digest;
}

}  // namespace qel
