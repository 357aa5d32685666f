#include "qel_file/settling.h"

namespace qel {

namespace {

// FAT keeps modification times in steps of 2 s.
constexpr std::int64_t kEvenSeconds = 2 * kNanosPerSecond;

}  // namespace

std::int64_t TimeNanos(const platform::FileStatus& status) {
  return status.mtime * kNanosPerSecond + status.mtimeNanos;
}

std::int64_t ResolutionShownBy(const platform::FileStatus& status) {
  if (status.mtimeNanos != 0) return 1;
  return status.mtime % 2 != 0 ? kNanosPerSecond : kEvenSeconds;
}

void Settling::Start() {
  finest = 0;
  volume = 0;
  haveDecided = false;
  decided = LineReader::Checked{};
  decidedSeen = platform::FileStatus{};
  lookDue = false;
  settlesAt = 0;
  waiting = false;
  held = Waiting{};
}

std::int64_t Settling::Learn(const platform::FileStatus& seen) {
  // A file system mounted over the path may keep its times otherwise.
  const std::int64_t shown = ResolutionShownBy(seen);
  if (finest == 0 || seen.file.volume != volume || shown < finest) finest = shown;
  volume = seen.file.volume;
  const std::int64_t tick = platform::WallClockTickNanos();
  const std::int64_t resolution = finest > tick ? finest : tick;
  settlesAt = SettlesAt(seen, resolution);
  return resolution;
}

bool Settling::MustWait(std::int64_t start, const char* openPath, const ChangedRead& read, bool cutLine) {
  Learn(read.seen);
  if (cutLine) return true;
  if (start >= settlesAt || read.resumed) return false;
  // A whole read of a file that only grew since the last value: its lines
  // before the new ones are those that were there. Where the statuses
  // cannot tell files apart (Win32), the look at the decided bytes alone
  // decides.
  const bool grew = haveDecided && platform::SameFileId(decidedSeen, read.seen) != platform::Sameness::kDifferent &&
                    read.seen.size > decidedSeen.size;
  std::uint32_t error = 0;
  return !grew || LookAgain(openPath, decided, &error) != LookResult::kSame;
}

void Settling::Wait(const Waiting& reading) {
  waiting = true;
  held = reading;
}

void Settling::Replaced(bool sameFile) {
  waiting = false;
  lookDue = false;
  if (!sameFile) haveDecided = false;
}

void Settling::Delivered(const LineReader::Checked& checked, const platform::FileStatus& seen) {
  haveDecided = true;
  decided = checked;
  decidedSeen = seen;
  lookDue = true;
  waiting = false;
}

const Settling::Waiting* Settling::LookedSame(std::int64_t start) {
  lookDue = start < settlesAt;
  if (!waiting) return nullptr;
  waiting = false;
  haveDecided = true;
  decided = held.bytes;
  decidedSeen = held.seen;
  return &held;
}

void Settling::LookUnread(std::int64_t start) {
  if (!waiting) lookDue = start < settlesAt;
}

}  // namespace qel
