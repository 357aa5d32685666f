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

// The words of `key`: a capital starts one (after a small letter or a
// digit, or before a small letter after capitals: "IDText" is ID, Text), so
// do digits; blanks, '_', '-' and '.' divide them. Folded to capitals.
std::vector<std::string> WordsOf(const std::string& key) {
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == ' ' || c == '\t' || c == '_' || c == '-' || c == '.') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      continue;
    }
    if (!word.empty()) {
      const char before = key[i - 1];
      const bool startsWord = (isUpper(c) && (isLower(before) || isDigit(before))) ||
                              (isUpper(c) && isUpper(before) && i + 1 < key.size() && isLower(key[i + 1])) ||
                              (isDigit(c) != isDigit(before));
      if (startsWord) {
        words.push_back(word);
        word.clear();
      }
    }
    word += Fold(c);
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Whether `longer` is `shorter` with one word more, anywhere.
bool OneWordMore(const std::vector<std::string>& longer, const std::vector<std::string>& shorter) {
  if (shorter.empty() || longer.size() != shorter.size() + 1) return false;
  for (std::size_t skip = 0; skip < longer.size(); ++skip) {
    bool same = true;
    for (std::size_t i = 0, j = 0; i < longer.size() && same; ++i) {
      if (i == skip) continue;
      same = longer[i] == shorter[j++];
    }
    if (same) return true;
  }
  return false;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (Fold(c) >= 'A' && Fold(c) <= 'F'); }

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
  std::size_t bestDistance = 3;
  for (const std::string& candidate : lookedUp) {
    if (candidate == key) return std::string();
    const std::size_t distance = EditDistance(key, candidate);
    if (distance < bestDistance && distance * 2 < key.size()) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (!best.empty()) return best;
  const std::vector<std::string> words = WordsOf(key);
  for (const std::string& candidate : lookedUp) {
    const std::vector<std::string> known = WordsOf(candidate);
    if (OneWordMore(words, known) || OneWordMore(known, words)) return candidate;
  }
  return std::string();
}

std::string UnreadKeyWarning(const std::string& key, const std::vector<std::string>& lookedUp) {
  const std::string suggestion = SuggestKey(key, lookedUp);
  return "key '" + key + "' was not read by the module" +
         (suggestion.empty() ? std::string() : "; did you mean '" + suggestion + "'?");
}

std::string PackedIdWarning(const std::string& text, const std::string& readAs) {
  if (text.size() < 2 || text[0] != '#' || !std::all_of(text.begin() + 1, text.end(), IsHexDigit)) {
    return std::string();
  }
  const std::size_t digits = text.size() - 1;
  if (digits == kPackedIdDigits) return std::string();
  const std::string layout = "the packed identifier has " + std::to_string(kPackedIdDigits) +
                             " (#NNNNSSFF: the number, then the codes of the second and of the first character, "
                             "as in #00013154 for T.1/0001)";
  const std::string head = "ID '" + text + "' has " + std::to_string(digits) + " hexadecimal digits where " + layout;
  if (digits > kPackedIdDigits) return head + ": the host cannot read it, so it reads as 0";
  return head + ": it reads as " + readAs + "; write all " + std::to_string(kPackedIdDigits) +
         " digits, or the form c.c/hhhh";
}

}  // namespace qelhost
