// Arithmetic the codec shares: 32-bit sums that the format defines as
// wrapping, and float-to-integer conversions that never leave the target's
// range. One definition each, so that every module wraps and saturates alike.
#pragma once

#include <cstdint>
#include <limits>

namespace marlet {

// The largest value a 32-bit field of the format holds, as the 64-bit sums
// that are checked against it are typed.
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// a + b and a − b wrapping at 32 bits. Done unsigned and converted back:
// signed overflow is undefined, while damaged frames can carry any value.
constexpr std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// Float to integer: truncates toward zero, saturates at the type's range and
// takes NaN as 0. For unsigned types, negative values give 0, so a value
// already floored comes out as floor(value) clamped.
template <typename Int>
constexpr Int saturate_cast(double value) {
  if (!(value == value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace marlet
