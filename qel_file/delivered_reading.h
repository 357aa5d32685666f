// A reading delivered once: a channel that reads only finished lines does
// not deliver the same line again when the file grew by no finished line.
#ifndef QEL_FILE_DELIVERED_READING_H_
#define QEL_FILE_DELIVERED_READING_H_

#include <cstdint>

#include "qel_file/platform.h"

namespace qel {

// A reading that a changed poll found: the status it remembers as seen, where
// the line it read ends (LineReader::textEnd) and the value scanned from it.
// `held` is false for none.
struct Reading {
  bool held;
  platform::FileStatus seen;
  std::uint64_t end;
  float value;
};

// Whether `now` is `last` found again, so that a channel which delivered
// `last` delivers nothing for `now`: both are held, the file is not another
// one as far as statuses tell (on Win32 they cannot tell) and is longer now, and its line ends where it did
// and gives the same value. A file rewritten to no greater length, or only
// touched, is a new reading. The caller holds `last` only while every change it has seen since
// delivering it found it again, and only for the file the path named then
// (for a pattern, the same pick).
bool SameReading(const Reading& last, const Reading& now);

}  // namespace qel

#endif  // QEL_FILE_DELIVERED_READING_H_
