// What a FILE channel knows of its file between polls, and the rules over
// it: which file it last saw, where its last read stopped, the pick of a
// pattern with its folder watch, the bytes that decided the last value,
// the reading delivered last, and how long no value has come.
#ifndef QEL_FILE_KNOWN_FILE_H_
#define QEL_FILE_KNOWN_FILE_H_

#include <cstdint>

#include "qel_file/changed_read.h"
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
struct QuietTimer {
  // What the line about the quiet is to say, if anything.
  enum class Turn { kNone, kStale, kValuesAgain };

  // StaleAfter in milliseconds, or 0 when not set; platform::MonotonicMillis
  // at the last poll (or creation); how long no value has come, summed
  // from poll to poll so that the clock's wrap does no harm; whether the
  // line that says no value came has been written since; and why the polls
  // since the last value delivered none.
  std::uint32_t staleAfterMs;
  std::uint32_t lastPollAt;
  std::uint64_t quietMs;
  bool staleLogged;
  NoValue why;

  // Starts the timer at creation, `staleAfterMs` 0 for none.
  void Start(std::uint32_t staleAfterMs);
  // Counts the time since the last poll at a poll that delivered a value or
  // not, and sets *quietFor to how long no value had come. Returns kStale
  // once when no value has come for staleAfterMs, and kValuesAgain at the
  // first value after that.
  Turn Track(bool delivered, std::uint64_t* quietFor);
};

struct KnownFile {
  // The status that the read of the last detected change gave to remember
  // as seen (ChangedRead::seen): time, size, FileId and, on Win32, creation
  // time. Meaningful only once `seen` is true.
  platform::FileStatus lastStat;
  // False after creation: nothing has been seen yet.
  bool seen;
  // Set when the File is a pattern; null otherwise.
  PatternPick* pick;
  // Where the last read of a file larger than one block stopped; null until
  // the channel first reads such a file.
  ResumePoint* resume;
  // The bytes that decided the last value, looked at again by the first
  // poll that finds the status unchanged (and by every such poll while the
  // reading is racy), and a reading that waits for the next poll's look.
  Settling settling;
  // CompleteLines: the last reading delivered.
  Reading reading;
  QuietTimer quiet;

  // Sets up what is known of `path` before the first poll: nothing. A
  // pattern (ClassifyPath) gets its block, whose texts borrow `path`.
  // Returns false when memory runs out, with nothing left allocated.
  bool Start(const char* path, std::uint32_t staleAfterMs);
  // Frees what Start and the polls allocated, the folder watch too.
  void Release();

  // What a poll probes (ProbeTarget): `path` (the File) and, for a pattern,
  // its folder, its last component and its listing.
  FileTarget Target(const char* path);
  // Whether `now` is what was seen at the last detected change: the same
  // status and, for a pattern, the same pick.
  bool SeenAlready(const PickedFile& now) const;
  // The path that reads of `now` open: `path` itself, or the pattern's
  // folder followed by the name picked.
  const char* OpenPath(const char* path, const PickedFile& now);
  // The probe found no status: the volume is taken again at the next read.
  void Lost();
  // A read of `now` gave `seenStatus` to remember as seen. Returns the
  // reading delivered last while it is held for this same file, and drops
  // it: a read that finds it again holds it anew. A reading that waited
  // for a look is dropped too (Settling::Replaced).
  Reading Saw(const platform::FileStatus& seenStatus, const PickedFile& now);
  // A read delivered a value, decided by the bytes `checked` of the status
  // it saw: the second look is due.
  void Delivered(const LineReader::Checked& checked);
  // The second look found the decided bytes changed: they may lie anywhere
  // that the last read covered, so the next read is whole.
  void DecidedBytesChanged();
};

}  // namespace qel

#endif  // QEL_FILE_KNOWN_FILE_H_
