// The fields of a CSV line on their own: splitting, quotes, names, and
// what a column takes from a line, at the bounds where the rules change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qel_file/csv_field.h"

namespace qeltest {
namespace {

// One row of the splitting table. A null `text` and an empty one mean different things: column 1
// of an empty line is found and holds "", while column 2 of "\n" is not there at all.
struct FieldCase {
  // Read as a C string, so a NUL ends the record even when the literal goes on.
  const char* line;
  char separator;
  // Counted from 1: in "a,b,c" column 3 is "c" and column 4 is missing.
  unsigned column;
  // The field's text; null when the line has no such field.
  const char* text;
  // Fields of the line.
  unsigned count;
};

// Splitting takes two steps: FindField marks where the field lies in the line, and FieldText
// copies it out with the enclosing quotes removed and doubled ones made single. Both steps must
// agree on the quote rules, so each found row goes through the two of them.
TEST(CsvFieldTest, FieldsAsSpreadsheetsWriteThem) {
  const FieldCase cases[] = {
      {"a,b,c\n", ',', 1, "a", 3},
      {"a,b,c\n", ',', 3, "c", 3},
      {"a,b,c", ',', 3, "c", 3},
      {"a,b,c\n", ',', 4, nullptr, 3},
      {"", ',', 1, "", 1},
      {"\n", ',', 1, "", 1},
      {"\n", ',', 2, nullptr, 1},
      {",", ',', 2, "", 2},
      {"a,,c", ',', 2, "", 3},
      {"a;b,c;d", ';', 2, "b,c", 3},
      {"a\tb c\td", '\t', 2, "b c", 3},
      {"\"a,b\",c", ',', 1, "a,b", 2},
      {"\"a,b\",c", ',', 2, "c", 2},
      {"x,\"say \"\"hi\"\"\",y", ',', 2, "say \"hi\"", 3},
      {"x,\"say \"\"hi\"\"\",y", ',', 3, "y", 3},
      // A doubled quote does not close the field: the separator after it
      // is inside.
      {"x,\"a \"\"b\"\", c\",y", ',', 2, "a \"b\", c", 3},
      {"\"\"", ',', 1, "", 1},
      {"\"\"\"\"", ',', 1, "\"", 1},
      // Text after the closing quote belongs to the field as it is.
      {"\"ab\"c,d", ',', 1, "abc", 2},
      {"\"ab\" \"c\",d", ',', 1, "ab \"c\"", 2},
      // A quote inside an unquoted field is a character like any other.
      {"a\"b,c", ',', 1, "a\"b", 2},
      // A quote never closed runs to the end of the line.
      {"a,\"b,c\n", ',', 2, "b,c", 2},
      {"a,\"b,c\n", ',', 3, nullptr, 2},
      // A record goes on over a newline inside quotes; a NUL ends it.
      {"a,\"b\nc\",d", ',', 2, "b\nc", 3},
      {"a,\"b\r\nc\"\"\n\",d\n", ',', 2, "b\r\nc\"\n", 3},
      {"a,b\nc,d", ',', 2, "b", 2},
      {"1,2\0" "3,4", ',', 3, nullptr, 2},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.line << "' column " << c.column);
    qel::FieldSpan field{0, 0};
    unsigned count = 0;
    const bool found = qel::FindField(c.line, c.separator, c.column, &field, &count);
    // Checked for found and missing fields alike, since CountFields goes over the whole record
    // whatever column is wanted.
    EXPECT_EQ(qel::CountFields(c.line, c.separator), c.count);
    if (c.text == nullptr) {
      EXPECT_FALSE(found);
      // A failed search has passed every field, so its own count must equal that of CountFields.
      // For a found field the count from FindField is left unchecked.
      EXPECT_EQ(count, c.count);
      continue;
    }
    ASSERT_TRUE(found);
    char text[64];
    EXPECT_EQ(qel::FieldText(c.line, field, text, sizeof text), std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
}

// The result has to be compared with the capacity to detect a cut. "abcd" gives 4 both times:
// below a capacity of 5 the text is whole, but equal to a capacity of 4 it was cut to three
// characters and the NUL.
TEST(CsvFieldTest, FieldTextThatDoesNotFit) {
  const char* line = "\"abcd\",x";
  qel::FieldSpan field{0, 0};
  unsigned count = 0;
  ASSERT_TRUE(qel::FindField(line, ',', 1, &field, &count));
  char text[8];
  EXPECT_EQ(qel::FieldText(line, field, text, 5), 4u) << "four characters and the NUL fit in five";
  EXPECT_STREQ(text, "abcd");
  EXPECT_EQ(qel::FieldText(line, field, text, 4), 4u) << "the capacity: it does not fit";
  EXPECT_STREQ(text, "abc");
}

// Both sides are cleaned before they are compared, so quotes may stand in the wanted name as well
// as in the field. Blanks inside a name still count: "temp C" is not "tempC".
TEST(CsvFieldTest, NamesDropQuotesAndBlanksAroundAndFoldAsciiCase) {
  struct Case {
    const char* field;
    const char* name;
    bool same;
  };
  const Case cases[] = {
      {"celsius", "celsius", true},
      {"Celsius", "CELSIUS", true},
      {"\"celsius\"", "celsius", true},
      {"  \"celsius\" ", "celsius", true},
      {"\tcelsius\t", "\"celsius\"", true},
      {"temp C", "TEMP c", true},
      {"temp C", "tempC", false},
      {"celsius", "celsiu", false},
      {"celsiu", "celsius", false},
      {"", "celsius", false},
      {"\xC4u\xDF" "en", "\xE4u\xDF" "en", false},  // only ASCII letters fold
      {"\xC4u\xDF" "en", "\xC4U\xDF" "EN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "'" << c.field << "' and '" << c.name << "'");
    // The second field makes the first end at a separator, so blanks after the name stay part of
    // the field and FieldIsName has to drop them.
    const std::string line = std::string(c.field) + ";next";
    qel::FieldSpan field{0, 0};
    unsigned count = 0;
    ASSERT_TRUE(qel::FindField(line.c_str(), ';', 1, &field, &count));
    EXPECT_EQ(qel::FieldIsName(line.c_str(), field, c.name), c.same);
  }
  // Column numbers start at 1, which leaves 0 to mean that no field has the name. The same header
  // is resolved twice, so the second call must overwrite the 2 and 4 left by the first.
  qel::ColumnHeader header{};
  qel::ResolveHeader("a;\"B\";c;b\n", ';', "b", &header);
  EXPECT_EQ(header.column, 2u) << "the first field of the name";
  EXPECT_EQ(header.fields, 4u);
  qel::ResolveHeader("a;c\n", ';', "b", &header);
  EXPECT_EQ(header.column, 0u);
  EXPECT_EQ(header.fields, 2u);
  char name[16];
  qel::FieldSpan field{0, 0};
  unsigned count = 0;
  ASSERT_TRUE(qel::FindField(" \"x\"\"y\" ,z", ',', 1, &field, &count));
  // The leading blank makes this an unquoted field, in which FieldText would keep the quotes.
  // FieldName drops every one, the doubled pair included, leaving the two characters "xy".
  EXPECT_EQ(qel::FieldName(" \"x\"\"y\" ,z", field, name, sizeof name), 2u);
  EXPECT_STREQ(name, "xy");
}

TEST(CsvFieldTest, WhatAColumnTakesFromALine) {
  // Chosen by number, with no name, so the empty header below is enough.
  const qel::ColumnChoice third{3, nullptr, ';'};
  const qel::ColumnHeader none{};
  // Room for the longest field accepted and its NUL.
  char field[qel::kFieldMax + 1];
  struct Case {
    std::string line;
    qel::ColumnOutcome outcome;
    unsigned fields;  // all of them counted
    // Length of the text without its quotes, compared only in kField rows. The limit applies to
    // this length too: 255 digits in quotes take up 257 characters of the line and are still
    // accepted.
    std::size_t length;
  };
  // The README: "A field longer than 255 characters delivers nothing".
  const std::string longest(255, '1');
  const Case cases[] = {
      {"a;b;21.5;d\n", qel::ColumnOutcome::kField, 4, 4},
      {"a;b;;d\n", qel::ColumnOutcome::kEmpty, 4, 0},
      {"a;b; \t ;d\n", qel::ColumnOutcome::kEmpty, 4, 3},
      {"a;b;\"\"\n", qel::ColumnOutcome::kEmpty, 3, 0},
      {"a;b;\" 1\"\n", qel::ColumnOutcome::kField, 3, 2},
      {"a;b\n", qel::ColumnOutcome::kShortLine, 2, 0},
      {"a;b;" + longest + "\n", qel::ColumnOutcome::kField, 3, 255},
      {"a;b;" + longest + "1\n", qel::ColumnOutcome::kTooLong, 3, 256},
      {"a;b;\"" + longest + "\"\n", qel::ColumnOutcome::kField, 3, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // With true, `fields` covers the whole line and not just the part up to the column: the first
    // row takes column 3 and reports 4.
    const qel::ColumnTaken taken = qel::TakeColumn(third, none, c.line.c_str(), true, field);
    EXPECT_EQ(taken.outcome, c.outcome);
    EXPECT_EQ(taken.column, 3u);
    EXPECT_EQ(taken.fields, c.fields);
    if (c.outcome == qel::ColumnOutcome::kField) {
      EXPECT_EQ(taken.length, c.length);
      // "a;b;" fills indexes 0 to 3, so the text starts at 4, or at 5 after an opening quote.
      // Taking it straight from the line works only while no kField row holds a doubled quote.
      EXPECT_EQ(std::string(field), c.line.substr(c.line[4] == '"' ? 5 : 4, c.length));
    }
  }

  // A named column takes the header's number, and nothing without one.
  const qel::ColumnChoice named{0, "celsius", ';'};
  qel::ColumnHeader header{};
  header.known = true;
  qel::ResolveHeader("time;celsius\n", ';', "celsius", &header);
  qel::ColumnTaken taken = qel::TakeColumn(named, header, "t;21.5\n", false, field);
  EXPECT_EQ(taken.outcome, qel::ColumnOutcome::kField);
  // The number comes from the header, as the choice itself holds 0.
  EXPECT_EQ(taken.column, 2u);
  EXPECT_STREQ(field, "21.5");
  // A header without the name leaves no column to take, though the line's two fields are still
  // counted.
  qel::ResolveHeader("time;kelvin\n", ';', "celsius", &header);
  taken = qel::TakeColumn(named, header, "t;21.5\n", true, field);
  EXPECT_EQ(taken.outcome, qel::ColumnOutcome::kNotInHeader);
  EXPECT_EQ(taken.fields, 2u);
  header.known = false;
  EXPECT_EQ(qel::TakeColumn(named, header, "t;21.5\n", false, field).outcome, qel::ColumnOutcome::kNotInHeader);
}

// The quote state of a record character by character: what the line
// reader finds records by.
TEST(CsvFieldTest, QuoteStatesOfARecord) {
  using qel::QuoteState;
  // One transition, tested alone: the next state depends only on the current state, the character
  // and the separator.
  struct Step {
    QuoteState from;
    char c;
    QuoteState to;
  };
  // A quote inside quotes is undecided until the next character. For "a""b", the states run
  // kQuoted, kQuoteInQuoted at the second quote, kQuoted again at the third, then kQuoteInQuoted
  // and kFieldStart at the comma. A newline outside quotes leads to the same state as a separator,
  // so a caller looking for the record's end must check the character as well.
  const Step steps[] = {
      {QuoteState::kFieldStart, '"', QuoteState::kQuoted},
      {QuoteState::kFieldStart, ',', QuoteState::kFieldStart},
      {QuoteState::kFieldStart, '\n', QuoteState::kFieldStart},
      {QuoteState::kFieldStart, 'a', QuoteState::kUnquoted},
      {QuoteState::kUnquoted, '"', QuoteState::kUnquoted},
      {QuoteState::kUnquoted, ',', QuoteState::kFieldStart},
      {QuoteState::kUnquoted, '\n', QuoteState::kFieldStart},
      {QuoteState::kQuoted, ',', QuoteState::kQuoted},
      {QuoteState::kQuoted, '\n', QuoteState::kQuoted},
      {QuoteState::kQuoted, '"', QuoteState::kQuoteInQuoted},
      {QuoteState::kQuoteInQuoted, '"', QuoteState::kQuoted},
      {QuoteState::kQuoteInQuoted, ',', QuoteState::kFieldStart},
      {QuoteState::kQuoteInQuoted, '\n', QuoteState::kFieldStart},
      {QuoteState::kQuoteInQuoted, 'x', QuoteState::kAfterQuoted},
      {QuoteState::kAfterQuoted, '"', QuoteState::kAfterQuoted},
      {QuoteState::kAfterQuoted, ',', QuoteState::kFieldStart},
      {QuoteState::kAfterQuoted, '\n', QuoteState::kFieldStart},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(qel::QuoteStateAfter(s.from, s.c, ','), s.to)
        << static_cast<int>(s.from) << " '" << (s.c == '\n' ? std::string("\\n") : std::string(1, s.c)) << "'";
  }
  // The separator is an argument, not fixed as a comma, and inside quotes it is plain text
  // whichever it is.
  EXPECT_EQ(qel::QuoteStateAfter(QuoteState::kQuoted, ';', ';'), QuoteState::kQuoted);
  EXPECT_EQ(qel::QuoteStateAfter(QuoteState::kUnquoted, ';', ';'), QuoteState::kFieldStart);
}

}  // namespace
}  // namespace qeltest
