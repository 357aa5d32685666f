// Warnings about configurations that the host accepts as they are but that
// probably do not say what their writer meant. The stand-in warns and never
// guesses: the texts still go to the module exactly as written.
#ifndef QELHOST_ADVICE_H_
#define QELHOST_ADVICE_H_

#include <string>
#include <vector>

#include "qelhost/config_file.h"

namespace qelhost {

// The warnings about `entry`'s value: white space followed by ';' or '#'
// (the host passes what follows as part of the value, since comments start
// only at the start of a line), and a value wrapped in double or single
// quotes (the quotes are part of it).
std::vector<std::string> ValueWarnings(const ConfigEntry& entry);

// The warning for `key`, which no module looked up, given the keys that
// were looked up: it names the key that SuggestKey finds, as a suggestion.
std::string UnreadKeyWarning(const std::string& key, const std::vector<std::string>& lookedUp);

// The key of `lookedUp` that `key` is most likely a misspelling of, or
// empty: the first with the fewest edits, ignoring case, when that is at
// most two and less than half of `key`'s length; failing that, the first
// whose words are those of `key` with one word more or one less (words as
// capitals, digits, blanks, '_', '-' and '.' divide them, compared in any
// case: FileName for File, Format for ScanFormat). An exact match is none.
std::string SuggestKey(const std::string& key, const std::vector<std::string>& lookedUp);

// The hexadecimal digits of the packed identifier "#hhhhhhhh".
constexpr std::size_t kPackedIdDigits = 8;
// The warning for an ID `text` that is '#' and hexadecimal digits, but not
// kPackedIdDigits of them; empty for any other text. `readAs` is the
// identifier that the host reads from a shorter one, as the info text
// shows it.
std::string PackedIdWarning(const std::string& text, const std::string& readAs);

}  // namespace qelhost

#endif  // QELHOST_ADVICE_H_
