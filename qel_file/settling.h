// Which reading a poll delivers, from what the poll saw of the file: the
// rules that hold a reading back until the file shows it finished, in one
// place. Settling makes no file call; the channel's KnownFile makes the
// reads and looks it asks for and hands their findings in.
//
// A status shows a write by its time and size, at the file system's time
// resolution, and may show it before the write's bytes have landed. So a
// read that began less than the resolution after the file's time is racy.
// Times from another clock (a share whose server runs fast or slow) are
// judged on the host's clock instead: a status whose time lies ahead of
// the host's clock, or before the last poll that read or looked ahead of
// the one that first found it (up to kOtherClockReach), by more than the
// resolution keeps its readings racy until the resolution has passed since
// its first read.
//
// Two kinds of reading wait: a cut last line (no newline, after lines that
// had one: a write that crosses a page, seen half-way) and a whole read of
// a racy rewrite (a file truncated and written anew shows whole pages of
// its new text while they land). A waiting reading is judged at the next
// poll by what the file shows then, and waits no longer:
// - the status unchanged and its bytes in place: delivered;
// - its bytes in place in a changed file: the file grew, an append. The
//   newest finished line there is delivered (the waiting line itself when
//   it was finished, not when other characters continued it), and a newer
//   unfinished last line waits in turn;
// - its bytes gone (rewritten, truncated, replaced): it was a whole
//   version when its read was not racy, or when the file now is another
//   of its size written at least the resolution later (within one step
//   where steps are coarser than the clock); it is delivered then, and
//   what this poll read waits its turn, so that neither is lost. A page of
//   a longer version still being written, or bytes that changed under a
//   status that did not (on times as fine as the clock), are dropped, as
//   is a cut line whose read was racy; what this poll read is then
//   delivered when it needs no wait of its own.
// With CompleteLines only finished lines are read, and a reading that was
// delivered is not delivered again: that is decided first, then the wait.
#ifndef QEL_FILE_SETTLING_H_
#define QEL_FILE_SETTLING_H_

#include <cstdint>

#include "qel_file/changed_read.h"
#include "qel_file/delivered_reading.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"

namespace qel {

// How far behind the previous poll a new modification time may lie and
// still come from a clock that runs slow (a share's server). An older time
// was set by a program after it wrote the file (cp -p, tar, rsync, touch),
// so the bytes it shows have landed.
constexpr std::int64_t kOtherClockReach = 600 * platform::kNanosPerSecond;

// The time resolution that the modification time of `status` shows, in
// nanoseconds: 1 for a time with a fraction of a second, a second for a
// whole odd second, 2 s (FAT's step) for a whole even second.
std::int64_t ResolutionShownBy(const platform::FileStatus& status);

// What a changed poll's read found, as the poll hands it in.
struct ReadShown {
  // The status that the read remembers as seen (ChangedRead::seen).
  platform::FileStatus seen;
  // Whether the read found a line (ReadOutcome::kText); the rest is
  // meaningful only then.
  bool text;
  // Whether the read went on from where the last one stopped: the file
  // only grew.
  bool resumed;
  // The line: whether it ends in a newline or is otherwise finished
  // (LineReader::finished), whether a finished line came before it in a
  // last-line read (LineReader::metFinishedLine), whether the read was of
  // the first line, where it ends (LineReader::textEnd) and the bytes that
  // decided it (LineReader::checked).
  bool finished;
  bool metFinishedLine;
  bool firstLine;
  std::uint64_t end;
  LineReader::Checked bytes;
  // Whether the scan read a number from it, and the number.
  bool converted;
  float value;
};

// What a poll delivers.
struct Verdict {
  bool deliver;
  float value;
  // Whether the reading this poll read waits for the next poll.
  bool waits;
  // With CompleteLines: the reading read is the one delivered last.
  bool sameReading;
};

class Settling {
 public:
  // Nothing known, nothing waits: as at creation.
  void Start();

  // A poll's probe found the status `status`, before any look or read of
  // the poll. A status not probed before was made after the last poll that
  // read or looked (whether or not this poll reads it): what a time from
  // another clock is told by, with no clock read at a poll that makes the
  // status call alone.
  void Probed(const platform::FileStatus& status);

  // Whether a poll that finds the status unchanged looks at bytes of the
  // file, and at which: those of the reading that waits, else those that
  // decided the last value (while its status may not have shown every
  // write, and once after each value).
  bool WantsLook() const { return waiting_ || decidedLooks_; }
  const LineReader::Checked& LookBytes() const { return waiting_ ? held_.bytes : decided_; }

  // That look, begun at `start`, found the bytes `found`. Delivers the
  // reading that waited when they are in place; when they changed, the
  // poll reads the file and the reading is judged gone. A look that could
  // not read leaves the reading waiting.
  Verdict Looked(std::int64_t start, LookResult found);

  // A read, begun at `start`, counted a change of the file as seen, with
  // the status `seen`; `sameFile` is false when a pattern picked another
  // file, whose bytes say nothing of the last one's.
  void ChangeSeen(std::int64_t start, const platform::FileStatus& seen, bool sameFile);

  // What a changed poll then hands in, in this order, before Judge:
  // The read `shown`, begun at `start`, and its scan. With `completeLines`
  // (the channel's CompleteLines) a reading found again is not delivered
  // again: that is decided first.
  void Found(std::int64_t start, const ReadShown& shown, bool completeLines);
  // Whether the reading that waits is judged by a look at its bytes
  // (LookBytes()) in the file read; then WaitingFound with the look's
  // result.
  bool WantsWaitingLook() const { return waiting_ && !heldGone_; }
  void WaitingFound(LookResult found);
  // Whether the read is racy and whole but may be an append to the last
  // value's file, so that a look at the bytes that decided that value
  // tells (DecidedBytes()); then DecidedFound.
  bool WantsDecidedLook(const ReadShown& shown) const;
  const LineReader::Checked& DecidedBytes() const { return decided_; }
  void DecidedFound(LookResult found) { decidedInPlace_ = found == LookResult::kSame; }
  // Whether the newest finished line of the file is wanted: the waiting
  // reading's bytes are in place and the read's last line is cut. Then
  // FinishedLine with that line, read with CompleteLines on.
  bool WantsFinishedLine(const ReadShown& shown) const;
  void FinishedLine(const ReadShown& newest);

  // Decides what the changed poll whose read found `shown` delivers, and
  // what waits.
  Verdict Judge(const ReadShown& shown);

 private:
  // A reading kept for a later poll: the bytes that decided it, the status
  // its read saw, its value, for CompleteLines its Reading, and whether it
  // was a cut line and its read racy.
  struct Held {
    LineReader::Checked bytes;
    platform::FileStatus seen;
    float value;
    Reading reading;
    bool cut;
    bool racy;
  };

  // The resolution of the file's times as learned so far, at least the
  // clock's tick; and whether a read or look begun at `start` is racy.
  std::int64_t Resolution() const;
  bool Racy(std::int64_t start) const { return start < settlesAt_; }
  // `held` is delivered: its bytes decide the value from now on, and the
  // next unchanged poll looks at them.
  Verdict Deliver(const Held& held);
  // The reading of `shown` as Held.
  Held HeldOf(std::int64_t start, const ReadShown& shown) const;

  // The finest resolution that the file's times have shown (nanoseconds;
  // 0 before any), since the volume `volume_` was first seen.
  std::int64_t finest_;
  std::uint64_t volume_;
  // The host's clock at the start of the last read or look (0 before any).
  std::int64_t lastClockAt_;
  // The status that the last probe found, the clock at the first read of
  // it, and lastClockAt_ when it was first found (0 for none).
  bool probedKnown_;
  platform::FileStatus probed_;
  std::int64_t probedFirstAt_;
  std::int64_t probedAfter_;
  // The status last seen by a read, and from when reads and looks see every
  // write that it shows (on the host's clock).
  bool statusKnown_;
  platform::FileStatus status_;
  std::int64_t settlesAt_;
  // The bytes that decided the last value and the status its read saw
  // (haveDecided_ false before the first value and after a new pick);
  // whether unchanged polls look at them again.
  bool haveDecided_;
  LineReader::Checked decided_;
  platform::FileStatus decidedSeen_;
  bool decidedLooks_;
  // The reading that waits, and what this poll found of it.
  bool waiting_;
  Held held_;
  bool heldGone_;
  bool heldInPlace_;
  // This poll's findings: its reading, whether it is new (with
  // CompleteLines, not the one delivered last found again), whether the
  // decided bytes are still in place, and the newest finished line.
  Held read_;
  bool fresh_;
  bool sameReading_;
  bool decidedInPlace_;
  bool haveFinished_;
  ReadShown finished_;
  // CompleteLines: the reading found last (held while no other came), and
  // the one held before the last change seen, which a read that finds it
  // again does not deliver.
  Reading last_;
  Reading previous_;
};

}  // namespace qel

#endif  // QEL_FILE_SETTLING_H_
