#include "requant.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include "encode.hpp"
#include "frame.hpp"
#include "parallel.hpp"

namespace marlet {

using crx::quant::QStep;

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// rev3 of the column within its group of eight: columns 0..7 get ranks
// 0, 4, 2, 6, 1, 5, 3, 7, so eighth-step e raises the columns ranked below e.
constexpr std::array<std::uint32_t, 8> kDitherRank = {0, 4, 2, 6, 1, 5, 3, 7};

bool table_usable(const QStep& steps) {
  return steps.width > 0 && steps.height > 0 && steps.values.size() == steps.width * steps.height;
}

// The new step before its upper clamp: base + (value × multiplier) >> 3,
// wrapping, read as signed, at least 1.
std::int32_t new_step_unclamped(std::uint32_t step_value, const BandHeader& band) {
  const std::uint32_t m = band.quantizer_base + ((step_value * band.quantizer_multiplier) >> 3);
  return std::max(static_cast<std::int32_t>(m), 1);
}

// Per subband column x of table row `row`: the step of the column it maps to.
// `step_of` turns a table value into the step.
template <typename StepOf>
void spread_row(const QStep& steps, std::size_t row, std::uint32_t level_shift, std::size_t width,
                std::vector<std::int32_t>& columns, std::vector<std::int32_t>& out, StepOf step_of) {
  const std::size_t table_row = std::min(row, steps.height - 1);
  const std::uint32_t* values = steps.values.data() + table_row * steps.width;
  const std::size_t used =
      std::min(steps.width, level_shift >= 64 ? std::size_t{1} : ((width - 1) >> level_shift) + 1);
  columns.resize(used);
  for (std::size_t c = 0; c < used; ++c) columns[c] = step_of(values[c]);
  for (std::size_t x = 0; x < width; ++x)
    out[x] = columns[std::min(used - 1, level_shift >= 64 ? std::size_t{0} : x >> level_shift)];
}

// Every (plane, subband) pair of a frame, plane by plane.
struct BandIndex {
  std::size_t plane;
  std::size_t band;
};

std::vector<BandIndex> band_pairs(const FrameHeader& header) {
  std::vector<BandIndex> pairs;
  for (std::size_t p = 0; p < header.planes.size(); ++p)
    for (std::size_t k = 0; k < header.planes[p].bands.size(); ++k) pairs.push_back({p, k});
  return pairs;
}

// The records of a quantization and the coefficients must have the frame's
// shape, so that every job below indexes inside them.
Status check_shape(const DecodedFrame& frame, const Quantization& q) {
  const auto& planes = frame.header.planes;
  if (q.bands.size() != planes.size() || frame.coefficients.size() != planes.size())
    return fail("量化設定有 {} 個 plane，幀有 {} 個（係數 {} 個）", q.bands.size(), planes.size(),
                frame.coefficients.size());
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const std::size_t n = planes[p].bands.size();
    if (q.bands[p].size() != n || frame.coefficients[p].size() != n)
      return fail("plane {} 有 {} 個子頻帶，量化設定 {} 個，係數 {} 個", p, n, q.bands[p].size(),
                  frame.coefficients[p].size());
  }
  return {};
}

}  // namespace

Quantization Quantization::original(const DecodedFrame& frame) {
  Quantization q;
  q.bands.reserve(frame.header.planes.size());
  for (const PlaneHeader& plane : frame.header.planes) q.bands.push_back(plane.bands);
  return q;
}

Result<std::vector<std::int32_t>> Quantization::shifted_table(std::span<const std::int32_t> qp_table,
                                                              std::size_t columns) const {
  std::vector<std::int32_t> out(qp_table.size());
  if (qp_table.empty()) return out;
  if (columns == 0) return fail("QP 表的欄數是 0");
  const std::int64_t s = shift;
  for (std::size_t row_start = 0; row_start < qp_table.size(); row_start += columns) {
    const std::size_t n = std::min(columns, qp_table.size() - row_start);
    for (std::size_t c = 0; c < n; ++c) {
      const std::int64_t value = qp_table[row_start + c];
      const std::int64_t dither = kDitherRank[c % 8] < eighth_step ? 1 : 0;
      // 64-bit sums: shift and cap may be any 32-bit values.
      const std::int64_t raised =
          cap_level ? std::min(value + s, std::max<std::int64_t>(value, *cap_level)) : value + s;
      const std::int64_t result = raised + dither;
      if (result < kInt32Min || result > kInt32Max)
        return fail("QP 位移後超出 32 位元範圍：{} 加位移 {}", value, shift);
      out[row_start + c] = static_cast<std::int32_t>(result);
    }
  }
  return out;
}

namespace requant {

Result<std::vector<std::int32_t>> requantize(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                             const QStep& old_steps, const BandHeader& new_band,
                                             const QStep& new_steps) {
  if (old_band.width != new_band.width || old_band.height != new_band.height) return fail("新舊子頻帶尺寸不同");
  const std::size_t width = old_band.width;
  const std::size_t height = old_band.height;
  // 64-bit product: the geometry is checked before it sizes anything.
  if (height != 0 && width > std::numeric_limits<std::size_t>::max() / height)
    return fail("係數個數與子頻帶尺寸不符");
  if (coefficients.size() != width * height) return fail("係數個數與子頻帶尺寸不符");
  std::vector<std::int32_t> out(coefficients.size());
  if (coefficients.empty()) return out;
  if (!table_usable(old_steps) || !table_usable(new_steps)) return fail("量化步階表大小不符");

  // Per row, the old step A and the new step B of every column, spread from
  // the table columns. A finer new step is stored as 0 so that the one
  // compare B < A in the loop finds it (A is at least 1).
  std::vector<std::int32_t> columns;
  std::vector<std::int32_t> a_row(width);
  std::vector<std::int32_t> b_row(width);
  const auto old_step = [&](std::uint32_t value) { return crx::quant::multiplier(value, old_band); };
  const auto new_step = [&](std::uint32_t value) { return new_step_unclamped(value, new_band); };

  for (std::size_t y = 0; y < height; ++y) {
    const std::int32_t* in = coefficients.data() + y * width;
    std::int32_t* o = out.data() + y * width;
    if (y < old_steps.height || y < new_steps.height || y == 0) {
      // Rows past both tables' last row reuse the last row's steps.
      spread_row(old_steps, y, old_band.level_shift, width, columns, a_row, old_step);
      spread_row(new_steps, y, new_band.level_shift, width, columns, b_row, new_step);
      for (std::size_t x = 0; x < width; ++x)
        b_row[x] = b_row[x] < a_row[x] ? 0 : std::min(b_row[x], crx::quant::kMaxMultiplier);
    }
    for (std::size_t x = 0; x < width; ++x) {
      const std::int32_t v = in[x];
      if (v == 0) {
        o[x] = 0;
        continue;
      }
      const std::int32_t a = a_row[x];
      const std::int32_t b = b_row[x];
      if (b < a) return fail("新的量化值比原本細，重新量化只能變粗");
      if (b == a) {
        o[x] = v;
        continue;
      }
      // |v| × A / B to the nearest integer, halves upward; never above |v|,
      // so the result fits even for the most negative v.
      const std::uint64_t magnitude = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(v)));
      const std::uint64_t bu = static_cast<std::uint64_t>(b);
      const std::uint64_t q = (static_cast<std::uint64_t>(a) * magnitude + bu / 2) / bu;
      o[x] = static_cast<std::int32_t>(v < 0 ? -static_cast<std::int64_t>(q) : static_cast<std::int64_t>(q));
    }
  }
  return out;
}

Result<DecodedFrame> apply(const DecodedFrame& frame, const Quantization& q) {
  MARLET_TRY(check_shape(frame, q));
  const FrameHeader& header = frame.header;
  const std::uint32_t levels = frame.image.levels;
  const std::size_t wq = crx::quant::qp_columns(header.plane_width);
  const std::size_t hq = crx::quant::qp_rows(header.plane_height);

  const auto old_steps =
      MARLET_TRY(crx::quant::make_q_steps(levels, frame.qp_table, header.plane_width, header.plane_height));
  std::vector<std::int32_t> table = MARLET_TRY(q.shifted_table(frame.qp_table, wq));
  if (std::any_of(table.begin(), table.end(), [](std::int32_t v) { return v < 0; }))
    return fail("QP 位移後出現負值");
  const auto new_steps = MARLET_TRY(crx::quant::make_q_steps(levels, table, header.plane_width, header.plane_height));
  const bool changed = q.shift != 0 || q.eighth_step != 0 || q.cap_level.has_value();
  std::vector<std::uint8_t> table_bytes =
      changed ? MARLET_TRY(encode::encode_qp_table(table, wq, hq)) : frame.qp_bytes;

  const std::vector<BandIndex> pairs = band_pairs(header);
  const auto requantize_pair = [&](std::size_t i) -> Result<std::vector<std::int32_t>> {
    const auto [p, k] = pairs[i];
    const std::size_t level = k == 0 ? 0 : (k - 1) / 3;
    if (level >= old_steps.size()) return fail("plane {} 的子頻帶 {} 超出 {} 層小波", p, k, levels);
    return requantize(frame.coefficients[p][k], header.planes[p].bands[k], old_steps[level], q.bands[p][k],
                      new_steps[level]);
  };
  std::vector<std::vector<std::int32_t>> bands = MARLET_TRY(parallel_map(pairs.size(), requantize_pair));

  DecodedFrame out;
  out.header = header;
  for (std::size_t p = 0; p < header.planes.size(); ++p) out.header.planes[p].bands = q.bands[p];
  out.qp_table = std::move(table);
  out.qp_bytes = std::move(table_bytes);
  out.extra = frame.extra;
  out.header_tail = frame.header_tail;
  out.coefficients.resize(header.planes.size());
  std::size_t i = 0;
  for (std::size_t p = 0; p < header.planes.size(); ++p) {
    out.coefficients[p].reserve(header.planes[p].bands.size());
    for (std::size_t k = 0; k < header.planes[p].bands.size(); ++k) out.coefficients[p].push_back(std::move(bands[i++]));
  }
  out.image = frame.image;
  return out;
}

Result<std::pair<DecodedFrame, std::uint64_t>> coarsen(const DecodedFrame& frame, std::span<const std::uint32_t> bands,
                                                       std::int32_t factor) {
  Quantization q = Quantization::original(frame);
  for (std::size_t p = 0; p < q.bands.size(); ++p)
    for (std::uint32_t k : bands)
      if (k >= q.bands[p].size())
        return fail("子頻帶 {} 不存在：plane {} 只有 {} 個子頻帶", k, p, q.bands[p].size());

  if (static_cast<std::uint32_t>(factor) > 1) {
    for (auto& plane : q.bands) {
      for (std::uint32_t k : bands) {
        BandHeader& band = plane[k];
        const std::int64_t base = std::int64_t{static_cast<std::int32_t>(band.quantizer_base)} * factor;
        if (base < kInt32Min || base > kInt32Max) return fail("量化基值溢位");
        const std::uint32_t multiplier = band.quantizer_multiplier * static_cast<std::uint32_t>(factor);
        if (multiplier >= 65536) return fail("量化乘數超過 16 位元");
        band.quantizer_base = static_cast<std::uint32_t>(static_cast<std::int32_t>(base));
        band.quantizer_multiplier = multiplier;
      }
    }
  }

  DecodedFrame out = MARLET_TRY(apply(frame, q));
  std::uint64_t changed = 0;
  for (std::size_t p = 0; p < out.coefficients.size(); ++p)
    for (std::size_t k = 0; k < out.coefficients[p].size(); ++k) {
      const auto& before = frame.coefficients[p][k];
      const auto& after = out.coefficients[p][k];
      for (std::size_t i = 0; i < after.size(); ++i) changed += before[i] != after[i];
    }
  return std::pair{std::move(out), changed};
}

}  // namespace requant
}  // namespace marlet
