// Differential tests of qel::ScanFloat against glibc's sscanf, with a
// decimal point in the "C" locale and with a decimal comma in "C" with the
// numeric category of a German locale. Native builds only: glibc is the
// reference being matched.

#include <stdio.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qel_file/scan_format.h"
#include "tests/comma_locale.h"

namespace {

constexpr uint32_t kSentinel = 0x5a5a5a5au;
constexpr uint32_t kMagnitude = 0x7fffffffu;

uint32_t Bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// glibc's sscanf in the process locale, which sets its decimal separator.
uint32_t GlibcBits(const char* format, const std::string& text) {
  float value = FromBits(kSentinel);
  sscanf(text.c_str(), format, &value);
  return Bits(value);
}

uint32_t OurBits(const char* format, const std::string& text, char separator = '.') {
  float value = FromBits(kSentinel);
  qel::ScanFloat(format, text.c_str(), &value, separator);
  return Bits(value);
}

// glibc 2.36's strtof loses the rounding bit when it denormalizes a
// hexadecimal value, so a value just above a halfway point between two
// subnormals comes back as the even one below. We round to nearest; this
// tells that one known difference apart from real ones.
bool GlibcLosesHexHalfBit() {
  static const bool loses = GlibcBits("%g", "0x1.000001p-150") == 0;
  return loses;
}

bool IsGlibcHexSubnormalRounding(const std::string& text, uint32_t ours,
                                 uint32_t theirs) {
  if (!GlibcLosesHexHalfBit()) return false;
  if (text.find_first_of("xX") == std::string::npos) return false;
  if (ours == kSentinel || theirs == kSentinel) return false;
  if ((ours & ~kMagnitude) != (theirs & ~kMagnitude)) return false;
  uint32_t below = theirs & kMagnitude;
  return (below & 1) == 0 && (ours & kMagnitude) == below + 1 && below < 0x00800000u;
}

// Scans with both, with the decimal separator that the process locale gives
// glibc, and keeps the first few differences for the report.
class Comparison {
 public:
  explicit Comparison(char separator) : separator_(separator) {}

  void Check(const char* format, const std::string& text) {
    ++checked_;
    uint32_t theirs = GlibcBits(format, text);
    uint32_t ours = OurBits(format, text, separator_);
    if (ours == theirs) return;
    if (IsGlibcHexSubnormalRounding(text, ours, theirs)) return;
    if (++mismatches_ <= 10) {
      char line[96];
      snprintf(line, sizeof line, ": glibc %08x, ours %08x\n",
               static_cast<unsigned>(theirs), static_cast<unsigned>(ours));
      report_ += "format \"" + std::string(format) + "\" text \"" + text + "\"" + line;
    }
  }

  void ExpectNoMismatch() const {
    EXPECT_GT(checked_, 0u);
    EXPECT_EQ(mismatches_, 0u) << report_;
  }

 private:
  char separator_;
  size_t checked_ = 0;
  size_t mismatches_ = 0;
  std::string report_;
};

// Each test runs once per decimal separator, the parameter: with '.' in the
// "C" locale, with ',' in "C" with a German numeric category. Only that
// category: a UTF-8 character type would change what %lc, %ls and %l[ read,
// which stays as in "C" with either separator.
class ScanFloatGlibcTest : public testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    if (radix() == ',' && qeltest::SetCommaNumericLocale() == nullptr) {
      GTEST_SKIP() << "no German locale for glibc's decimal comma";
    }
    ASSERT_EQ(*std::localeconv()->decimal_point, radix());
  }

  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  char radix() const { return GetParam(); }

  std::mt19937 rng_{20240601u};

  size_t Below(size_t n) { return rng_() % n; }
};

// The exact decimal expansion of a double, mantissa digits and exponent
// apart: "1.25e-3" becomes {"125", -3}.
struct Decimal {
  std::string digits;
  int exponent;
};

Decimal ExactDecimal(double d) {
  char buf[1200];
  snprintf(buf, sizeof buf, "%.1100e", d);
  std::string s = buf;
  size_t e = s.find('e');
  Decimal out{s.substr(0, 1) + s.substr(2, e - 2), std::atoi(s.c_str() + e + 1)};
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Writes digits d1 d2 ... times 10^exponent (d1 standing for 10^exponent)
// with the radix after `point` digits and the exponent adjusted.
std::string Spell(const std::string& digits, int exponent, size_t point, char radix) {
  std::string s = digits.substr(0, point);
  if (s.empty()) s = "0";
  if (point < digits.size()) s += radix + digits.substr(point);
  int shown = exponent - static_cast<int>(point) + 1;
  if (shown != 0) s += "e" + std::to_string(shown);
  return s;
}

std::vector<uint32_t> InterestingFloats(std::mt19937* rng, int random_count) {
  std::vector<uint32_t> bits = {
      0x00000000u, 0x00000001u, 0x00000002u, 0x00000003u, 0x007ffffeu,
      0x007fffffu, 0x00800000u, 0x00800001u, 0x3f7fffffu, 0x3f800000u,
      0x3f800001u, 0x4b7fffffu, 0x4b800000u, 0x7f7ffffeu, 0x7f7fffffu,
  };
  for (int i = 0; i < random_count; ++i) {
    uint32_t b = (*rng)() % 0x7f800000u;
    if (i % 4 == 0) b %= 0x01000000u;  // subnormals and the least normals
    bits.push_back(b);
  }
  return bits;
}

TEST_P(ScanFloatGlibcTest, HalfwayPointsBetweenFloats) {
  Comparison cmp(radix());
  for (uint32_t low_bits : InterestingFloats(&rng_, 20000)) {
    double low = FromBits(low_bits);
    double high = low_bits == 0x7f7fffffu ? std::ldexp(1.0, 128) : FromBits(low_bits + 1);
    Decimal mid = ExactDecimal((low + high) / 2);  // exact: 25 bits suffice
    std::string just_below = mid.digits;
    size_t last = just_below.size() - 1;
    while (just_below[last] == '0') just_below[last--] = '9';
    --just_below[last];
    just_below += "999999";
    const std::string variants[] = {
        mid.digits,
        just_below,
        mid.digits + "0000000000000000000000000000001",
        mid.digits.substr(0, mid.digits.size() / 2),
        ExactDecimal(low).digits,
    };
    for (const std::string& digits : variants) {
      size_t point = 1 + Below(digits.size() + 3);
      std::string text = Spell(digits, mid.exponent, point, radix());
      cmp.Check("%g", text);
      cmp.Check("%e", "-" + text);
    }
  }
  cmp.ExpectNoMismatch();
}

TEST_P(ScanFloatGlibcTest, LongDigitStrings) {
  Comparison cmp(radix());
  for (int i = 0; i < 20000; ++i) {
    size_t length = 1 + Below(250);
    std::string text;
    if (Below(4) == 0) text += Below(2) ? "-" : "+";
    size_t zeros = Below(3) == 0 ? Below(length) : 0;
    for (size_t k = 0; k < length; ++k) {
      text += k < zeros ? '0' : static_cast<char>('0' + Below(10));
    }
    if (Below(2) == 0) text.insert(Below(text.size() + 1), 1, radix());
    if (Below(2) == 0) text += "e" + std::to_string(static_cast<int>(Below(400)) - 250);
    cmp.Check("%g", text);
  }
  cmp.ExpectNoMismatch();
}

TEST_P(ScanFloatGlibcTest, HexadecimalFloats) {
  Comparison cmp(radix());
  const char hex[] = "0123456789abcdefABCDEF";
  for (int i = 0; i < 50000; ++i) {
    std::string text = Below(2) ? "0x" : "-0X";
    size_t length = 1 + Below(i % 8 == 0 ? 40 : 9);
    for (size_t k = 0; k < length; ++k) text += hex[Below(sizeof hex - 1)];
    if (Below(2) == 0) text.insert(2 + Below(text.size() - 1), 1, radix());
    text += Below(2) ? "p" : "P";
    text += std::to_string(static_cast<int>(Below(340)) - 200);
    cmp.Check("%g", text);
  }
  cmp.ExpectNoMismatch();
}

TEST_P(ScanFloatGlibcTest, RandomShortInputs) {
  const char* const formats[] = {
      "%g",          "%5f",         "x=%E",           "%*d %g",        "%3G",
      "%*[^=]=%f",   "%%%g",        "%*s%e",          "%*i%g",         "%*x %*o%F",
      "%*3c%g",      "%*ls %g",     "%*lc%*[a-f-]%g", " %2g x",        "%*a%G",
      "%*2e%1g",     "%*[]0-]%g",   "%*u,%g",         "%*5[^x]x%g",    "%*hs%*Lf%g",
      "%*2d%4g",     "%*[z-a]%g",   "%*[a-c-e]%8g",   "%*[^]x-]%6g",   "T =%g",
      "%*[^;];%g",   "%*e,%g",      "%g,%*d",
  };
  // Texts are strung together from these, so that words like "infinity"
  // and prefixes like "0x" turn up often enough.
  const char* const pieces[] = {
      "0", "1", "2", "5", "7", "9", ".", "e", "E", "+", "-", "p", "P", "x", "X",
      "a", "f", "n", "i", "t", "y", " ", "\t", "\n", "=", ",", "%", "]", "z",
      "\x80", "\xe9", "\xff", "inf", "INFINITY", "infi", "nan", "NaN", "nan(1)",
      "0x", "0X1", "e+", "e-", "1e", "00", ".5", ",5", "-0", "x=", "T", "T ", "abc", ";",
  };
  Comparison cmp(radix());
  for (const char* format : formats) {
    ASSERT_EQ(qel::CheckScanFormat(format), nullptr) << format;
    for (int i = 0; i < 12000; ++i) {
      std::string text;
      for (size_t k = Below(8); k > 0; --k) text += pieces[Below(sizeof pieces / sizeof *pieces)];
      cmp.Check(format, text);
    }
  }
  cmp.ExpectNoMismatch();
}

INSTANTIATE_TEST_SUITE_P(Separators, ScanFloatGlibcTest, testing::Values('.', ','),
                         [](const testing::TestParamInfo<char>& info) {
                           return info.param == ',' ? "Comma" : "Point";
                         });

TEST(ScanFloatGlibcExcuseTest, ExcusesOnlyTheHexHalfBit) {
  if (!GlibcLosesHexHalfBit()) GTEST_SKIP() << "this glibc rounds hex subnormals to nearest";
  struct Case {
    const char* text;
    uint32_t ours;
    uint32_t theirs;
    bool excused;
  };
  const Case cases[] = {
      {"0x1.000001p-150", 0x00000001u, 0x00000000u, true},
      {"-0x1.400001p-148", 0x80000003u, 0x80000002u, true},
      {"1.000001e-45", 0x00000001u, 0x00000000u, false},       // decimal
      {"0x1.800001p-149", 0x00000002u, 0x00000001u, false},    // odd below
      {"0x1p-149", 0x00000000u, 0x00000001u, false},           // rounded down
      {"0x1.000001p-148", 0x00000004u, 0x00000002u, false},    // two apart
      {"0x1.000001p1", 0x40000001u, 0x40000000u, false},       // normal
      {"0x1.000001p-150", 0x80000001u, 0x00000000u, false},    // sign
      {"0x1.000001p-150", 0x00000001u, kSentinel, false},      // not stored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGlibcHexSubnormalRounding(c.text, c.ours, c.theirs), c.excused) << c.text;
  }
  EXPECT_EQ(OurBits("%g", "0x1.000001p-150"), 1u);
}

}  // namespace
