/*
 * Picks one field out of a separated record, chosen by number or by a name looked up in the file's
 * first line. The header and the record are read through separate opens of the path, so the file
 * may be replaced in between. header_ links the steps: ReadHeader fills it, AfterRead drops it
 * when the record seems to come from another file, and Take holds the record's field count against
 * it. AfterRead therefore has to see a read's result before a field is taken from it.
 */
#include "qel_file/channel_column.h"

#include "qel_file/channel_texts.h"
#include "qel_file/known_file.h"
#include "qel_file/poll_report.h"

namespace qel {

// The header and the last result go with the old choice, since a column resolved for one name or
// separator means nothing for another.
void ChannelColumn::Start(const ColumnChoice& choice, bool firstLine) {
  choice_ = choice;
  firstLine_ = firstLine;
  header_ = ColumnHeader{};
  replaced_ = false;
  taken_ = ColumnTaken{};
}

void ChannelColumn::Prepare(LineReader* reader) const { reader->SetRecordSeparator(active() ? choice_.separator : '\0'); }

// A column chosen by number needs the header too when the last line is read: Take compares the
// record's field count with it.
bool ChannelColumn::NeedsHeader(const platform::FileStatus& now) const {
  // The first record is its own header: a name is still looked up in it.
  if (!active() || (firstLine_ && choice_.name == nullptr)) return false;
  return !header_.HoldsFor(now);
}

// Failures count only against a named column, which cannot be found without its header. A numbered
// one gets true in the result's first member and goes on without the field count check.
ChannelColumn::HeaderRead ChannelColumn::ReadHeader(const Channel& ch, const char* openPath, LineReader* reader,
                                                    KnownFile* known, PollReport* report) {
  // Dropped before the open, so that every early return leaves no header behind.
  header_.known = false;
  replaced_ = false;
  const bool named = choice_.name != nullptr;
  platform::FileStatus status;
  platform::FileId id{platform::FileIdKind::kStatusOnly, 0, 0};
  std::uint32_t error = 0;
  const platform::File file = platform::OpenForReading(openPath, &status, &id, &error);
  if (file == platform::kNoFile) {
    if (error == platform::kNotRegularFile || !named) return HeaderRead{true, NoValue::kUnchanged, 0};
    return HeaderRead{false, NoValueOfError(error, NoValue::kNotOpened), error};
  }
  Prepare(reader);
  const LineReader::Result result = reader->Read(file, true, status.size);
  platform::CloseFile(file);
  if (result == LineReader::Result::kNoText) return HeaderRead{true, NoValue::kUnchanged, 0};
  if (result != LineReader::Result::kText) {
    return HeaderRead{!named, NoValue::kReadFailed, 0};
  }
  // A header still being written is read again at the next poll.
  if (!reader->finished() || reader->recordUnbalanced()) return HeaderRead{!named, NoValue::kCut, 0};
  header_.known = true;
  // Tells AfterRead that this header is newer than the kept resume point, so a whole read of the
  // record is no reason to read the header again.
  header_.fresh = true;
  header_.status = status;
  header_.fileIndex = id.index;
  header_.size = status.size;
  if (named) {
    ResolveHeader(reader->text(), choice_.separator, choice_.name, &header_);
  } else {
    header_.column = choice_.number;
    header_.fields = CountFields(reader->text(), choice_.separator);
  }
  if (report != nullptr) ReportHeader(reader->text(), reader->length(), report);
  if (named && header_.column == 0 && known->NoNumber()) {
    LogNotInHeader(ch, choice_.name, reader->text(), choice_.separator);
  }
  return HeaderRead{true, NoValue::kUnchanged, 0};
}

void ChannelColumn::AfterRead(ChangedRead* read) {
  replaced_ = false;
  if (header_.known && read->outcome == ReadOutcome::kText) {
    // Index 0 means that the read gave no index, which says nothing about the file.
    const bool otherIndex = read->fileIndex != 0 && read->fileIndex != header_.fileIndex;
    // With an older header, a resume that was tried and failed means the file was replaced or
    // rewritten, so its first line may differ too. kNothingKept is no such sign.
    const bool readWhole = !header_.fresh && !read->resumed &&
                           (read->whole == WholeReason::kOtherFile || read->whole == WholeReason::kShorter ||
                            read->whole == WholeReason::kBytesDiffer);
    if (otherIndex || readWhole) {
      // Read again, after the header of the file there now.
      header_.known = false;
      replaced_ = true;
      read->outcome = ReadOutcome::kChangedWhileRead;
    }
  }
  header_.fresh = false;
  switch (read->outcome) {
    case ReadOutcome::kNotRegular:
    case ReadOutcome::kNoText:
    case ReadOutcome::kTooLong:
    case ReadOutcome::kText:
      if (header_.known) header_.size = read->seen.size;
      break;
    case ReadOutcome::kNotOpened:
    case ReadOutcome::kReadError:
    case ReadOutcome::kChangedWhileRead:
    case ReadOutcome::kCut:
      break;
  }
}

// Leaves `field` empty when the record is refused here: with 5 fields in the header and 4 in the
// record, the outcome is kFieldCount even if the wanted column was found.
ColumnTaken ChannelColumn::Take(const LineReader& reader, bool keepText, char* field) const {
  field[0] = '\0';
  if (reader.recordUnbalanced()) return ColumnTaken{ColumnOutcome::kUnbalanced, choice_.number, 0, 0};
  const bool counted = header_.known && !firstLine_;
  ColumnTaken taken = TakeColumn(choice_, header_, reader.text(), keepText || counted, field);
  // A record with other fields than the header's has its columns
  // shifted: its field is not the one the header names.
  if (counted && taken.outcome != ColumnOutcome::kNotInHeader && taken.fields != header_.fields) {
    taken.outcome = ColumnOutcome::kFieldCount;
    field[0] = '\0';
  }
  return taken;
}

// Selects as TakeField does, but leaves taken_, the report and the log alone.
bool ChannelColumn::QuietField(const LineReader& reader, char* field) const {
  return Take(reader, false, field).outcome == ColumnOutcome::kField;
}

bool ChannelColumn::TakeField(const Channel& ch, const LineReader& reader, KnownFile* known, PollReport* report,
                              char* field) {
  const bool counted = header_.known && !firstLine_;
  taken_ = Take(reader, report != nullptr, field);
  if (report != nullptr) {
    ReportColumn(taken_, choice_.name != nullptr || counted, header_, field, report);
    // Capped to fit the byte: 300 lines are reported as 255, where a bare cast would give 44.
    report->recordLines = static_cast<std::uint8_t>(reader.recordLines() < 255 ? reader.recordLines() : 255);
  }
  switch (taken_.outcome) {
    case ColumnOutcome::kField:
      return true;
    case ColumnOutcome::kNotInHeader:
      // Told when the header was read.
      known->NoNumber();
      return false;
    case ColumnOutcome::kUnbalanced:
      if (known->NoNumber(NoValue::kUnbalanced)) LogUnbalancedRecord(ch, firstLine_, LineReader::kLineMax);
      return false;
    case ColumnOutcome::kFieldCount:
      if (known->NoNumber(NoValue::kFieldCount)) LogFieldCount(ch, firstLine_, taken_.fields, header_.fields);
      return false;
    case ColumnOutcome::kEmpty:
    case ColumnOutcome::kShortLine:
    case ColumnOutcome::kTooLong:
      if (known->NoNumber()) {
        LogColumnNoNumber(ch, choice_, taken_, "", reader.text(), reader.length(), field);
      }
      return false;
  }
  return false;
}

// Describes the record with taken_, so it belongs after TakeField on the same reader.
void ChannelColumn::LogNoNumber(const Channel& ch, const char* format, const LineReader& reader,
                                const char* field) const {
  LogColumnNoNumber(ch, choice_, taken_, format, reader.text(), reader.length(), field);
}

}  // namespace qel
