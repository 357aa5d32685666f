/*
 * Turns the host's answers for the configuration keys into checked values and then into the
 * settings the channel runs on. ReadParam looks up the key's row in kRules, settles which text is
 * in effect and runs the row's check over it, which yields a reason for rejection or null.
 * CheckTogether needs the finished values, since it compares two of them. The accessors after it
 * parse the accepted text again and fall back to a default when a problem is recorded, so they
 * belong after CheckTogether. Nothing is kept between calls: the only data here are constant
 * tables.
 */
#include "qel_file/channel_params.h"

#include <cstring>

#include "qel_file/file_pattern.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

const char* CheckFile(const char* path) {
  std::size_t nameOffset = 0;
  return ClassifyPath(path, &nameOffset) == PathKind::kWildcardInFolder ? kWildcardInFolder : nullptr;
}

const char* CheckDecimalSeparator(const char* text) {
  return IsDecimalSeparator(text) ? nullptr : kDecimalSeparatorRule;
}

// Whether `text` is `word` (lower case) with ASCII letters in any case.
bool IsWord(const char* text, const char* word) {
  // A text shorter than `word` fails inside the loop, because its NUL differs from the next
  // letter, so nothing past its end is read.
  for (; *word != '\0'; ++text, ++word) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *word) return false;
  }
  // Refuses a longer text that merely begins with the word, such as "10" against "1".
  return *text == '\0';
}

bool IsSwitchOn(const char* text) { return IsWord(text, "1") || IsWord(text, "yes") || IsWord(text, "true"); }
bool IsSwitchOff(const char* text) { return IsWord(text, "0") || IsWord(text, "no") || IsWord(text, "false"); }

const char* CheckCompleteLines(const char* text) {
  return IsSwitchOn(text) || IsSwitchOff(text) ? nullptr : kCompleteLinesRule;
}

// Plain decimal digits from 1 to kStaleAfterMax; 0 for any other text.
unsigned ParseSeconds(const char* text) {
  unsigned value = 0;
  if (*text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*text - '0');
    // Testing after each digit keeps `value` small however long the text is, so it cannot wrap
    // round into the accepted range. Leading zeros pass: "007" gives 7.
    if (value > kStaleAfterMax) return 0;
  }
  return value;
}

// ParseSeconds gives 0 for malformed and out-of-range texts alike, and "0" itself is below the
// range, so one test covers them all.
const char* CheckStaleAfter(const char* text) { return ParseSeconds(text) == 0 ? kStaleAfterRule : nullptr; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` is nothing but decimal digits, at least one.
bool AllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (!IsDigit(*text)) return false;
  }
  return true;
}

// Plain decimal digits from 1 to kColumnMax; 0 for any other text.
unsigned ParseColumn(const char* text) {
  if (!AllDigits(text)) return 0;
  unsigned value = 0;
  for (; *text != '\0'; ++text) {
    value = value * 10 + static_cast<unsigned>(*text - '0');
    // "65536" reaches 6553 * 10 + 6 = 65536 here and is refused before another digit could be
    // added.
    if (value > kColumnMax) return 0;
  }
  return value;
}

// A Column that is no plain number names a header field; a name with
// nothing but a sign and digits, once its quotes and the blanks around it
// are dropped, is a number written wrong.
const char* CheckColumn(const char* text) {
  // A text of digits alone is judged by its range and never taken as a name: "0" and "70000" are
  // rejected.
  if (AllDigits(text)) return ParseColumn(text) == 0 ? kColumnRule : nullptr;
  bool empty = true;
  bool numeric = true;
  bool signAllowed = true;
  for (const char* c = text; *c != '\0'; ++c) {
    // Quotes and blanks are skipped wherever they stand, so "1 2" counts as numeric too.
    if (*c == '"' || *c == ' ' || *c == '\t') continue;
    empty = false;
    // A sign counts only as the first character that is not skipped: "+5" stays numeric and is
    // rejected, while "1-2" and "3.5" are accepted as names.
    numeric = numeric && (IsDigit(*c) || (signAllowed && (*c == '+' || *c == '-')));
    signAllowed = false;
  }
  return empty || numeric ? kColumnRule : nullptr;
}

// The word is tried first because the other branch accepts a single character only. The clash with
// the decimal separator needs a second parameter, so it is left to CheckTogether.
const char* CheckSeparator(const char* text) {
  if (IsWord(text, "tab")) return nullptr;
  return text[0] != '\0' && text[0] != '"' && text[1] == '\0' ? nullptr : kSeparatorRule;
}

// The names of Encoding, in the order of EncodingChoice from kUtf8 on.
constexpr const char* kEncodingNames[] = {"utf-8", "utf-16le", "utf-16be", "ansi"};

const char* CheckEncoding(const char* text) {
  for (const char* name : kEncodingNames) {
    if (IsWord(text, name)) return nullptr;
  }
  return kEncodingRule;
}

// Indexed by Param.
constexpr ParamRule kRules[] = {
    {"ID", ParamKind::kValue, nullptr, nullptr, "the channel's identifier, in the host's syntax",
     "0.0/0001"},
    {"FirstLine", ParamKind::kFlag, nullptr, nullptr,
     "present with any value, even 0 or no: read the first line instead of the last", "the last line"},
    {"File", ParamKind::kValue, kDefaultPath, &CheckFile,
     "the watched file; * and ? in its last component make a pattern (the newest match is read)", nullptr},
    {"ScanFormat", ParamKind::kValue, kDefaultScanFormat, &CheckScanFormat,
     "scanf-style format with exactly one %e, %f or %g conversion (optional width, no size modifier)", nullptr},
    {"DecimalSeparator", ParamKind::kValue, kDefaultDecimalSeparator, &CheckDecimalSeparator,
     "'.' or ',': the radix character of the numbers read", nullptr},
    {"CompleteLines", ParamKind::kValue, nullptr, &CheckCompleteLines,
     "1, yes or true (any case): read only lines that end in a newline; 0, no or false: off", "off"},
    {"StaleAfter", ParamKind::kValue, nullptr, &CheckStaleAfter,
     "whole seconds from 1 to " QEL_PARAMS_NUMBER_TEXT(QEL_STALE_AFTER_MAX) ": log once when no value came for that long",
     "no such log line"},
    {"Column", ParamKind::kValue, nullptr, &CheckColumn,
     "the field of a CSV record (which may span lines) to scan: its number from 1 to 65535, or its name in the "
     "file's first record",
     "the whole line"},
    {"Separator", ParamKind::kValue, nullptr, &CheckSeparator,
     "the character between the fields for Column: one character other than \" or the DecimalSeparator, or tab",
     "',', or ';' with DecimalSeparator = ,"},
    {"Encoding", ParamKind::kValue, nullptr, &CheckEncoding,
     "utf-8, utf-16le, utf-16be or ansi: how the file's bytes are read, whatever byte-order mark it starts with",
     "by the byte-order mark, else byte for byte"},
};
// Catches a missing or surplus row but not a swapped one: rows must be kept in the order of Param
// by hand.
static_assert(sizeof kRules / sizeof kRules[0] == kParamCount, "one rule per Param");

}  // namespace

// The all-ones answer is recognised by its pointer value, and both pointer tests come before
// strcmp, so neither special answer is read as text.
bool IsChannelType(const char* answer) {
  return answer != nullptr && answer != AllOnesText() && std::strcmp(answer, kChannelType) == 0;
}

const ParamRule& RuleOf(Param param) { return kRules[static_cast<int>(param)]; }

ParamValue ReadParam(Param param, const char* answer) {
  const ParamRule& rule = RuleOf(param);
  // Flags leave before the all-ones test below, since that answer sets a flag but leaves a value
  // absent.
  if (rule.kind == ParamKind::kFlag) return ParamValue{answer != nullptr, nullptr, nullptr};
  const bool given = answer != nullptr && answer != AllOnesText();
  const char* text = given ? answer : rule.defaultText;
  // A default goes through the same check as a given text. With neither, the check is skipped,
  // because the checks dereference their argument.
  const char* problem = text != nullptr && rule.check != nullptr ? rule.check(text) : nullptr;
  // A rejected text stays in `text` beside its problem, so users of the value must look at
  // `problem` first.
  return ParamValue{given, text, problem};
}

void CheckTogether(ParamValue* values) {
  ParamValue& separator = values[static_cast<int>(Param::kSeparator)];
  const ParamValue& decimal = values[static_cast<int>(Param::kDecimalSeparator)];
  // An absent Separator cannot clash, as its default is chosen to differ from the decimal
  // separator, and a rejected DecimalSeparator leaves no character to compare with.
  if (!separator.given || separator.problem != nullptr || decimal.problem != nullptr || decimal.text == nullptr) {
    return;
  }
  // With "," for both, the Separator gets the problem, and SeparatorOf then falls back to ';'.
  if (SeparatorOf(separator, decimal.text[0]) == decimal.text[0]) separator.problem = kSeparatorClash;
}

EncodingChoice EncodingOf(const ParamValue& value) {
  if (value.text == nullptr || value.problem != nullptr) return EncodingChoice::kByMark;
  for (int i = 0; i < 4; ++i) {
    // The names start at kUtf8, one after kByMark, hence the added 1: "utf-16le" at index 1
    // becomes kUtf16Le, value 2. The enum, the name table and the loop bound must change together.
    if (IsWord(value.text, kEncodingNames[i])) return static_cast<EncodingChoice>(i + 1);
  }
  return EncodingChoice::kByMark;
}

bool CompleteLinesOn(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr && IsSwitchOn(value.text);
}

unsigned StaleAfterSeconds(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr ? ParseSeconds(value.text) : 0;
}

unsigned ColumnNumber(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr ? ParseColumn(value.text) : 0;
}

// The counterpart of ColumnNumber: for one accepted value, either the number is nonzero or the
// name is non-null, never both.
const char* ColumnName(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr && !AllDigits(value.text) ? value.text : nullptr;
}

const char* DefaultSeparatorText(char decimalSeparator) { return decimalSeparator == ',' ? ";" : ","; }

char SeparatorOf(const ParamValue& value, char decimalSeparator) {
  if (value.text == nullptr || value.problem != nullptr) return DefaultSeparatorText(decimalSeparator)[0];
  // The word must be tested before the first character is taken, or "tab" would split fields at
  // 't'.
  return IsWord(value.text, "tab") ? '\t' : value.text[0];
}

ColumnChoice ColumnChoiceOf(const ParamValue& column, const ParamValue& separator, char decimalSeparator) {
  // The name handed on points into the text of `column`, not into a copy made here.
  return ColumnChoice{ColumnNumber(column), ColumnName(column), SeparatorOf(separator, decimalSeparator)};
}

}  // namespace qel
