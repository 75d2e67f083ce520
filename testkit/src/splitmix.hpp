// The splitmix64 mixer behind all of the kit's seeded content (picture and
// audio noise, filler bytes, metadata), so the same seed always gives the
// same clip.
#pragma once

#include <cstdint>

namespace testkit {

inline constexpr std::uint64_t kSplitmixIncrement = 0x9E3779B97F4A7C15ull;

// The splitmix64 output for state x: x advanced once, then finalised.
constexpr std::uint64_t mix(std::uint64_t x) {
  x += kSplitmixIncrement;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace testkit
