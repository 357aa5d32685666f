// What a FILE channel knows of its file between polls, and the rules over
// it: which file it last saw, where its last read stopped, the pick of a
// pattern with its folder watch, the bytes that decided the last value,
// the reading delivered last, why no value came and for how long. One
// object whose fields only its own operations change; the poll calls them
// in turn.
#ifndef QEL_FILE_KNOWN_FILE_H_
#define QEL_FILE_KNOWN_FILE_H_

#include <cstdint>

#include "qel_file/changed_read.h"
#include "qel_file/channel_column.h"
#include "qel_file/delivered_reading.h"
#include "qel_file/file_pattern.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"
#include "qel_file/poll_report.h"
#include "qel_file/settling.h"

namespace qel {

// What a channel whose File is a pattern keeps, in one block from the
// module's heap.
struct PatternPick {
  // The last component of the File, which holds the wildcards.
  const char* pattern;
  // The rest of the File, NUL-terminated: empty, or ending in a separator.
  char* folder;
  // Room for `folder` followed by a picked name: the path that is opened.
  char* openPath;
  // Where in openPath the picked name goes.
  char* openName;
  // The name picked at the last detected change.
  char picked[platform::kMaxNameLength + 1];
  // The folder's watch and the last listing's pick, made at the first poll.
  PatternState listing;
};

// How long no value has come, for StaleAfter.
class QuietTimer {
 public:
  // What the line about the quiet is to say, if anything.
  enum class Turn { kNone, kStale, kValuesAgain };

  // Starts the timer at creation, `staleAfterMs` 0 for none.
  void Start(std::uint32_t staleAfterMs);
  // Whether StaleAfter is set.
  bool on() const { return staleAfterMs_ != 0; }
  // Counts the time since the last poll at a poll that delivered a value or
  // not, and sets *quietFor to how long no value had come. Returns kStale
  // once when no value has come for staleAfterMs, and kValuesAgain at the
  // first value after that.
  Turn Track(bool delivered, std::uint64_t* quietFor);

 private:
  // StaleAfter in milliseconds, or 0 when not set; platform::MonotonicMillis
  // at the last poll (or creation); how long no value has come, summed
  // from poll to poll so that the clock's wrap does no harm; and whether the
  // line that says no value came has been written since.
  std::uint32_t staleAfterMs_;
  std::uint32_t lastPollAt_;
  std::uint64_t quietMs_;
  bool staleLogged_;
};

// Whether a read with `outcome` counts the change it read as seen: it
// found a line, no text, a line too long or no regular file. The others
// failed, and the change is read again at the next poll.
inline bool CountsAsSeen(ReadOutcome outcome) {
  return outcome == ReadOutcome::kText || outcome == ReadOutcome::kNoText || outcome == ReadOutcome::kTooLong ||
         outcome == ReadOutcome::kNotRegular;
}

class KnownFile {
 public:
  // Sets up what is known of `path` (the File, borrowed for the channel's
  // life) before the first poll: nothing. A pattern (ClassifyPath) gets its
  // block, whose texts borrow `path`. Returns false when memory runs out,
  // with nothing left allocated.
  bool Start(const char* path, std::uint32_t staleAfterMs);
  // Frees what Start and the polls allocated, the folder watch too.
  void Release();

  // Takes the status of the File now into *now (ProbeTarget): of the path,
  // or for a pattern of its newest match, through the folder's watch.
  // Returns false when there is none; then *error is the system's error
  // code of the call that failed (0 for a pattern without a match), that
  // is why no value came, and the volume is taken again at the next read.
  bool Probe(PickedFile* now, std::uint32_t* error);
  // Whether `now` is what was seen at the last detected change: the same
  // status and, for a pattern, the same pick.
  bool SeenAlready(const PickedFile& now) const;
  // Whether a poll that finds the file unchanged looks at its bytes again
  // (Settling::WantsLook): a reading waits for that look, or the last
  // value was delivered since, or its status may not show every write yet.
  bool WantsLook() const { return settling_.WantsLook(); }

  // Reads the changed file `now` as ReadChangedFile does, into *reader,
  // going on from where the last read stopped when it can. A read that
  // failed (not opened, a read error, the text changed under it or cut)
  // leaves the change unseen, so that the next poll reads it again; any
  // other outcome (CountsAsSeen) remembers its status (and the pick) as
  // seen and tells Settling so; the reading that waits is then judged by
  // this poll (Examine, Judge). Every outcome but kText is why no value
  // came.
  // With `column` (null for none), the column checks the read first
  // (ChannelColumn::AfterRead): a read that found another file than its
  // header's counts as one that failed.
  ChangedRead ReadChange(const PickedFile& now, ReadMode mode, LineReader* reader, ChannelColumn* column = nullptr);
  // With Column: the header of `now` could not be read (ChannelColumn::
  // ReadHeader), for `why` with the system's `error`; the change is read
  // again at the next poll.
  void HeaderUnread(NoValue why, std::uint32_t error) { NoValueFor(why, error); }

  // Hands Settling the read `shown` of `now`, made by ReadChange, with the
  // channel's `completeLines`, and makes the looks it asks for: at the
  // bytes of the reading that waits, and at those that decided the last
  // value (Settling::Found, WantsWaitingLook, WantsDecidedLook). Returns
  // whether it also wants the newest finished line of the file
  // (ReadFinishedLine, then FinishedLine).
  bool Examine(const PickedFile& now, const ReadShown& shown, bool completeLines);
  // Reads the file `now` again as ReadChange did with `mode`, but counting
  // only lines that the writer finished, into *reader, going on from where
  // ReadChange stopped when it can (so that it costs about one page). The
  // outcome is ReadChangedFile's.
  ChangedRead ReadFinishedLine(const PickedFile& now, ReadMode mode, LineReader* reader);
  void FinishedLine(const ReadShown& newest) { settling_.FinishedLine(newest); }
  // What the changed poll whose read found `shown` delivers and what waits
  // (Settling::Judge); a delivery ends why no value came, a wait or a
  // reading found again is why.
  Verdict Judge(const ReadShown& shown);
  // The look at Settling::LookBytes() in the file `now`, at a poll that
  // found it unchanged. When the bytes changed, the next read is whole
  // (they may lie anywhere that the last read covered). With kUnread,
  // *error is the system's code of the call that failed. *verdict says
  // whether the reading that waited is delivered now.
  LookResult LookAgain(const PickedFile& now, std::uint32_t* error, Verdict* verdict);

  // The scan of the text read found no number (or, with Column, `why`
  // says what else kept the record from giving one), which is why no value
  // came. Returns true at the first such poll since a value, which says so
  // in the log.
  bool NoNumber(NoValue why = NoValue::kNoNumber);
  // The line read is too long to scan (ReadOutcome::kTooLong), which is
  // why no value came. Returns true at the first such poll since a value,
  // which says so in the log.
  bool TooLong();
  // Why the last poll that read the file, or found no status, delivered no
  // value, and the system's error code behind it (0 when no call failed).
  NoValue why() const { return why_; }
  std::uint32_t whyError() const { return whyError_; }

  // Whether StaleAfter is set, and its timer at a poll (QuietTimer::Track).
  bool tracksQuiet() const { return quiet_.on(); }
  QuietTimer::Turn TrackQuiet(bool delivered, std::uint64_t* quietFor) { return quiet_.Track(delivered, quietFor); }

  // The path that reads of `now` open: the File itself, or the pattern's
  // folder followed by the name picked (valid until the next call).
  const char* OpenPath(const PickedFile& now);

 private:
  // No value came, for `why` with the system's `error`.
  void NoValueFor(NoValue why, std::uint32_t error);
  // A value was delivered: the logs of a line without a number or too long
  // may come again, and nothing is missing.
  void ValueCame();

  // The File.
  const char* path_;
  // The status that the read of the last detected change gave to remember
  // as seen (ChangedRead::seen): time, size, FileId and, on Win32, creation
  // time. Meaningful only once `seen_` is true.
  platform::FileStatus lastStat_;
  // False after creation: nothing has been seen yet.
  bool seen_;
  // Set when the File is a pattern; null otherwise.
  PatternPick* pick_;
  // Where the last read of a file larger than one block stopped; null until
  // the channel first reads such a file.
  ResumePoint* resume_;
  // Which reading a poll delivers, and what waits; and when the last
  // ReadChange began (platform::WallClockNanos).
  Settling settling_;
  std::int64_t readStart_;
  // Whether a poll since the last value said that a line held no number,
  // and that a line was too long to scan.
  bool noNumberLogged_;
  bool tooLongLogged_;
  NoValue why_;
  std::uint32_t whyError_;
  QuietTimer quiet_;
};

}  // namespace qel

#endif  // QEL_FILE_KNOWN_FILE_H_
