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
// were looked up: it names the closest one that differs from `key` only in
// case or by one or two letters (inserted, removed, changed or swapped), as
// a suggestion.
std::string UnreadKeyWarning(const std::string& key, const std::vector<std::string>& lookedUp);

// The key of `lookedUp` that `key` is most likely a misspelling of, or
// empty: the first with the fewest edits, ignoring case, when that is at
// most two and less than half of `key`'s length. An exact match is none.
std::string SuggestKey(const std::string& key, const std::vector<std::string>& lookedUp);

}  // namespace qelhost

#endif  // QELHOST_ADVICE_H_
