#include "qel_file/scan_format.h"

#include <stdint.h>
#include <string.h>

#include <climits>

#include <fast_float/fast_float.h>

namespace qel {
namespace {

constexpr int kEof = -1;

constexpr uint32_t kFloatInfBits = 0x7f800000u;
constexpr uint32_t kFloatNanBits = 0x7fc00000u;
constexpr uint32_t kFloatSignBit = 0x80000000u;

// Character classes of the "C" locale; `c` is a byte value or kEof.
bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
int ToLower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
int HexDigitValue(int c) {
  if (IsDigit(c)) return c - '0';
  int lower = ToLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Format directives.

enum class DirectiveKind {
  kEnd,         // the format's terminating NUL
  kSpace,       // a run of white space
  kLiteral,     // an ordinary byte that the input must repeat
  kPercent,     // "%%"
  kConversion,  // a supported conversion
  kInvalid,     // anything else; `error` says why
};

struct Directive {
  DirectiveKind kind = DirectiveKind::kEnd;
  const char* error = nullptr;
  unsigned char literal = 0;
  bool suppress = false;
  // Field width as glibc keeps it: -1 when absent or too large for an int.
  int width = -1;
  bool has_size = false;
  // The size modifier turns s, c and [ into wide-character conversions
  // (l, ll, L, and j, z, t which are long-sized on LP64 glibc).
  bool wide = false;
  char letter = 0;
  // For '[': the set's bytes [set_begin, set_end) after any '^'.
  bool set_negated = false;
  const unsigned char* set_begin = nullptr;
  const unsigned char* set_end = nullptr;
};

// The letters an assigning conversion may have; suppressed ones may also be
// any other conversion the scanner implements.
bool IsAssigningLetter(char c) {
  return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G';
}

// Splits a format into directives, one per call to Next(). Only directives
// the scanner implements come out as kConversion; every other one is
// reported as kInvalid, after which the reader stays where it is.
class FormatReader {
 public:
  explicit FormatReader(const char* format)
      : p_(reinterpret_cast<const unsigned char*>(format)) {}

  // Where the next directive starts.
  const char* position() const { return reinterpret_cast<const char*>(p_); }

  Directive Next() {
    Directive d;
    if (*p_ == '\0') return d;
    if (IsSpace(*p_)) {
      while (IsSpace(*p_)) ++p_;
      d.kind = DirectiveKind::kSpace;
      return d;
    }
    if (*p_ != '%') {
      d.kind = DirectiveKind::kLiteral;
      d.literal = *p_++;
      return d;
    }
    const unsigned char* start = p_;
    ++p_;
    if (*p_ == '%') {
      ++p_;
      d.kind = DirectiveKind::kPercent;
      return d;
    }
    ReadConversion(&d);
    if (d.kind == DirectiveKind::kInvalid) p_ = start;
    return d;
  }

 private:
  void ReadConversion(Directive* d) {
    d->kind = DirectiveKind::kInvalid;
    if (*p_ == '\0') {
      d->error = "format ends with a lone '%'";
      return;
    }
    const unsigned char* q = p_;
    while (IsDigit(*q)) ++q;
    if (q != p_ && *q == '$') {
      d->error = "positional arguments (as in %1$g) are not supported";
      return;
    }
    if (*p_ == '*') {
      d->suppress = true;
      ++p_;
    }
    if (IsDigit(*p_)) {
      d->width = ReadWidth();
      if (d->width == 0) {
        d->error = "field width must be above zero";
        return;
      }
    }
    ReadSize(d);
    d->letter = static_cast<char>(*p_);
    switch (d->letter) {
      case '\0':
        d->error = "conversion has no conversion letter";
        return;
      case 'n':
        d->error = "%n is not allowed";
        return;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      case 'a': case 'A': case 's': case 'c':
        ++p_;
        break;
      case '[':
        ++p_;
        if (!ReadScanset(d)) {
          d->error = "scanset has no closing ']'";
          return;
        }
        break;
      default:
        d->error = "unsupported conversion";
        return;
    }
    if (!d->suppress) {
      if (!IsAssigningLetter(d->letter)) {
        d->error = "the assigning conversion must be %e, %f, %g, %E, %F or %G";
        return;
      }
      if (d->has_size) {
        d->error = "the assigning conversion must not have a size modifier";
        return;
      }
    }
    d->kind = DirectiveKind::kConversion;
  }

  // Reads decimal digits like glibc: a value beyond INT_MAX becomes -1.
  int ReadWidth() {
    int value = 0;
    for (; IsDigit(*p_); ++p_) {
      int digit = *p_ - '0';
      if (value < 0) continue;
      value = (value > (INT_MAX - digit) / 10) ? -1 : value * 10 + digit;
    }
    return value;
  }

  void ReadSize(Directive* d) {
    switch (*p_) {
      case 'h':
        ++p_;
        if (*p_ == 'h') ++p_;
        d->has_size = true;
        break;
      case 'l': case 'L': case 'j': case 'z': case 't':
        if (*p_ == 'l' && p_[1] == 'l') ++p_;
        ++p_;
        d->has_size = true;
        d->wide = true;
        break;
      default:
        break;
    }
  }

  // Finds the end of a scanset whose '[' was just read. A ']' right after
  // the '[' or "[^" belongs to the set.
  bool ReadScanset(Directive* d) {
    if (*p_ == '^') {
      d->set_negated = true;
      ++p_;
    }
    d->set_begin = p_;
    if (*p_ == ']') ++p_;
    while (*p_ != '\0' && *p_ != ']') ++p_;
    if (*p_ == '\0') return false;
    d->set_end = p_++;
    return true;
  }

  const unsigned char* p_;
};

// ---------------------------------------------------------------------------
// Input.

// A cursor over NUL-terminated text with one byte of push-back. The NUL
// reads as kEof and is never stepped over.
class Input {
 public:
  explicit Input(const char* text)
      : p_(reinterpret_cast<const unsigned char*>(text)) {}

  int Get() { return *p_ == '\0' ? kEof : *p_++; }
  // Where the next Get() reads.
  const char* position() const { return reinterpret_cast<const char*>(p_); }
  // `c` must be the value the last Get() returned.
  void Unget(int c) {
    if (c != kEof) --p_;
  }
  void SkipSpace() {
    while (IsSpace(*p_)) ++p_;
  }

 private:
  const unsigned char* p_;
};

// Suppressed %d %i %u %o %x %X: consumes what glibc would and says whether
// an integer was there. `base` is 0 for %i.
bool SkipInteger(Input* in, int width, int base) {
  int c = in->Get();
  if (c == kEof) return false;
  if (c == '-' || c == '+') {
    if (width > 0) --width;
    c = in->Get();
  }
  bool got_digit = false;
  if (width != 0 && c == '0') {
    if (width > 0) --width;
    got_digit = true;
    c = in->Get();
    if (width != 0 && ToLower(c) == 'x') {
      if (base == 0) base = 16;
      if (base == 16) {
        if (width > 0) --width;
        c = in->Get();
      }
    } else if (base == 0) {
      base = 8;
    }
  }
  if (base == 0) base = 10;
  while (c != kEof && width != 0) {
    bool digit =
        base == 16 ? HexDigitValue(c) >= 0 : IsDigit(c) && c - '0' < base;
    if (!digit) break;
    got_digit = true;
    if (width > 0) --width;
    c = in->Get();
  }
  in->Unget(c);
  return got_digit;
}

// Suppressed %s and %ls. In the "C" locale a byte above 0x7f is no
// character, so a wide conversion fails on it.
bool SkipString(Input* in, int width, bool wide) {
  int c = in->Get();
  if (c == kEof) return false;
  do {
    if (IsSpace(c)) {
      in->Unget(c);
      break;
    }
    if (wide && c > 0x7f) return false;
  } while ((width <= 0 || --width > 0) && (c = in->Get()) != kEof);
  return true;
}

// Suppressed %c and %lc.
bool SkipChars(Input* in, int width, bool wide) {
  if (width == -1) width = 1;
  int c = in->Get();
  if (c == kEof) return false;
  do {
    if (wide && c > 0x7f) return false;
  } while (--width > 0 && (c = in->Get()) != kEof);
  return true;
}

// Suppressed %[...]. A '-' between two bytes in ascending order stands for
// the range; anywhere else it is itself.
bool SkipScanset(Input* in, const Directive& d) {
  bool in_set[256] = {};
  const unsigned char* f = d.set_begin;
  if (f < d.set_end && (*f == ']' || *f == '-')) in_set[*f++] = true;
  while (f < d.set_end) {
    unsigned char fc = *f++;
    if (fc == '-' && f < d.set_end && f[-2] <= *f) {
      for (int c = f[-2]; c < *f; ++c) in_set[c] = true;
    } else {
      in_set[fc] = true;
    }
  }
  int width = d.width < 0 ? INT_MAX : d.width;
  int c = in->Get();
  if (c == kEof) return false;
  bool got_any = false;
  do {
    if (in_set[c] == d.set_negated) {
      in->Unget(c);
      break;
    }
    got_any = true;
  } while (--width > 0 && (c = in->Get()) != kEof);
  return got_any;
}

// ---------------------------------------------------------------------------
// Number conversion.

int BitLength64(uint64_t v) {
  int bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

// Rounds (m + t) * 2^exp2 to the nearest float, ties to even, where t is 0
// when !sticky and some value strictly between 0 and 1 otherwise. Returns
// the bits of the positive result.
uint32_t RoundToFloatBits(uint64_t m, int64_t exp2, bool sticky) {
  if (m == 0) return 0;
  int64_t e = BitLength64(m) - 1 + exp2;  // the value lies in [2^e, 2^(e+1))
  if (e > 127) return kFloatInfBits;
  if (e < -151) return 0;
  int64_t e_biased = e < -126 ? -126 : e;  // subnormals share 2^-126's scale
  // Keep 24 significant bits plus one rounding bit.
  int64_t shift = (e_biased - 24) - exp2;
  if (shift >= 64) {
    sticky = true;
    m = 0;
  } else if (shift > 0) {
    sticky = sticky || (m & ((uint64_t{1} << shift) - 1)) != 0;
    m >>= shift;
  } else {
    m <<= -shift;
  }
  uint64_t mantissa = m >> 1;
  if ((m & 1) != 0 && (sticky || (mantissa & 1) != 0)) ++mantissa;
  // A carry out of the mantissa moves into the exponent field, as it should.
  uint64_t bits = (static_cast<uint64_t>(e_biased + 126) << 23) + mantissa;
  return bits >= kFloatInfBits ? kFloatInfBits : static_cast<uint32_t>(bits);
}

// Hexadecimal digits that fit a uint64_t with room for the rounding.
constexpr int kMaxHexDigits = 15;
// Exponent digits stop counting here: for any text shorter than 10^9
// characters an exponent this large overflows or underflows regardless.
constexpr int64_t kExponentLimit = 1000000000;

// The value of a hexadecimal float's text, taken in digit by digit. Binary
// digits need no big numbers: the first 15 significant ones are kept and
// the rest only tell whether the value lies above them.
class HexNumber {
 public:
  void AddMantissaDigit(int digit, bool fraction) {
    if (count_ == 0 && digit == 0) {
      if (fraction) scale_ -= 4;
    } else if (count_ < kMaxHexDigits) {
      mantissa_ = mantissa_ * 16 + static_cast<uint64_t>(digit);
      ++count_;
      if (fraction) scale_ -= 4;
    } else {
      sticky_ = sticky_ || digit != 0;
      if (!fraction) scale_ += 4;
    }
  }

  void SetExponentNegative() { exponent_negative_ = true; }

  void AddExponentDigit(int digit) {
    if (exponent_ < kExponentLimit) exponent_ = exponent_ * 10 + digit;
  }

  // The bits of the positive value. An exponent marker with no digits after
  // it is not part of the number.
  uint32_t ToFloatBits() const {
    int64_t exp = exponent_negative_ ? -exponent_ : exponent_;
    return RoundToFloatBits(mantissa_, scale_ + exp, sticky_);
  }

 private:
  uint64_t mantissa_ = 0;
  int count_ = 0;
  // Power of two that the last kept digit stands for.
  int64_t scale_ = 0;
  bool sticky_ = false;
  bool exponent_negative_ = false;
  int64_t exponent_ = 0;
};

// Rounds the decimal number text [begin, end) to the nearest float, ties to
// even, and returns the bits of the positive result: infinity when it is too
// large for a float and zero when too small, as strtof does. The text is
// digits with at most one `radix` among them and at least one digit, then
// optionally 'e' or 'E', an optional sign and at least one digit.
uint32_t DecimalToFloatBits(const char* begin, const char* end, char radix) {
  float value = 0.0f;
  const fast_float::parse_options options(fast_float::chars_format::general, radix);
  fast_float::from_chars_advanced(begin, end, value, options);
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Reads `rest`, the letters still due of "nan", "inf" or "infinity", case-
// blind and within the field width; returns whether they were all there.
bool MatchWord(Input* in, int* width, const char* rest) {
  for (; *rest != '\0'; ++rest) {
    int c;
    if (*width == 0 || (c = in->Get()) == kEof || ToLower(c) != *rest) {
      return false;
    }
    if (*width > 0) --*width;
  }
  return true;
}

// A float conversion, as glibc reads it with `radix` as the locale's
// decimal point: returns whether it succeeded and then the bits of the
// float in *bits. `width` is -1 when unlimited.
bool ScanFloatField(Input* in, int width, char radix, uint32_t* bits) {
  int c = in->Get();
  if (width > 0) --width;
  if (c == kEof) return false;
  uint32_t sign = 0;
  if (c == '-' || c == '+') {
    if (c == '-') sign = kFloatSignBit;
    if (width == 0 || (c = in->Get()) == kEof) return false;
    if (width > 0) --width;
  }

  if (ToLower(c) == 'n') {
    if (!MatchWord(in, &width, "an")) return false;
    *bits = sign | kFloatNanBits;
    return true;
  }
  if (ToLower(c) == 'i') {
    if (!MatchWord(in, &width, "nf")) return false;
    if (width != 0 && (c = in->Get()) != kEof) {
      if (ToLower(c) == 'i') {
        if (width > 0) --width;
        if (!MatchWord(in, &width, "nity")) return false;
      } else {
        in->Unget(c);
      }
    }
    *bits = sign | kFloatInfBits;
    return true;
  }

  // The digits start at `c`; [begin, value_end) is the text that makes up
  // the value, without what is taken but is no part of it.
  const char* const begin = in->position() - 1;
  const char* value_end = begin;
  bool hex = false;
  bool got_digit = false;
  // Characters taken after the sign, counting a "0x" prefix.
  int taken = 0;
  if (width != 0 && c == '0') {
    ++taken;
    c = in->Get();
    if (width > 0) --width;
    if (width != 0 && ToLower(c) == 'x') {
      hex = true;
      ++taken;
      c = in->Get();
      if (width > 0) --width;
    } else {
      got_digit = true;
      value_end = begin + 1;
    }
  }
  HexNumber hex_number;
  const int exp_char = hex ? 'p' : 'e';
  bool got_dot = false;
  bool got_exp = false;
  bool after_exp_char = false;
  // An exponent marker is taken only after a digit, and a sign only right
  // after the marker. What is taken but is no part of the number, like the
  // "e+" of "1e+x", stays consumed and is left out of the value.
  for (;;) {
    int hex_value = HexDigitValue(c);
    if (IsDigit(c) || (hex && !got_exp && hex_value >= 0)) {
      if (hex) {
        if (got_exp) {
          hex_number.AddExponentDigit(c - '0');
        } else {
          hex_number.AddMantissaDigit(hex_value, got_dot);
        }
      }
      got_digit = true;
      after_exp_char = false;
      value_end = in->position();
    } else if (after_exp_char && (c == '-' || c == '+')) {
      if (hex && c == '-') hex_number.SetExponentNegative();
      after_exp_char = false;
    } else if (got_digit && !got_exp && ToLower(c) == exp_char) {
      got_exp = got_dot = true;
      after_exp_char = true;
    } else if (c == radix && !got_dot) {
      got_dot = true;
      value_end = in->position();
    } else {
      in->Unget(c);
      break;
    }
    ++taken;
    if (width == 0 || (c = in->Get()) == kEof) break;
    if (width > 0) --width;
  }

  // A lone sign, a lone "0x" and a lone radix are no number; "0x" and a
  // radix is zero.
  if (taken == 0 || (hex && taken == 2) || (!hex && !got_digit)) return false;
  *bits = sign | (hex ? hex_number.ToFloatBits() : DecimalToFloatBits(begin, value_end, radix));
  return true;
}

// Runs one suppressed conversion; returns whether it matched.
bool SkipConversion(Input* in, const Directive& d, char radix) {
  switch (d.letter) {
    case 'd': case 'u': return SkipInteger(in, d.width, 10);
    case 'i': return SkipInteger(in, d.width, 0);
    case 'o': return SkipInteger(in, d.width, 8);
    case 'x': case 'X': return SkipInteger(in, d.width, 16);
    case 's': return SkipString(in, d.width, d.wide);
    case 'c': return SkipChars(in, d.width, d.wide);
    case '[': return SkipScanset(in, d);
    default: {
      uint32_t ignored;
      return ScanFloatField(in, d.width, radix, &ignored);
    }
  }
}

}  // namespace

const char* CheckScanFormat(const char* format) {
  if (format == nullptr) return "format is missing";
  if (*format == '\0') return "format is empty";
  FormatReader reader(format);
  int assigning = 0;
  for (;;) {
    Directive d = reader.Next();
    switch (d.kind) {
      case DirectiveKind::kEnd:
        return assigning == 0 ? "format has no float conversion" : nullptr;
      case DirectiveKind::kInvalid:
        return d.error;
      case DirectiveKind::kConversion:
        if (!d.suppress && ++assigning > 1) {
          return "format has more than one assigning conversion: skip the other fields with %*g";
        }
        break;
      default:
        break;
    }
  }
}

void TraceScan(const char* format, const char* text, char decimal_separator, ScanTrace* trace) {
  *trace = ScanTrace();
  if (format == nullptr || text == nullptr) {
    trace->stop = "no format or no text";
    return;
  }
  if (decimal_separator != '.' && decimal_separator != ',') {
    trace->stop = "the decimal separator is neither '.' nor ','";
    return;
  }
  if (CheckScanFormat(format) != nullptr) {
    trace->stop = "the format is rejected";
    return;
  }
  FormatReader reader(format);
  Input in(text);
  // Records where the scan stopped and why.
  const auto stop = [&](const char* directive, const char* why) {
    trace->formatStop = static_cast<std::size_t>(directive - format);
    trace->textStop = static_cast<std::size_t>(in.position() - text);
    trace->stop = why;
  };
  const auto mismatch = [&](const char* directive, int got, const char* why) {
    in.Unget(got);
    stop(directive, got == kEof ? "the text ended" : why);
  };
  for (;;) {
    const char* at = reader.position();
    Directive d = reader.Next();
    switch (d.kind) {
      case DirectiveKind::kSpace:
        in.SkipSpace();
        break;
      case DirectiveKind::kLiteral: {
        const int c = in.Get();
        if (c != d.literal) return mismatch(at, c, "the text differs from the format's literal text");
        break;
      }
      case DirectiveKind::kPercent: {
        in.SkipSpace();
        const int c = in.Get();
        if (c != '%') return mismatch(at, c, "no '%' where the format has \"%%\"");
        break;
      }
      case DirectiveKind::kConversion:
        if (d.letter != 'c' && d.letter != '[') in.SkipSpace();
        if (!d.suppress) {
          uint32_t bits;
          trace->converted = ScanFloatField(&in, d.width, decimal_separator, &bits);
          if (trace->converted) {
            memcpy(&trace->value, &bits, sizeof bits);
            return stop(reader.position(), "the float conversion read a number");
          }
          return stop(at, in.position()[0] == '\0' ? "the text ended" : "no number where the float conversion is");
        }
        if (!SkipConversion(&in, d, decimal_separator)) {
          return stop(at, in.position()[0] == '\0' ? "the text ended" : "a suppressed conversion did not match");
        }
        break;
      default:
        return stop(at, "the format ended");
    }
  }
}

bool ScanFloat(const char* format, const char* text, float* value, char decimal_separator) {
  if (value == nullptr) return false;
  ScanTrace trace;
  TraceScan(format, text, decimal_separator, &trace);
  if (trace.converted) *value = trace.value;
  return trace.converted;
}

}  // namespace qel
