// Test-only forward 5/3 lifting transform: the exact inverse of the codec's
// synthesis (crx/idwt), so the kit can turn sample planes into real subbands.
// Columns first, then rows, finest level first; subbands come out in the
// order the codec stores them (low-pass, then three per level, coarsest
// level first), with the sizes crx::header::set_band_geometry gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/crx/idwt.hpp"

namespace testkit {

struct DwtLevel {
  std::vector<std::int32_t> low;     // ceil(w/2) × ceil(h/2)
  std::vector<std::int32_t> first;   // floor(w/2) × ceil(h/2)
  std::vector<std::int32_t> second;  // ceil(w/2) × floor(h/2)
  std::vector<std::int32_t> third;   // floor(w/2) × floor(h/2)
};

struct DwtSubbands {
  std::vector<std::vector<std::int32_t>> bands;  // 1 + 3 × levels
  std::vector<marlet::crx::idwt::Size> sizes;
};

// One level of a width × height block (block.size() must be width × height).
DwtLevel forward_level(std::span<const std::int32_t> block, std::size_t width, std::size_t height);

// `levels` levels of a plane; 0 levels give the plane itself as subband 0.
// Sums wrap at 32 bits exactly as the synthesis does, so every int32 plane
// round-trips.
DwtSubbands forward_dwt(std::span<const std::int32_t> plane, std::size_t width, std::size_t height, unsigned levels);

}  // namespace testkit
