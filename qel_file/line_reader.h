// Picks the whole first or last line of a file as a text-mode stream would
// give it, from large raw reads; goes on over bytes appended since an
// earlier read; and checks afterwards that the bytes which decided the
// result are still in the file.
#ifndef QEL_FILE_LINE_READER_H_
#define QEL_FILE_LINE_READER_H_

#include <cstddef>
#include <cstdint>

#include "qel_file/csv_field.h"
#include "qel_file/platform.h"

namespace qel {

// How the bytes of a file are turned into characters, after its start.
enum class TextEncoding {
  kBytes,    // no byte-order mark: one byte, one character
  kUtf8,     // EF BB BF, skipped; then one byte, one character, converted as UTF-8
  kUtf16Le,  // FF FE, then two bytes per character, low byte first
  kUtf16Be,  // FE FF, then two bytes per character, high byte first
  // Named by the channel (LineReader::SetEncoding), without a mark of its
  // own: from the file's first byte on, as the three above.
  kUtf8Named,
  kUtf16LeNamed,
  kUtf16BeNamed,
};

// Returns "bytes", "UTF-8", "UTF-16LE" or "UTF-16BE", or for a named one
// without its mark "UTF-8, no mark" and so on.
const char* TextEncodingName(TextEncoding encoding);

// A file's characters follow text-mode rules: every carriage return is
// dropped and the first character 26 ends the file. A line runs up to and
// including a newline (the last one may have none) and is taken whole, up
// to kLineMax characters; a NUL is a character like any other.
//
// Characters are bytes, or in UTF-16 code units. The text of a line with a
// byte-order mark is handed on as the platform converts it
// (platform::ConvertText: natively UTF-8, on Win32 the ANSI code page);
// without a mark its bytes are the text.
//
// Positions: the characters of a file, carriage returns included, are
// numbered from 0 after its byte-order mark; character n starts at byte
// mark + n (two bytes a character in UTF-16).
//
// A reader is meant to live on the stack of one poll: it holds its own
// block for the raw reads, and a line whose text fits in that block is
// kept there. Reads of more than that block, and longer lines, go through
// one larger buffer that the module keeps for its reads (taken from the
// module's heap when another reader holds it), held until the reader goes;
// a line that needs more than that buffer (a long line to convert) takes a
// block of its own from the heap. When no memory can be had, a read that
// needs it fails as a read error does.
class LineReader {
 public:
  // The longest line scanned, in characters (carriage returns dropped,
  // its newline not counted); a longer one gives kTooLong. The README
  // promises this bound: "up to 65,536 characters".
  static constexpr std::size_t kLineMax = 65536;
  // Raw bytes per read: the stack block, and the larger buffer. A read
  // that ends past one stack block keeps its resume point, which the
  // README tells as "a file larger than 32 KiB".
  static constexpr std::size_t kStackBlock = 32768;
  static constexpr std::size_t kHeapBlock = 262144;
  // Buffers for reads start on a page boundary, where reads are fastest.
  static constexpr std::size_t kBufferAlignment = 4096;
  // How many of the last bytes read a resumed read finds unchanged before
  // it goes on: the README's "its last 4 KiB read still in place".
  static constexpr std::size_t kResumeCheck = 4096;

  // Everything a read depends on at the point where it stopped: with it, a
  // later read goes on over appended bytes exactly as a read of the whole
  // file would. Plain data; lines are kept as positions, and their text is
  // read again when the reading went on past the block that held it.
  struct State {
    TextEncoding encoding;
    // The byte-order mark that the file starts with (kBytes for none), and
    // whether it is another one than the encoding named, and read as text.
    TextEncoding mark;
    bool otherMark;
    bool started;     // the start of the file has been seen
    bool ended;       // character 26 was met: nothing after it counts
    int pending;      // a UTF-16 byte waiting for its partner, or -1
    std::uint64_t chars;  // characters taken, carriage returns included
    std::uint64_t raw;    // bytes taken: where the read stopped
    // Last-line reads: the line in progress, where its first character is
    // and how many characters it has so far.
    std::uint64_t lineStart;
    std::uint64_t lineLength;
    // Last-line reads: the last finished line; first-line reads: the first
    // line so far (havePiece once its newline was met). Its first
    // character, the position after its newline, and its length.
    bool havePiece;
    std::uint64_t pieceStart;
    std::uint64_t pieceEnd;
    std::uint64_t pieceLength;
    // The raw bytes just before `raw`, at most kResumeCheck of them.
    std::size_t windowLength;
    char window[kResumeCheck];
  };

  enum class Result {
    kText,      // text() holds the selected line
    kNoText,    // the file yielded no characters
    kTooLong,   // the selected line has more than kLineMax characters; text() is empty
    kError,     // a read failed, or no memory could be had for the line
    kChanged,   // the line's bytes, read again, no longer form the line
    kMismatch,  // Resume only: the bytes before the old end changed
  };

  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // With it on, only a line that the writer finished is selected: a last
  // line that ends in a newline or in character 26, a first line that
  // finished() (an unfinished last line is passed over; an unfinished first
  // one gives kNoText). Off after construction; kept across reads.
  void SetCompleteLinesOnly(bool on) { completeOnly_ = on; }

  // With a `separator` other than NUL, what is selected is a CSV record
  // split at it (csv_field.h): a line that goes on over every newline inside
  // a double-quoted field. The first record runs from the file's start; the
  // last one starts at the nearest line before the last line that opens a
  // quoted field which the lines after it keep open and the last line
  // closes, found from the quotes of those lines alone (they are read again
  // from the file when the read's block no longer holds them). A last line
  // that could close a quoted field but has no such line before it within
  // the bound (the look back reached the file's start, or a line that
  // neither opens nor keeps open a quoted field) is a record of its own
  // when it is one read from its start.
  // The bound of kLineMax characters holds for the whole record. NUL (the
  // default) selects lines. Kept across reads.
  void SetRecordSeparator(char separator) { recordSeparator_ = separator; }

  // How a file's bytes become characters: with `byMark` (the default) by
  // its byte-order mark, byte for byte without one; otherwise as `named`
  // says (kBytes, kUtf8, kUtf16Le or kUtf16Be), whatever the file starts
  // with: a mark of that encoding is skipped, and any other is read as
  // characters (State::otherMark). Kept across reads.
  void SetEncoding(bool byMark, TextEncoding named) {
    byMark_ = byMark;
    named_ = named;
  }
  // After a read in record mode that gave kText: whether the quotes of the
  // record do not balance within the bound (a quoted field that does not
  // close, or whose start was not found). text() then holds the last line
  // (or the first record as far as it goes), which is no record to scan.
  bool recordUnbalanced() const { return unbalanced_; }
  // The lines that the selected record spans (1 for a line).
  std::uint32_t recordLines() const { return recordLines_; }

  // Reads `file` from its start, at most `sizeLimit` bytes (the size its
  // status gave), or at most one stack block when `sizeLimit` is 0. With
  // `firstOnly` it stops after the first line; otherwise it reads to the
  // end. The reading's state goes into *into when it is not null (a
  // channel's resume point, so that it is not copied), else into the
  // reader's own.
  Result Read(platform::File file, bool firstOnly, std::uint64_t sizeLimit, State* into = nullptr);

  // Goes on from *from, the state() of an earlier last-line read of the
  // same file, up to `sizeLimit` bytes of the file: one read from just
  // before from->raw gives the bytes of from->window again and then the new
  // ones. Works in *from, which the caller keeps alive while the reader is
  // used. Returns kMismatch, with nothing selected and *from started
  // afresh, when those bytes differ or are gone; otherwise as Read, as if
  // the whole file had been read.
  Result Resume(platform::File file, State* from, std::uint64_t sizeLimit);

  // Goes on from where the last Read, Resume or Extend of a last line in
  // `file` stopped, up to `sizeLimit` bytes of the file, as Resume goes on
  // from state(): for bytes that the file gained while it was read.
  // Returns kMismatch, with nothing selected, after a first-line read, when
  // `sizeLimit` is below where the reading stopped, or when the bytes
  // before that point changed; otherwise as Resume.
  Result Extend(platform::File file, std::uint64_t sizeLimit);

  enum class Check { kSame, kChanged, kError };

  // The raw bytes that a Verify which gave kSame read: bytes [from, to) of
  // the file but those in [gapFrom, gapTo), which no check reads (none when
  // the two are equal), and their digest (DigestBytes from kDigestStart,
  // over the bytes before the gap, then over those after it).
  struct Checked {
    std::uint64_t from;
    std::uint64_t to;
    std::uint64_t gapFrom;
    std::uint64_t gapTo;
    std::uint64_t digest;
  };

  // Tells which of a line's characters decided the reading made from it.
  class Decider {
   public:
    // How many of the first characters of text[0, length) (a line's text
    // as text() gives it) the reading depends on: the field or number that
    // gave the value and the character that ended it; `length` when that
    // cannot be told.
    virtual std::size_t Decided(const char* text, std::size_t length) const = 0;

   protected:
    ~Decider() = default;
  };

  // After Read or Resume gave kText: reads again from `file` the raw bytes
  // that decided text() (a last line with the newline before it when there
  // is one, up to where the read stopped; a first line from the start of
  // the file) and tells whether they still give the same characters. A
  // last line of more than 4 KiB whose text is its bytes (no conversion)
  // is read again only from the newline before it through the characters
  // that `decider` (null: all of them) says decided the reading, and at its
  // last 32 bytes, with its newline or character 26: a change elsewhere in
  // it that keeps those, and so its start and its end, gives the same
  // reading. Those last bytes are not read again when `readEnd` is false
  // (the caller knows from the file's status that no write came during the
  // read) and the line holds no carriage return, so that the bytes that
  // checked() names are known. Each read is bounded.
  Check Verify(platform::File file, const Decider* decider = nullptr, bool readEnd = true);
  // What the last Verify that gave kSame read.
  const Checked& checked() const { return checked_; }

  // The selected line, NUL-terminated; it may hold NULs of its own, so its
  // length is length(). Valid after a Read or Resume that gave kText, while
  // the reader lives and reads nothing more.
  const char* text() const { return text_; }
  std::size_t length() const { return textLength_; }
  // Whether nothing appended to the file can change text(): it ends in a
  // newline, or is a first line, or character 26 ended the reading.
  bool finished() const { return finished_; }
  // Whether a last-line read met a line that ends in a newline (text() may
  // be a later, unfinished one).
  bool metFinishedLine() const { return s_->havePiece; }
  // Where the line of text() ends: the position just after its last
  // character, counting the newline, or the character 26 that ended a
  // line without one. Lines that end at different positions are different
  // lines, even when they hold the same text. Valid as text() is.
  std::uint64_t textEnd() const { return textEnd_; }
  // The encoding found, and where the reading stopped.
  TextEncoding encoding() const { return s_->encoding; }
  std::uint64_t end() const { return s_->raw; }
  // The state to resume from after a last-line read.
  const State& state() const { return *s_; }
  // The system's error code of the read that failed, after a Read, Resume,
  // Extend that gave kError or a Verify that gave Check::kError (0 when no
  // memory could be had for the line).
  std::uint32_t readError() const { return readError_; }

 private:
  // Takes raw[0, size), the next bytes of the file. Returns true when
  // nothing after them matters.
  bool Consume(const char* raw, std::size_t size);
  // Characters chars[0, size) in last-line or first-line mode, the first at
  // position s_->chars. Set *used to how many they took (all, or up to the
  // one that ended the reading) and return true when nothing after them
  // matters.
  bool Take(const char* chars, std::size_t size, std::size_t* used);
  bool TakeLast(const char* chars, std::size_t size, std::size_t* used);
  bool TakeFirst(const char* chars, std::size_t size, std::size_t* used);
  // TakeFirst in record mode: goes on past a newline inside quotes.
  bool TakeFirstRecord(const char* chars, std::size_t size, std::size_t* used);
  // Record mode, a last-line read: the last line is characters [from, to)
  // of the file (`endsInNewline` whether its last is a newline). Sets *start
  // to where its record starts and *before to the characters of the record
  // before the line (carriage returns not counted), and unbalanced_.
  Result FindRecordStart(platform::File file, std::uint64_t from, std::uint64_t to, bool endsInNewline,
                         std::uint64_t* start, std::uint64_t* before);
  // The line that ends with the newline at position end - 1: sets *start
  // to its first character and *length to its characters with the newline
  // (carriage returns not counted; past kLineMax + 1 it stops counting).
  Result LineBefore(platform::File file, std::uint64_t end, std::uint64_t* start, std::uint64_t* length);
  // Starts a read from the start of the file.
  void Reset(bool firstOnly);
  // Goes on from *s_, the state of a last-line read, up to `sizeLimit`:
  // the work of Resume and Extend.
  Result GoOn(platform::File file, std::uint64_t sizeLimit);
  // Reads and takes blocks from byte `offset` until `sizeLimit` or the end.
  Result ReadFrom(platform::File file, std::uint64_t offset, std::uint64_t sizeLimit, char* block,
                  std::size_t blockSize);
  // Makes text() from the state.
  Result Select(platform::File file);
  // Puts characters [from, to) of the file, `length` of them once
  // carriage returns are dropped, into a buffer as the line's text, from
  // the block last read when it holds them, else read again from `file`.
  // A record of several lines (`lines` above 1) holds newlines of its own.
  Result Place(platform::File file, std::uint64_t from, std::uint64_t to, std::uint64_t length, bool endsInNewline,
               std::uint32_t lines = 1);
  // A buffer of at least `size` bytes for a line: the stack block, the
  // module's larger buffer, or a block of the reader's own; null when no
  // memory can be had.
  char* LineBuffer(std::size_t size, std::size_t* capacity);
  // The block for raw reads: the larger buffer when `large` and it can be
  // had, else the stack block.
  char* ReadBuffer(bool large, std::size_t* size);
  // Adds raw[0, size), the bytes just taken, to the window.
  void Remember(const char* raw, std::size_t size);

  bool firstOnly_ = false;
  bool completeOnly_ = false;
  // Record mode (SetRecordSeparator): the separator, or NUL for lines; a
  // first-record read's quote state; what the selected record is.
  char recordSeparator_ = '\0';
  bool byMark_ = true;
  TextEncoding named_ = TextEncoding::kBytes;
  QuoteState firstQuote_ = QuoteState::kFieldStart;
  std::uint32_t recordLines_ = 1;
  bool unbalanced_ = false;
  // Whether the last line that FindRecordStart looked at opens a quoted
  // field that it leaves open, read from its start.
  bool lastOpens_ = false;
  State own_;
  State* s_ = &own_;
  // The block last read: its bytes, the file offset of its first, its count.
  const char* blockData_ = nullptr;
  std::uint64_t blockRaw_ = 0;
  std::size_t blockCount_ = 0;
  // Where the bytes that this reading took start: 0 for a whole read, the
  // point that a resumed one went on from.
  std::uint64_t freshFrom_ = 0;
  // The larger buffer while the reader holds it, and a block of its own.
  char* large_ = nullptr;
  char* ownHeap_ = nullptr;
  std::size_t ownHeapSize_ = 0;
  // The selected line's characters as the file holds them (carriage
  // returns dropped), where they lie, and the text made from them.
  const char* source_ = nullptr;
  std::size_t sourceSize_ = 0;
  const char* sourceArea_ = nullptr;
  std::size_t sourceAreaUsed_ = 0;
  const char* text_ = "";
  std::size_t textLength_ = 0;
  bool finished_ = false;
  // Where Verify starts (at the first character, or at the newline before
  // it) and stops: where the reading stopped, or where the line after the
  // selected one starts when that unfinished line was passed over.
  std::uint64_t checkFrom_ = 0;
  bool checkAfterNewline_ = false;
  std::uint64_t checkTo_ = 0;
  Checked checked_ = {};
  std::uint64_t textEnd_ = 0;
  std::uint32_t readError_ = 0;
  char stackBlock_[kStackBlock + kBufferAlignment];
};

// A digest of bytes, taken eight at a time (a multiply, a rotation) and
// the rest one at a time, so that a long line costs little more than its
// read: DigestBytes(DigestBytes(kDigestStart, a), b) is the digest of the
// bytes of a followed by those of b when the size of a is a multiple of 8.
// Every step is a bijection of the digest, so a change of one byte, or of
// the bytes of one word, always changes it.
constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325ull;
std::uint64_t DigestBytes(std::uint64_t digest, const char* bytes, std::size_t size);

// Frees the large buffer that the module keeps for its reads, unless a read
// holds it now. Called when the module's last channel goes, so that a host
// that unloads the module loses nothing, and by the fault-injection build,
// whose tests count allocations.
void ReleaseSpareReadBuffer();

}  // namespace qel

#endif  // QEL_FILE_LINE_READER_H_
