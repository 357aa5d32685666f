// Switches the process to a locale whose decimal separator is a comma.
#ifndef QEL_TESTS_COMMA_LOCALE_H_
#define QEL_TESTS_COMMA_LOCALE_H_

#include <clocale>

namespace qeltest {

// Sets the first German locale the C library knows (glibc or Windows names)
// and returns its name, or null, leaving the locale as it was, when there
// is none. The caller restores "C" afterwards.
inline const char* SetCommaLocale() {
  static const char* const kNames[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German",
                                       "German_Germany.1252"};
  for (const char* name : kNames) {
    if (std::setlocale(LC_ALL, name) != nullptr) return name;
  }
  return nullptr;
}

}  // namespace qeltest

#endif  // QEL_TESTS_COMMA_LOCALE_H_
