#include "marlet/src/crx/quant.hpp"

#include <algorithm>
#include <array>

#include "marlet/src/parallel.hpp"

namespace marlet::crx::quant {

namespace {

constexpr std::array<std::uint32_t, 6> kSteps = {0x28, 0x2D, 0x33, 0x39, 0x40, 0x48};

// Rows r of a table averaged from `group` consecutive QP rows (clamped to the
// last row), truncated toward zero. Sums are 64-bit: QP values are arbitrary
// 32-bit numbers in a damaged frame.
QStep averaged(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq, std::size_t rows, std::size_t group) {
  QStep table{std::vector<std::uint32_t>(wq * rows), wq, rows};
  parallel_rows(rows, [&](std::size_t r) {
    std::uint32_t* out = table.values.data() + r * wq;
    // The group's rows summed a row at a time (the loop vectorizes), then
    // each average's step.
    std::vector<std::int64_t> sum(wq, 0);
    for (std::size_t k = 0; k < group; ++k) {
      const std::int32_t* row = qp.data() + std::min(group * r + k, hq - 1) * wq;
      for (std::size_t x = 0; x < wq; ++x) sum[x] += row[x];
    }
    for (std::size_t x = 0; x < wq; ++x)
      out[x] = step(static_cast<std::int32_t>(sum[x] / static_cast<std::int64_t>(group)));
  });
  return table;
}

std::uint32_t step_of(std::int32_t q) {
  const std::int32_t j = q / 6;  // truncates toward zero
  std::int32_t i = q - 6 * j;
  if (i < 0) i += 6;
  const std::uint32_t t = kSteps[static_cast<std::size_t>(i)];
  // Both counts are non-negative here; the format takes them modulo 32.
  if (q < 36) return t >> (static_cast<std::uint32_t>(6 - static_cast<std::int64_t>(j)) & 31u);
  return t << (static_cast<std::uint32_t>(static_cast<std::int64_t>(j) - 6) & 31u);
}

// Steps of the QP values real tables hold, looked up rather than computed
// (every candidate of a frame builds its tables afresh).
constexpr std::int32_t kLowestListed = -64;
const std::array<std::uint32_t, 256> kListed = [] {
  std::array<std::uint32_t, 256> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = step_of(kLowestListed + static_cast<std::int32_t>(i));
  return out;
}();

}  // namespace

std::uint32_t step(std::int32_t q) {
  if (q >= kLowestListed && q < kLowestListed + static_cast<std::int32_t>(kListed.size()))
    return kListed[static_cast<std::size_t>(q - kLowestListed)];
  return step_of(q);
}

Result<std::vector<QStep>> make_q_steps(std::uint32_t levels, std::span<const std::int32_t> qp_table,
                                        std::size_t plane_width, std::size_t plane_height) {
  if (levels < 1 || levels > 3) return fail("小波層數不是 1 到 3");
  const std::size_t wq = qp_columns(plane_width);
  const std::size_t hq = qp_rows(plane_height);
  if (qp_table.size() != wq * hq) return fail("QP 表大小不符");

  std::vector<QStep> tables;
  tables.reserve(levels);
  if (levels == 3) tables.push_back(averaged(qp_table, wq, hq, (plane_height + 7) / 8, 4));
  if (levels >= 2) tables.push_back(averaged(qp_table, wq, hq, (plane_height + 3) / 4, 2));
  QStep finest{std::vector<std::uint32_t>(qp_table.size()), wq, hq};
  // A 4K frame's tables hold a quarter of a million steps: made row by row on
  // the pool, they are not a serial step before the subbands start.
  parallel_rows(hq, [&](std::size_t r) {
    std::transform(qp_table.begin() + static_cast<std::ptrdiff_t>(r * wq),
                   qp_table.begin() + static_cast<std::ptrdiff_t>((r + 1) * wq),
                   finest.values.begin() + static_cast<std::ptrdiff_t>(r * wq), step);
  });
  tables.push_back(std::move(finest));
  return tables;
}

std::int32_t multiplier(std::uint32_t step_value, const header::BandHeader& band) {
  return std::clamp(raw_multiplier(step_value, band), 1, kMaxMultiplier);
}

RowDequantizer::RowDequantizer(const header::BandHeader& band, const QStep& steps) : band_(&band), steps_(&steps) {
  const std::size_t w = band.width;
  if (w == 0 || !steps.usable()) {
    // No usable table: every step is 0, so m is the clamped base alone.
    flat_ = true;
    flat_m_ = static_cast<std::uint32_t>(multiplier(0, band));
    return;
  }
  const std::uint32_t shift = band.level_shift;
  used_ = std::min(steps.width, shift >= 32 ? std::size_t{1} : ((w - 1) >> shift) + 1);
  m_col_.resize(used_);
}

namespace {

// Values of 2^Shift columns share one multiplier: whole blocks take their
// table column's, so no per-column multiplier row is spread out first.
template <unsigned Shift>
void scale_blocks(const std::int32_t* in, std::int32_t* out, const std::uint32_t* m, std::size_t blocks) {
  constexpr std::size_t kBlock = std::size_t{1} << Shift;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint32_t mk = m[k];
    for (std::size_t i = 0; i < kBlock; ++i)
      out[k * kBlock + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[k * kBlock + i]) * mk);
  }
}

}  // namespace

void RowDequantizer::apply(const std::int32_t* in, std::int32_t* out, std::size_t y, std::size_t n) {
  const auto scale = [&](std::size_t from, std::size_t to, std::uint32_t m) {
    for (std::size_t x = from; x < to; ++x) out[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(in[x]) * m);
  };
  if (flat_) return scale(0, n, flat_m_);
  const std::size_t table_row = std::min(y, steps_->height - 1);
  const std::uint32_t* m = m_col_.data();
  if (table_row != cached_row_) {
    const std::uint32_t* srow = steps_->values.data() + table_row * steps_->width;
    for (std::size_t k = 0; k < used_; ++k) m_col_[k] = static_cast<std::uint32_t>(multiplier(srow[k], *band_));
    cached_row_ = table_row;
  }
  // Column x takes table column x >> shift, the last used one for the rest.
  const std::uint32_t shift = band_->level_shift;
  const std::size_t blocks = shift >= 32 ? 0 : std::min(used_ - 1, n >> shift);
  switch (shift) {
    case 0: scale_blocks<0>(in, out, m, blocks); break;
    case 1: scale_blocks<1>(in, out, m, blocks); break;
    case 2: scale_blocks<2>(in, out, m, blocks); break;
    case 3: scale_blocks<3>(in, out, m, blocks); break;
    default:
      for (std::size_t k = 0; k < blocks; ++k) scale(k << shift, (k + 1) << shift, m[k]);
  }
  const std::size_t done = shift >= 32 ? 0 : blocks << shift;
  if (blocks + 1 < used_ && done < n) {
    // A ragged last block before the last used column.
    scale(done, n, m[blocks]);
    return;
  }
  scale(done, n, m[used_ - 1]);
}

namespace {

// Each value is read before its own slot is written, so `out` may be the
// coefficients themselves.
void dequantize_into(std::span<const std::int32_t> coefficients, std::int32_t* out, const header::BandHeader& band,
                     const QStep& steps) {
  if (coefficients.empty()) return;
  RowDequantizer rows(band, steps);
  const std::size_t w = band.width;
  if (w == 0 || !steps.usable()) return rows.apply(coefficients.data(), out, 0, coefficients.size());
  const std::size_t count = (coefficients.size() + w - 1) / w;
  for (std::size_t y = 0; y < count; ++y) {
    const std::size_t begin = y * w;
    rows.apply(coefficients.data() + begin, out + begin, y, std::min(w, coefficients.size() - begin));
  }
}

}  // namespace

std::vector<std::int32_t> dequantize(std::span<const std::int32_t> coefficients, const header::BandHeader& band,
                                     const QStep& steps) {
  std::vector<std::int32_t> out(coefficients.size());
  dequantize_into(coefficients, out.data(), band, steps);
  return out;
}

void dequantize_in_place(std::span<std::int32_t> coefficients, const header::BandHeader& band, const QStep& steps) {
  dequantize_into(coefficients, coefficients.data(), band, steps);
}

void dequantize_row(std::span<std::int32_t> row, std::size_t y, const header::BandHeader& band, const QStep& steps) {
  const std::size_t w = row.size();
  const auto scale = [&](std::size_t from, std::size_t to, std::uint32_t m) {
    for (std::size_t x = from; x < to; ++x) row[x] = static_cast<std::int32_t>(static_cast<std::uint32_t>(row[x]) * m);
  };
  if (w == 0) return;
  if (band.width == 0 || !steps.usable()) return scale(0, w, static_cast<std::uint32_t>(multiplier(0, band)));
  // As dequantize_into, one table column at a time: its multiplier over the
  // 2^shift subband columns it covers, the last column over the rest.
  const std::uint32_t shift = band.level_shift;
  const std::size_t used = std::min(steps.width, shift >= 32 ? std::size_t{1} : ((band.width - 1) >> shift) + 1);
  const std::uint32_t* srow = steps.values.data() + std::min(y, steps.height - 1) * steps.width;
  for (std::size_t k = 0; k < used; ++k) {
    const std::size_t from = shift >= 32 ? 0 : std::min(w, k << shift);
    const std::size_t to = k + 1 == used ? w : std::min(w, (k + 1) << shift);
    scale(from, to, static_cast<std::uint32_t>(multiplier(srow[k], band)));
  }
}

}  // namespace marlet::crx::quant
