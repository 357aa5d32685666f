/*
 * Renders a fixed table of channel keys as the plain text that the help prints. The keys come from
 * the constants in module_keys.h and the rule texts are written out here, so a key's spelling has
 * one source while its description must be kept in step with the module by hand. A first pass over
 * the table measures the longest key, and a second writes the rows padded to that width.
 */
#include "qelhost/module_keys.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "qel_file/version.h"

namespace qelhost {

namespace {

struct KeyRow {
  const char* key;
  const char* words;
};

// The module's keys at this stand-in's version, in the order it reads
// them. tests/qelhost_keys_test.cc holds this table against the module's.
constexpr KeyRow kKeys[] = {
    {kTypeKey, "FILE exactly, or the module declines the configuration; absent: declined"},
    {kIdKey, "the channel's identifier, in the host's syntax; absent: 0.0/0001"},
    {kFirstLineKey, "present with any value, even 0 or no: read the first line instead of the last; absent: the last "
                    "line"},
    {kFileKey, "the watched file; * and ? in its last component make a pattern (the newest match is read); absent: "
               "'f.dat'"},
    {kScanFormatKey, "scanf-style format with exactly one %e, %f or %g conversion (optional width, no size "
                     "modifier); absent: '%g'"},
    {kDecimalSeparatorKey, "'.' or ',': the radix character of the numbers read; absent: '.'"},
    {kCompleteLinesKey, "1, yes or true (any case): read only lines that end in a newline; 0, no or false: off; "
                        "absent: off"},
    {kStaleAfterKey, "whole seconds from 1 to 86400: log once when no value came for that long; absent: no such log "
                     "line"},
    {kColumnKey, "the field of a CSV record (which may span lines) to scan: its number from 1 to 65535, or its name "
                 "in the file's first record; "
                 "absent: the whole line"},
    {kSeparatorKey, "the character between the fields for Column: one character other than \" or the "
                    "DecimalSeparator, or tab; absent: ',', "
                    "or ';' with DecimalSeparator = ,"},
    {kEncodingKey, "utf-8, utf-16le, utf-16be or ansi: how the file's bytes are read, whatever byte-order mark it "
                   "starts with; absent: by the byte-order mark, else byte for byte"},
};

}  // namespace

// The padding in the second pass is width + 2 - key.size(), which cannot wrap below zero because
// width is the maximum over the same table. With DecimalSeparator (16 characters) as the longest
// key, Type gets 14 spaces, and every rule starts 18 characters after its key does.
std::string ChannelKeysHelp() {
  std::size_t width = 0;
  for (const KeyRow& row : kKeys) width = std::max(width, std::string(row.key).size());
  // QEL_FILE_VERSION_TEXT has to be a string literal, since it is joined to its neighbours by
  // literal concatenation.
  std::string text = std::string("Channel keys of ") + kTypeKey + " = " + kFileType +
                     ", the rules of qel_file " QEL_FILE_VERSION_TEXT
                     " (a module of another version tells its own in --check and --explain; matched exactly; blanks "
                     "around a key or a value are dropped):";
  for (const KeyRow& row : kKeys) {
    const std::string key = row.key;
    text += "\n  " + key + std::string(width + 2 - key.size(), ' ') + row.words;
  }
  // Rows begin with their newline instead of ending in one, so the last row still needs it.
  return text + "\n";
}

}  // namespace qelhost
