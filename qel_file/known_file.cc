/*
 * Carries what a channel knows of its file from one poll to the next, and records a reason
 * whenever no value comes. A poll starts with Probe, whose status SeenAlready compares with the
 * last one remembered. A changed file goes through ReadChange, Examine and Judge in that order,
 * since each builds on what the one before told settling_; an unchanged one may get LookAgain
 * instead. Start must come before all of them, because it gives the fields their first values.
 */
#include "qel_file/known_file.h"

#include <cstring>
#include <new>

namespace qel {

void QuietTimer::Start(std::uint32_t ms) {
  staleAfterMs_ = ms;
  lastPollAt_ = ms != 0 ? platform::MonotonicMillis() : 0;
  quietMs_ = 0;
  staleLogged_ = false;
}

// With staleAfterMs_ 1000 and polls 400 ms apart without a value, quietMs_ runs 400, 800, 1200:
// the third poll returns kStale and the fourth kNone, as staleLogged_ is set by then. A value at
// the fifth returns kValuesAgain with *quietFor 2000.
QuietTimer::Turn QuietTimer::Track(bool delivered, std::uint64_t* quietFor) {
  // Unsigned subtraction carries over the clock's wrap: from 0xFFFFFF00 to 0x100 counts 512 ms.
  const std::uint32_t now = platform::MonotonicMillis();
  // Each difference is right while polls come less than 2^32 ms apart.
  quietMs_ += static_cast<std::uint32_t>(now - lastPollAt_);
  lastPollAt_ = now;
  *quietFor = quietMs_;
  if (delivered) {
    const Turn turn = staleLogged_ ? Turn::kValuesAgain : Turn::kNone;
    staleLogged_ = false;
    quietMs_ = 0;
    return turn;
  }
  if (staleLogged_ || quietMs_ < staleAfterMs_) return Turn::kNone;
  staleLogged_ = true;
  return Turn::kStale;
}

bool KnownFile::Start(const char* path, std::uint32_t staleAfterMs) {
  path_ = path;
  lastStat_ = platform::FileStatus{};
  seen_ = false;
  pick_ = nullptr;
  resume_ = nullptr;
  settling_.Start();
  readStart_ = 0;
  noNumberLogged_ = false;
  tooLongLogged_ = false;
  why_ = NoValue::kUnchanged;
  whyError_ = 0;
  quiet_.Start(staleAfterMs);
  std::size_t nameOffset = 0;
  if (ClassifyPath(path, &nameOffset) != PathKind::kPattern) return true;
  // For "logs/a*.txt" nameOffset is 5: the folder text takes 6 bytes with its NUL, and the open
  // path 5 plus the longest name and a NUL.
  const std::size_t openSize = nameOffset + platform::kMaxNameLength + 1;
  // The PatternPick comes first in the block, so freeing pick_ frees both texts with it.
  char* block = static_cast<char*>(platform::Allocate(sizeof(PatternPick) + nameOffset + 1 + openSize));
  if (block == nullptr) return false;
  pick_ = new (block) PatternPick;
  pick_->pattern = path + nameOffset;
  pick_->folder = block + sizeof(PatternPick);
  std::memcpy(pick_->folder, path, nameOffset);
  pick_->folder[nameOffset] = '\0';
  pick_->openPath = pick_->folder + nameOffset + 1;
  std::memcpy(pick_->openPath, path, nameOffset);
  pick_->openName = pick_->openPath + nameOffset;
  pick_->picked[0] = '\0';
  return true;
}

void KnownFile::Release() {
  // The listing lies inside the block, so its watch must be released before the block is freed.
  if (pick_ != nullptr) ReleasePatternState(&pick_->listing);
  platform::Free(pick_);
  pick_ = nullptr;
  FreeResumePoint(resume_);
  resume_ = nullptr;
}

void KnownFile::NoValueFor(NoValue why, std::uint32_t error) {
  why_ = why;
  whyError_ = error;
}

bool KnownFile::Probe(PickedFile* now, std::uint32_t* error) {
  const FileTarget target = pick_ == nullptr ? FileTarget{path_, nullptr, nullptr}
                                             : FileTarget{path_, pick_->folder, pick_->pattern, &pick_->listing};
  if (ProbeTarget(target, now, error)) {
    settling_.Probed(now->status);
    return true;
  }
  // A pattern without a match has no error to tell: it is missing.
  NoValueFor(NoValueOfError(*error, NoValue::kMissing), *error);
  ForgetVolume(resume_);
  return false;
}

bool KnownFile::SeenAlready(const PickedFile& now) const {
  // Until seen_ is set, lastStat_ is only zeros and must not be compared.
  return seen_ && now.status == lastStat_ && (pick_ == nullptr || std::strcmp(now.name, pick_->picked) == 0);
}

const char* KnownFile::OpenPath(const PickedFile& now) {
  if (pick_ == nullptr) return path_;
  // The name overwrites the last one in place; it fits because openName has room for
  // kMaxNameLength characters and the NUL.
  std::strcpy(pick_->openName, now.name);
  return pick_->openPath;
}

ChangedRead KnownFile::ReadChange(const PickedFile& now, ReadMode mode, LineReader* reader, ChannelColumn* column) {
  readStart_ = platform::WallClockNanos();
  ChangedRead read = ReadChangedFile(OpenPath(now), now.status, mode, &resume_, reader);
  // This may turn the outcome into a failure, so it must run before the switch.
  if (column != nullptr) column->AfterRead(&read);
  // The cases that return here leave lastStat_, seen_ and the picked name alone, so SeenAlready
  // still finds the file changed. Those that break must match CountsAsSeen.
  switch (read.outcome) {
    case ReadOutcome::kNotOpened:
      NoValueFor(NoValueOfError(read.openError, NoValue::kNotOpened), read.openError);
      return read;
    case ReadOutcome::kReadError:
      NoValueFor(NoValueOfError(read.readError, NoValue::kReadFailed), read.readError);
      return read;
    case ReadOutcome::kChangedWhileRead:
      NoValueFor(NoValue::kChangedUnderRead, 0);
      return read;
    case ReadOutcome::kCut:
      NoValueFor(NoValue::kCut, 0);
      return read;
    case ReadOutcome::kNotRegular:
    case ReadOutcome::kNoText:
    case ReadOutcome::kTooLong:
    case ReadOutcome::kText:
      break;
  }
  lastStat_ = read.seen;
  seen_ = true;
  // Compared before the copy below overwrites the old name.
  const bool samePick = pick_ == nullptr || std::strcmp(pick_->picked, now.name) == 0;
  settling_.ChangeSeen(readStart_, read.seen, samePick);
  if (pick_ != nullptr) std::strcpy(pick_->picked, now.name);
  if (read.outcome == ReadOutcome::kNoText) {
    // With CompleteLines, characters without a finished line are a line
    // still being written.
    const bool unfinished = mode.completeLines && reader->state().chars > 0 && !reader->state().ended;
    NoValueFor(unfinished ? NoValue::kNoFinishedLine : NoValue::kEmpty, 0);
  }
  if (read.outcome == ReadOutcome::kNotRegular) NoValueFor(NoValue::kNotRegular, 0);
  if (read.outcome == ReadOutcome::kTooLong) NoValueFor(NoValue::kTooLong, 0);
  return read;
}

bool KnownFile::Examine(const PickedFile& now, const ReadShown& shown, bool completeLines) {
  std::uint32_t error = 0;
  settling_.Found(readStart_, shown, completeLines);
  // The error code of these looks is dropped; Settling learns of a failure only through the
  // LookResult.
  if (settling_.WantsWaitingLook()) settling_.WaitingFound(qel::LookAgain(OpenPath(now), settling_.LookBytes(), &error));
  if (settling_.WantsDecidedLook(shown)) {
    settling_.DecidedFound(qel::LookAgain(OpenPath(now), settling_.DecidedBytes(), &error));
  }
  return settling_.WantsFinishedLine(shown);
}

ChangedRead KnownFile::ReadFinishedLine(const PickedFile& now, ReadMode mode, LineReader* reader) {
  // Uses the status that ReadChange has just remembered, so that read must have counted as seen.
  return ReadChangedFile(OpenPath(now), lastStat_, ReadMode{mode.firstLine, true, mode.decider}, &resume_, reader);
}

Verdict KnownFile::Judge(const ReadShown& shown) {
  const Verdict verdict = settling_.Judge(shown);
  if (verdict.deliver) {
    ValueCame();
  } else if (verdict.waits) {
    NoValueFor(NoValue::kUnsettled, 0);
  } else if (verdict.sameReading) {
    NoValueFor(NoValue::kNoNewLine, 0);
  }
  // When none of the three flags is set, the reason recorded earlier stands.
  return verdict;
}

LookResult KnownFile::LookAgain(const PickedFile& now, std::uint32_t* error, Verdict* verdict) {
  const std::int64_t start = platform::WallClockNanos();
  const LookResult look = qel::LookAgain(OpenPath(now), settling_.LookBytes(), error);
  if (look == LookResult::kChanged && resume_ != nullptr) resume_->valid = false;
  *verdict = settling_.Looked(start, look);
  // Without a delivery why_ stays as it was, so a reading that still waits keeps its reason.
  if (verdict->deliver) ValueCame();
  return look;
}

void KnownFile::ValueCame() {
  noNumberLogged_ = false;
  tooLongLogged_ = false;
  NoValueFor(NoValue::kUnchanged, 0);
}

bool KnownFile::NoNumber(NoValue why) {
  NoValueFor(why, 0);
  // Polls without a number return true, false, false and so on, until ValueCame clears the flag.
  const bool first = !noNumberLogged_;
  noNumberLogged_ = true;
  return first;
}

// Sets no reason itself, since ReadChange has already recorded kTooLong.
bool KnownFile::TooLong() {
  const bool first = !tooLongLogged_;
  tooLongLogged_ = true;
  return first;
}

}  // namespace qel
