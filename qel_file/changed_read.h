// The read that a changed poll makes, shared by the channel and by the
// stand-in host's --explain, which shows each of its steps.
#ifndef QEL_FILE_CHANGED_READ_H_
#define QEL_FILE_CHANGED_READ_H_

#include "qel_file/line_reader.h"
#include "qel_file/platform.h"

namespace qel {

// What a channel keeps between changed polls of a file larger than one
// read block, to go on from where its last read of it stopped.
struct ResumePoint {
  bool valid;
  platform::FileId file;
  LineReader::State state;
};

// Releases a point from ReadChangedFile; null is ignored.
void FreeResumePoint(ResumePoint* point);

enum class ReadOutcome {
  kNotRegular,        // the path names no regular file: it is not opened, or was closed unread
  kNotOpened,         // the open failed (ChangedRead::openError says why)
  kReadError,         // a read failed
  kNoText,            // the file yielded no characters
  kChangedWhileRead,  // the bytes that decided the text changed, or the file was replaced
  kCut,               // an unfinished last piece in a file that grew while it was read
  kText,              // reader->text() holds what the file holds
};

// Why a last-line read went through the whole file instead of resuming.
enum class WholeReason {
  kFirstLine,    // a first line is always read from the start
  kNothingKept,  // no earlier read to go on from
  kOtherFile,    // the path now names another file
  kShorter,      // the file is shorter than where the last read stopped
  kBytesDiffer,  // the last bytes read before are no longer there
};

// Returns a few words for `reason`, such as "the file is shorter".
const char* WholeReasonText(WholeReason reason);

struct ChangedRead {
  ReadOutcome outcome;
  // Whether the read went on from the kept point, and if not, why.
  bool resumed;
  WholeReason whole;
  // For kNotOpened, the system's error code from the open.
  std::uint32_t openError;
  // For kText and kNoText, the status that the channel is to remember as
  // seen: taken after the read when the read covered the file, else
  // `before`, so that bytes appended meanwhile are read at the next poll.
  platform::FileStatus seen;
};

// Reads the file at `openPath`, whose status `before` a probe just took, as
// a changed poll does: opens it (only when `before` is of a regular file,
// and keeps it open only when it still is one), reads its first or
// last piece into *reader (at most before.size bytes), takes the status of
// `openPath` again and reads the piece's bytes again (LineReader::Verify).
// Returns kText only when that piece is still in the file and the path
// still names the file that was read.
//
// `resume` is null, or the channel's point: a last-line read goes on from
// **resume when it is for the same file, which is at least as long and
// still holds the last bytes read. After a last-line read of more than one
// stack block the point is updated, allocated on first use (*resume stays
// null when that fails, and the next read is whole); after any other read
// or a failed check it is marked invalid. The caller owns the point and
// frees it with FreeResumePoint.
ChangedRead ReadChangedFile(const char* openPath, const platform::FileStatus& before, bool firstLine,
                            ResumePoint** resume, LineReader* reader);

}  // namespace qel

#endif  // QEL_FILE_CHANGED_READ_H_
