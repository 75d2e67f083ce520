/*
 * Checks saturate_cast from double to three integer types over a table of cases: fractions
 * truncate toward zero, NaN gives 0, and values beyond a type's range, infinities included, clamp
 * to the nearest bound.
 */
#include "marlet/src/numeric.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace marlet {
namespace {

TEST(SaturateCast, TruncatesSaturatesAndTakesNanAsZero) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::uint32_t as_u32;
    std::int32_t as_i32;
    std::uint64_t as_u64;
  };
  // 5e9 is above UINT32_MAX and INT32_MAX but fits in 64 bits, so only the u64 column keeps its
  // value.
  const Case cases[] = {
      {3.7, 3, 3, 3},
      {-3.7, 0, -3, 0},
      {kNan, 0, 0, 0},
      {kInf, UINT32_MAX, INT32_MAX, UINT64_MAX},
      {-kInf, 0, INT32_MIN, 0},
      {5e9, UINT32_MAX, INT32_MAX, 5000000000u},
      {1e30, UINT32_MAX, INT32_MAX, UINT64_MAX},
      {-1e30, 0, INT32_MIN, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_cast<std::uint32_t>(c.value), c.as_u32) << c.value;
    EXPECT_EQ(saturate_cast<std::int32_t>(c.value), c.as_i32) << c.value;
    EXPECT_EQ(saturate_cast<std::uint64_t>(c.value), c.as_u64) << c.value;
  }
}

}  // namespace
}  // namespace marlet
