// The texts that a FILE channel hands to the host: those of its creation
// (the info text, the log line, the lines that say a parameter was
// rejected) and the log lines of its polls. Built without the heap but for
// the creation's one block, and written in one piece each.
#ifndef QEL_FILE_CHANNEL_TEXTS_H_
#define QEL_FILE_CHANNEL_TEXTS_H_

#include <cstddef>
#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/channel_params.h"
#include "qel_file/csv_field.h"

namespace qel {

// A parameter that construction rejected: the channel is still created,
// says why in the log and delivers nothing.
struct Rejection {
  const char* key;
  const char* value;
  const char* reason;
};
// Each parameter from kFirstChecked on may be rejected.
constexpr int kMaxRejections = kParamCount - static_cast<int>(kFirstChecked);

// The texts a new channel hands to the host, formatted into one heap block.
class CreationTexts {
 public:
  // Formats the texts of `ch`, whose ID is `id` and whose File is `path`,
  // with `count` rejection lines; ok() is false when memory runs out.
  CreationTexts(const Channel& ch, ChannelId id, const char* path, const Rejection* rejections, int count);
  ~CreationTexts();
  CreationTexts(const CreationTexts&) = delete;
  CreationTexts& operator=(const CreationTexts&) = delete;

  bool ok() const { return block_ != nullptr; }
  // "File '<path>' -> <c>.<c>/<hhhh>".
  const char* info() const { return info_; }
  // "[<name>] created (<info>)".
  const char* log() const { return log_; }
  // The rejection lines, in the order given.
  int rejectedCount() const { return rejectedCount_; }
  const char* rejected(int i) const { return rejected_[i]; }

 private:
  char idText_[8];
  char* block_ = nullptr;
  char* info_ = nullptr;
  char* log_ = nullptr;
  char* rejected_[kMaxRejections] = {};
  int rejectedCount_ = 0;
};

// Writes "[<name>] no number in '<text>' with ScanFormat '<format>'" to
// the host's log, `text[0, size)` and `format` escaped and cut short.
void LogNoNumber(const Channel& ch, const char* format, const char* text, std::size_t size);

// Writes why a column of `text[0, size)` gave no number, as `taken` found
// it (not kNotInHeader, which ResolveHeader's caller tells):
//   "[<name>] no number in '<text>': column 4 'celsius' is empty"
//   "[<name>] no number in '<text>': it has 3 fields, no column 4 'celsius'"
//   "[<name>] no number in '<text>': column 4 'celsius' has more than 255 characters"
//   "[<name>] no number in '<text>' with ScanFormat '<format>' in column 4 'celsius': '<field>'"
// A numbered column is told as "column 4". Texts escaped and cut short.
void LogColumnNoNumber(const Channel& ch, const ColumnChoice& choice, const ColumnTaken& taken, const char* format,
                       const char* text, std::size_t size, const char* field);

// Writes "[<name>] Column '<column name>' is no field of the first line,
// whose 3 fields are 'time', 'place', 'temp'" for `header`, split at
// `separator`; the list is cut short with "...".
void LogNotInHeader(const Channel& ch, const char* name, const char* header, char separator);
// Writes "[<name>] the last line has more than <bound> characters: nothing
// scanned" to the host's log ("the first line" when `firstLine`, "record"
// for "line" when `record`: a Column's).
void LogLineTooLong(const Channel& ch, bool firstLine, std::size_t bound, bool record = false);
// Writes "[<name>] the quotes of the last record do not balance within
// <bound> characters: nothing scanned" ("the first record" when
// `firstLine`).
void LogUnbalancedRecord(const Channel& ch, bool firstLine, std::size_t bound);
// Writes "[<name>] the last record has <fields> fields, the first line
// <headerFields>: a separator inside a field that is not quoted?" ("the
// first record" when `firstLine`; "1 field" in the singular).
void LogFieldCount(const Channel& ch, bool firstLine, unsigned fields, unsigned headerFields);

// Writes "[<name>] the file starts with a <mark> byte-order mark, but
// Encoding is '<encoding>': its bytes are read as that" to the host's log,
// `mark` "UTF-8", "UTF-16LE" or "UTF-16BE".
void LogOtherMark(const Channel& ch, const char* mark, const char* encoding);

// Writes "[<name>] <what><seconds> s<after>" to the host's log, with
// `millis` in whole seconds.
void LogQuiet(const Channel& ch, const char* what, std::uint64_t millis, const char* after);

}  // namespace qel

#endif  // QEL_FILE_CHANNEL_TEXTS_H_
