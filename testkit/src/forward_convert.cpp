#include "testkit/src/forward_convert.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "marlet/src/crx/convert.hpp"
#include "marlet/src/parallel.hpp"

namespace testkit {

namespace {

using marlet::crx::convert::cell_samples;

std::int16_t to_i16(std::int64_t v) {
  return static_cast<std::int16_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

// Candidates for a chroma sample q such that (coef × q + 512) >> 10 lands
// nearest `target`: the term grows by at least 1 per step of q, so the best
// lie next to the real solution.
std::array<std::int16_t, 3> chroma_candidates(std::int64_t target, std::int64_t coef) {
  const auto q = static_cast<std::int64_t>(std::floor(static_cast<double>(target) * 1024.0 / coef));
  return {to_i16(q - 1), to_i16(q), to_i16(q + 1)};
}

}  // namespace

std::array<std::int16_t, 4> cell_to_planes(std::array<std::uint16_t, 4> s, std::uint32_t median_bits) {
  const std::int32_t median = std::int32_t{1} << (median_bits + 9);
  const std::int64_t max = (std::int64_t{1} << median_bits) - 1;
  const double c = median / 1024.0;
  const double a = 1510 / 1024.0, b = 1927 / 1024.0, d = 168 / 1024.0, e = 585 / 1024.0;
  // Real solution of red = c + y + a·cr, blue = c + y + b·cb,
  // green mean = c + y − d·cb − e·cr.
  const double red = s[0], blue = s[3], green = (s[1] + s[2]) / 2.0;
  const double y = (green + d * blue / b + e * red / a) / (1 + d / b + e / a) - c;
  const auto y0 = static_cast<std::int64_t>(std::lround(y));

  auto error = [max](std::int64_t got, std::int64_t want) {
    return std::abs(std::clamp<std::int64_t>(got, 0, max) - want);
  };

  // Red depends on (p0, p3) only and blue on (p0, p1) only, each through
  // (coef × q + 512) >> 10 on top of median / 1024 + p0; green and the green
  // difference then pick among the neighbours.
  std::array<std::int16_t, 4> best{};
  std::int64_t best_cost = std::numeric_limits<std::int64_t>::max();
  const std::int64_t diff = std::int64_t{s[1]} - s[2];
  for (int step = 0; step < 7 && best_cost > 0; ++step) {
    const std::int64_t p0 = y0 + (step % 2 != 0 ? (step + 1) / 2 : -(step / 2));  // y0, y0+1, y0-1, ...
    const std::int16_t q0 = to_i16(p0);
    const std::int64_t base = static_cast<std::int64_t>(median / 1024) + q0;
    const auto p3s = chroma_candidates(s[0] - base, 1510);
    const auto p1s = chroma_candidates(s[3] - base, 1927);
    for (std::int16_t p3 : p3s) {
      const std::int64_t red_cost = error(base + ((1510 * p3 + 512) >> 10), s[0]);
      for (std::int16_t p1 : p1s) {
        const std::int64_t chroma_cost = red_cost + error(base + ((1927 * p1 + 512) >> 10), s[3]);
        if (chroma_cost >= best_cost) continue;
        for (std::int64_t p2 = diff - 1; p2 <= diff + 1; ++p2) {
          const auto got = cell_samples(median, q0, p1, to_i16(p2), p3);
          const std::int64_t total = chroma_cost + error(got[1], s[1]) + error(got[2], s[2]);
          if (total < best_cost) {
            best_cost = total;
            best = {q0, p1, to_i16(p2), p3};
          }
        }
      }
    }
  }
  return best;
}

std::array<std::vector<std::int32_t>, 4> bayer_to_planes(std::span<const std::uint16_t> bayer, std::size_t plane_width,
                                                         std::size_t plane_height, std::uint32_t cfa_layout,
                                                         std::uint32_t median_bits) {
  std::array<std::vector<std::int32_t>, 4> planes;
  for (auto& p : planes) p.assign(plane_width * plane_height, 0);
  const auto layout = marlet::crx::convert::cell_layout(cfa_layout);
  const std::size_t out_width = 2 * plane_width;
  auto split_row = [&](std::size_t y) {
    for (std::size_t x = 0; x < plane_width; ++x) {
      std::array<std::uint16_t, 4> cell;
      for (int i = 0; i < 4; ++i) cell[i] = bayer[(2 * y + layout[i].row) * out_width + 2 * x + layout[i].column];
      const auto p = cell_to_planes(cell, median_bits);
      for (int i = 0; i < 4; ++i) planes[i][y * plane_width + x] = p[i];
    }
  };
  marlet::parallel_rows(plane_height, split_row);
  return planes;
}

}  // namespace testkit
