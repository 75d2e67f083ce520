// Pieces of the CRX Golomb-Rice coding that the decoder and the encoder must
// compute identically: the K update, the signed mapping, the run tables, the
// median predictor and the look-ahead input. Defined once here so the two
// sides cannot drift apart.
//
// Coefficient arithmetic wraps at 32 bits by definition of the format
// (wrap_add and wrap_sub of numeric.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "marlet/src/numeric.hpp"

namespace marlet::crx {

// How a subband is coded: in partial mode (each value predicted from its
// neighbours) or in plain mode.
enum class BandMode : std::uint8_t { Plain, Partial };

// Only subband 0 of a plane with the partial flag is coded in partial mode.
constexpr BandMode band_mode(bool partial_plane, std::size_t band) {
  return band == 0 && partial_plane ? BandMode::Partial : BandMode::Plain;
}

// Largest K of the subband coder and of the QP-table coder.
inline constexpr unsigned kMaxBandK = 15;
inline constexpr unsigned kMaxQpK = 7;

// A coefficient symbol whose unary prefix has more than this many zeros is an
// escape followed by kBandEscapeBits raw bits.
inline constexpr unsigned kBandMaxUnary = 40;
inline constexpr unsigned kBandEscapeBits = 21;
// Same for the QP table: 23 or more zeros start an escape of 8 bits.
inline constexpr unsigned kQpEscapePrefix = 23;
inline constexpr unsigned kQpEscapeBits = 8;

// Run-length order table J (extra bits after a run's terminating 0) and its
// powers JS, indexed by the run index s (0..31).
inline constexpr std::array<std::uint8_t, 32> kRunBits = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                                          4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr std::array<std::uint32_t, 32> kRunSizes = [] {
  std::array<std::uint32_t, 32> sizes{};
  for (std::size_t s = 0; s < sizes.size(); ++s) sizes[s] = std::uint32_t{1} << kRunBits[s];
  return sizes;
}();
inline constexpr unsigned kMaxRunIndex = 31;

// Symbol to signed value: 0, -1, 1, -2, 2, ... for 0, 1, 2, 3, 4, ...
inline std::int32_t zigzag(std::uint32_t x) { return static_cast<std::int32_t>((x >> 1) ^ (0u - (x & 1u))); }

// The inverse: 2v for v >= 0, -2v - 1 for v < 0. Every int32 has a symbol.
inline std::uint32_t unzigzag(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return (u << 1) ^ (0u - (u >> 31));
}

// next(K, x) = K + [x/2^K > 2] + [x/2^K > 5] - [x < 2^K / 2]. Not capped:
// callers apply their own cap. The shift is masked so that it is defined for
// any K, though K never exceeds 17 here.
inline unsigned next_k(unsigned k, std::uint64_t x) {
  const unsigned sh = k & 63u;
  const std::uint64_t q = x >> sh;
  return k + static_cast<unsigned>(q > 2) + static_cast<unsigned>(q > 5) -
         static_cast<unsigned>(x < ((std::uint64_t{1} << sh) >> 1));
}

inline unsigned next_k_capped(unsigned k, std::uint64_t x, unsigned cap) {
  const unsigned n = next_k(k, x);
  return n < cap ? n : cap;
}

// Median edge detector from left a, above b and above-left c, in the exact
// form the format defines (with b - c wrapping): min(a, b) when c >= max(a, b),
// max(a, b) when c <= min(a, b), else a + b - c.
inline std::int32_t median_predict(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::int32_t e = wrap_sub(b, c);
  const bool neg = e < 0;
  const unsigned i = 2u * static_cast<unsigned>((c < a) != neg) + static_cast<unsigned>((a < b) != neg);
  // (a + e, a + e, a, b)[i] as selects: an indexed table would go through
  // memory in the hot loop.
  const std::int32_t high = (i & 1u) ? b : a;
  return (i & 2u) ? high : wrap_add(a, e);
}

// Look-ahead input of the K update: (x + |2 (d - b)|) div 2, with d - b
// wrapping at 32 bits and the rest in 64 bits (|2 (d - b)| reaches 2^32).
inline std::uint64_t lookahead_input(std::uint32_t x, std::int32_t b, std::int32_t d) {
  const std::int64_t diff = wrap_sub(d, b);
  const std::uint64_t mag = static_cast<std::uint64_t>(diff < 0 ? -diff : diff);
  return (std::uint64_t{x} + 2 * mag) / 2;
}

}  // namespace marlet::crx
