#include "qel_file/changed_read.h"

#include <new>

namespace qel {

namespace {

// Keeps where `reader` stopped in `file` in *resume, allocating the point
// on first use.
void Keep(const LineReader& reader, const platform::FileId& file, ResumePoint** resume) {
  if (*resume == nullptr) {
    void* block = platform::Allocate(sizeof(ResumePoint));
    if (block == nullptr) return;
    *resume = new (block) ResumePoint;
  }
  (*resume)->valid = true;
  (*resume)->file = file;
  (*resume)->state = reader.state();
}

}  // namespace

void FreeResumePoint(ResumePoint* point) { platform::Free(point); }

const char* WholeReasonText(WholeReason reason) {
  switch (reason) {
    case WholeReason::kFirstLine:
      return "a first line is read from the start";
    case WholeReason::kNothingKept:
      return "no earlier read of a file larger than one block to go on from";
    case WholeReason::kOtherFile:
      return "the path names another file than at the last read";
    case WholeReason::kShorter:
      return "the file is shorter than where the last read stopped";
    case WholeReason::kBytesDiffer:
      break;
  }
  return "the last bytes read before are no longer there";
}

ChangedRead ReadChangedFile(const char* openPath, const platform::FileStatus& before, bool firstLine,
                            ResumePoint** resume, LineReader* reader) {
  ChangedRead result{ReadOutcome::kNotRegular, false, WholeReason::kFirstLine, 0, before};
  if (!before.regular) return result;
  ResumePoint* point = resume != nullptr ? *resume : nullptr;
  // Which file was opened matters only where a point is kept or checked.
  const bool follow = !firstLine && resume != nullptr &&
                      (before.size > LineReader::kStackBlock || (point != nullptr && point->valid));
  platform::FileStatus opened;
  platform::FileId id{};
  const platform::File file = platform::OpenForReading(openPath, &opened, follow ? &id : nullptr, &result.openError);
  if (file == platform::kNoFile) {
    if (result.openError != platform::kNotRegularFile) result.outcome = ReadOutcome::kNotOpened;
    return result;
  }

  LineReader::Result read = LineReader::Result::kMismatch;
  if (!firstLine) {
    if (point == nullptr || !point->valid) {
      result.whole = WholeReason::kNothingKept;
    } else if (!(point->file == id)) {
      result.whole = WholeReason::kOtherFile;
    } else if (before.size < point->state.raw || opened.size < point->state.raw) {
      result.whole = WholeReason::kShorter;
    } else {
      read = reader->Resume(file, point->state, before.size);
      result.resumed = read != LineReader::Result::kMismatch;
      result.whole = WholeReason::kBytesDiffer;
    }
  }
  if (point != nullptr) point->valid = false;
  if (!result.resumed) read = reader->Read(file, firstLine, before.size);

  if (read == LineReader::Result::kError) {
    result.outcome = ReadOutcome::kReadError;
  } else if (read == LineReader::Result::kNoText) {
    result.outcome = ReadOutcome::kNoText;
  } else {
    // What decided the text must still be in the file, and the path must
    // still name it.
    platform::FileStatus after;
    const bool haveAfter = platform::GetFileStatus(openPath, &after);
    const LineReader::Check check = reader->Verify(file);
    if (!haveAfter || !platform::SameOrigin(after, opened) || check != LineReader::Check::kSame) {
      result.outcome = check == LineReader::Check::kError ? ReadOutcome::kReadError : ReadOutcome::kChangedWhileRead;
    } else {
      // Bytes appended after where the read stopped are read at the next
      // poll, unless nothing after the text can change it.
      const bool grew = after.size > reader->end();
      const bool settled = reader->state().ended || (firstLine && reader->finished());
      result.outcome = grew && !reader->finished() ? ReadOutcome::kCut : ReadOutcome::kText;
      result.seen = grew && !settled ? before : after;
      if (follow && reader->end() > LineReader::kStackBlock) Keep(*reader, id, resume);
    }
  }
  platform::CloseFile(file);
  return result;
}

}  // namespace qel
