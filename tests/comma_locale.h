// Switches the process to a locale whose decimal separator is a comma.
#ifndef QEL_TESTS_COMMA_LOCALE_H_
#define QEL_TESTS_COMMA_LOCALE_H_

#include <clocale>

namespace qeltest {

// Sets `category` of the first German locale the C library knows (glibc or
// Windows names) and returns its name, or null, leaving the locale as it
// was, when there is none.
inline const char* SetFirstCommaLocale(int category) {
  static const char* const kNames[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German",
                                       "German_Germany.1252"};
  for (const char* name : kNames) {
    if (std::setlocale(category, name) != nullptr) return name;
  }
  return nullptr;
}

// Sets the whole of the first German locale; see SetFirstCommaLocale. The
// caller restores "C" afterwards.
inline const char* SetCommaLocale() { return SetFirstCommaLocale(LC_ALL); }

// Sets "C" but for the numeric category of the first German locale, so that
// only the decimal separator becomes a comma (a UTF-8 character type would
// also change how multibyte text is read). Returns that locale's name, or
// null when there is none, the locale then being "C". The caller restores
// "C" afterwards.
inline const char* SetCommaNumericLocale() {
  std::setlocale(LC_ALL, "C");
  return SetFirstCommaLocale(LC_NUMERIC);
}

}  // namespace qeltest

#endif  // QEL_TESTS_COMMA_LOCALE_H_
