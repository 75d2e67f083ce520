// GCC 12 takes the destruction of the moved-from results inside parallel_map
// for a free of a non-heap object (a known false positive).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "requant.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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

// The old step A is the multiplier dequantization uses; the new step B is
// first taken with only its lower clamp, so that a finer step is caught
// before the upper clamp could hide it.
std::int32_t new_step_unclamped(std::uint32_t value, const BandHeader& band) {
  return std::max(crx::quant::raw_multiplier(value, band), 1);
}

// The steps of one subband row in the form the kernels use, one entry per
// unit: a table column shared by 2^shift subband columns when both tables
// have the same geometry (always, within one frame), else one subband column.
struct RowSteps {
  std::vector<double> a;            // old step A
  std::vector<double> half;         // floor(B / 2)
  std::vector<double> b;            // new step B, clamped
  std::vector<std::int32_t> finer;  // 1 where B < A: an error unless the coefficient is 0
  std::size_t units = 0;
  std::size_t run = 1;    // subband columns per unit; the last unit takes the rest of the row
  bool shared = false;    // units are table columns
  bool identity = false;  // B = A everywhere: the row stays as it is

  RowSteps(const QStep& old_steps, const BandHeader& old_band, const QStep& new_steps, const BandHeader& new_band,
           std::size_t width) {
    shared = old_band.level_shift == new_band.level_shift && old_steps.width == new_steps.width &&
             old_band.level_shift < 4;
    run = shared ? std::size_t{1} << old_band.level_shift : 1;
    units = shared ? std::min(old_steps.width, (width - 1) / run + 1) : width;
    a.resize(units);
    half.resize(units);
    b.resize(units);
    finer.resize(units);
  }

  void fill(const QStep& old_steps, const BandHeader& old_band, const QStep& new_steps, const BandHeader& new_band,
            std::size_t row) {
    const std::uint32_t* old_values = old_steps.values.data() + std::min(row, old_steps.height - 1) * old_steps.width;
    const std::uint32_t* new_values = new_steps.values.data() + std::min(row, new_steps.height - 1) * new_steps.width;
    // Subband column x uses table column min(x >> shift, table width − 1).
    const auto column = [&](std::size_t x, std::uint32_t shift, std::size_t table_width) {
      return shared ? x : std::min(table_width - 1, shift >= 64 ? std::size_t{0} : x >> shift);
    };
    std::int32_t same = 1;
    for (std::size_t u = 0; u < units; ++u) {
      const std::int32_t old_m =
          crx::quant::multiplier(old_values[column(u, old_band.level_shift, old_steps.width)], old_band);
      const std::int32_t new_m =
          new_step_unclamped(new_values[column(u, new_band.level_shift, new_steps.width)], new_band);
      const std::int32_t clamped = std::min(new_m, crx::quant::kMaxMultiplier);
      // A finer unit passes only if all its coefficients are 0, which any
      // step keeps at 0; the kernel divides it by A instead, so that no
      // coefficient it refuses can push a quotient out of 32 bits.
      const std::int32_t divisor = new_m < old_m ? old_m : clamped;
      a[u] = old_m;
      b[u] = divisor;
      half[u] = divisor / 2;
      finer[u] = new_m < old_m;
      same &= (clamped == old_m) & (new_m >= old_m);
    }
    identity = same != 0;
  }
};

// Rounds one coefficient from step A to step B: sign(v) × floor((|v| A +
// floor(B / 2)) / B). |v| × A + floor(B / 2) is below 2^53 and exact in a
// double, and the quotient's distance to the next integer (at least 1 / B)
// is far above the division's rounding error, so truncating the double
// quotient is exactly floor(). Zero gives 0 and A = B gives v back without
// special cases, so the kernels are branch-free and vectorize. B >= A keeps
// the quotient within |v|, so the conversion back stays in range.
inline std::int32_t rescale(std::int32_t v, double a, double half, double b) {
  const double d = static_cast<double>(v);
  return static_cast<std::int32_t>(std::copysign((a * std::fabs(d) + half) / b, d));
}

// One row with `Run` subband columns per unit (a compile-time count, so the
// unit's body unrolls into vector operations). Returns non-zero when a
// coefficient other than 0 meets a finer step.
template <std::size_t Run>
std::int32_t rescale_row(const std::int32_t* in, std::int32_t* out, std::size_t width, const RowSteps& steps) {
  std::int32_t finer = 0;
  const std::size_t last = steps.units - 1;
  if constexpr (Run == 1) {
    for (std::size_t x = 0; x < last; ++x) {
      out[x] = rescale(in[x], steps.a[x], steps.half[x], steps.b[x]);
      finer |= steps.finer[x] & (in[x] != 0);
    }
  } else {
    for (std::size_t u = 0; u < last; ++u) {
      const double a = steps.a[u], half = steps.half[u], b = steps.b[u];
      std::int32_t any = 0;
      for (std::size_t k = 0; k < Run; ++k) {
        const std::int32_t v = in[u * Run + k];
        out[u * Run + k] = rescale(v, a, half, b);
        any |= v;
      }
      finer |= steps.finer[u] & (any != 0);
    }
  }
  // The last unit takes the rest of the row.
  std::int32_t any = 0;
  for (std::size_t x = last * Run; x < width; ++x) {
    out[x] = rescale(in[x], steps.a[last], steps.half[last], steps.b[last]);
    any |= in[x];
  }
  return finer | (steps.finer[last] & (any != 0));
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
  if (!old_steps.usable() || !new_steps.usable()) return fail("量化步階表大小不符");

  RowSteps steps(old_steps, old_band, new_steps, new_band, width);
  for (std::size_t y = 0; y < height; ++y) {
    // Rows past both tables' last row reuse the last row's steps.
    if (y == 0 || y < old_steps.height || y < new_steps.height) steps.fill(old_steps, old_band, new_steps, new_band, y);
    const std::int32_t* in = coefficients.data() + y * width;
    std::int32_t* o = out.data() + y * width;
    if (steps.identity) {
      std::copy(in, in + width, o);
      continue;
    }
    std::int32_t finer = 0;
    switch (steps.run) {
      case 1: finer = rescale_row<1>(in, o, width, steps); break;
      case 2: finer = rescale_row<2>(in, o, width, steps); break;
      case 4: finer = rescale_row<4>(in, o, width, steps); break;
      default: finer = rescale_row<8>(in, o, width, steps); break;
    }
    if (finer) return fail("新的量化值比原本細，重新量化只能變粗");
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

  const std::vector<marlet::frame::BandPair> pairs = marlet::frame::band_pairs(header);
  const auto requantize_pair = [&](std::size_t i) -> Result<std::vector<std::int32_t>> {
    const auto [p, k] = pairs[i];
    const std::size_t level = crx::quant::level_of(k);
    if (level >= old_steps.size()) return fail("plane {} 的子頻帶 {} 超出 {} 層小波", p, k, levels);
    return requantize(frame.coefficients[p][k], header.planes[p].bands[k], old_steps[level], q.bands[p][k],
                      new_steps[level]);
  };
  auto bands = MARLET_TRY(parallel_map(pairs.size(), requantize_pair));

  DecodedFrame out;
  out.header = header;
  for (std::size_t p = 0; p < header.planes.size(); ++p) out.header.planes[p].bands = q.bands[p];
  out.qp_table = std::move(table);
  out.qp_bytes = std::move(table_bytes);
  out.extra = frame.extra;
  out.header_tail = frame.header_tail;
  out.coefficients = marlet::frame::group_by_plane(std::move(bands), pairs, header.planes.size());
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
