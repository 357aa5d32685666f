/*
 * Turns raw GetParam answers into parameters through one rule table indexed by Param: ReadParam
 * picks the answer or the rule's default, then runs the rule's check on whichever is in effect.
 */
#include "qel_file/channel_params.h"

#include <cstring>

#include "qel_file/file_pattern.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

const char* CheckFile(const char* path) {
  // ClassifyPath needs somewhere to put the offset; only the kind it returns matters here.
  std::size_t nameOffset = 0;
  return ClassifyPath(path, &nameOffset) == PathKind::kWildcardInFolder ? kWildcardInFolder : nullptr;
}

const char* CheckDecimalSeparator(const char* text) {
  return IsDecimalSeparator(text) ? nullptr : kDecimalSeparatorRule;
}

// Indexed by Param.
constexpr ParamRule kRules[] = {
    {"ID", ParamKind::kValue, nullptr, nullptr},
    {"FirstLine", ParamKind::kFlag, nullptr, nullptr},
    {"File", ParamKind::kValue, kDefaultPath, &CheckFile},
    {"ScanFormat", ParamKind::kValue, kDefaultScanFormat, &CheckScanFormat},
    {"DecimalSeparator", ParamKind::kValue, kDefaultDecimalSeparator, &CheckDecimalSeparator},
};
static_assert(sizeof kRules / sizeof kRules[0] == kParamCount, "one rule per Param");

}  // namespace

bool IsChannelType(const char* answer) {
  // The all-ones answer is recognised by its address, so it and null must be ruled out before
  // strcmp reads any bytes.
  return answer != nullptr && answer != AllOnesText() && std::strcmp(answer, kChannelType) == 0;
}

const ParamRule& RuleOf(Param param) { return kRules[static_cast<int>(param)]; }

ParamValue ReadParam(Param param, const char* answer) {
  const ParamRule& rule = RuleOf(param);
  // Returns before the all-ones test below, so FirstLine set to "0" still counts as given.
  if (rule.kind == ParamKind::kFlag) return ParamValue{answer != nullptr, nullptr, nullptr};
  const bool given = answer != nullptr && answer != AllOnesText();
  const char* text = given ? answer : rule.defaultText;
  // A rejected text stays in the result for the log to quote: DecimalSeparator ";" gives text ";"
  // and kDecimalSeparatorRule.
  const char* problem = text != nullptr && rule.check != nullptr ? rule.check(text) : nullptr;
  return ParamValue{given, text, problem};
}

}  // namespace qel
