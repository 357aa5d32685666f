// Whether a channel's last reading of its file has settled, so that the
// file's status alone tells when it changes again.
//
// A status shows a write by its time and size, at the file system's time
// resolution, and may show it before the write's bytes have landed. So a
// reading whose read began less than that resolution after the file's
// modification time (a racy reading, as the clock that stamps the times
// tells) is not trusted by the status: every later poll that finds the
// status unchanged reads the bytes that decided the value again (a look),
// until a look begins at least the resolution after the file's time.
//
// Two kinds of reading wait for the next poll's look before they are
// delivered: a last line without its newline after lines that ended in one
// (a writer cut it, as a write that crosses a page is seen half-way), and a
// whole read of a racy rewrite (a file truncated and written anew shows
// whole pages of the new text while they land). The look delivers the
// reading when it finds the same bytes, racy or not; when it does not, what
// that poll reads takes the reading's place and may wait in turn.
#ifndef QEL_FILE_SETTLING_H_
#define QEL_FILE_SETTLING_H_

#include <cstdint>

#include "qel_file/changed_read.h"
#include "qel_file/delivered_reading.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"

namespace qel {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// The modification time of `status` in nanoseconds since 1970.
std::int64_t TimeNanos(const platform::FileStatus& status);

// The time resolution that the modification time of `status` shows, in
// nanoseconds: 1 for a time with a fraction of a second, a second for a
// whole odd second, 2 s (FAT's step) for a whole even second.
std::int64_t ResolutionShownBy(const platform::FileStatus& status);

// The moment (nanoseconds since 1970, on the clock of
// platform::WallClockNanos) from which a read or a look that begins sees
// every write that the status `seen` shows: its time plus `resolution`.
// A read or look that begins before it is racy.
inline std::int64_t SettlesAt(const platform::FileStatus& seen, std::int64_t resolution) {
  return TimeNanos(seen) + resolution;
}

struct Settling {
  // A reading that waits for the next poll's look: the bytes that decided
  // it, the status its read saw, the value and, for CompleteLines, the
  // reading to remember once it is delivered.
  struct Waiting {
    LineReader::Checked bytes;
    platform::FileStatus seen;
    float value;
    Reading reading;
  };

  // The finest resolution that the file's times have shown (nanoseconds;
  // 0 before any), since the volume `volume` was first seen.
  std::int64_t finest;
  std::uint64_t volume;
  // The bytes that decided the last value delivered, and the status that
  // its read saw; `haveDecided` is false before the first value.
  bool haveDecided;
  LineReader::Checked decided;
  platform::FileStatus decidedSeen;
  // Whether the next poll that finds the status unchanged looks at the
  // decided bytes again.
  bool lookDue;
  // SettlesAt of the status last seen.
  std::int64_t settlesAt;
  bool waiting;
  Waiting held;

  // Nothing known, nothing due: as at creation.
  void Start();

  // The resolution of the file whose status a read saw as `seen`, learned
  // from its times so far and this one, and at least the clock's tick.
  // Remembers SettlesAt(seen) in settlesAt.
  std::int64_t Learn(const platform::FileStatus& seen);

  // Whether the reading that a read which began at `start` (WallClockNanos)
  // found in `openPath` is to wait for the next poll's look: its text is a
  // cut last line (`cutLine`: no newline, after lines that ended in one),
  // or the read was racy and whole, unless the file only grew since the
  // last value delivered (the bytes that decided it are still in place in
  // a longer file of the same id; one look at them tells). Needs `read`'s
  // outcome to be kText; learns the resolution from read.seen.
  bool MustWait(std::int64_t start, const char* openPath, const ChangedRead& read, bool cutLine);

  // The reading `reading` waits (after MustWait said so).
  void Wait(const Waiting& reading);

  // A read counted a change as seen: the reading that waited is dropped
  // and no look is due, until the read's own reading says otherwise. When
  // the read was of another file than the last value's (`sameFile` false:
  // a pattern picked another), the bytes that decided that value say
  // nothing of this one.
  void Replaced(bool sameFile);

  // A value was delivered, decided by the bytes `checked` of the file whose
  // status the read saw as `seen`: the next unchanged poll looks at them.
  void Delivered(const LineReader::Checked& checked, const platform::FileStatus& seen);

  // Whether an unchanged poll looks, and at which bytes: those of the
  // reading that waits, else the decided ones.
  bool LookDue() const { return waiting || lookDue; }
  const LineReader::Checked& LookBytes() const { return waiting ? held.bytes : decided; }

  // A look that began at `start` found the bytes of LookBytes() unchanged.
  // Returns the reading that waited, to be delivered now (its bytes are then
  // the decided ones), or null. Looks stay due while `start` is before
  // settlesAt.
  const Waiting* LookedSame(std::int64_t start);

  // A look that began at `start` could not read the file: a reading that
  // waits goes on waiting; looks at the decided bytes stay due while
  // `start` is before settlesAt.
  void LookUnread(std::int64_t start);
};

}  // namespace qel

#endif  // QEL_FILE_SETTLING_H_
