#include "marlet/src/requant.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marlet/src/cpu.hpp"
#include "marlet/src/crx/convert.hpp"
#include "marlet/src/crx/encode.hpp"
#include "marlet/src/crx/idwt.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/parallel.hpp"
#include "marlet/src/quality.hpp"
#include "marlet/src/requant_wide.hpp"

namespace marlet {

using crx::quant::QStep;

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// rev3 of the column within its group of eight: columns 0..7 get ranks
// 0, 4, 2, 6, 1, 5, 3, 7, so eighth-step e raises the columns ranked below e.
constexpr std::array<std::uint32_t, 8> kDitherRank = {0, 4, 2, 6, 1, 5, 3, 7};

// The steps of one unit of coefficients in the form the kernel uses.
struct UnitSteps {
  double a;            // old step A
  double half;         // floor(B / 2)
  double b;            // new step B, clamped
  std::int32_t finer;  // 1 where B < A: an error unless the coefficient is 0
};

// The old step A is the multiplier dequantization uses; the new step B is
// first taken with only its lower clamp, so that a finer step is caught
// before the upper clamp could hide it.
inline UnitSteps unit_steps(std::uint32_t old_value, const BandHeader& old_band, std::uint32_t new_value,
                            const BandHeader& new_band) {
  const std::int32_t old_m = std::clamp(crx::quant::raw_multiplier(old_value, old_band), 1, crx::quant::kMaxMultiplier);
  const std::int32_t new_m = std::max(crx::quant::raw_multiplier(new_value, new_band), 1);
  const std::int32_t clamped = std::min(new_m, crx::quant::kMaxMultiplier);
  // A finer unit passes only if all its coefficients are 0, which any step
  // keeps at 0; the kernel divides it by A instead, so that no coefficient
  // it refuses can push a quotient out of 32 bits.
  const std::int32_t divisor = new_m < old_m ? old_m : clamped;
  return {static_cast<double>(old_m), static_cast<double>(divisor / 2), static_cast<double>(divisor), new_m < old_m};
}

// How the subband columns of one row map to units and table columns: a
// table column shared by 2^shift subband columns when both tables have the
// same geometry (always, within one frame), else one unit per subband column.
struct Units {
  std::size_t count = 0;
  std::size_t run = 1;  // subband columns per unit; the last unit takes the rest of the row
  bool shared = false;  // units are table columns
  const QStep* old_steps = nullptr;
  const QStep* new_steps = nullptr;
  const BandHeader* old_band = nullptr;
  const BandHeader* new_band = nullptr;

  Units(const QStep& os, const BandHeader& ob, const QStep& ns, const BandHeader& nb, std::size_t width)
      : old_steps(&os), new_steps(&ns), old_band(&ob), new_band(&nb) {
    shared = ob.level_shift == nb.level_shift && os.width == ns.width && ob.level_shift < 4;
    run = shared ? std::size_t{1} << ob.level_shift : 1;
    count = shared ? std::min(os.width, (width - 1) / run + 1) : width;
  }

  // Subband column x uses table column min(x >> shift, table width − 1).
  static std::size_t column(std::size_t x, std::uint32_t shift, std::size_t table_width) {
    return std::min(table_width - 1, shift >= 64 ? std::size_t{0} : x >> shift);
  }

  // The step-table rows of subband row y; rows past a table's last row
  // reuse its last row.
  struct Row {
    const Units* units;
    const std::uint32_t* old_row;
    const std::uint32_t* new_row;

    // The steps of unit u.
    UnitSteps steps(std::size_t u) const {
      const Units& s = *units;
      const std::size_t oc = s.shared ? u : column(u, s.old_band->level_shift, s.old_steps->width);
      const std::size_t nc = s.shared ? u : column(u, s.new_band->level_shift, s.new_steps->width);
      return unit_steps(old_row[oc], *s.old_band, new_row[nc], *s.new_band);
    }
  };
  Row row(std::size_t y) const {
    return {this, old_steps->values.data() + std::min(y, old_steps->height - 1) * old_steps->width,
            new_steps->values.data() + std::min(y, new_steps->height - 1) * new_steps->width};
  }
};

// Rounds one coefficient from step A to step B: sign(v) × floor((|v| A +
// floor(B / 2)) / B). |v| × A + floor(B / 2) is below 2^53 and exact in a
// double, and the quotient's distance to the next integer (at least 1 / B)
// is far above the division's rounding error, so truncating the double
// quotient is exactly floor(). Zero gives 0 and A = B gives v back without
// special cases, so the kernels are branch-free and vectorize. B >= A keeps
// the quotient within |v|, so the conversion back stays in range.
inline std::int32_t rescale(std::int32_t v, const UnitSteps& s) {
  const double d = static_cast<double>(v);
  return static_cast<std::int32_t>(std::copysign((s.a * std::fabs(d) + s.half) / s.b, d));
}

// `n` coefficients (a compile-time count for whole units, so the body
// unrolls into vector operations) with the same steps. Returns non-zero when
// a coefficient other than 0 meets a finer step.
template <std::size_t N>
inline std::int32_t rescale_span(const std::int32_t* in, std::int32_t* out, std::size_t n, const UnitSteps& s) {
  if constexpr (N != 0) n = N;
  std::int32_t any = 0;
  for (std::size_t k = 0; k < n; ++k) {
    out[k] = rescale(in[k], s);
    any |= in[k];
  }
  return s.finer & (any != 0);
}

// Blocks of this many coefficients are skipped at once when all are 0.
constexpr std::size_t kSkipBlock = 16;

#if defined(__SSE2__)
// rescale() of two coefficients with steps a, half, b per lane: the compiler
// leaves the conversions back to integers scalar on its own.
inline void rescale_pair(const std::int32_t* in, std::int32_t* out, __m128d a, __m128d half, __m128d b) {
  const __m128d sign_bit = _mm_set1_pd(-0.0);
  const __m128d d = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
  const __m128d sign = _mm_and_pd(d, sign_bit);
  const __m128d magnitude = _mm_andnot_pd(sign_bit, d);
  const __m128d q = _mm_div_pd(_mm_add_pd(_mm_mul_pd(a, magnitude), half), b);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_cvttpd_epi32(_mm_or_pd(q, sign)));
}
#endif

// The Run coefficients of one unit (Run even), or of two units of one
// coefficient each (Run = 1, steps s and t).
template <std::size_t Run>
inline void rescale_units(const std::int32_t* in, std::int32_t* out, const UnitSteps& s, const UnitSteps& t) {
#if defined(__SSE2__)
  if constexpr (Run == 1) {
    rescale_pair(in, out, _mm_set_pd(t.a, s.a), _mm_set_pd(t.half, s.half), _mm_set_pd(t.b, s.b));
  } else {
    const __m128d a = _mm_set1_pd(s.a), half = _mm_set1_pd(s.half), b = _mm_set1_pd(s.b);
    for (std::size_t k = 0; k < Run; k += 2) rescale_pair(in + k, out + k, a, half, b);
  }
#else
  if constexpr (Run == 1) {
    out[0] = rescale(in[0], s);
    out[1] = rescale(in[1], t);
  } else {
    for (std::size_t k = 0; k < Run; ++k) out[k] = rescale(in[k], s);
  }
#endif
}

// Subband row y with `Run` columns per unit. Returns non-zero when a
// coefficient other than 0 meets a finer step.
//
// Most high-pass coefficients are 0 after quantization, and 0 maps to 0
// under any steps: a block of zeros is written as zeros, and a unit's steps
// are only derived when its block holds a coefficient other than 0.
template <std::size_t Run>
std::int32_t rescale_row(const std::int32_t* in, std::int32_t* out, std::size_t width, std::size_t y,
                         const Units& units) {
  static_assert(kSkipBlock % Run == 0);  // blocks hold whole units
  const Units::Row steps = units.row(y);
  std::int32_t finer = 0;
  const std::size_t last = units.count - 1;
  const std::size_t body = last * Run;  // the columns of every unit but the last
  std::size_t x = 0;
  for (; x + kSkipBlock <= body; x += kSkipBlock) {
    std::int32_t any = 0;
    for (std::size_t k = 0; k < kSkipBlock; ++k) any |= in[x + k];
    if (any == 0) {
      std::fill_n(out + x, kSkipBlock, 0);
      continue;
    }
    // Each unit's steps are derived once and spread over its coefficients
    // (for one-coefficient units, two units share a vector).
    constexpr std::size_t kStride = Run == 1 ? 2 : Run;
    for (std::size_t j = 0; j < kSkipBlock; j += kStride) {
      const UnitSteps s = steps.steps((x + j) / Run);
      const UnitSteps t = Run == 1 ? steps.steps((x + j) / Run + 1) : s;
      if ((s.finer | t.finer) != 0) [[unlikely]]
        for (std::size_t c = j; c < j + kStride; ++c) finer |= (c < j + Run ? s.finer : t.finer) & (in[x + c] != 0);
      rescale_units<Run>(in + x + j, out + x + j, s, t);
    }
  }
  for (std::size_t u = x / Run; u < last; ++u)
    finer |= rescale_span<Run>(in + u * Run, out + u * Run, Run, steps.steps(u));
  // The last unit takes the rest of the row.
  return finer | rescale_span<0>(in + body, out + body, width - body, steps.steps(last));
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

Result<BandRequantizer> BandRequantizer::make(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                              const QStep& old_steps, const BandHeader& new_band,
                                              const QStep& new_steps) {
  if (old_band.width != new_band.width || old_band.height != new_band.height) return fail("新舊子頻帶尺寸不同");
  const std::size_t width = old_band.width;
  const std::size_t height = old_band.height;
  // 64-bit product: the geometry is checked before it sizes anything.
  if (height != 0 && width > std::numeric_limits<std::size_t>::max() / height) return fail("係數個數與子頻帶尺寸不符");
  if (coefficients.size() != width * height) return fail("係數個數與子頻帶尺寸不符");
  if (!coefficients.empty() && (!old_steps.usable() || !new_steps.usable())) return fail("量化步階表大小不符");
  BandRequantizer r;
  r.coefficients_ = coefficients.data();
  r.old_band_ = &old_band;
  r.new_band_ = &new_band;
  r.old_steps_ = &old_steps;
  r.new_steps_ = &new_steps;
  return r;
}

Status BandRequantizer::row(std::size_t y, std::int32_t* out) const {
  const std::size_t width = old_band_->width;
  if (y >= old_band_->height) return fail("子頻帶只有 {} 列，沒有第 {} 列", old_band_->height, y);
  if (width == 0) return {};
  const std::int32_t* in = coefficients_ + y * width;
  const Units units(*old_steps_, *old_band_, *new_steps_, *new_band_, width);
  if (units.shared && cpu::requantizer() == cpu::Kernel::wide) {
    const Units::Row steps = units.row(y);
    if (wide::rescale_row(in, out, width, units.run, units.count, steps.old_row, *old_band_, steps.new_row, *new_band_))
      return {};
  }
  std::int32_t finer = 0;
  switch (units.run) {
    case 1: finer = rescale_row<1>(in, out, width, y, units); break;
    case 2: finer = rescale_row<2>(in, out, width, y, units); break;
    case 4: finer = rescale_row<4>(in, out, width, y, units); break;
    default: finer = rescale_row<8>(in, out, width, y, units); break;
  }
  if (finer) return fail("新的量化值比原本細，重新量化只能變粗");
  return {};
}

namespace {

// The whole subband. Rows are made in a small buffer and appended: the
// output is written once, not zero-filled first.
Result<std::vector<std::int32_t>> all_rows(const BandRequantizer& requantizer, const BandHeader& band) {
  std::vector<std::int32_t> out;
  if (band.width == 0 || band.height == 0) return out;
  out.reserve(band.width * band.height);
  std::vector<std::int32_t> row(band.width);
  for (std::size_t y = 0; y < band.height; ++y) {
    MARLET_TRY(requantizer.row(y, row.data()));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

Result<std::vector<std::int32_t>> requantize(std::span<const std::int32_t> coefficients, const BandHeader& old_band,
                                             const QStep& old_steps, const BandHeader& new_band,
                                             const QStep& new_steps) {
  return all_rows(MARLET_TRY(BandRequantizer::make(coefficients, old_band, old_steps, new_band, new_steps)), old_band);
}

namespace {

// What every subband of a requantized frame shares: the new frame's record
// without coefficients, both step tables and the (plane, subband) pairs.
struct Prepared {
  DecodedFrame frame;
  std::vector<QStep> old_steps;  // empty when `own` holds them
  const std::vector<QStep>* own = nullptr;
  std::vector<QStep> new_steps;
  std::vector<marlet::frame::BandPair> pairs;

  const std::vector<QStep>& source_steps() const { return own != nullptr ? *own : old_steps; }

  // The requantizer of pair i, with `frame` the source frame.
  Result<BandRequantizer> band(const DecodedFrame& source, const Quantization& q, std::size_t i) const {
    const auto [p, k] = pairs[i];
    const std::size_t level = crx::quant::level_of(k);
    const std::vector<QStep>& olds = source_steps();
    if (level >= olds.size()) return fail("plane {} 的子頻帶 {} 超出 {} 層小波", p, k, source.image.levels);
    return BandRequantizer::make(source.coefficients[p][k], source.header.planes[p].bands[k], olds[level],
                                 q.bands[p][k], new_steps[level]);
  }
};

// What the frame record of a requantized frame needs of the QP table: its
// bytes, or only how many there are. Counting still meets a table that
// cannot be coded, so every use fails alike on one.
enum class QpBytes : std::uint8_t { Coded, LengthOnly };

// `own`, when given, holds the frame's own step tables (FrameSteps).
Result<Prepared> prepare(const DecodedFrame& frame, const Quantization& q, const FrameSteps* own = nullptr,
                         QpBytes qp_bytes = QpBytes::Coded) {
  MARLET_TRY(check_shape(frame, q));
  const FrameHeader& header = frame.header;
  const std::uint32_t levels = frame.image.levels;
  const std::size_t wq = crx::quant::qp_columns(header.plane_width);
  const std::size_t hq = crx::quant::qp_rows(header.plane_height);

  Prepared out;
  if (own != nullptr && own->of(frame))
    out.own = &own->tables;
  else
    out.old_steps =
        MARLET_TRY(crx::quant::make_q_steps(levels, frame.qp_table, header.plane_width, header.plane_height));
  std::vector<std::int32_t> table = MARLET_TRY(q.shifted_table(frame.qp_table, wq));
  if (std::any_of(table.begin(), table.end(), [](std::int32_t v) { return v < 0; })) return fail("QP 位移後出現負值");
  out.new_steps = MARLET_TRY(crx::quant::make_q_steps(levels, table, header.plane_width, header.plane_height));
  const bool changed = q.shift != 0 || q.eighth_step != 0 || q.cap_level.has_value();
  std::vector<std::uint8_t> table_bytes;
  if (!changed)
    table_bytes = frame.qp_bytes;
  else if (qp_bytes == QpBytes::Coded)
    table_bytes = MARLET_TRY(crx::encode::encode_qp_table(table, wq, hq));
  else
    // Only the length of this record is read: as many bytes as the coded
    // table, counted rather than written.
    table_bytes.resize(MARLET_TRY(crx::encode::qp_table_length(table, wq, hq)));
  out.pairs = marlet::frame::band_pairs(header);

  DecodedFrame& f = out.frame;
  f.header = header;
  for (std::size_t p = 0; p < header.planes.size(); ++p) f.header.planes[p].bands = q.bands[p];
  f.qp_table = std::move(table);
  f.qp_bytes = std::move(table_bytes);
  f.extra = frame.extra;
  f.header_tail = frame.header_tail;
  f.image = frame.image;
  return out;
}

}  // namespace

Result<DecodedFrame> apply(const DecodedFrame& frame, const Quantization& q) {
  Prepared prepared = MARLET_TRY(prepare(frame, q));
  const auto requantize_pair = [&](std::size_t i) -> Result<std::vector<std::int32_t>> {
    const auto [p, k] = prepared.pairs[i];
    return all_rows(MARLET_TRY(prepared.band(frame, q, i)), frame.header.planes[p].bands[k]);
  };
  auto bands = MARLET_TRY(parallel_map(prepared.pairs.size(), requantize_pair));
  DecodedFrame out = std::move(prepared.frame);
  out.coefficients = marlet::frame::group_by_plane(std::move(bands), prepared.pairs, frame.header.planes.size());
  return out;
}

Result<FrameSteps> FrameSteps::make(const DecodedFrame& frame) {
  FrameSteps out;
  out.tables = MARLET_TRY(crx::quant::make_q_steps(frame.image.levels, frame.qp_table, frame.header.plane_width,
                                                   frame.header.plane_height));
  out.frame_ = &frame;
  return out;
}

Result<std::vector<std::uint8_t>> encode(const DecodedFrame& frame, const Quantization& q, const FrameSteps* own) {
  const Prepared prepared = MARLET_TRY(prepare(frame, q, own));
  // Each subband is requantized row by row into the coder's row buffer, so
  // the requantized frame is never held.
  const auto encode_pair = [&](std::size_t i) -> Result<std::vector<std::uint8_t>> {
    const auto [p, k] = prepared.pairs[i];
    const BandRequantizer requantizer = MARLET_TRY(prepared.band(frame, q, i));
    const BandHeader& band = q.bands[p][k];
    const auto fill_row = [&](std::size_t y, std::int32_t* row) { return requantizer.row(y, row); };
    return crx::encode::encode_band_rows(band.width, band.height, crx::band_mode(frame.header.planes[p].partial, k),
                                         fill_row);
  };
  const auto coded = MARLET_TRY(parallel_map(prepared.pairs.size(), encode_pair));
  return marlet::frame::assemble_frame(prepared.frame, coded);
}

namespace {

// The dequantized rows of apply(frame, q)'s subbands, made from the frame's
// own coefficients as the reconstruction asks for them.
class RequantizedRows {
 public:
  static Result<RequantizedRows> make(const DecodedFrame& frame, const Quantization& q,
                                      const FrameSteps* own = nullptr) {
    RequantizedRows out;
    // A picture needs no QP-table bytes.
    out.prepared_ = std::make_unique<Prepared>(MARLET_TRY(prepare(frame, q, own, QpBytes::LengthOnly)));
    const Prepared& prepared = *out.prepared_;
    out.requantizers_.reserve(prepared.pairs.size());
    for (std::size_t i = 0; i < prepared.pairs.size(); ++i)
      out.requantizers_.push_back(MARLET_TRY(prepared.band(frame, q, i)));
    // One row buffer per subband; pairs run plane by plane, so a plane's
    // subbands start at the sum of the earlier planes' counts.
    out.rows_.resize(prepared.pairs.size());
    out.first_.assign(frame.header.planes.size() + 1, 0);
    for (std::size_t i = 0; i < prepared.pairs.size(); ++i) {
      const auto [p, k] = prepared.pairs[i];
      out.rows_[i].resize(q.bands[p][k].width);
      out.first_[p + 1] = i + 1;
    }
    out.q_ = &q;
    // Requantizing to the frame's own steps gives every coefficient back
    // (A = B), so the frame's picture itself skips that work.
    out.source_ = q == Quantization::original(frame) ? &frame : nullptr;
    return out;
  }

  const DecodedFrame& shape() const { return prepared_->frame; }

  marlet::frame::DequantizedRows source() {
    return [this](std::size_t p, std::size_t k, std::size_t y) -> Result<const std::int32_t*> {
      const std::size_t i = first_[p] + k;
      std::vector<std::int32_t>& row = rows_[i];
      if (source_) {
        const BandHeader& band = q_->bands[p][k];
        if (y >= band.height) return fail("子頻帶只有 {} 列，沒有第 {} 列", band.height, y);
        std::copy_n(source_->coefficients[p][k].data() + y * row.size(), row.size(), row.data());
      } else {
        MARLET_TRY(requantizers_[i].row(y, row.data()));
      }
      crx::quant::dequantize_row(row, y, q_->bands[p][k], prepared_->new_steps[crx::quant::level_of(k)]);
      return row.data();
    };
  }

 private:
  std::unique_ptr<Prepared> prepared_;  // the requantizers point into it
  std::vector<BandRequantizer> requantizers_;
  std::vector<std::vector<std::int32_t>> rows_;
  std::vector<std::size_t> first_;
  const Quantization* q_ = nullptr;
  const DecodedFrame* source_ = nullptr;  // when q is the frame's own quantization
};

}  // namespace

Result<std::vector<std::uint16_t>> reconstruct(const DecodedFrame& frame, const Quantization& q) {
  if (!marlet::frame::builds_in_place(frame)) return marlet::frame::reconstruct(MARLET_TRY(apply(frame, q)));
  RequantizedRows rows = MARLET_TRY(RequantizedRows::make(frame, q));
  return marlet::frame::reconstruct_from_rows(rows.shape(), rows.source());
}

namespace {

// Rows of the finest level made per band: enough that a band's jobs are
// worth handing to the pool, few enough that the band's plane rows stay small.
constexpr std::size_t kBandRows = 32;

// One plane's synthesis and the rows it finished, in two band buffers.
struct PlaneRows {
  std::optional<crx::idwt::PlaneSynthesis> synthesis;
  // Two bands: one being synthesized, one being combined.
  std::array<std::vector<std::int16_t>, 2> finished;  // low 16 bits, as the colour transform takes them
  std::array<std::vector<std::size_t>, 2> rows;
  std::vector<std::int32_t> zeros;
  std::optional<Error> failed;
  std::size_t failed_step = 0;
  std::size_t step = 0;
  bool more = true;
};

// to[x] = the low 16 bits of from[x], as the colour transform reads a plane.
inline void low_halves(const std::int32_t* from, std::int16_t* to, std::size_t n) {
  std::size_t x = 0;
#if defined(__SSE2__)
  // Sign-extending the low halves puts them in 16-bit range, where packing
  // keeps them as they are.
  for (; x + 8 <= n; x += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x + 4));
    const __m128i low_a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    const __m128i low_b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x), _mm_packs_epi32(low_a, low_b));
  }
#endif
  for (; x < n; ++x) to[x] = static_cast<std::int16_t>(from[x]);
}

std::vector<crx::idwt::Size> band_sizes(const PlaneHeader& plane) {
  std::vector<crx::idwt::Size> sizes;
  sizes.reserve(plane.bands.size());
  for (const BandHeader& band : plane.bands) sizes.push_back({band.width, band.height});
  return sizes;
}

// Hands on the rows of a picture already made, for shapes the row-by-row
// synthesis does not take.
Status picture_rows(const std::vector<std::uint16_t>& picture, const ImageHeader& image,
                    const marlet::frame::PictureRows& rows) {
  const std::size_t width = image.f_width;
  const std::size_t pairs = image.f_height / 2;
  if (picture.size() < 2 * pairs * width) return fail("畫面只有 {} 個樣本，不足 {} 列", picture.size(), 2 * pairs);
  for (std::size_t y = 0; y < pairs; ++y) rows(y, picture.data() + 2 * y * width, picture.data() + (2 * y + 1) * width);
  return {};
}

}  // namespace

Status reconstruct_rows(const DecodedFrame& frame, const Quantization& q, std::size_t group, std::size_t group_start,
                        const marlet::frame::PictureRows& picture, const std::function<bool()>& enough,
                        const FrameSteps* own) {
  if (!marlet::frame::builds_in_place(frame))
    return picture_rows(MARLET_TRY(marlet::frame::reconstruct(MARLET_TRY(apply(frame, q)))), frame.image, picture);
  RequantizedRows requantized = MARLET_TRY(RequantizedRows::make(frame, q, own));
  const DecodedFrame& shape = requantized.shape();
  const FrameHeader& header = shape.header;
  for (std::size_t p = 0; p < header.planes.size(); ++p) {
    const std::size_t bands = header.planes[p].bands.size();
    if (bands == 0 || crx::quant::level_of(bands - 1) >= shape.image.levels)
      return fail("plane {} 的 {} 個子頻帶與 {} 層小波不符", p, bands, shape.image.levels);
  }
  const std::size_t width = header.plane_width;
  const std::size_t height = header.plane_height;

  // Each plane asks for its own subbands' rows, whose buffers no other plane
  // touches, so the four can run at once. A row that cannot be made stops
  // nothing at once: zeros stand in, and the error a single thread would
  // have met first (by step, then plane) is reported at the end.
  const marlet::frame::DequantizedRows source = requantized.source();
  std::array<PlaneRows, 4> planes;
  std::size_t fill_buffer = 0;  // the band buffer the synthesis writes
  for (std::size_t p = 0; p < 4; ++p) {
    PlaneRows& plane = planes[p];
    const PlaneHeader& plane_header = header.planes[p];
    crx::idwt::BandRowSource rows = [&, p](std::size_t band, std::size_t y) -> const std::int32_t* {
      PlaneRows& self = planes[p];
      if (!self.failed) {
        auto row = source(p, band, y);
        if (row) return *row;
        self.failed = std::move(row).error();
        self.failed_step = self.step;
      }
      self.zeros.assign(header.planes[p].bands[band].width, 0);
      return self.zeros.data();
    };
    crx::idwt::RowSink keep = [&, p](std::size_t y, const std::int32_t* row) {
      PlaneRows& self = planes[p];
      std::vector<std::int16_t>& finished = self.finished[fill_buffer];
      std::vector<std::size_t>& rows = self.rows[fill_buffer];
      // Sized for a band up front and not cleared between bands, so rows are
      // not zero-filled before they are written.
      const std::size_t at = rows.size() * width;
      if (finished.size() < at + width) finished.resize(at + width);
      low_halves(row, finished.data() + at, width);
      rows.push_back(y);
    };
    plane.synthesis.emplace(MARLET_TRY(
        crx::idwt::PlaneSynthesis::make(std::move(rows), band_sizes(plane_header), width, height, std::move(keep))));
  }
  MARLET_TRY(crx::convert::check_cells(shape.image));

  // Steps of subband 0 per band: each makes about height / (its rows) rows.
  const std::size_t coarse_rows = header.planes[0].bands.size() >= 4 ? header.planes[0].bands[0].height : height;
  const std::size_t steps = std::max<std::size_t>(1, height == 0 ? 1 : kBandRows * coarse_rows / height);
  // A band's rows, with room for the few a level holds back.
  const std::size_t band_rows = steps * ((height + coarse_rows - 1) / std::max<std::size_t>(coarse_rows, 1)) + 16;
  for (PlaneRows& plane : planes)
    for (auto& buffer : plane.finished) buffer.resize(band_rows * width);
  if (group == 0) group = 1;
  const auto group_of = [&](std::size_t y) { return y < group_start ? 0 : 1 + (y - group_start) / group; };
  const ImageHeader& image = shape.image;

  // Each round synthesizes one band into one buffer while the band before
  // it, in the other, becomes picture rows in runs of one group each.
  std::vector<std::size_t> cuts;  // runs of the band to combine
  std::size_t first_step = 0;
  bool synthesizing = true;
  for (;;) {
    const std::size_t fill = fill_buffer;
    const std::size_t runs = cuts.empty() ? 0 : cuts.size() - 1;
    const std::size_t jobs = (synthesizing ? 4 : 0) + runs;
    if (jobs == 0) break;
    const auto job = [&](std::size_t j) -> Status {
      if (synthesizing && j < 4) {
        PlaneRows& plane = planes[j];
        for (std::size_t k = 0; k < steps && plane.more; ++k) {
          plane.step = first_step + k;
          plane.more = plane.synthesis->step();
        }
        return {};
      }
      const std::size_t run = synthesizing ? j - 4 : j;
      const std::size_t from = 1 - fill;
      const std::vector<std::size_t>& done = planes[0].rows[from];
      std::vector<std::uint16_t> top(2 * width), bottom(2 * width);
      for (std::size_t i = cuts[run]; i < cuts[run + 1]; ++i) {
        const std::size_t at = i * width;
        crx::convert::cells_to_rows(image, planes[0].finished[from].data() + at, planes[1].finished[from].data() + at,
                                    planes[2].finished[from].data() + at, planes[3].finished[from].data() + at,
                                    top.data(), bottom.data(), width);
        picture(done[i], top.data(), bottom.data());
      }
      return {};
    };
    MARLET_TRY(parallel_for_each(jobs, job));
    if (runs > 0 && enough && enough()) break;
    cuts.clear();
    if (!synthesizing) break;
    first_step += steps;
    synthesizing = std::any_of(planes.begin(), planes.end(), [](const PlaneRows& plane) { return plane.more; });

    const std::vector<std::size_t>& done = planes[0].rows[fill];
    for (std::size_t p = 1; p < 4; ++p)
      if (planes[p].rows[fill] != done) return fail("plane {} 完成的列與 plane 0 不同", p);
    if (!done.empty()) {
      cuts.assign(1, 0);
      for (std::size_t i = 1; i < done.size(); ++i)
        if (group_of(done[i]) != group_of(done[i - 1])) cuts.push_back(i);
      cuts.push_back(done.size());
    }
    fill_buffer = 1 - fill;
    for (PlaneRows& plane : planes) plane.rows[fill_buffer].clear();
  }
  const PlaneRows* first = nullptr;
  for (const PlaneRows& plane : planes)
    if (plane.failed && (!first || plane.failed_step < first->failed_step)) first = &plane;
  if (first) return std::unexpected(*first->failed);
  return {};
}

Result<Planes> reconstruct_planes(const DecodedFrame& frame, const Quantization& q) {
  const std::uint32_t f_width = frame.image.f_width;
  const std::uint32_t f_height = frame.image.f_height;
  if (!marlet::frame::builds_in_place(frame))
    return Planes::from_bayer(MARLET_TRY(marlet::frame::reconstruct(MARLET_TRY(apply(frame, q)))), f_width, f_height);
  Planes planes;
  planes.width = f_width / 2;
  planes.height = f_height / 2;
  const std::size_t width = planes.width;
  for (auto& plane : planes.samples) plane.resize(width * planes.height);
  const auto split = [&](std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom) {
    const std::size_t at = y * width;
    for (std::size_t c = 0; c < width; ++c) {
      planes.samples[0][at + c] = top[2 * c];
      planes.samples[1][at + c] = top[2 * c + 1];
      planes.samples[2][at + c] = bottom[2 * c];
      planes.samples[3][at + c] = bottom[2 * c + 1];
    }
  };
  // Every row goes to rows of its own, so any may be split at once.
  MARLET_TRY(reconstruct_rows(frame, q, 1, 0, split));
  return planes;
}

Result<SigmaMeasure> measure_sigma(const DecodedFrame& frame, const Quantization& q,
                                   const quality::SigmaReference& reference,
                                   const std::function<bool(double rms_so_far)>& past, const FrameSteps* own) {
  if (reference.width() != frame.image.f_width / 2 || reference.height() != frame.image.f_height / 2)
    return fail("兩幀尺寸不同");
  quality::SigmaTally tally(reference);
  const auto add = [&](std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom) {
    tally.add_row(y, top, bottom);
  };
  SigmaMeasure out;
  std::function<bool()> enough;
  if (past)
    enough = [&] {
      const double rms = tally.rms_so_far();
      if (!past(rms)) return false;
      out.stats.rms = rms;
      out.stopped = true;
      return true;
    };
  // Rows of one block of the region go to one job at a time.
  MARLET_TRY(reconstruct_rows(frame, q, 8, reference.first_row(), add, enough, own));
  if (!out.stopped) out.stats = MARLET_TRY(tally.finish());
  return out;
}

bool keeps_every_coefficient(const DecodedFrame& frame, const Quantization& q) {
  const auto& planes = frame.header.planes;
  if (q.bands.size() != planes.size()) return false;
  for (std::size_t p = 0; p < planes.size(); ++p)
    if (q.bands[p] != planes[p].bands) return false;
  const auto table = q.shifted_table(frame.qp_table, crx::quant::qp_columns(frame.header.plane_width));
  return table && *table == frame.qp_table;
}

Result<std::uint64_t> encoded_length(const DecodedFrame& frame, const Quantization& q, std::uint64_t stop_past,
                                     const FrameSteps* own) {
  const Prepared prepared = MARLET_TRY(prepare(frame, q, own, QpBytes::LengthOnly));
  const DecodedFrame& shape = prepared.frame;
  const std::uint64_t fixed = std::uint64_t{shape.image.mdat_hdr_size} + shape.qp_bytes.size() + shape.extra.size();
  const auto stored = [](std::uint64_t bytes) { return (bytes + 7) / 8 * 8; };
  // The stored sizes of the subbands counted to the end so far, plus the
  // fixed part: with any subband's partial count it is a lower bound of the
  // frame's length, so once that passes stop_past every job may stop.
  std::atomic<std::uint64_t> finished{fixed};
  std::atomic<bool> past{false};
  const auto count_pair = [&](std::size_t i) -> Result<std::uint64_t> {
    if (past.load(std::memory_order_relaxed)) return 0;
    const auto [p, k] = prepared.pairs[i];
    const BandRequantizer requantizer = MARLET_TRY(prepared.band(frame, q, i));
    const BandHeader& band = q.bands[p][k];
    const auto fill_row = [&](std::size_t y, std::int32_t* row) { return requantizer.row(y, row); };
    const crx::encode::StopRule stop = [&](std::uint64_t bits) {
      if (past.load(std::memory_order_relaxed)) return true;
      if (finished.load(std::memory_order_relaxed) + stored((bits + 7) / 8) <= stop_past) return false;
      past.store(true, std::memory_order_relaxed);
      return true;
    };
    const std::uint64_t bits = MARLET_TRY(crx::encode::count_band_rows(
        band.width, band.height, crx::band_mode(frame.header.planes[p].partial, k), fill_row, stop));
    finished.fetch_add(stored((bits + 7) / 8), std::memory_order_relaxed);
    return (bits + 7) / 8;
  };
  const std::vector<std::uint64_t> lengths = MARLET_TRY(parallel_map(prepared.pairs.size(), count_pair));
  if (past.load()) {
    std::uint64_t total = fixed;
    for (const std::uint64_t length : lengths) total += stored(length);
    return total;
  }
  return marlet::frame::assembled_length(shape, lengths);
}

Result<std::pair<DecodedFrame, std::uint64_t>> coarsen(const DecodedFrame& frame, std::span<const std::uint32_t> bands,
                                                       std::int32_t factor) {
  Quantization q = Quantization::original(frame);
  for (std::size_t p = 0; p < q.bands.size(); ++p)
    for (std::uint32_t k : bands)
      if (k >= q.bands[p].size()) return fail("子頻帶 {} 不存在：plane {} 只有 {} 個子頻帶", k, p, q.bands[p].size());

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
