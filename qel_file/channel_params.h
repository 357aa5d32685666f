// The channel's configuration keys and the rules by which a GetParam answer
// becomes a parameter: what counts as absent, the default that then
// applies, and which texts are rejected and why. Construction reads every
// parameter through these rules; so does the stand-in host's --explain, so
// that it says what the channel made of its configuration.
#ifndef QEL_FILE_CHANNEL_PARAMS_H_
#define QEL_FILE_CHANNEL_PARAMS_H_

#include "host/qel_host.h"
#include "qel_file/csv_field.h"

namespace qel {

// The key that selects the module, and the one value it accepts.
constexpr const char kTypeKey[] = "Type";
constexpr const char kChannelType[] = "FILE";

// Whether GetParam's `answer` for kTypeKey selects this module: a text equal
// to kChannelType byte for byte. Null and all ones do not.
bool IsChannelType(const char* answer);

constexpr ChannelId kDefaultId = 0x00013030u;  // '0', '0', number 1
constexpr const char kDefaultPath[] = "f.dat";
constexpr const char kDefaultScanFormat[] = "%g";
constexpr const char kDefaultDecimalSeparator[] = ".";
// Why any other DecimalSeparator is rejected.
constexpr const char kDecimalSeparatorRule[] = "use '.' or ','";
// Why a File with a wildcard before its last component is rejected.
constexpr const char kWildcardInFolder[] = "wildcards are allowed only in the file name";

// Whether `text` (NUL-terminated) is an accepted DecimalSeparator.
inline bool IsDecimalSeparator(const char* text) {
  return (text[0] == '.' || text[0] == ',') && text[1] == '\0';
}

// Why any other CompleteLines is rejected: 1, yes or true (any case) turn
// it on; 0, no and false leave it off, as an absent one does.
constexpr const char kCompleteLinesRule[] = "use 1, yes or true, or 0, no or false (any case)";
// The range of a StaleAfter's seconds, and why another is rejected. A
// build may set another bound (the tests build a module with one, to show
// that the stand-in host tells the rules of the module it loaded).
#ifndef QEL_STALE_AFTER_MAX
#define QEL_STALE_AFTER_MAX 86400
#endif
#define QEL_PARAMS_TEXT(x) #x
#define QEL_PARAMS_NUMBER_TEXT(x) QEL_PARAMS_TEXT(x)
constexpr unsigned kStaleAfterMax = QEL_STALE_AFTER_MAX;
constexpr const char kStaleAfterRule[] =
    "use whole seconds from 1 to " QEL_PARAMS_NUMBER_TEXT(QEL_STALE_AFTER_MAX);
// Why a Column is rejected: a whole number from 1 to kColumnMax, or a name
// of the header (any other text that holds something besides spaces, tabs
// and double quotes; a sign before digits makes no name).
constexpr const char kColumnRule[] = "use a column number from 1 to 65535, or a name from the file's first line";
constexpr unsigned kColumnMax = 65535;
// Why a Separator is rejected: one character other than a double quote, or
// the word tab (any case).
constexpr const char kSeparatorRule[] = "use one character other than '\"', or tab";
// Why a Separator equal to the DecimalSeparator in effect is rejected.
constexpr const char kSeparatorClash[] =
    "it is the DecimalSeparator too, so a number's decimal separator would split its field: use another "
    "character, such as ';' or tab";
// Why an Encoding is rejected: one of the names below, in any case.
constexpr const char kEncodingRule[] = "use utf-8, utf-16le, utf-16be or ansi (any case)";

// The channel's parameters, in the order construction looks them up: ID
// through the configuration offered to _AddChannel, before the base is
// built; the others through the base's config, FirstLine before the base's
// event is signalled and the rest, from kFirstChecked on, after it.
enum class Param {
  kId,
  kFirstLine,
  kFile,
  kScanFormat,
  kDecimalSeparator,
  kCompleteLines,
  kStaleAfter,
  kColumn,
  kSeparator,
  kEncoding,
};
constexpr int kParamCount = 10;
constexpr Param kFirstChecked = Param::kFile;

enum class ParamKind {
  // A text: a null answer and the all-ones one are both absent, and the
  // default applies.
  kValue,
  // Set or not: only a null answer is absent; any text, whatever it says,
  // and the all-ones answer set it.
  kFlag,
};

struct ParamRule {
  const char* key;
  ParamKind kind;
  // The text in effect when a value is absent; null when there is none (a
  // flag, or ID, whose default is kDefaultId).
  const char* defaultText;
  // Returns why the text in effect is rejected, in static storage, or null
  // when it is accepted. Null: every text is accepted.
  const char* (*check)(const char* text);
  // What the key does and which values it takes, in words for a user (one
  // line, no full stop), and what applies when it is absent, for the rules
  // without a defaultText. The stand-in's --help lists them.
  const char* words;
  const char* absentWords;
};

// The rule of `param`, in static storage.
const ParamRule& RuleOf(Param param);

// A parameter as its rule reads GetParam's answer.
struct ParamValue {
  // Whether the answer counts as given (see ParamKind).
  bool given;
  // The text in effect: the answer when given, else the rule's default;
  // null for a flag and for an absent value without a default. Borrowed
  // from the answer or static.
  const char* text;
  // Why `text` is rejected (static storage), or null when it is accepted.
  const char* problem;
};

// Reads `answer`, GetParam's answer for RuleOf(param).key: a text, null or
// all ones.
ParamValue ReadParam(Param param, const char* answer);
// The rules between parameters, once each was read by ReadParam into
// values[0, kParamCount) (indexed by Param): a Separator given that is the
// DecimalSeparator in effect (given or its default, when accepted) gets
// kSeparatorClash as its problem.
void CheckTogether(ParamValue* values);

// What a CompleteLines value read by ReadParam says: on or off (off when
// absent or rejected).
bool CompleteLinesOn(const ParamValue& value);
// The seconds of a StaleAfter value read by ReadParam; 0 when absent or
// rejected.
unsigned StaleAfterSeconds(const ParamValue& value);
// The column number of a Column value read by ReadParam; 0 for a name, and
// when absent or rejected.
unsigned ColumnNumber(const ParamValue& value);
// The header name of a Column value read by ReadParam, borrowed from it;
// null for a number, and when absent or rejected.
const char* ColumnName(const ParamValue& value);
// The field separator in effect for a Separator value read by ReadParam:
// its character, a tab for the word tab; when absent (or rejected) ';'
// with a DecimalSeparator of ',', else ','.
char SeparatorOf(const ParamValue& value, char decimalSeparator);
// The Separator that an absent one takes with `decimalSeparator`, as a
// static text: ";" with ',', else ",".
const char* DefaultSeparatorText(char decimalSeparator);
// The field that a channel scans, from its Column and Separator values
// read by ReadParam and the character of its DecimalSeparator.
ColumnChoice ColumnChoiceOf(const ParamValue& column, const ParamValue& separator, char decimalSeparator);

// How an Encoding value read by ReadParam reads the file's bytes.
enum class EncodingChoice {
  kByMark,   // absent (or rejected): by the byte-order mark, else byte for byte
  kUtf8,     // utf-8
  kUtf16Le,  // utf-16le
  kUtf16Be,  // utf-16be
  kAnsi,     // ansi: byte for byte, in the host's code page
};
EncodingChoice EncodingOf(const ParamValue& value);

}  // namespace qel

#endif  // QEL_FILE_CHANNEL_PARAMS_H_
