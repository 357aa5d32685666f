/*
 * Builds warning texts about configuration values and about keys that were not looked up. The
 * functions keep no state and print nothing; the caller gets strings. UnreadKeyWarning takes its
 * hint from SuggestKey, which ranks the looked-up keys by their EditDistance from the unread one.
 */
#include "qelhost/advice.h"

#include <algorithm>

namespace qelhost {

namespace {

char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Edits that turn `a` into `b`, ASCII case ignored: insertions, removals,
// changes and swaps of two neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b; row 0 is
  // pure insertion and column 0 pure removal.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = Fold(a[i - 1]) == Fold(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // A swap of neighbours counts once: "HSOT" to "HOST" costs 1 here, where two changes would
      // cost 2.
      if (i > 1 && j > 1 && Fold(a[i - 1]) == Fold(b[j - 2]) && Fold(a[i - 2]) == Fold(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> ValueWarnings(const ConfigEntry& entry) {
  std::vector<std::string> warnings;
  const std::string& v = entry.value;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((v[i] == ';' || v[i] == '#') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      warnings.push_back("the value of '" + entry.key + "' holds '" + v.substr(i) +
                         "': the host passes it as part of the value, since comments start only at the start of "
                         "a line");
      break;
    }
  }
  // The length test keeps a lone quote from matching itself as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    warnings.push_back("the value of '" + entry.key + "' is wrapped in quotes, which are part of it: the host "
                       "passes them on; write the value without them");
  }
  return warnings;
}

std::string SuggestKey(const std::string& key, const std::vector<std::string>& lookedUp) {
  std::string best;
  // One above the largest accepted distance; the strict comparison below keeps the earliest of
  // equally close candidates.
  std::size_t bestDistance = 3;
  for (const std::string& candidate : lookedUp) {
    if (candidate == key) return std::string();
    const std::size_t distance = EditDistance(key, candidate);
    // Short keys get less tolerance: one edit needs at least three characters, two edits at least
    // five.
    if (distance < bestDistance && distance * 2 < key.size()) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string UnreadKeyWarning(const std::string& key, const std::vector<std::string>& lookedUp) {
  const std::string suggestion = SuggestKey(key, lookedUp);
  return "key '" + key + "' was not read by the module" +
         (suggestion.empty() ? std::string() : "; did you mean '" + suggestion + "'?");
}

}  // namespace qelhost
