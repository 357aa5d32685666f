/*
 * Splits a separated record into fields by scanning it in place, and takes from it the one field
 * that a column picks. FieldAt finds where a field ends, and FindField, CountFields and
 * ResolveHeader walk a record by calling it repeatedly, each time starting one byte past the
 * separator it stopped at. TakeColumn joins these steps, and for a named column needs a header
 * that ResolveHeader has filled in first. QuoteStateAfter expresses the same quoting one character
 * at a time, so a change to the quoting rules has to be made there, in FieldAt and in FieldText
 * alike.
 */
#include "qel_file/csv_field.h"

#include <cstring>

namespace qel {

namespace {

constexpr char kQuote = '"';

bool EndsLine(char c) { return c == '\0' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes of a name in text[from, to): the first and the end past the
// last that are neither quotes nor blanks; the quotes between count not.
struct NameBytes {
  // Trimming both ends here means the last byte left is never a quote, so Next can skip quotes and
  // still find a byte whenever at is below end. A field of only quotes and blanks leaves at equal
  // to end, an empty name.
  NameBytes(const char* text, std::size_t from, std::size_t to) : text(text), at(from), end(to) {
    while (at < end && (text[at] == kQuote || IsBlank(text[at]))) ++at;
    while (end > at && (text[end - 1] == kQuote || IsBlank(text[end - 1]))) --end;
  }
  // The next byte of the name into *c; false at its end.
  bool Next(char* c) {
    while (at < end && text[at] == kQuote) ++at;
    if (at == end) return false;
    *c = text[at++];
    return true;
  }
  const char* text;
  std::size_t at;
  std::size_t end;
};

}  // namespace

QuoteState QuoteStateAfter(QuoteState state, char c, char separator) {
  switch (state) {
    case QuoteState::kQuoted:
      return c == kQuote ? QuoteState::kQuoteInQuoted : QuoteState::kQuoted;
    case QuoteState::kQuoteInQuoted:
      if (c == kQuote) return QuoteState::kQuoted;
      // The quote before c was the closing one, since c does not double it.
      return c == separator || c == '\n' ? QuoteState::kFieldStart : QuoteState::kAfterQuoted;
    case QuoteState::kFieldStart:
      if (c == kQuote) return QuoteState::kQuoted;
      return c == separator || c == '\n' ? QuoteState::kFieldStart : QuoteState::kUnquoted;
    case QuoteState::kUnquoted:
    case QuoteState::kAfterQuoted:
      break;
  }
  // A quote met in these two states is an ordinary character: a"b stays kUnquoted throughout.
  return c == separator || c == '\n' ? QuoteState::kFieldStart : state;
}

bool FieldAt(const char* line, std::size_t from, char separator, FieldSpan* field) {
  std::size_t at = from;
  if (line[at] == kQuote) {
    // A quoted field goes on over newlines, a record's last newline aside:
    // a record may span lines.
    for (++at; line[at] != '\0' && !(line[at] == '\n' && line[at + 1] == '\0'); ++at) {
      if (line[at] != kQuote) continue;
      // Looking one byte ahead stays inside the text, because line[at] is a quote and so not the
      // final NUL. For "a""b",c the pair at bytes 2 and 3 is stepped over, the quote at 5 closes,
      // and the field is [0, 6).
      if (line[at + 1] != kQuote) {
        ++at;
        break;
      }
      ++at;
    }
  }
  while (!EndsLine(line[at]) && line[at] != separator) ++at;
  *field = FieldSpan{from, at};
  return line[at] == separator;
}

bool FindField(const char* line, char separator, unsigned column, FieldSpan* field, unsigned* count) {
  unsigned number = 1;
  for (std::size_t from = 0;; ++number) {
    const bool more = FieldAt(line, from, separator, field);
    if (number == column) return true;
    if (!more) break;
    from = field->to + 1;
  }
  *count = number;
  return false;
}

unsigned CountFields(const char* line, char separator) {
  FieldSpan field{0, 0};
  unsigned count = 0;
  // Fields are numbered from 1, so column 0 matches none and the walk reaches the end, which sets
  // count.
  FindField(line, separator, 0, &field, &count);
  return count;
}

std::size_t FieldText(const char* line, const FieldSpan& field, char* out, std::size_t capacity) {
  std::size_t length = 0;
  std::size_t at = field.from;
  auto put = [&](char c) {
    // Counts on past the buffer's end but stores only while a byte remains for the NUL. With
    // capacity 4, abc fits and returns 3, while abcd leaves abc and returns 4.
    if (length + 1 < capacity) out[length] = c;
    ++length;
  };
  if (at < field.to && line[at] == kQuote) {
    for (++at; at < field.to; ++at) {
      if (line[at] == kQuote) {
        if (at + 1 < field.to && line[at + 1] == kQuote) {
          ++at;
        } else {
          ++at;
          break;
        }
      }
      put(line[at]);
    }
  }
  // Unquoted, or what follows the closing quote: as it is.
  for (; at < field.to; ++at) put(line[at]);
  if (length + 1 > capacity) {
    out[capacity - 1] = '\0';
    return capacity;
  }
  out[length] = '\0';
  return length;
}

std::size_t FieldName(const char* line, const FieldSpan& field, char* out, std::size_t capacity) {
  NameBytes bytes(line, field.from, field.to);
  std::size_t length = 0;
  for (char c; bytes.Next(&c); ++length) {
    if (length + 1 == capacity) {
      out[length] = '\0';
      return capacity;
    }
    out[length] = c;
  }
  out[length] = '\0';
  return length;
}

bool FieldIsName(const char* line, const FieldSpan& field, const char* name) {
  NameBytes field_bytes(line, field.from, field.to);
  NameBytes name_bytes(name, 0, std::strlen(name));
  for (;;) {
    char a = 0;
    char b = 0;
    const bool moreField = field_bytes.Next(&a);
    const bool moreName = name_bytes.Next(&b);
    if (moreField != moreName) return false;
    if (!moreField) return true;
    if (Folded(a) != Folded(b)) return false;
  }
}

void ResolveHeader(const char* header, char separator, const char* name, ColumnHeader* out) {
  out->column = 0;
  unsigned number = 1;
  FieldSpan field{0, 0};
  for (std::size_t from = 0;; ++number) {
    const bool more = FieldAt(header, from, separator, &field);
    // The first match wins, yet the walk goes on because fields needs the full count: for
    // time,temp,temp and the name Temp, column is 2 and fields 3.
    if (out->column == 0 && FieldIsName(header, field, name)) out->column = number;
    if (!more) break;
    from = field.to + 1;
  }
  out->fields = number;
}

ColumnTaken TakeColumn(const ColumnChoice& choice, const ColumnHeader& header, const char* line, bool countAll,
                       char* field) {
  ColumnTaken taken{ColumnOutcome::kField, choice.number, 0, 0};
  if (choice.name != nullptr) {
    taken.column = header.known ? header.column : 0;
    if (taken.column == 0) {
      taken.outcome = ColumnOutcome::kNotInHeader;
      if (countAll) taken.fields = CountFields(line, choice.separator);
      return taken;
    }
  }
  FieldSpan span{0, 0};
  if (!FindField(line, choice.separator, taken.column, &span, &taken.fields)) {
    taken.outcome = ColumnOutcome::kShortLine;
    return taken;
  }
  // FindField leaves the count untouched on success, so without countAll the column number stands
  // in as a lower bound.
  taken.fields = countAll ? CountFields(line, choice.separator) : taken.column;
  taken.length = FieldText(line, span, field, kFieldMax + 1);
  // The buffer has 256 bytes, so 255 characters fit and anything longer returns 256.
  if (taken.length > kFieldMax) {
    taken.outcome = ColumnOutcome::kTooLong;
    return taken;
  }
  std::size_t blanks = 0;
  while (blanks < taken.length && IsBlank(field[blanks])) ++blanks;
  // A field of length 0 also lands here, as both counts are 0.
  if (blanks == taken.length) taken.outcome = ColumnOutcome::kEmpty;
  return taken;
}

}  // namespace qel
