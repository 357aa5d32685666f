// What one poll of a FILE channel did, step by step, for a caller that asks
// (the stand-in host's --explain). The channel's poll fills a report only
// when it is given one; the DLL's polls are given none.
#ifndef QEL_FILE_POLL_REPORT_H_
#define QEL_FILE_POLL_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "qel_file/changed_read.h"
#include "qel_file/file_pattern.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"
#include "qel_file/scan_format.h"

namespace qel {

// Why a poll delivered no value.
enum class NoValue : std::uint8_t {
  kUnchanged,         // the file did not change
  kMissing,           // the file (or any match) is missing
  kNoAccess,          // the system denies access to the file
  kNotRegular,        // the path names no regular file
  kInUse,             // another process holds the file without sharing it
  kNotOpened,         // the open failed otherwise
  kReadFailed,        // a read failed
  kChangedUnderRead,  // the bytes that decided the text changed while they were read
  kCut,               // the last line was still being written
  kEmpty,             // the file holds no characters (or no finished line)
  kNoNewLine,         // the file grew, but by no finished line
  kNoNumber,          // the line read holds no number
  kTooLong,           // the line read has more characters than a scan takes
  kCount,
};

// The words that tell `why`: `quiet` as the line that says a channel went
// quiet ends (" (the file is missing)"), `detail` as a sentence on its own.
// `why` is below kCount.
struct NoValueWords {
  const char* quiet;
  const char* detail;
};
const NoValueWords& WordsOf(NoValue why);

// Why no value came when a status call or open failed with the system's
// error `code`: missing, no access or in use as the code says, else
// `otherwise`.
NoValue NoValueOfError(std::uint32_t code, NoValue otherwise);

// The steps of one poll. Each field is set by the step it names and keeps
// its initial value when the poll did not take that step.
class PollReport {
 public:
  // Takes a copy of the text that a read found (called once per read that
  // found text, with `size` bytes that may hold NUL bytes).
  virtual void TakeText(const char* text, std::size_t size) = 0;

  // The probe: whether it found a status, the system's error code when it
  // did not, and what it found (for a pattern the name picked and whether
  // and why the folder was listed).
  bool probed = false;
  bool statusOk = false;
  std::uint32_t statusError = 0;
  PickedFile probe{};
  // Whether the status and pick are those of the last change the channel
  // detected, so that nothing is read.
  bool seenAlready = false;
  // The second look at the bytes that decided the last value, when it was
  // due at a poll that found the file unchanged.
  bool looked = false;
  LookResult look = LookResult::kSame;
  // The read of the changed file: its outcome (with the open's error, and
  // whether it resumed and why not), and what the reader found.
  bool read = false;
  ChangedRead changed{};
  TextEncoding encoding = TextEncoding::kBytes;
  bool ended = false;
  bool finished = false;
  bool metFinishedLine = false;
  // The scan of the text, as the channel's scan went.
  bool scanned = false;
  ScanTrace trace{};
  // With CompleteLines: the reading was the one delivered last.
  bool sameReading = false;
  // The end: a value delivered, or why none was.
  bool delivered = false;
  float value = 0.0f;
  NoValue noValue = NoValue::kUnchanged;

 protected:
  ~PollReport() = default;
};

}  // namespace qel

#endif  // QEL_FILE_POLL_REPORT_H_
