// Reading one float from a line of text with a scanf-style format from
// configuration.
//
// The scanner is our own so that every build reads the same bits from the
// same line: it follows glibc's sscanf in the "C" locale, or with a decimal
// comma in its float conversions, whatever the process locale and whatever
// C library the module is linked against.

#ifndef QEL_FILE_SCAN_FORMAT_H_
#define QEL_FILE_SCAN_FORMAT_H_

#include <cstddef>

namespace qel {

// Checks a scanf-style format taken from configuration.
//
// A format is acceptable when it holds exactly one assigning conversion and
// that conversion is %e, %f, %g, %E, %F or %G without a size modifier, with
// an optional field width above zero. Around it may stand literal text,
// white space, "%%" and suppressed conversions ("%*" followed by an optional
// width above zero, an optional size modifier hh h l ll j z t L, and one of
// d i u o x X s c [set] e E f F g G a A).
//
// `format` must be NUL-terminated; nullptr is rejected.
// Returns nullptr when the format is acceptable, otherwise a short English
// reason in static storage (never freed by the caller).
const char* CheckScanFormat(const char* format);

// Scans NUL-terminated `text` with `format` the way glibc's
// sscanf(text, format, value) does in the "C" locale, and stores the float
// conversion's result into *value only if that conversion succeeds;
// otherwise *value is left untouched. Returns whether it stored a value. The decimal or hexadecimal number is
// rounded once, to nearest-even, straight to float.
//
// `decimal_separator` is the radix character of the float conversions,
// assigning and suppressed: '.' or ','. With ',' they read numbers as
// glibc's sscanf does in a locale whose decimal point is a comma, without
// grouping: "21,5" gives 21.5, "0x1,8p1" gives 3, and a '.' ends the number
// ("21.5" gives 21). Literal text, white space, scansets and the integer,
// string and character conversions read the same with either separator.
// Any other separator leaves *value untouched.
//
// `format` should be one that CheckScanFormat accepts; any other format (and
// a null argument) leaves *value untouched. Never reads `text` past its NUL;
// uses no heap, no locale and no C library conversion routine.
bool ScanFloat(const char* format, const char* text, float* value,
               char decimal_separator = '.');

// Where a scan of ScanFloat's rules got to, and what it gave.
struct ScanTrace {
  // Bytes of the format before the directive at which the scan stopped;
  // after a conversion that read a number, the bytes up to its end.
  std::size_t formatStop = 0;
  // Bytes of the text that the scan consumed.
  std::size_t textStop = 0;
  // Whether the float conversion read a number, and the number.
  bool converted = false;
  float value = 0.0f;
  // Why the scan stopped, in English (static storage).
  const char* stop = "";
};

// Scans as ScanFloat(format, text, &value, decimal_separator) does and
// fills *trace (required) with where it stopped; trace->converted and
// trace->value say what ScanFloat would store.
void TraceScan(const char* format, const char* text, char decimal_separator, ScanTrace* trace);

}  // namespace qel

#endif  // QEL_FILE_SCAN_FORMAT_H_
