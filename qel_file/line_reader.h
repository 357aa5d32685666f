// Picks the first or last line of a file the way a text-mode stream read
// with fgets(buffer, 256, file) would see it, from large raw reads.
#ifndef QEL_FILE_LINE_READER_H_
#define QEL_FILE_LINE_READER_H_

#include <cstddef>

#include "qel_file/platform.h"

namespace qel {

// Text-mode rules: every carriage return is dropped and the first byte 26
// ends the file. The file is cut into pieces, each running up to and
// including a newline but holding at most kPieceMax characters; a NUL byte
// is a character like any other.
class LineReader {
 public:
  static constexpr std::size_t kPieceMax = 255;
  // Raw bytes per system call.
  static constexpr std::size_t kBlockSize = 16384;

  enum class Result { kText, kNoText, kError };

  // Reads `file` from its current position. With `firstOnly` it stops after
  // the first piece; otherwise it reads to the end. On kText, text() holds
  // the last piece read; kNoText means the file yielded no characters and
  // kError that a read failed.
  Result Read(platform::File file, bool firstOnly);

  // The selected piece, NUL-terminated. Valid after Read returned kText,
  // until the next Read.
  const char* text() const { return last_; }

 private:
  char pieces_[2][kPieceMax + 1];
  char* last_ = pieces_[0];
  char block_[kBlockSize];
};

}  // namespace qel

#endif  // QEL_FILE_LINE_READER_H_
