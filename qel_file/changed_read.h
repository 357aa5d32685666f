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
  // Whether file.volume is the volume of the path's files. It is taken at
  // the first read that keeps a point and kept while the path goes on
  // naming files (a file renamed over a path stays on its volume); after
  // the path had no status or could not be opened it is taken again, since
  // a drive or share may have been mapped anew meanwhile.
  bool volumeKnown;
  platform::FileId file;
  LineReader::State state;
};

// Releases a point from ReadChangedFile; null is ignored.
void FreeResumePoint(ResumePoint* point);

// Makes the next read that uses `point` take the volume again (see
// ResumePoint::volumeKnown); null is ignored.
void ForgetVolume(ResumePoint* point);

enum class ReadOutcome {
  kNotRegular,        // the path names no regular file: it is not opened, or was closed unread
  kNotOpened,         // the open failed (ChangedRead::openError says why)
  kReadError,         // a read failed
  kNoText,            // the file yielded no characters
  kChangedWhileRead,  // the bytes that decided the text changed while it was read
  kCut,               // an unfinished last line in a file that kept growing while it was read
  kText,              // reader->text() holds what the file holds
  kTooLong,           // the line has more than LineReader::kLineMax characters: nothing is scanned
};

// Why a last-line read went through the whole file instead of resuming.
enum class WholeReason {
  kFirstLine,    // a first line is always read from the start
  kNothingKept,  // no earlier read to go on from
  kOtherFile,    // the file opened is not the one the path's status or the last read described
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
  // For kNotOpened, the system's error code from the open; for
  // kReadError, that of the read or of the status call on the open file
  // that failed.
  std::uint32_t openError;
  std::uint32_t readError;
  // For kText, kNoText and kTooLong, the status that the channel is to remember as
  // seen, taken on the open file: after the read when the read covered the
  // file, else the status that bounded the last read, so that bytes
  // appended meanwhile are read at the next poll.
  platform::FileStatus seen;
  // For a last-line read that opened the file, the opened file's index on
  // its volume (the index half of its FileId); 0 otherwise.
  std::uint64_t fileIndex;
};

// Reads the file at `openPath`, whose status `before` a probe just took, as
// a changed poll does: opens it (only when `before` is of a regular file,
// and keeps it open only when it still is one), reads its first or last
// line into *reader, takes the status of the open file and reads the
// line's bytes again (LineReader::Verify). Everything after the open is
// about the file that was opened, whatever the path names by then: the
// read goes up to the size that the open file's status gave, and when that
// status shows that the file grew past where the read stopped, the read
// goes on to the new end (twice at most) before the last line counts.
// Returns kText only when the line is still in the file.
//
// `resume` is null, or the channel's point: a last-line read goes on from
// **resume when the open file is the point's file and the one that
// `before` describes, is at least as long and still holds the last bytes
// read; the reader works in the point's state, which is not copied. After
// a last-line read of more than one stack block (kText or kTooLong) the
// point is valid, allocated on first use (*resume stays null when that
// fails, and the next read is whole); after any other read or a failed
// check it is marked invalid. The caller owns the point and frees it with
// FreeResumePoint.
// How the file is read: its first line or its last, and whether only lines
// that the writer finished count (LineReader::SetCompleteLinesOnly).
struct ReadMode {
  bool firstLine;
  bool completeLines;
  // Which of the line's characters the reading depends on, for the check
  // after the read (LineReader::Verify); null for all of them.
  const LineReader::Decider* decider;
};

ChangedRead ReadChangedFile(const char* openPath, const platform::FileStatus& before, ReadMode mode,
                            ResumePoint** resume, LineReader* reader);

enum class LookResult {
  kSame,     // the bytes are as they were
  kChanged,  // they differ, or the file no longer holds them all
  kUnread,   // the file could not be opened or read
};

// The second look at the bytes that decided a delivered value: opens the
// file at `openPath`, reads the bytes that checked names again (those of
// [checked.from, checked.to) outside its gap; in one read when they fit in
// a page, as the bytes of most lines do, and one more for the end of a long
// line) and compares their digest with checked.digest, then closes it.
// With kUnread, *error is the system's code of the open or read that
// failed.
LookResult LookAgain(const char* openPath, const LineReader::Checked& checked, std::uint32_t* error);

}  // namespace qel

#endif  // QEL_FILE_CHANGED_READ_H_
