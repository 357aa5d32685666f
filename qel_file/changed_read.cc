#include "qel_file/changed_read.h"

namespace qel {

ReadOutcome ReadChangedFile(const WatchTarget& target, const char* openPath, const PickedFile& before,
                            bool firstLine, LineReader* reader) {
  const platform::File file = platform::OpenForReading(openPath);
  if (file == platform::kNoFile) return ReadOutcome::kNotOpened;
  const LineReader::Result result = reader->Read(file, firstLine, before.status.size);
  platform::CloseFile(file);
  if (result == LineReader::Result::kError) return ReadOutcome::kReadError;
  if (result == LineReader::Result::kNoText) return ReadOutcome::kNoText;

  // A file that changed while it was read may have given text from two
  // versions.
  PickedFile after;
  if (!ProbeTarget(target, &after) || !SameFile(target, after, before)) return ReadOutcome::kChangedWhileRead;
  return ReadOutcome::kText;
}

}  // namespace qel
