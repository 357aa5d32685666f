// Picks the first or last line of a file the way a text-mode stream read
// with fgets(buffer, 256, file) would see it, from large raw reads.
#ifndef QEL_FILE_LINE_READER_H_
#define QEL_FILE_LINE_READER_H_

#include <cstddef>
#include <cstdint>

#include "qel_file/platform.h"

namespace qel {

// How the bytes of a file are turned into characters, after its start.
enum class TextEncoding {
  kBytes,    // no byte-order mark: one byte, one character
  kUtf8,     // EF BB BF, skipped; then one byte, one character
  kUtf16Le,  // FF FE, then two bytes per character, low byte first
  kUtf16Be,  // FE FF, then two bytes per character, high byte first
};

// Returns "bytes", "UTF-8", "UTF-16LE" or "UTF-16BE".
const char* TextEncodingName(TextEncoding encoding);

// A file's characters follow text-mode rules: every carriage return is
// dropped and the first character 26 ends the file. They are cut into
// pieces, each running up to and including a newline but holding at most
// kPieceMax characters; a NUL is a character like any other.
//
// A UTF-16 code unit from 0 to 0xFF is that character, any other is '?';
// a final odd byte is dropped.
//
// A reader is meant to live on the stack of one poll: it holds its own
// block for the raw reads and takes no memory elsewhere, except that a
// last-line read of a file larger than that block goes through one larger
// buffer from the module's heap (of at most kHeapBlock bytes, and no larger
// than the file), released before Read returns (if it cannot be had, the
// stack block serves).
class LineReader {
 public:
  static constexpr std::size_t kPieceMax = 255;
  // Raw bytes per read: the stack block, and the larger buffer.
  static constexpr std::size_t kStackBlock = 32768;
  static constexpr std::size_t kHeapBlock = 262144;
  // Buffers for reads start on a page boundary, where reads are fastest.
  static constexpr std::size_t kBufferAlignment = 4096;

  enum class Result { kText, kNoText, kError };

  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads `file` from its current position, at most `sizeLimit` bytes (the
  // size its status gave), or at most one stack block when `sizeLimit` is 0.
  // With `firstOnly` it stops after the first piece; otherwise it reads to
  // the end. On kText, text() holds the last piece read; kNoText means the
  // file yielded no characters and kError that a read failed.
  Result Read(platform::File file, bool firstOnly, std::uint64_t sizeLimit);

  // The selected piece, NUL-terminated; it may hold NULs of its own, so its
  // length is length(). Valid after Read returned kText, until the next Read.
  const char* text() const { return piece_; }
  std::size_t length() const { return pieceLength_; }
  // The encoding found by the last Read.
  TextEncoding encoding() const { return encoding_; }

 private:
  // The line being read: how many characters it has so far, and the last
  // kPieceMax of them.
  struct Line {
    std::uint64_t length = 0;
    std::size_t tailLength = 0;
    char tail[kPieceMax];

    // Adds the characters of raw[0, size), carriage returns dropped.
    void Append(const char* raw, std::size_t size);
  };

  // Characters chars[0, size) in last-line or first-line mode. Return true
  // when nothing after them matters.
  bool TakeLast(const char* chars, std::size_t size);
  bool TakeFirst(const char* chars, std::size_t size);
  // Makes the piece that ends `line` the selected one.
  void SelectEndOf(const Line& line);

  TextEncoding encoding_ = TextEncoding::kBytes;
  Line line_;
  bool havePiece_ = false;
  std::size_t pieceLength_ = 0;
  char piece_[kPieceMax + 1] = {};
  char stackBlock_[kStackBlock + kBufferAlignment];
};

}  // namespace qel

#endif  // QEL_FILE_LINE_READER_H_
