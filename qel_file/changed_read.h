// The read that a changed poll makes, shared by the channel and by the
// stand-in host's --explain, which shows each of its steps.
#ifndef QEL_FILE_CHANGED_READ_H_
#define QEL_FILE_CHANGED_READ_H_

#include "qel_file/file_pattern.h"
#include "qel_file/line_reader.h"

namespace qel {

enum class ReadOutcome {
  kNotOpened,         // no regular file could be opened
  kReadError,         // a read failed
  kNoText,            // the file yielded no characters
  kChangedWhileRead,  // text was read, but the file changed meanwhile
  kText,              // reader->text() holds the piece of one version
};

// Reads the file at `openPath`, which the probe `before` of `target` found,
// as a changed poll does: opens it (regular files only), reads its first or
// last piece into *reader, at most before.status.size bytes, closes it, and
// when it gave text probes `target` again. Returns kText only when that
// probe sees the same file unchanged.
ReadOutcome ReadChangedFile(const WatchTarget& target, const char* openPath, const PickedFile& before,
                            bool firstLine, LineReader* reader);

}  // namespace qel

#endif  // QEL_FILE_CHANGED_READ_H_
