// What the stand-in knows of the FILE channel module without asking it:
// the key that selects it and the value it accepts, and the table of its
// channel keys that --help prints. These are the module's rules as they
// stood when this stand-in was built; a channel that a loaded module
// builds tells its own rules in its parameter reports (poll_reports.h),
// which --explain and --check print.
#ifndef QELHOST_MODULE_KEYS_H_
#define QELHOST_MODULE_KEYS_H_

#include <string>

namespace qelhost {

// The module's name, the key that selects it and the only value it takes.
constexpr const char kFileModuleName[] = "qel_file";
constexpr const char kTypeKey[] = "Type";
constexpr const char kFileType[] = "FILE";

// The keys that the advice names (they are the module's at this version).
constexpr const char kFileKey[] = "File";
constexpr const char kIdKey[] = "ID";
constexpr const char kFirstLineKey[] = "FirstLine";
constexpr const char kScanFormatKey[] = "ScanFormat";
constexpr const char kDecimalSeparatorKey[] = "DecimalSeparator";
constexpr const char kCompleteLinesKey[] = "CompleteLines";
constexpr const char kStaleAfterKey[] = "StaleAfter";
constexpr const char kColumnKey[] = "Column";
constexpr const char kSeparatorKey[] = "Separator";
constexpr const char kEncodingKey[] = "Encoding";

// The help's table of channel keys: a heading line, then a line per key
// with its rule and what applies when it is absent; ends in a newline.
std::string ChannelKeysHelp();

}  // namespace qelhost

#endif  // QELHOST_MODULE_KEYS_H_
