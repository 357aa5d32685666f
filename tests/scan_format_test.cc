// Tests for qel::CheckScanFormat and qel::ScanFloat. They run in the native
// build and in the Win32 build alike; expected values are float literals, so
// the compiler's own correctly rounded conversion is the reference.

#include "qel_file/scan_format.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "tests/comma_locale.h"

namespace {

// Runs tables of formats and texts through the qel scanning functions and compares the outcome bit
// by bit. A test hands its ScanCase table to RunCases, which first requires CheckScanFormat to
// accept the format and then calls ScanBits, where ScanFloat works on a float preloaded with
// kSentinel. That preload lets a scan that stored nothing be told from one that stored a zero.
// Comparing bits rather than floats keeps -0.0 apart from 0.0 and lets a NaN equal itself. Tests
// of rejected input, truncated text and locales call ScanBits directly, and the last one checks
// TraceScan against ScanFloat.
uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// What *value holds before each scan; no case below produces it.
constexpr uint32_t kSentinel = 0x5a5a5a5au;

// The outcome a case wants. When stored is false, RunCases compares against kSentinel itself and
// does not look at bits.
struct Expect {
  bool stored;
  uint32_t bits;
};
// The sign of zero survives here: Value(-0.0f) has the bits 0x80000000, so a scan of "-0" that
// lost its sign would fail.
Expect Value(float f) { return {true, Bits(f)}; }
// For results better stated as a bit pattern than as a float, namely the NaNs, whose sign and
// payload bits are checked too.
Expect ValueBits(uint32_t bits) { return {true, bits}; }
Expect Untouched() { return {false, kSentinel}; }

// A quiet NaN with no payload: exponent bits all ones and the top mantissa bit set. The negative
// one differs in the sign bit alone.
constexpr uint32_t kNan = 0x7fc00000u;
constexpr uint32_t kNegativeNan = 0xffc00000u;
// 2^127 doubled is 2^128, past the largest finite float, so the product is infinity.
const float kInf = 0x1p127f * 2.0f;

// The text is a std::string so that a case can be built by concatenation, for example with
// thousands of zeros. The format is a bare pointer and has to outlive the table, which string
// literals do.
struct ScanCase {
  const char* format;
  std::string text;
  Expect expect;
};

// Runs ScanFloat on a heap copy that ends right at the text's NUL, so a
// sanitizer sees any read past it.
uint32_t ScanBits(const char* format, const std::string& text, char separator = '.') {
  // The extra byte is for the NUL. The length comes from size(), not strlen, so a text with a NUL
  // inside it is copied whole.
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  float value;
  // The sentinel has to be in place before the scan, or an untouched float would hold an
  // indeterminate value.
  std::memcpy(&value, &kSentinel, sizeof value);
  const bool stored = qel::ScanFloat(format, copy, &value, separator);
  delete[] copy;
  // This ties the returned flag to the float itself. It is an EXPECT because a fatal ASSERT
  // returns without a value, which a function returning uint32_t cannot do.
  EXPECT_EQ(stored, Bits(value) != kSentinel) << "the result says whether a value was stored";
  return Bits(value);
}

// A failed ASSERT in here leaves this function and skips the rest of the table, but the calling
// test goes on, for instance to its second table.
void RunCases(const ScanCase* cases, size_t count, char separator) {
  for (size_t i = 0; i < count; ++i) {
    const ScanCase& c = cases[i];
    // The trace lasts for one iteration and is also attached to a failure reported inside
    // ScanBits.
    SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\" text \""
                                    << c.text << "\" separator '" << separator << "'");
    // Without this check an Untouched() case could pass merely because its format was rejected,
    // and the text would never have been tried.
    ASSERT_EQ(qel::CheckScanFormat(c.format), nullptr);
    uint32_t got = ScanBits(c.format, c.text, separator);
    if (c.expect.stored) {
      EXPECT_EQ(got, c.expect.bits) << std::hex << "got 0x" << got << ", want 0x"
                                    << c.expect.bits;
    } else {
      EXPECT_EQ(got, kSentinel) << std::hex << "stored 0x" << got;
    }
  }
}

// Deduces the length from the array, so the count cannot drift from the table. The inner call has
// three arguments and therefore picks the pointer overload above instead of recursing.
template <size_t N>
void RunCases(const ScanCase (&cases)[N], char separator = '.') {
  RunCases(cases, N, separator);
}

// White space in the format matches any run of it, even an empty one: "T =%g" reads both "T   =5"
// and "T=5". A literal letter skips nothing, so " T=21.5" fails at once, whereas "%%" does skip
// leading blanks. A mismatch after the float does not undo the store: "%g%*d" on "5x" still yields
// 5. The literals "\xb0" "C" are split because C is a hex digit and would otherwise join the
// escape.
TEST(ScanFloatTest, MatchesLiteralTextAndWhiteSpace) {
  const ScanCase cases[] = {
      {"%g", "21.5", Value(21.5f)},
      {"%g", " \t\n\v\f\r21.5", Value(21.5f)},
      {"%g", "", Untouched()},
      {"%g", "   ", Untouched()},
      {"T=%g", "T=21.5", Value(21.5f)},
      {"T=%g", "T= 21.5", Value(21.5f)},
      {"T=%g", "X=21.5", Untouched()},
      {"T=%g", " T=21.5", Untouched()},
      {"T=%g", "T", Untouched()},
      {"T =%g", "T   =5", Value(5.0f)},
      {"T =%g", "T=5", Value(5.0f)},
      {"T\n=\t%g", "T \r\n =5", Value(5.0f)},
      {" %5G x", "\t123456789 x", Value(12345.0f)},
      {"%%%g", "%5", Value(5.0f)},
      {"%%%g", "  %5", Value(5.0f)},
      {"%%%g", "5", Untouched()},
      {"\xb0" "C=%g", "\xb0" "C=5", Value(5.0f)},
      {"\xb0" "C=%g", "\xb1" "C=5", Untouched()},
      {"%g%*d", "5x", Value(5.0f)},
      {"%g trailing", "5 other", Value(5.0f)},
  };
  RunCases(cases);
}

// The final %g shows how much the suppressed conversion consumed. "%*2d" takes 12 from "12345" and
// leaves 345. "%*1d" spends its width on the sign of "-5" and fails. "%*i" picks the base from the
// prefix: in "09" the leading 0 means octal, 9 is no octal digit, so 0 is taken and 9 is left.
// "%*o" stops after 77 in "778".
TEST(ScanFloatTest, SkipsSuppressedIntegers) {
  const ScanCase cases[] = {
      {"%*s %*d V=%g", "temp 12 V=3.5", Value(3.5f)},
      {"%*s %*d V=%g", "temp x V=3.5", Untouched()},
      {"%*d%g", "12.5", Value(0.5f)},
      {"%*d%g", "-", Untouched()},
      {"%*d%g", "+-1 2", Untouched()},
      {"%*u%g", "+7 8", Value(8.0f)},
      {"%*2d%g", "12345", Value(345.0f)},
      {"%*1d%g", "-5 6", Untouched()},
      {"%*hhd%g", "99999999999999999999 1", Value(1.0f)},
      // %x takes a "0x" prefix even when no hex digit follows it.
      {"%*x%g", "0x.5", Value(0.5f)},
      {"%*x%g", "0x1f.5", Value(0.5f)},
      {"%*X%g", "ABC 1", Value(1.0f)},
      {"%*i%g", "0x1A.5", Value(0.5f)},
      {"%*i%g", "012.5", Value(0.5f)},
      {"%*i%g", "09", Value(9.0f)},
      {"%*o%g", "0x5", Untouched()},
      {"%*o%g", "778", Value(8.0f)},
      {"%*2x%g", "0x5", Value(5.0f)},
  };
  RunCases(cases);
}

// %*c does not skip white space, so on " 75" it takes the blank and leaves 75. In a scanset a ']'
// placed first is a member, and a '-' at either end is literal. The reversed range "z-a" stands
// for the three characters z, - and a, so y does not match. "a-c-e" chains its ranges and covers a
// to e, d included. For the byte 0xe9, %*ls and %*lc fail while %*l[^ ] accepts it.
TEST(ScanFloatTest, SkipsSuppressedStringsCharactersAndScansets) {
  const ScanCase cases[] = {
      {"%*s%g", "abc 5", Value(5.0f)},
      {"%*2s%g", "ab5", Value(5.0f)},
      {"%*s%g", "abc", Untouched()},
      {"%*c%g", "75", Value(5.0f)},
      {"%*c%g", " 75", Value(75.0f)},
      {"%*3c%g", "ab 5", Value(5.0f)},
      {"%*c%g", "", Untouched()},
      {"%*[^=]=%f", "temperature=-4.25", Value(-4.25f)},
      {"%*[^=]=%f", "=1", Untouched()},
      {"%*[a-c]%g", "abcab5", Value(5.0f)},
      {"%*[a-c]%g", " a5", Untouched()},
      {"%*[]a]%g", "]a]5", Value(5.0f)},
      {"%*[^]]]%g", "xx]5", Value(5.0f)},
      {"%*[a-]%g", "a-a5", Value(5.0f)},
      {"%*[-a]%g", "-a5", Value(5.0f)},
      {"%*[z-a]%g", "z-a5", Value(5.0f)},
      {"%*[z-a]%g", "y5", Untouched()},
      {"%*[a-c-e]%g", "abcde5", Value(5.0f)},
      {"%*2[a-z]%g", "ab5", Value(5.0f)},
      {"%*2[a-z]%g", "abc5", Untouched()},
      {"%*[0-9]%g", "123 4", Value(4.0f)},
      // In the "C" locale a byte above 0x7f is no wide character.
      {"%*s %g", "\xe9 5", Value(5.0f)},
      {"%*ls %g", "\xe9 5", Untouched()},
      {"%*ls %g", "ab 5", Value(5.0f)},
      {"%*lc%g", "a5", Value(5.0f)},
      {"%*lc%g", "\xe9" "5", Untouched()},
      {"%*l[^ ] %g", "\xe9 5", Value(5.0f)},
      {"%*hs %g", "\xe9 5", Value(5.0f)},
  };
  RunCases(cases);
}

// The l and L modifiers are fine here because nothing is stored; without the '*', "%lf" is a
// rejected format. In the last case %*c removes the 'x' that stopped the case before it, so the 7
// can be read.
TEST(ScanFloatTest, SkipsSuppressedFloats) {
  const ScanCase cases[] = {
      {"%*g %g", "1 2", Value(2.0f)},
      {"%*e,%g", "1.5,2.5", Value(2.5f)},
      {"%*Lf %*lf %g", "1 2 3", Value(3.0f)},
      {"%*a%g", "0x1p1 3", Value(3.0f)},
      {"%*A%g", "x 3", Untouched()},
      // A float conversion takes "1e+" and leaves the 'x'.
      {"%*f%g", "1e+x", Untouched()},
      {"%*f%*c%g", "1e+x7", Value(7.0f)},
  };
  RunCases(cases);
}

// An exponent without digits is dropped from the value: "1e" gives 1 and "1.5e+-3" gives 1.5. At
// least one mantissa digit is required, so ".", "+." and "-.e1" store nothing, and no blank may
// stand between sign and digits.
TEST(ScanFloatTest, ReadsTheLongestNumberPrefix) {
  const ScanCase cases[] = {
      {"%g", "100ergs", Value(100.0f)},
      {"%g", "1e+x", Value(1.0f)},
      {"%g", "1e", Value(1.0f)},
      {"%g", "1.5e+-3", Value(1.5f)},
      {"%g", "1,5", Value(1.0f)},
      {"%g", "1.5.5", Value(1.5f)},
      {"%g", "+1.5", Value(1.5f)},
      {"%g", "-1.5", Value(-1.5f)},
      {"%g", ".5", Value(0.5f)},
      {"%g", "5.", Value(5.0f)},
      {"%g", "1e5", Value(1e5f)},
      {"%g", "1E-2", Value(1e-2f)},
      {"%g", "-0", Value(-0.0f)},
      {"%g", "-0.0e5", Value(-0.0f)},
      {"%g", "0", Value(0.0f)},
      {"%g", "007", Value(7.0f)},
      {"%g", ".", Untouched()},
      {"%g", "-", Untouched()},
      {"%g", "+.", Untouched()},
      {"%g", "-.e1", Untouched()},
      {"%g", "e5", Untouched()},
      {"%g", "- 5", Untouched()},
      {"%g", "x", Untouched()},
  };
  RunCases(cases);
}

// The width decides whether the longer word is begun. "%3g" on "infinity" stops after "inf" and
// succeeds, "%4g" reads "infi" and fails, and "%8g" fits the whole word. A sign uses up width as
// well: "%3g" sees just "-na" of "-nan".
TEST(ScanFloatTest, ReadsInfinityAndNan) {
  const ScanCase cases[] = {
      {"%g", "inf", Value(kInf)},
      {"%g", "-inf", Value(-kInf)},
      {"%g", "INFINITY", Value(kInf)},
      {"%g", "-Infinity", Value(-kInf)},
      {"%g", "info", Value(kInf)},
      // Once "infi" is read the rest of "infinity" must follow.
      {"%g", "infix", Untouched()},
      {"%g", "infinite", Untouched()},
      {"%g", "in", Untouched()},
      {"%3g", "infinity", Value(kInf)},
      {"%4g", "infinity", Untouched()},
      {"%8g", "infinity", Value(kInf)},
      {"%g", "nan", ValueBits(kNan)},
      {"%g", "NaN", ValueBits(kNan)},
      {"%g", "-nan", ValueBits(kNegativeNan)},
      {"%g", "+nan", ValueBits(kNan)},
      // The parenthesised part is not read, so it does not set a payload.
      {"%g", "nan(123)", ValueBits(kNan)},
      {"%g", "na", Untouched()},
      {"%2g", "nan", Untouched()},
      {"%3g", "-nan", Untouched()},
  };
  RunCases(cases);
}

// In "0x1e+2" the e is a hex digit, so the value is 30 and the number ends at '+'. A bare "0x" at
// the end of the text stores nothing, yet "0x." and a width of 2 on "0x5" both store zero. Ties go
// to even: 0x1.000001p0 is 1 + 2^-24 and becomes 1, while 0x1.000003p0 goes up to 0x1.000004p0.
// One nonzero digit far behind a tie forces rounding up. Oversized exponents have to saturate to
// infinity or zero, not wrap.
TEST(ScanFloatTest, ReadsHexadecimalFloats) {
  const ScanCase cases[] = {
      {"%g", "0x1p3", Value(8.0f)},
      {"%g", "0x1.8p1", Value(3.0f)},
      {"%g", "0X1P-2", Value(0.25f)},
      {"%g", "0xA", Value(10.0f)},
      {"%g", "0x.8", Value(0.5f)},
      {"%g", "-0x1e", Value(-30.0f)},
      {"%g", "0x1p", Value(1.0f)},
      {"%g", "0x1p+", Value(1.0f)},
      {"%g", "0x1e+2", Value(0x1e.0p0f)},
      {"%g", "0x", Untouched()},
      {"%g", "0xg", Untouched()},
      {"%g", "-0x", Untouched()},
      {"%g", "0x.", Value(0.0f)},
      {"%g", "-0x.", Value(-0.0f)},
      {"%g", "0x.p1", Value(0.0f)},
      {"%2g", "0x5", Value(0.0f)},
      {"%3g", "0x5", Value(5.0f)},
      {"%g", "0x1.fffffep127", Value(0x1.fffffep127f)},
      {"%g", "0x1.ffffffp127", Value(kInf)},
      {"%g", "0x1.fffffefffffffffffffffffp127", Value(0x1.fffffep127f)},
      {"%g", "0x1p128", Value(kInf)},
      {"%g", "0x1p99999999999999999999", Value(kInf)},
      {"%g", "0x1p-99999999999999999999", Value(0.0f)},
      {"%g", "0x0.000000000000000000000000000000001p99", Value(0x1p-33f)},
      {"%g", "0x1.000001p0", Value(1.0f)},
      {"%g", "0x1.0000010000000000000001p0", Value(0x1.000002p0f)},
      {"%g", "0x1.000003p0", Value(0x1.000004p0f)},
      {"%g", "0x1p-149", Value(0x1p-149f)},
      {"%g", "0x1p-150", Value(0.0f)},
      {"%g", "0x1.8p-150", Value(0x1p-149f)},
      // Just above a halfway point between subnormals: nearest is upwards.
      // (glibc 2.36's strtof rounds these two down.)
      {"%g", "0x1.000001p-150", Value(0x1p-149f)},
      {"%g", "0x1.400001p-148", Value(0x3p-149f)},
  };
  RunCases(cases);
}

// Leading white space is not counted, but sign, radix and exponent letter are. "%5g" skips three
// blanks and reads 12345, while "%2g" on "1e5" sees "1e" and gives 1. The last width does not fit
// in 32 bits and must still act as a large limit.
TEST(ScanFloatTest, CountsTheFieldWidth) {
  const ScanCase cases[] = {
      {"%3g", "21.5", Value(21.0f)},
      {"%4g", "21.5", Value(21.5f)},
      {"%1g", "-5", Untouched()},
      {"%2g", "-5", Value(-5.0f)},
      {"%1g", ".5", Untouched()},
      {"%2g", "1e5", Value(1.0f)},
      {"%3g", "1e5", Value(1e5f)},
      {"%1g", "05", Value(0.0f)},
      {"%2g", "05", Value(5.0f)},
      {"%5g", "   12345678", Value(12345.0f)},
      {"%99999999999g", "1.5", Value(1.5f)},
  };
  RunCases(cases);
}

// A halfway point between two floats, and the two neighbours just off it.
const char kOneAndHalfUlp[] = "1.000000059604644775390625";  // 1 + 2^-24

// 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and goes to the even
// 16777216; a 1 twenty-one places after the point tips it up to 16777218. Digits therefore count
// however far out they stand. Going through double would round twice: half plus 200 zeros and a 1
// would first collapse to the tie and then to 1.
TEST(ScanFloatTest, RoundsDecimalsOnceToNearestEven) {
  const std::string half = kOneAndHalfUlp;
  // Enough zeros to push the deciding digit far beyond the precision of a double.
  const std::string zeros(200, '0');
  const ScanCase cases[] = {
      {"%g", "0.1", Value(0.1f)},
      {"%g", "3.14159265358979323846", Value(3.14159265358979323846f)},
      {"%g", "16777217", Value(16777216.0f)},
      {"%g", "16777219", Value(16777220.0f)},
      {"%g", "16777217.000000000000000000001", Value(16777218.0f)},
      {"%g", half, Value(1.0f)},
      {"%g", half + zeros + "1", Value(0x1.000002p0f)},
      {"%g", "1.000000059604644775390624" + std::string(200, '9'), Value(1.0f)},
      {"%g", "0.00000000000000000000000000000000000000000000000001e50", Value(1.0f)},
      {"%g", "1" + std::string(254, '0') + "e-254", Value(1.0f)},
      {"%g", "0." + std::string(250, '0') + "1e251", Value(1.0f)},
      {"%g", std::string(5000, '0') + "1e-5000", Value(0.0f)},
      {"%g", "1" + std::string(5000, '0') + "e-5000", Value(1.0f)},
      {"%g", "3.4028235e38", Value(0x1.fffffep127f)},
      {"%g", "340282356779733661637539395458142568447", Value(0x1.fffffep127f)},
      // Halfway between FLT_MAX and 2^128 rounds to even, which overflows.
      {"%g", "340282356779733661637539395458142568448", Value(kInf)},
      {"%g", "3.4e39", Value(kInf)},
      {"%g", "-1e39", Value(-kInf)},
      {"%g", "1e99999999999999999999", Value(kInf)},
      {"%g", "1.17549435e-38", Value(0x1p-126f)},
      {"%g", "1.1754942e-38", Value(0x1.fffffcp-127f)},
      {"%g", "1e-45", Value(0x1p-149f)},
      {"%g", "-1e-45", Value(-0x1p-149f)},
      {"%g", "2.8e-45", Value(0x1p-148f)},
      {"%g", "1e-50", Value(0.0f)},
      {"%g", "-1e-50", Value(-0.0f)},
  };
  RunCases(cases);

  // 2^-150, halfway between zero and the least subnormal, and just off it.
  const std::string tiny =
      "7.00649232162408535461864791644958065640130970938257885878534141944895"
      "541342930300743319094181060791015625e-46";
  // The final 5 of tiny becomes 4999, which puts the value just under the tie.
  const std::string tiny_below =
      "7.00649232162408535461864791644958065640130970938257885878534141944895"
      "541342930300743319094181060791015624999e-46";
  // Digits appended after the final 5 put the value just over the tie.
  const std::string tiny_above =
      "7.00649232162408535461864791644958065640130970938257885878534141944895"
      "541342930300743319094181060791015625001e-46";
  // The tie itself goes to the even neighbour, zero, as does the value below it. The value above
  // must become the least subnormal, 2^-149.
  const ScanCase subnormal_cases[] = {
      {"%g", tiny, Value(0.0f)},
      {"%g", tiny_below, Value(0.0f)},
      {"%g", tiny_above, Value(0x1p-149f)},
  };
  RunCases(subnormal_cases);
}

// With a decimal comma the float conversions read numbers as glibc's sscanf
// does in a locale such as de_DE.UTF-8: ',' is the radix, '.' ends the
// number, and nothing else changes.
TEST(ScanFloatTest, ReadsADecimalComma) {
  // There is no digit grouping: "1.000,5" ends at the point and gives 1. A comma in the format
  // remains literal text, so "%*e,%g" on "1,5,2,5" skips 1,5, matches the next comma and reads
  // 2,5. Integer conversions stop at a comma: "%*i" takes 12 from "12,5" and the float reads ",5"
  // as 0.5.
  const ScanCase cases[] = {
      {"%g", "21,5", Value(21.5f)},
      {"%g", "21.5", Value(21.0f)},
      {"%g", "-1,5e3", Value(-1500.0f)},
      {"%g", "1,5E-2", Value(1.5e-2f)},
      {"%g", "0,1", Value(0.1f)},
      {"%g", ",5", Value(0.5f)},
      {"%g", "5,", Value(5.0f)},
      {"%g", "+,5e1", Value(5.0f)},
      {"%g", "0,e5", Value(0.0f)},
      {"%g", "1,5,5", Value(1.5f)},
      {"%g", "1.000,5", Value(1.0f)},
      {"%g", "1,000.5", Value(1.0f)},
      {"%g", "1,5e", Value(1.5f)},
      {"%g", "1,5e+x", Value(1.5f)},
      {"%g", "1e,5", Value(1.0f)},
      {"%g", ",", Untouched()},
      {"%g", "-,", Untouched()},
      {"%g", ".5", Untouched()},
      {"%g", "-inf,5", Value(-kInf)},
      {"%g", "infinity", Value(kInf)},
      {"%g", "nan", ValueBits(kNan)},
      {"%3g", "21,5", Value(21.0f)},
      {"%4g", "21,5", Value(21.5f)},
      {"%3g", "1,5e3", Value(1.5f)},
      {"T=%f", "T=-0,25e1", Value(-2.5f)},
      {"%*[^;];%g", "x;21,5;7", Value(21.5f)},
      // Suppressed float conversions take the comma too; the rest do not.
      {"%*g %g", "1,5 2,5", Value(2.5f)},
      {"%*e,%g", "1,5,2,5", Value(2.5f)},
      {"%*a%g", "0x1,8p1 3", Value(3.0f)},
      {"%*d,%g", "1,5", Value(5.0f)},
      {"%*i%g", "12,5", Value(0.5f)},
      {"%*[0-9,]%g", "1,2,3 4,5", Value(4.5f)},
      {"%*s %g", "a,b 7,25", Value(7.25f)},
      {"%g;%*d", "2,5;3", Value(2.5f)},
      {"%g,%*d", "2,5,3", Value(2.5f)},
  };
  RunCases(cases, ',');
}

// The point now ends a hexadecimal number too. "0x1.8p1" gives 1, because the exponent is never
// reached, and "0x.8" is a prefix without digits, which stores nothing.
TEST(ScanFloatTest, ReadsHexadecimalFloatsWithADecimalComma) {
  const ScanCase cases[] = {
      {"%g", "0x1,8p1", Value(3.0f)},
      {"%g", "0X1,8P1", Value(3.0f)},
      {"%g", "0x1.8p1", Value(1.0f)},
      {"%g", "0x,8", Value(0.5f)},
      {"%g", "0x,", Value(0.0f)},
      {"%g", "0x,p1", Value(0.0f)},
      {"%g", "-0x1,", Value(-1.0f)},
      {"%g", "0x.8", Untouched()},
      {"%g", "0x1,fffffefffffffffffffffffp127", Value(0x1.fffffep127f)},
      {"%g", "0x1,000001p-150", Value(0x1p-149f)},
  };
  RunCases(cases, ',');
}

TEST(ScanFloatTest, RoundsDecimalsWithACommaAsWithAPoint) {
  std::string half = kOneAndHalfUlp;
  // Index 1 is the point in "1.0000...", so the digits, and with them the tie, stay the same.
  half[1] = ',';
  const ScanCase cases[] = {
      {"%g", half, Value(1.0f)},
      {"%g", half + "0000000000000000000000000001", Value(0x1.000002p0f)},
      {"%g", "3,14159265358979323846", Value(3.14159265358979323846f)},
      {"%g", "0," + std::string(250, '0') + "1e251", Value(1.0f)},
      {"%g", "3,4028235e38", Value(0x1.fffffep127f)},
      {"%g", "3,4e39", Value(kInf)},
      {"%g", "1,17549435e-38", Value(0x1p-126f)},
      {"%g", "-1e-50", Value(-0.0f)},
  };
  RunCases(cases, ',');
}

TEST(ScanFloatTest, StopsAtTheTextsEnd) {
  // Each prefix of a line ends inside a directive; the scan must stop there.
  const char* const format = "%*s %*3c%*[a-z]%%%g";
  // The format takes this apart as "word", the blank, "xyz", "abc", "%" and then the number
  // -1.5e+7.
  const std::string line = "word xyzabc%-1.5e+7";
  // The '%' is at index 11 and the '-' at 12, so the first digit is at 13. A prefix of 13
  // characters ends with the sign and stores nothing; one of 14 ends with "-1" and stores a value.
  const size_t first_digit = line.find('%') + 2;
  // The bound is inclusive, so both the empty text and the whole line are scanned.
  for (size_t n = 0; n <= line.size(); ++n) {
    SCOPED_TRACE(n);
    uint32_t got = ScanBits(format, line.substr(0, n));
    if (n <= first_digit) {
      EXPECT_EQ(got, kSentinel);
    } else {
      EXPECT_NE(got, kSentinel);
    }
  }
  EXPECT_EQ(ScanBits(format, line), Bits(-1.5e7f));
}

TEST(ScanFloatTest, LeavesTheValueForRejectedFormatsSeparatorsAndNullArguments) {
  // These go through ScanBits because RunCases insists on an accepted format. The texts below hold
  // a second number, so that "%g%g" does not fail merely for want of input.
  const char* const formats[] = {"%g%g", "%d", "%lf", "%n%g", "", "%0g"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    EXPECT_EQ(ScanBits(format, "12.5 7"), kSentinel);
    EXPECT_EQ(ScanBits(format, "12,5 7", ','), kSentinel);
  }
  // A separator outside point and comma turns the whole scan down, so not even the 12 in front of
  // it is stored.
  for (char separator : {'\0', ' ', ';', 'e', '0', '\xb7'}) {
    // Printed as a number, since '\0' and '\xb7' would not be readable in the trace.
    SCOPED_TRACE(static_cast<int>(separator));
    EXPECT_EQ(ScanBits("%g", "12.5", separator), kSentinel);
    EXPECT_EQ(ScanBits("%g", std::string("12") + separator + "5", separator), kSentinel);
  }
  float value;
  std::memcpy(&value, &kSentinel, sizeof value);
  // ScanBits cannot pass null pointers, so these calls are made directly. The sentinel must
  // survive a null format and a null text.
  qel::ScanFloat(nullptr, "1", &value);
  qel::ScanFloat("%g", nullptr, &value);
  EXPECT_EQ(Bits(value), kSentinel);
  // Nothing can be compared here: the test is that the call returns.
  qel::ScanFloat("%g", "1", nullptr);
}

// A format needs exactly one storing conversion, and it must be a plain e, f or g in either case.
// That rules out "abc", "%g%g", "%lf" and "%a". Conversions such as %n, %p, %m and %S are refused
// even with '*'. In "%*[]%g" the ']' directly after '[' is a member of the set, so the set is
// never closed; the same holds after '^'. Zero widths, flags, precisions and positional arguments
// are refused as well.
TEST(CheckScanFormatTest, RejectsFormats) {
  const char* const formats[] = {
      "",        "abc",       "%*d",      "%g%g",      "%g %*d %e", "%s",
      "%d",      "%c",        "%[a]",     "%lf",       "%Lg",       "%hg",
      "%llg",    "%jg",       "%a",       "%A",        "%n",        "%*n",
      "%g%n",    "%5n%g",     "%p",       "%*p%g",     "%m",        "%ms",
      "%*ms%g",  "%y",        "%*y%g",    "%S",        "%*S%g",     "%*C%g",
      "%1$g",    "%*1$d%g",   "%",        "%g%",       "%5",        "%g%*",
      "%*5",     "%*l",       "%[abc",    "%*[abc%g",  "%*[]%g",    "%*[^]%g",
      "%0g",     "%00g",      "%*0d%g",   "%*%%g",     "%5%%g",     "%'g",
      "%Ig",     "%-5g",      "%*qd%g",   "%5*g",      "%*5.2f%g",  "%.2g",
  };
  for (const char* format : formats) {
    SCOPED_TRACE(testing::Message() << "format \"" << format << "\"");
    const char* reason = qel::CheckScanFormat(format);
    // Fatal, because strlen on the next line must not be given a null pointer.
    ASSERT_NE(reason, nullptr);
    EXPECT_GT(std::strlen(reason), 0u);
  }
  EXPECT_NE(qel::CheckScanFormat(nullptr), nullptr);
}

// The boundary against the rejected list: "%05g" is a width of 5 with a leading zero, unlike the
// zero width of "%0g". %a is allowed once suppressed, suppressed conversions may follow the stored
// one, and "%*[]]" is a closed set holding just ']'.
TEST(CheckScanFormatTest, AcceptsFormats) {
  const char* const formats[] = {
      "%g",
      "T=%g",
      "%*s %*d V=%g",
      "%%%g",
      " %5G x",
      "%*[^=]=%f",
      "%e",
      "%E",
      "%f",
      "%F",
      "%G",
      "%05g",
      "%99999999999g",
      "%g%*d",
      "%*hhd %*hi %*lu %*llo %*jx %*zX %*td %*Li%g",
      "%*a %*A %*e %*E %*f %*F %*g %*G %*Lg %*lf %g",
      "%*s %*5c %*3[a-z] %*[]] %*[^]x] %*ls %*lc %*l[ab]%g",
      "\xb0" "C: %g \xe9",
  };
  for (const char* format : formats) {
    EXPECT_EQ(qel::CheckScanFormat(format), nullptr) << "format \"" << format << "\"";
  }
}

// The decimal separator of the process locale must not matter: only the
// argument chooses.
TEST(ScanFloatLocaleTest, IgnoresTheProcessLocalesDecimalSeparator) {
  const char* name = qeltest::SetCommaLocale();
  if (name == nullptr) GTEST_SKIP() << "no locale with a comma decimal separator";
  // Copied into a string because a later setlocale call may overwrite what localeconv returned,
  // and the comparison comes after the locale is reset.
  const std::string point = std::localeconv()->decimal_point;
  EXPECT_EQ(ScanBits("%g", "21.5"), Bits(21.5f));
  EXPECT_EQ(ScanBits("%g", "21,5"), Bits(21.0f));
  EXPECT_EQ(ScanBits("T=%f", "T=-0.25e1"), Bits(-2.5f));
  EXPECT_EQ(ScanBits("%g", "21,5", ','), Bits(21.5f));
  EXPECT_EQ(ScanBits("%g", "21.5", ','), Bits(21.0f));
  EXPECT_EQ(ScanBits("%g", "0x1,8p1", ','), Bits(3.0f));
  // The locale belongs to the whole process, so it is put back before the test ends. The checks
  // above are non-fatal and cannot skip this line.
  std::setlocale(LC_ALL, "C");
  // Confirms that the locale really used a comma; with a point the checks above would prove
  // nothing.
  EXPECT_EQ(point, ",") << "locale " << name;
}

TEST(TraceScanTest, SaysWhereTheScanStopped) {
  struct Case {
    const char* format;
    const char* text;
    char separator;
    std::size_t formatStop;
    std::size_t textStop;
    bool converted;
    float value;
    const char* stop;
  };
  // The stops are byte offsets. On success they lie just past the float conversion and its number:
  // "T=21.5 C" gives 4 and 6, and a trailing " K" in the format is not looked at. On a mismatch
  // they mark the start of the directive that failed, as with 2 and 2 for "T=x". A rejected format
  // reports 0 and 0.
  const Case cases[] = {
      {"T=%g", "T=21.5 C", '.', 4, 6, true, 21.5f, "the float conversion read a number"},
      {"T=%g", "P=21.5", '.', 0, 0, false, 0.0f, "the text differs from the format's literal text"},
      {"T=%g", "T", '.', 1, 1, false, 0.0f, "the text ended"},
      {"T=%g", "T=x", '.', 2, 2, false, 0.0f, "no number where the float conversion is"},
      {"%*d;%g", "x;1", '.', 0, 0, false, 0.0f, "a suppressed conversion did not match"},
      {"%*[^;];%g K", "a;21,5 K", ',', 9, 6, true, 21.5f, "the float conversion read a number"},
      {"%g", "21,5", '.', 2, 2, true, 21.0f, "the float conversion read a number"},
      {"%d", "1", '.', 0, 0, false, 0.0f, "the format is rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " on " + c.text);
    qel::ScanTrace trace;
    qel::TraceScan(c.format, c.text, c.separator, &trace);
    EXPECT_EQ(trace.formatStop, c.formatStop);
    EXPECT_EQ(trace.textStop, c.textStop);
    EXPECT_EQ(trace.converted, c.converted);
    EXPECT_EQ(trace.value, c.value);
    // Compares the wording and not the pointers, so a reworded message has to be changed in the
    // table too.
    EXPECT_STREQ(trace.stop, c.stop);
    // What the trace says is what ScanFloat stores.
    float value = -1.0f;
    qel::ScanFloat(c.format, c.text, &value, c.separator);
    // No case yields -1, so finding it again proves that nothing was stored.
    EXPECT_EQ(value, c.converted ? c.value : -1.0f);
  }
}

}  // namespace
