#include "qel_file/changed_read.h"

#include <new>

namespace qel {

namespace {

// Reads of one file that a changed poll makes at most: the first, and the
// reads on over bytes that the file gained meanwhile (the README's "reads
// on at most twice after that").
constexpr int kMostReads = 3;
// The block of a second look: a page.
constexpr std::size_t kLookBlock = 4096;

// Sets id->volume: the one kept with `point`, else the open file's. Returns
// false when it cannot be had.
bool FillVolume(platform::File file, const ResumePoint* point, platform::FileId* id) {
  if (point != nullptr && point->volumeKnown) {
    id->volume = point->file.volume;
    return true;
  }
  std::uint32_t error = 0;
  return platform::GetFileVolume(file, id, &error);
}

// Keeps where `reader` stopped in `file` in *resume, allocating the point
// on first use.
void Keep(const LineReader& reader, const platform::FileId& file, ResumePoint** resume) {
  if (*resume == nullptr) {
    void* block = platform::Allocate(sizeof(ResumePoint));
    if (block == nullptr) return;
    *resume = new (block) ResumePoint;
  }
  (*resume)->valid = true;
  (*resume)->volumeKnown = true;
  (*resume)->file = file;
  // A reader that went on from the point, or read into it, left its state
  // there already.
  if (&(*resume)->state != &reader.state()) (*resume)->state = reader.state();
}

}  // namespace

void FreeResumePoint(ResumePoint* point) { platform::Free(point); }

void ForgetVolume(ResumePoint* point) {
  if (point != nullptr) point->volumeKnown = false;
}

const char* WholeReasonText(WholeReason reason) {
  switch (reason) {
    case WholeReason::kFirstLine:
      return "a first line is read from the start";
    case WholeReason::kNothingKept:
      return "no earlier read of a file larger than one block to go on from";
    case WholeReason::kOtherFile:
      return "the file opened is not the one that the path's status or the last read described";
    case WholeReason::kShorter:
      return "the file is shorter than where the last read stopped";
    case WholeReason::kBytesDiffer:
      break;
  }
  return "the last bytes read before are no longer there";
}

ChangedRead ReadChangedFile(const char* openPath, const platform::FileStatus& before, ReadMode mode,
                            ResumePoint** resume, LineReader* reader) {
  const bool firstLine = mode.firstLine;
  reader->SetCompleteLinesOnly(mode.completeLines);
  ChangedRead result{ReadOutcome::kNotRegular, false, WholeReason::kFirstLine, 0, 0, before, 0};
  if (!before.regular) return result;
  ResumePoint* point = resume != nullptr ? *resume : nullptr;
  // Which file was opened matters only where a point is kept or checked.
  const bool follow = !firstLine && resume != nullptr;
  // The status of the open file, which bounds the read.
  platform::FileStatus bound;
  platform::FileId id{platform::FileIdKind::kStatusOnly, 0, 0};
  const std::int64_t openedAt = platform::WallClockNanos();
  const platform::File file = platform::OpenForReading(openPath, &bound, follow ? &id : nullptr, &result.openError);
  if (file == platform::kNoFile) {
    if (result.openError != platform::kNotRegularFile) {
      result.outcome = ReadOutcome::kNotOpened;
      ForgetVolume(point);
    }
    return result;
  }
  result.fileIndex = id.index;
  bool haveVolume = false;

  LineReader::Result read = LineReader::Result::kMismatch;
  if (!firstLine) {
    if (point == nullptr || !point->valid) {
      result.whole = WholeReason::kNothingKept;
    } else if (platform::SameFileId(before, bound) == platform::Sameness::kDifferent ||
               !(haveVolume = FillVolume(file, point, &id)) ||
               platform::CompareFileIds(point->file, id) != platform::Sameness::kSame) {
      // The statuses may not tell (Win32): the open file's own identity,
      // kept with the point, does.
      result.whole = WholeReason::kOtherFile;
    } else if (bound.size < point->state.raw) {
      result.whole = WholeReason::kShorter;
    } else {
      read = reader->Resume(file, &point->state, bound.size);
      result.resumed = read != LineReader::Result::kMismatch;
      result.whole = WholeReason::kBytesDiffer;
    }
  }
  if (point != nullptr) point->valid = false;
  // A whole read of a followed file reads into the point, which it is kept in.
  LineReader::State* const into = follow && point != nullptr ? &point->state : nullptr;
  if (!result.resumed) read = reader->Read(file, firstLine, bound.size, into);

  for (int reads = 1;; ++reads) {
    if (read == LineReader::Result::kError) {
      result.outcome = ReadOutcome::kReadError;
      result.readError = reader->readError();
      break;
    }
    if (read == LineReader::Result::kChanged) {
      result.outcome = ReadOutcome::kChangedWhileRead;
      break;
    }
    if (read == LineReader::Result::kNoText || read == LineReader::Result::kTooLong) {
      result.outcome = read == LineReader::Result::kNoText ? ReadOutcome::kNoText : ReadOutcome::kTooLong;
      result.seen = bound;
      // A line too long to scan in a growing file: the next poll goes on.
      if (read == LineReader::Result::kTooLong && follow && reader->end() > LineReader::kStackBlock &&
          (haveVolume || FillVolume(file, point, &id))) {
        Keep(*reader, id, resume);
      }
      break;
    }
    // What decided the text must still be in the file.
    platform::FileStatus after;
    std::uint32_t statusError = 0;
    const bool haveAfter = platform::GetOpenFileStatus(file, &after, &statusError);
    // Only a file whose time and size the read left as they were has a
    // long line checked at its deciding bytes and its end alone. When its
    // time was already a time step old at the open, a write during the read
    // would have shown in the status: its end need not be read again
    // either (the look after a value reads it).
    const bool unwritten = haveAfter && after == bound;
    const bool timeTells = unwritten && openedAt - platform::TimeNanos(bound) >= platform::kFatTimeStep;
    const LineReader::Check check = reader->Verify(file, unwritten ? mode.decider : nullptr, !timeTells);
    if (!haveAfter || check == LineReader::Check::kError) {
      result.outcome = ReadOutcome::kReadError;
      result.readError = !haveAfter ? statusError : reader->readError();
      break;
    }
    if (check != LineReader::Check::kSame) {
      result.outcome = ReadOutcome::kChangedWhileRead;
      break;
    }
    const bool grew = after.size > reader->end();
    const bool settled = reader->state().ended || (firstLine && reader->finished());
    if (grew && !settled && !firstLine && reads < kMostReads) {
      // The file was written while it was read: in place before the read
      // (whose bytes may then be the start of a longer version) or
      // appended to. Its last line is the one at its new end.
      bound = after;
      read = reader->Extend(file, bound.size);
      if (read == LineReader::Result::kMismatch) read = reader->Read(file, false, bound.size, into);
      continue;
    }
    // Bytes appended after where the read stopped are read at the next
    // poll, unless nothing after the text can change it.
    result.outcome = grew && !reader->finished() ? ReadOutcome::kCut : ReadOutcome::kText;
    result.seen = grew && !settled ? bound : after;
    if (follow && reader->end() > LineReader::kStackBlock && (haveVolume || FillVolume(file, point, &id))) {
      Keep(*reader, id, resume);
    }
    break;
  }
  platform::CloseFile(file);
  return result;
}

LookResult LookAgain(const char* openPath, const LineReader::Checked& checked, std::uint32_t* error) {
  const platform::File file = platform::OpenForReading(openPath, nullptr, nullptr, error);
  if (file == platform::kNoFile) return LookResult::kUnread;
  char block[kLookBlock];
  std::uint64_t digest = kDigestStart;
  LookResult result = LookResult::kSame;
  // The bytes before the gap, then those after it.
  const std::uint64_t spans[2][2] = {{checked.from, checked.gapFrom}, {checked.gapTo, checked.to}};
  for (const auto& span : spans) {
    for (std::uint64_t at = span[0]; result == LookResult::kSame && at < span[1];) {
      const std::size_t want = span[1] - at < sizeof block ? static_cast<std::size_t>(span[1] - at) : sizeof block;
      const std::ptrdiff_t got = platform::ReadBytesAt(file, at, block, want, error);
      if (got < 0) {
        result = LookResult::kUnread;
      } else if (static_cast<std::size_t>(got) < want) {
        result = LookResult::kChanged;
      } else {
        digest = DigestBytes(digest, block, want);
        at += want;
      }
    }
  }
  platform::CloseFile(file);
  if (result == LookResult::kSame && digest != checked.digest) result = LookResult::kChanged;
  return result;
}

}  // namespace qel
