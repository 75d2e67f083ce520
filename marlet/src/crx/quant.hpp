// Quantizer steps of a CRX frame: the per-level step tables derived from the
// frame's QP table (one QP per 8 × 2 block of plane samples), and the
// dequantization of a subband with them. The QP-table bitstream itself is
// decoded in crx/qp_table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"

namespace marlet::crx::quant {

// Step table of one wavelet level.
struct QStep {
  std::vector<std::uint32_t> values;  // width × height, row by row
  std::size_t width = 0;              // always ceil(plane width / 8)
  std::size_t height = 0;

  // A table of at least one step whose values fill width × height.
  bool usable() const { return width > 0 && height > 0 && values.size() == width * height; }

  friend bool operator==(const QStep&, const QStep&) = default;
};

// Largest dequantization multiplier; smaller than 1 counts as 1.
inline constexpr std::int32_t kMaxMultiplier = 0x168000;

// Step size of QP value q: 40, 45, 51, 57, 64, 72 scaled by a power of two,
// with q = 36 at unit scale. Shift counts wrap at 32 as the format does.
std::uint32_t step(std::int32_t q);

// QP-table geometry of a plane: ceil(width / 8) columns × ceil(height / 2) rows.
constexpr std::size_t qp_columns(std::size_t plane_width) { return (plane_width + 7) / 8; }
constexpr std::size_t qp_rows(std::size_t plane_height) { return (plane_height + 1) / 2; }

// One table per level, coarsest first: the four-row average (3 levels), the
// two-row average (2 or more levels), then the table itself. Subband s uses
// entry level_of(s).
Result<std::vector<QStep>> make_q_steps(std::uint32_t levels, std::span<const std::int32_t> qp_table,
                                        std::size_t plane_width, std::size_t plane_height);

// The step table of subband s: level 0 (the coarsest) for the low-pass band,
// level (s − 1) / 3 for the others.
constexpr std::size_t level_of(std::size_t subband) { return subband == 0 ? 0 : (subband - 1) / 3; }

// base + (value × multiplier) >> 3 of a step-table value under a subband's
// quantizer fields, with the product, the shift and the sum wrapping at 32
// bits, read as a signed number. Not clamped: the requantizer compares it
// with the old step before any upper clamp.
inline std::int32_t raw_multiplier(std::uint32_t step_value, const header::BandHeader& band) {
  return static_cast<std::int32_t>(band.quantizer_base + ((step_value * band.quantizer_multiplier) >> 3));
}

// The dequantization multiplier: raw_multiplier clamped to 1 .. kMaxMultiplier.
std::int32_t multiplier(std::uint32_t step_value, const header::BandHeader& band);

// Multiplies every coefficient by its multiplier (wrapping at 32 bits). The
// coefficients are rows of band.width values; band.height is not used, so a
// caller may pass only the top rows of a subband. Subband row y uses table
// row min(y, height − 1), column x uses table column
// min(x >> level_shift, width − 1). An empty table counts as steps of 0.
std::vector<std::int32_t> dequantize(std::span<const std::int32_t> coefficients, const header::BandHeader& band,
                                     const QStep& steps);

// The same, overwriting the coefficients: no second buffer is needed.
void dequantize_in_place(std::span<std::int32_t> coefficients, const header::BandHeader& band, const QStep& steps);

// A subband's rows dequantized one at a time, with dequantize's values:
// apply(in, out, y, n) scales the first n values of row y (n ≤ band.width
// unless the table is unusable); `out` may be `in`. The table and the
// header must outlive it.
class RowDequantizer {
 public:
  RowDequantizer(const header::BandHeader& band, const QStep& steps);
  void apply(const std::int32_t* in, std::int32_t* out, std::size_t y, std::size_t n);

 private:
  const header::BandHeader* band_;
  const QStep* steps_;
  bool flat_ = false;  // no usable table: one multiplier for every value
  std::uint32_t flat_m_ = 0;
  std::size_t used_ = 0;              // table columns the subband's rows reach
  std::vector<std::uint32_t> m_col_;  // multipliers of the cached table row
  std::size_t cached_row_ = static_cast<std::size_t>(-1);
};

// Row y of a subband alone (band.width values), in place.
void dequantize_row(std::span<std::int32_t> row, std::size_t y, const header::BandHeader& band, const QStep& steps);

}  // namespace marlet::crx::quant
