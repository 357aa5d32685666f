#include "qel_file/line_reader.h"

namespace qel {

namespace {
constexpr char kCarriageReturn = '\r';
constexpr char kEndOfFile = 26;  // Ctrl-Z
}  // namespace

LineReader::Result LineReader::Read(platform::File file, bool firstOnly) {
  char* current = pieces_[0];
  last_ = pieces_[1];
  std::size_t length = 0;
  bool havePiece = false;

  for (bool ended = false; !ended;) {
    const std::ptrdiff_t got = platform::ReadBytes(file, block_, sizeof block_);
    if (got < 0) return Result::kError;
    ended = got == 0;
    for (std::ptrdiff_t i = 0; i < got; ++i) {
      const char c = block_[i];
      if (c == kCarriageReturn) continue;
      if (c == kEndOfFile) {
        ended = true;
        break;
      }
      current[length++] = c;
      if (c == '\n' || length == kPieceMax) {
        current[length] = '\0';
        char* done = current;
        current = last_;
        last_ = done;
        havePiece = true;
        length = 0;
        if (firstOnly) return Result::kText;
      }
    }
  }
  if (length > 0) {
    current[length] = '\0';
    last_ = current;
    havePiece = true;
  }
  return havePiece ? Result::kText : Result::kNoText;
}

}  // namespace qel
