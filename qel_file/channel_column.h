// The column of a FILE channel: which field of a CSV record it scans
// (Column and Separator), the header of its file (the first record) with
// the column that a name picks there and its number of fields, and the
// rules over a record read: its quotes balance, and it has as many fields
// as the header. One object whose state only its own operations change;
// the poll asks it once for the field of what it read, and it tells the
// outcome in the host's log and in the poll's report.
#ifndef QEL_FILE_CHANNEL_COLUMN_H_
#define QEL_FILE_CHANNEL_COLUMN_H_

#include <cstddef>
#include <cstdint>

#include "host/poll_report.h"
#include "host/qel_host.h"
#include "qel_file/changed_read.h"
#include "qel_file/csv_field.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"

namespace qel {

class KnownFile;

class ChannelColumn {
 public:
  // Sets the column up at creation, before the first poll: `choice` as
  // ColumnChoiceOf made it (inactive for no Column), `firstLine` whether
  // the channel reads the first record, which is its own header.
  void Start(const ColumnChoice& choice, bool firstLine);
  // Whether the channel scans a field rather than the whole line.
  bool active() const { return choice_.active(); }
  const ColumnChoice& choice() const { return choice_; }

  // Makes *reader select records split at the separator when the column is
  // active (LineReader::SetRecordSeparator), lines otherwise.
  void Prepare(LineReader* reader) const;

  // Whether the header is to be read before the read of a file whose
  // status a probe took now: the column is active, its record is not the
  // first, and no header read holds for that file.
  bool NeedsHeader(const platform::FileStatus& now) const;

  // What reading the header gave: ok false when the poll is to read the
  // change again at the next poll, with `why` and the system's `error`.
  struct HeaderRead {
    bool ok;
    NoValue why;
    std::uint32_t error;
  };
  // Reads the header, the first record of the file at `openPath`, into
  // *reader with an open of its own, and resolves the column in it. A named
  // column needs a finished header: an open or read that failed, or a
  // first record without its newline yet (or with quotes that do not
  // close), is read again at the next poll. A numbered one reads on
  // without it: the header is then unknown, and no field count is checked.
  // A file that is no regular file or yields no characters leaves the
  // header unknown, for the read of the change to tell. Tells the header in
  // `report` (may be null), and once until a value comes (through *known)
  // that a name is not in it.
  HeaderRead ReadHeader(const Channel& ch, const char* openPath, LineReader* reader, KnownFile* known,
                        PollReport* report);

  // After the read of a change: a read that found another file than the
  // header's (another file index, or one read whole because it was
  // replaced, is shorter or changed before its end, unless the header was
  // read at this poll) turns into kChangedWhileRead, and the header is
  // read anew (replaced()). Otherwise a header known takes the size seen.
  void AfterRead(ChangedRead* read);
  // Whether the last AfterRead found the header's file replaced.
  bool replaced() const { return replaced_; }

  // Takes the field of the record that `reader` read (a read that gave
  // kText) into field[0, kFieldMax + 1) and tells it in `report` (may be
  // null). Returns false when there is none to scan: the record's quotes
  // do not balance, its field count differs from the header's, or the
  // field is missing, empty or too long; the first such poll since a value
  // says why in the log (through *known, which then knows why no value
  // came).
  bool TakeField(const Channel& ch, const LineReader& reader, KnownFile* known, PollReport* report, char* field);
  // The field of a record read only to judge a reading that waits (the
  // newest finished one), taken as TakeField takes it but telling nothing
  // and changing nothing. Returns false when there is none.
  bool QuietField(const LineReader& reader, char* field) const;
  // The field taken held no number for `format`: says so in the log with
  // the record read, once until a value comes (the caller asks *known).
  void LogNoNumber(const Channel& ch, const char* format, const LineReader& reader, const char* field) const;

 private:
  ColumnChoice choice_;
  bool firstLine_;
  ColumnHeader header_;
  bool replaced_;
  // The field of the record that `reader` read, by the rules TakeField
  // states, into `field`; `keepText` as TakeColumn takes it.
  ColumnTaken Take(const LineReader& reader, bool keepText, char* field) const;
  // What the last TakeField found.
  ColumnTaken taken_;
};

}  // namespace qel

#endif  // QEL_FILE_CHANNEL_COLUMN_H_
