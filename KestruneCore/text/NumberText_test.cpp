/*
 * Checks the number-text helpers against fixed cases. Finite texts must be exact and must read
 * back to the same double, fixed-decimal output must carry its rounding, and the truncating and
 * rounding conversions must hold at both limits and for NaN.
 */
#include "KestruneCore/text/NumberText.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

TEST(NumberText, ShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {5600, "5600.0"},
      {-3, "-3.0"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (auto [value, text] : cases) {
    EXPECT_EQ(shortestDoubleText(value), text);
    if (std::isfinite(value)) {
      // Reading the text back must give an equal double; -0.0 equals 0.0 here, so only the text
      // check above tells the two zeros apart.
      EXPECT_EQ(shortestDoubleText(value).toDouble(), value);
    }
  }
}

TEST(NumberText, FixedDecimals) {
  EXPECT_EQ(fixedText(2.5, 1), "2.5");
  EXPECT_EQ(fixedText(0.75, 2), "0.75");
  EXPECT_EQ(fixedText(8.0, 1), "8.0");
  EXPECT_EQ(fixedText(-0.04, 1), "-0.0");
  // 99.96 rounds to one decimal with a carry into a new digit, giving "100.0".
  EXPECT_EQ(fixedText(99.96, 1), "100.0");
  EXPECT_EQ(fixedText(1e20, 1), "100000000000000000000.0");
}

TEST(NumberText, SaturatingConversions) {
  // Truncation goes toward zero (2.9 gives 2, -2.9 gives -2), and 2^63 itself is the first value
  // that maps to kMax.
  const std::pair<double, qint64> truncated[] = {
      {kNaN, 0},
      {kInf, kMax},
      {-kInf, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {2.9, 2},
      {-2.9, -2},
      {0.0, 0},
  };
  for (auto [value, expected] : truncated) EXPECT_EQ(saturatingInt64(value), expected) << value;
  // 2.4999 stays at 2 while 0.5 and -0.5 move away from zero. 1e19 is above 2^63 (about 9.22e18),
  // so it saturates after rounding.
  const std::pair<double, qint64> rounded[] = {
      {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {0.5, 1}, {-0.5, -1}, {kNaN, 0}, {1e19, kMax},
  };
  for (auto [value, expected] : rounded) EXPECT_EQ(roundedInt64(value), expected) << value;
}

}  // namespace
}  // namespace kestrune
