#include "qel_file/settling.h"

namespace qel {

namespace {

// A last line without its newline after lines that ended in one: a line
// seen half-way. A first line, or the only line of a file, is no cut line.
bool CutLine(const ReadShown& shown) {
  return shown.text && !shown.firstLine && !shown.finished && shown.metFinishedLine;
}

}  // namespace

std::int64_t ResolutionShownBy(const platform::FileStatus& status) {
  if (status.mtimeNanos != 0) return 1;
  return status.mtime % 2 != 0 ? platform::kNanosPerSecond : platform::kFatTimeStep;
}

void Settling::Start() {
  finest_ = 0;
  volume_ = 0;
  lastClockAt_ = 0;
  probedKnown_ = false;
  probed_ = platform::FileStatus{};
  probedFirstAt_ = 0;
  probedAfter_ = 0;
  statusKnown_ = false;
  status_ = platform::FileStatus{};
  settlesAt_ = 0;
  haveDecided_ = false;
  decided_ = LineReader::Checked{};
  decidedSeen_ = platform::FileStatus{};
  decidedLooks_ = false;
  waiting_ = false;
  held_ = Held{};
  heldGone_ = false;
  heldInPlace_ = false;
  decidedInPlace_ = false;
  haveFinished_ = false;
  finished_ = ReadShown{};
  read_ = Held{};
  fresh_ = false;
  sameReading_ = false;
  last_ = Reading{};
  previous_ = Reading{};
}

void Settling::Probed(const platform::FileStatus& status) {
  heldGone_ = false;
  heldInPlace_ = false;
  decidedInPlace_ = false;
  haveFinished_ = false;
  if (probedKnown_ && status == probed_) return;
  probedKnown_ = true;
  probed_ = status;
  probedFirstAt_ = 0;
  probedAfter_ = lastClockAt_;
}

std::int64_t Settling::Resolution() const {
  const std::int64_t tick = platform::WallClockTickNanos();
  return finest_ > tick ? finest_ : tick;
}

Verdict Settling::Looked(std::int64_t start, LookResult found) {
  const Verdict none{false, 0.0f, false, false};
  lastClockAt_ = start;
  switch (found) {
    case LookResult::kUnread:
      // Nothing was seen: a reading that waits goes on waiting.
      if (!waiting_) decidedLooks_ = Racy(start);
      return none;
    case LookResult::kChanged:
      // The poll reads the file, which judges the waiting reading gone.
      if (waiting_) heldGone_ = true;
      return none;
    case LookResult::kSame:
      break;
  }
  if (!waiting_) {
    decidedLooks_ = Racy(start);
    return none;
  }
  waiting_ = false;
  const Verdict delivered = Deliver(held_);
  decidedLooks_ = Racy(start);
  return delivered;
}

void Settling::ChangeSeen(std::int64_t start, const platform::FileStatus& seen, bool sameFile) {
  lastClockAt_ = start;
  // The reading delivered last is held while every change seen since finds
  // it again, in the same file.
  previous_ = last_;
  last_.held = false;
  decidedLooks_ = false;
  if (!sameFile) {
    previous_.held = false;
    haveDecided_ = false;
    heldGone_ = waiting_;
  }
  // A file system mounted over the path may keep its times otherwise.
  const std::int64_t shown = ResolutionShownBy(seen);
  if (finest_ == 0 || seen.file.volume != volume_ || shown < finest_) finest_ = shown;
  volume_ = seen.file.volume;
  if (statusKnown_ && seen == status_) return;
  // A time ahead of the host's clock, or before the last poll that read
  // the clock ahead of the one that first found the status, comes from
  // another clock: the host's clock at the first read of it counts instead.
  if (probedFirstAt_ == 0) probedFirstAt_ = start;
  const std::int64_t resolution = Resolution();
  const std::int64_t time = platform::TimeNanos(seen);
  const std::int64_t behind = probedAfter_ != 0 ? probedAfter_ - time : 0;
  const bool otherClock = time > start + resolution || (behind > resolution && behind <= kOtherClockReach);
  settlesAt_ = (otherClock ? probedFirstAt_ : time) + resolution;
  status_ = seen;
  statusKnown_ = true;
}

void Settling::WaitingFound(LookResult found) {
  heldInPlace_ = found == LookResult::kSame;
  heldGone_ = !heldInPlace_;
}

bool Settling::WantsDecidedLook(const ReadShown& shown) const {
  // Where the statuses cannot tell files apart (Win32), the look alone
  // decides.
  return fresh_ && !CutLine(shown) && !shown.resumed && read_.racy && !heldInPlace_ &&
         haveDecided_ && platform::SameFileId(decidedSeen_, shown.seen) != platform::Sameness::kDifferent &&
         shown.seen.size > decidedSeen_.size;
}

bool Settling::WantsFinishedLine(const ReadShown& shown) const { return heldInPlace_ && CutLine(shown); }

void Settling::FinishedLine(const ReadShown& newest) {
  haveFinished_ = newest.text && newest.converted && newest.finished;
  finished_ = newest;
}

Settling::Held Settling::HeldOf(std::int64_t start, const ReadShown& shown) const {
  return Held{shown.bytes, shown.seen, shown.value, Reading{}, CutLine(shown), Racy(start)};
}

Verdict Settling::Deliver(const Held& held) {
  haveDecided_ = true;
  decided_ = held.bytes;
  decidedSeen_ = held.seen;
  decidedLooks_ = true;
  if (held.reading.held) last_ = held.reading;
  return Verdict{true, held.value, false, false};
}

void Settling::Found(std::int64_t start, const ReadShown& shown, bool completeLines) {
  read_ = HeldOf(start, shown);
  fresh_ = shown.text && shown.converted;
  sameReading_ = false;
  if (fresh_ && completeLines) {
    read_.reading = Reading{true, shown.seen, shown.end, shown.value};
    last_ = read_.reading;
    sameReading_ = SameReading(previous_, read_.reading);
    fresh_ = !sameReading_;
  }
}

Verdict Settling::Judge(const ReadShown& shown) {
  Verdict verdict{false, 0.0f, false, sameReading_};
  const bool cut = CutLine(shown);
  const bool judging = waiting_;
  waiting_ = false;
  if (judging && heldInPlace_) {
    // The file grew: its newest finished line is delivered, as far as it
    // is the waiting line or a later one.
    if (!cut) return fresh_ ? Deliver(read_) : verdict;
    if (haveFinished_ && finished_.bytes.from >= held_.bytes.from) {
      verdict = Deliver(Held{finished_.bytes, shown.seen, finished_.value, Reading{}, false, false});
      // The file grew between the two reads, and the line delivered is the
      // cut one, finished since, or a later one: nothing older waits.
      if (finished_.bytes.from >= read_.bytes.from) return verdict;
    }
  } else {
    // A racy whole read is no rewrite when the bytes of the last value are
    // still where they were in a longer file.
    const bool mustWait = cut || (shown.text && !shown.resumed && read_.racy && !decidedInPlace_);
    if (judging) {
      // Its bytes are gone. It was a whole version when its read was not
      // racy (a settled reading that waited its turn), or when the file now
      // is another of the same size, written at least a step of the
      // resolution later, or within the same step where steps are coarser
      // than the clock (two rewrites within a second show one status).
      // Not so a page of a version still being written (shorter than the
      // version after it), nor bytes that changed under an unchanged
      // status on times as fine as the clock: they were landing. A cut
      // line was the last line as the file stood when its read was not
      // racy.
      const std::int64_t apart = platform::TimeNanos(shown.seen) - platform::TimeNanos(held_.seen);
      const bool coarse = finest_ > platform::WallClockTickNanos();
      const bool whole = held_.seen.size == shown.seen.size && (apart >= Resolution() || (coarse && apart == 0));
      if (!held_.racy || (!held_.cut && whole)) {
        // It is delivered now, and what this poll read waits its turn,
        // settled or not: neither is lost.
        verdict = Deliver(held_);
      } else if (fresh_ && !mustWait) {
        return Deliver(read_);
      }
    } else if (fresh_ && !mustWait) {
      return Deliver(read_);
    }
  }
  if (fresh_) {
    held_ = read_;
    waiting_ = true;
    verdict.waits = true;
    // Nothing is held as delivered while a reading waits.
    last_.held = false;
  }
  return verdict;
}

}  // namespace qel
