// The fields of one line of a CSV export, as spreadsheet programs write
// them, and the column of a FILE channel that picks one of them.
//
// A record is a NUL-terminated text that ends at its first NUL, or at its
// first newline outside a quoted field. Its fields are separated by one
// separator character. A field whose first character is a double quote is
// quoted: it runs to the next quote that is not doubled, may hold the
// separator and newlines, and "" in it stands for one quote; characters
// after its closing quote up to the next separator belong to it as they
// are, and a quote that is never closed runs to the end of the text (its
// last newline aside). Any
// other field runs to the next separator. A record has one field more than
// it has separators outside quotes, so an empty line has one empty field.
// A record of one line is a line; the line reader selects whole records
// (LineReader::SetRecordSeparator) by the same rule, QuoteStateAfter.
//
// Nothing here takes memory: fields are found in the line itself and
// copied only into buffers that the caller gives.
#ifndef QEL_FILE_CSV_FIELD_H_
#define QEL_FILE_CSV_FIELD_H_

#include <cstddef>
#include <cstdint>

#include "qel_file/platform.h"

namespace qel {

// Where a character of a record lies with respect to its quotes.
enum class QuoteState : std::uint8_t {
  kFieldStart,     // at the start of a field (of the record, or after a separator)
  kUnquoted,       // in a field that does not start with a quote
  kQuoted,         // inside a quoted field
  kQuoteInQuoted,  // just after a quote inside a quoted field: doubled, or the closing one
  kAfterQuoted,    // after a quoted field's closing quote, before the next separator
};

// The state after the character `c` of a record in state `state`, split at
// `separator`. A newline outside quotes ends the record (kFieldStart
// follows); inside a quoted field it belongs to the field. Carriage returns
// are no characters of a record (the reader drops them): the caller skips
// them.
QuoteState QuoteStateAfter(QuoteState state, char c, char separator);

// Where a field lies in its line: bytes [from, to), quotes included.
struct FieldSpan {
  std::size_t from;
  std::size_t to;
};

// The field of `line` that starts at byte `from` (0, or just after a
// separator that ends a field): sets *field. Returns whether another field
// follows it, from field->to + 1.
bool FieldAt(const char* line, std::size_t from, char separator, FieldSpan* field);

// Looks for field `column` (from 1) of `line`, split at `separator`.
// Returns true and sets *field when the line has that field. Otherwise
// returns false and sets *count to the number of fields the line has.
bool FindField(const char* line, char separator, unsigned column, FieldSpan* field, unsigned* count);

// The number of fields of `line`, split at `separator`.
unsigned CountFields(const char* line, char separator);

// Copies the text of `field` of `line` into out[0, capacity) (capacity at
// least 1) with its quotes taken off and "" read as one quote, followed by
// a NUL. Returns the text's length, or capacity when it does not fit (out
// then holds as much of it as fits, and its NUL).
std::size_t FieldText(const char* line, const FieldSpan& field, char* out, std::size_t capacity);

// A field's name: its bytes with every double quote dropped, and then the
// spaces and tabs around them. Copies the name of `field` of `line` into
// out[0, capacity) as FieldText copies a text; returns its length, or
// capacity when it does not fit.
std::size_t FieldName(const char* line, const FieldSpan& field, char* out, std::size_t capacity);

// Whether the name of `field` of `line` is `name` read the same way (its
// quotes, and the spaces and tabs around, dropped), ASCII letters matched
// in either case.
bool FieldIsName(const char* line, const FieldSpan& field, const char* name);

// Which field of a line a channel scans, from its Column and Separator.
struct ColumnChoice {
  // The column from 1 that a number gave; 0 for a name, and for no Column.
  unsigned number;
  // The header name that picks the column; null for a number or none.
  const char* name;
  char separator;

  // Whether the channel scans a field rather than the whole line.
  bool active() const { return number != 0 || name != nullptr; }
};

// What a channel with a named column knows of its file's header (its
// first line), read once per file: the column that the name picks there.
struct ColumnHeader {
  // Whether a header was read and still holds for the file. The rest is
  // meaningful only while it is.
  bool known;
  // The status and the file index of the file whose header it is, from
  // the open that read it, and the file's size as last seen: a file with
  // another index, no longer the same by its status, or shorter than that
  // size is another file, whose header is read anew.
  platform::FileStatus status;
  std::uint64_t fileIndex;
  std::uint64_t size;
  // The column from 1 that the name picks, 0 when the header holds no field
  // of that name; and how many fields the header has.
  unsigned column;
  unsigned fields;
  // Whether it was read at this poll, before the poll's read of the file.
  bool fresh;
  // Set by a read that found its file another than the header's: the
  // header is then no longer known, and the caller reads it anew.
  bool replaced;

  // Whether the header holds for a file whose status a probe took now.
  bool HoldsFor(const platform::FileStatus& now) const {
    return known && platform::SameFileId(status, now) != platform::Sameness::kDifferent && now.size >= size;
  }
};

// Reads `header`, the first line of a file, for the column named `name`:
// sets header->column to the first field that is `name` (FieldIsName), 0
// when none is, and header->fields to the number of its fields.
void ResolveHeader(const char* header, char separator, const char* name, ColumnHeader* out);

// The longest field, in characters, that a column hands to the scan: the
// README's "A field longer than 255 characters delivers nothing".
constexpr std::size_t kFieldMax = 255;

// What taking a channel's column from a line found.
enum class ColumnOutcome : std::uint8_t {
  kField,        // the field, in the buffer given
  kEmpty,        // the field holds nothing but spaces or tabs (quotes taken off)
  kShortLine,    // the line has fewer fields than the column
  kNotInHeader,  // the column's name is no field of the header
  kTooLong,      // the field has more than kFieldMax characters
  // The record rules of ChannelColumn, after the ones above.
  kFieldCount,   // the record has another number of fields than the header
  kUnbalanced,   // the record's quotes do not balance within the bound
};

struct ColumnTaken {
  ColumnOutcome outcome;
  // The column's number from 1 (for a name, the header's; 0 when it holds
  // none), and the fields of the line: all of them with `countAll`, else
  // at least as many as the column (exact for kShortLine).
  unsigned column;
  unsigned fields;
  // For kField: the field's length in the buffer.
  std::size_t length;
};

// Takes the field of `line` that `choice` picks (active), with `header`
// for a named column, into field[0, kFieldMax + 1) as FieldText gives it.
ColumnTaken TakeColumn(const ColumnChoice& choice, const ColumnHeader& header, const char* line, bool countAll,
                       char* field);

}  // namespace qel

#endif  // QEL_FILE_CSV_FIELD_H_
