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
  for (; *word != '\0'; ++text, ++word) {
    const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (c != *word) return false;
  }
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
    if (value > kStaleAfterMax) return 0;
  }
  return value;
}

const char* CheckStaleAfter(const char* text) { return ParseSeconds(text) == 0 ? kStaleAfterRule : nullptr; }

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
     "whole seconds from 1 to 86400: log once when no value came for that long", "no such log line"},
};
static_assert(sizeof kRules / sizeof kRules[0] == kParamCount, "one rule per Param");

}  // namespace

bool IsChannelType(const char* answer) {
  return answer != nullptr && answer != AllOnesText() && std::strcmp(answer, kChannelType) == 0;
}

const ParamRule& RuleOf(Param param) { return kRules[static_cast<int>(param)]; }

ParamValue ReadParam(Param param, const char* answer) {
  const ParamRule& rule = RuleOf(param);
  if (rule.kind == ParamKind::kFlag) return ParamValue{answer != nullptr, nullptr, nullptr};
  const bool given = answer != nullptr && answer != AllOnesText();
  const char* text = given ? answer : rule.defaultText;
  const char* problem = text != nullptr && rule.check != nullptr ? rule.check(text) : nullptr;
  return ParamValue{given, text, problem};
}

bool CompleteLinesOn(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr && IsSwitchOn(value.text);
}

unsigned StaleAfterSeconds(const ParamValue& value) {
  return value.text != nullptr && value.problem == nullptr ? ParseSeconds(value.text) : 0;
}

}  // namespace qel
