#include "marlet/src/quality.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "marlet/src/numeric.hpp"
#include "marlet/src/parallel.hpp"

namespace marlet {

namespace {

constexpr std::uint32_t kBlock = 8;
constexpr double kMinVariance = 1.0 / 12;  // variance of rounding to whole samples
// 10th percentile of a 63-degree chi-square divided by 63: what the 10 %
// smallest of many pure-noise block variances reads, relative to the truth.
constexpr double kLowDecileOfBlockVariance = 0.7796012957963052;
constexpr std::size_t kMinFitBlocks = 64;
constexpr std::size_t kMaxBins = 32;
constexpr int kMaxFitRounds = 12;

double select_nth(std::vector<double>& values, std::size_t k) {
  // NaN orders after every number, so selection never meets an invalid
  // order. A lambda, not a function pointer, so that it inlines.
  auto nan_last_less = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), nan_last_less);
  return values[k];
}

double median_of(std::vector<double> values) { return select_nth(values, values.size() / 2); }

std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

Status check_planes(const Planes& planes) {
  const std::uint64_t need = std::uint64_t{planes.width} * planes.height;
  for (std::size_t p = 0; p < planes.samples.size(); ++p)
    if (planes.samples[p].size() != need)
      return fail("平面資料不完整：第 {} 個平面有 {} 個樣本，{} × {} 需要 {} 個", p + 1, planes.samples[p].size(),
                  planes.width, planes.height, need);
  return {};
}

Status check_pair(const Planes& reference, const Planes& test) {
  if (reference.width != test.width || reference.height != test.height) return fail("兩幀尺寸不同");
  MARLET_TRY(check_planes(reference));
  MARLET_TRY(check_planes(test));
  return {};
}

// The noise model as the σ kernels use it. Validated once, so that every
// predicted variance is at least 1/12 and no block σ can become NaN or inf.
struct Noise {
  double slope;
  double offset;
  double black;
};

Result<Noise> make_noise(double slope, double offset, double black) {
  if (!std::isfinite(slope) || slope < 0 || !std::isfinite(offset) || offset < kMinVariance)
    return fail("雜訊模型無效：gain {}、floor {}（gain 須為不小於 0 的有限數，floor 至少 1/12）", slope, offset);
  if (!std::isfinite(black)) return fail("黑位 {} 不是有限的數值", black);
  return Noise{slope, offset, black};
}

// Σ over planes of Σ(test − reference)² / V. The squared differences and the
// reference level are exact integer sums, so dividing once per plane gives the
// same value as dividing every sample up to rounding, at a fraction of the cost.
// The predicted variance of a block whose reference samples add up to
// `level` over `count` samples. The streamed tally keeps these per block, so
// both forms divide by the very same doubles.
double block_variance(std::uint64_t level, std::uint64_t count, const Noise& noise) {
  const double mean = static_cast<double>(level) / static_cast<double>(count);
  return noise.offset + noise.slope * std::max(mean - noise.black, 0.0);
}

double weighted_error(const std::uint64_t (&diff2)[4], const std::uint64_t (&level)[4], std::uint64_t count,
                      const Noise& noise) {
  double sum = 0.0;
  for (int p = 0; p < 4; ++p) sum += static_cast<double>(diff2[p]) / block_variance(level[p], count, noise);
  return sum;
}

// The region sigma_stats measures: min(margin, size / 4) left out at each
// border, cut into 8 × 8 blocks from its top left corner.
struct Region {
  std::uint32_t mx, my, width, height;
  std::size_t across, down;
};

Region region_of(std::uint32_t width, std::uint32_t height, std::uint64_t margin_x, std::uint64_t margin_y) {
  Region r;
  r.mx = static_cast<std::uint32_t>(std::min<std::uint64_t>(margin_x, width / 4));
  r.my = static_cast<std::uint32_t>(std::min<std::uint64_t>(margin_y, height / 4));
  r.width = width - 2 * r.mx;
  r.height = height - 2 * r.my;
  r.across = (std::size_t{r.width} + kBlock - 1) / kBlock;
  r.down = (std::size_t{r.height} + kBlock - 1) / kBlock;
  return r;
}

double sigma_of(double block_sum, std::uint64_t area) {
  const double sigma2 = block_sum / (4.0 * static_cast<double>(area));
  return std::sqrt(std::max(sigma2, 0.0));
}

// One row of blocks: region columns x0 .. x0 + region_width − 1, plane rows
// y0 .. y0 + rows − 1, cut into 8-wide blocks from x0 (the last may be
// narrower). Writes each block's σ and returns the blocks' error sums added
// left to right.
template <typename T>
double block_row(const Planes& reference, const Planes& test, const Noise& noise, std::uint32_t x0,
                 std::uint32_t region_width, std::uint32_t y0, std::uint32_t rows, std::span<T> sigma) {
  const std::size_t blocks = sigma.size();
  const std::size_t stride = reference.width;
  // diff2[p * blocks + b], level[p * blocks + b]
  std::vector<std::uint64_t> diff2(4 * blocks, 0), level(4 * blocks, 0);
  for (int p = 0; p < 4; ++p) {
    std::uint64_t* row_diff2 = diff2.data() + p * blocks;
    std::uint64_t* row_level = level.data() + p * blocks;
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      const std::uint16_t* ref = reference.samples[p].data() + y * stride + x0;
      const std::uint16_t* tst = test.samples[p].data() + y * stride + x0;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min<std::size_t>(begin + kBlock, region_width);
        // 65535² still fits in 32 bits unsigned; the sums go to 64 bits.
        std::uint64_t d2 = 0, sum = 0;
        for (std::size_t x = begin; x < end; ++x) {
          const std::int32_t d = std::int32_t{tst[x]} - std::int32_t{ref[x]};
          const std::uint32_t a = static_cast<std::uint32_t>(d < 0 ? -d : d);
          d2 += a * a;
          sum += ref[x];
        }
        row_diff2[b] += d2;
        row_level[b] += sum;
      }
    }
  }
  double row_sum = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint64_t columns = std::min<std::uint64_t>(kBlock, region_width - b * kBlock);
    const std::uint64_t area = columns * rows;
    const std::uint64_t d2[4] = {diff2[b], diff2[blocks + b], diff2[2 * blocks + b], diff2[3 * blocks + b]};
    const std::uint64_t lv[4] = {level[b], level[blocks + b], level[2 * blocks + b], level[3 * blocks + b]};
    const double block_sum = weighted_error(d2, lv, area, noise);
    sigma[b] = static_cast<T>(sigma_of(block_sum, area));
    row_sum += block_sum;
  }
  return row_sum;
}

// The statistics of the region's block σ values (row by row) and the sums of
// each block row's errors, added in row order.
SigmaStats summarize(std::vector<double> sigmas, std::span<const double> row_sums, const Region& region) {
  const std::size_t n = sigmas.size();
  double total = 0.0;
  for (double row_sum : row_sums) total += row_sum;
  const double area = static_cast<double>(region.width) * static_cast<double>(region.height);

  SigmaStats stats;
  stats.rms = std::sqrt(std::max(total / 4.0 / area, 0.0));
  std::size_t at_least_1 = 0, at_least_2 = 0;
  for (double sigma : sigmas) {
    stats.max = std::max(stats.max, sigma);
    at_least_1 += sigma >= 1.0;
    at_least_2 += sigma >= 2.0;
  }
  const double count = static_cast<double>(n);
  stats.above_1 = static_cast<double>(at_least_1) / count;
  stats.above_2 = static_cast<double>(at_least_2) / count;
  stats.p99 = select_nth(sigmas, std::min(n - 1, saturate_cast<std::size_t>(0.99 * count)));
  stats.blocks = saturate_u32(n);
  return stats;
}

struct BlockPoint {
  double signal;
  double variance;
};

// Mean and sample variance of every whole 8×8 block below the clip limit,
// plane by plane, row of blocks by row of blocks.
std::vector<BlockPoint> usable_blocks(const Planes& planes, double black, double white) {
  const double limit = black + (white - black) * 0.95;
  const std::size_t across = planes.width / kBlock;
  const std::size_t down = planes.height / kBlock;
  std::vector<BlockPoint> points;
  points.reserve(4 * across * down);
  for (const auto& plane : planes.samples) {
    for (std::size_t by = 0; by < down; ++by) {
      for (std::size_t bx = 0; bx < across; ++bx) {
        // Integer sums are exact and stay far below 2^53, so they convert
        // to the same doubles that summing in floating point would give.
        std::uint64_t s = 0, q = 0;
        for (std::size_t y = by * kBlock; y < (by + 1) * kBlock; ++y) {
          const std::uint16_t* row = plane.data() + y * planes.width + bx * kBlock;
          for (std::size_t x = 0; x < kBlock; ++x) {
            s += row[x];
            q += std::uint64_t{row[x]} * row[x];
          }
        }
        const double sd = static_cast<double>(s);
        const double qd = static_cast<double>(q);
        const double mean = sd / 64.0;
        if (!(mean < limit)) continue;
        points.push_back({mean - black, std::max((qd - sd * sd / 64.0) / 63.0, 0.0)});
      }
    }
  }
  return points;
}

struct Line {
  double slope;
  double offset;
};

// Weighted least squares v = offset + slope × s with w = 1 / max(v, 1/12)².
// None when the levels are too close together to define a slope.
std::optional<Line> weighted_line(std::span<const double> levels, std::span<const double> noise) {
  double sw = 0, sws = 0, sws2 = 0, swv = 0, swsv = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double floor_v = std::max(noise[i], kMinVariance);
    const double w = 1.0 / (floor_v * floor_v);
    const double s = levels[i];
    const double v = noise[i];
    sw += w;
    sws += w * s;
    sws2 += w * s * s;
    swv += w * v;
    swsv += w * s * v;
  }
  const double d = sw * sws2 - sws * sws;
  if (d <= std::max(sw * sws2, DBL_MIN) * 1e-9) return std::nullopt;
  const double slope = (sw * swsv - sws * swv) / d;
  return Line{slope, (swv - sws * slope) / sw};
}

struct Model {
  double slope;
  double offset;
  FitKind kind;
  double at(double signal) const { return offset + slope * std::max(signal, 0.0); }
};

Model constant_model(const std::vector<double>& noise) {
  return {0.0, std::max(median_of(noise), kMinVariance), FitKind::Constant};
}

// One line through the bins' (level, noise) points, robust to bins spoilt by
// texture: bins above the median residual are dropped and the line refitted.
Model fit_bins(const std::vector<double>& levels, const std::vector<double>& noise) {
  if (levels.size() == 1) return constant_model(noise);
  std::optional<Line> first = weighted_line(levels, noise);
  if (!first) return constant_model(noise);
  Line line = *first;

  std::vector<double> residuals(levels.size());
  for (std::size_t b = 0; b < levels.size(); ++b)
    residuals[b] = noise[b] / std::max(line.offset + line.slope * levels[b], kMinVariance) - 1.0;
  const double cut = median_of(residuals);
  std::vector<double> kept_levels, kept_noise;
  for (std::size_t b = 0; b < levels.size(); ++b) {
    if (residuals[b] <= cut) {
      kept_levels.push_back(levels[b]);
      kept_noise.push_back(noise[b]);
    }
  }
  if (kept_levels.size() > 2)
    if (std::optional<Line> refit = weighted_line(kept_levels, kept_noise)) line = *refit;

  if (line.slope <= 0) return constant_model(noise);
  return {line.slope, std::max(line.offset, kMinVariance), FitKind::Linear};
}

bool settled(double now, double before) { return std::abs(now - before) <= std::max(now, before) * 0.001; }

}  // namespace

std::string_view debug_text(FitKind kind) { return kind == FitKind::Linear ? "Linear" : "Constant"; }

Result<Planes> Planes::from_bayer(std::span<const std::uint16_t> bayer, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t need = std::uint64_t{width} * height;
  if (bayer.size() < need)
    return fail("Bayer 樣本只有 {} 個，{} × {} 的畫面需要 {} 個", bayer.size(), width, height, need);
  Planes planes;
  planes.width = width / 2;
  planes.height = height / 2;
  const std::size_t count = std::size_t{planes.width} * planes.height;
  // Fresh pages are costly to fault in; sizing the four planes side by side
  // spreads that over the pool instead of one thread zeroing 4 × 4 MB.
  auto size_plane = [&](std::size_t p) { planes.samples[p].resize(count); };
  parallel_rows(planes.samples.size(), size_plane);

  auto split_row = [&](std::size_t r) {
    const std::uint16_t* even = bayer.data() + 2 * r * width;
    const std::uint16_t* odd = even + width;
    const std::size_t at = r * planes.width;
    std::uint16_t* p0 = planes.samples[0].data() + at;
    std::uint16_t* p1 = planes.samples[1].data() + at;
    std::uint16_t* p2 = planes.samples[2].data() + at;
    std::uint16_t* p3 = planes.samples[3].data() + at;
    for (std::size_t c = 0; c < planes.width; ++c) {
      p0[c] = even[2 * c];
      p1[c] = even[2 * c + 1];
      p2[c] = odd[2 * c];
      p3[c] = odd[2 * c + 1];
    }
  };
  parallel_rows(planes.height, split_row);
  return planes;
}

namespace quality {

Result<double> median(std::span<const double> values) {
  if (values.empty()) return fail("沒有數值可取中位數");
  return median_of(std::vector<double>(values.begin(), values.end()));
}

Result<NoiseFit> fit_noise(const Planes& planes, double black, double white) {
  MARLET_TRY(check_planes(planes));
  if (!std::isfinite(black)) return fail("黑位 {} 不是有限的數值", black);
  if (!std::isfinite(white)) return fail("白位 {} 不是有限的數值", white);

  std::vector<BlockPoint> points = usable_blocks(planes, black, white);
  const std::size_t n = points.size();
  if (n < kMinFitBlocks) return fail("畫面可用的區塊太少，無法估計雜訊");
  // Stable, so that blocks of equal level fall into bins the same way on
  // every run.
  std::stable_sort(points.begin(), points.end(),
                   [](const BlockPoint& a, const BlockPoint& b) { return a.signal < b.signal; });

  const std::size_t bins = std::min(n / kMinFitBlocks, kMaxBins);
  const std::size_t length = n / bins;
  auto bin_begin = [&](std::size_t t) { return t * length; };
  auto bin_end = [&](std::size_t t) { return t + 1 == bins ? n : (t + 1) * length; };

  std::vector<double> levels(bins), noise(bins), ratios;
  for (std::size_t t = 0; t < bins; ++t) levels[t] = std::max(points[bin_begin(t) + length / 2].signal, 0.0);

  Model model{0.0, 1.0, FitKind::Constant};
  for (int round = 0; round < kMaxFitRounds; ++round) {
    for (std::size_t t = 0; t < bins; ++t) {
      ratios.clear();
      for (std::size_t i = bin_begin(t); i < bin_end(t); ++i)
        ratios.push_back(points[i].variance / model.at(points[i].signal));
      const std::size_t count = ratios.size();
      const std::size_t k = std::min(count - 1, saturate_cast<std::size_t>(0.1 * static_cast<double>(count)));
      noise[t] = model.at(levels[t]) * select_nth(ratios, k) / kLowDecileOfBlockVariance;
    }
    const Model next = fit_bins(levels, noise);
    // Only absurd black or white levels get here (levels whose squares
    // overflow); never let them through as a model.
    if (!std::isfinite(next.slope) || !std::isfinite(next.offset))
      return fail("雜訊模型算不出有限的數值（黑位 {}、白位 {}）", black, white);
    const bool done = settled(next.slope, model.slope) && settled(next.offset, model.offset);
    model = next;
    if (done) break;
  }
  return NoiseFit{model.slope, model.offset, saturate_u32(bins), saturate_u32(n), model.kind};
}

Result<double> block_sigma_squared(const Planes& reference, const Planes& test, std::uint32_t x0, std::uint32_t x1,
                                   std::uint32_t y0, std::uint32_t y1, double slope, double offset, double black) {
  MARLET_TRY(check_pair(reference, test));
  const Noise noise = MARLET_TRY(make_noise(slope, offset, black));
  if (x0 > x1 || y0 > y1 || x1 > reference.width || y1 > reference.height)
    return fail("區塊範圍 x {}..{}、y {}..{} 超出 {} × {} 的平面", x0, x1, y0, y1, reference.width, reference.height);
  const std::uint64_t count = std::uint64_t{x1 - x0} * (y1 - y0);
  if (count == 0) return 0.0;
  std::uint64_t diff2[4] = {}, level[4] = {};
  for (int p = 0; p < 4; ++p) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint16_t* ref = reference.samples[p].data() + y * reference.width;
      const std::uint16_t* tst = test.samples[p].data() + y * reference.width;
      for (std::size_t x = x0; x < x1; ++x) {
        const std::int64_t d = std::int64_t{tst[x]} - std::int64_t{ref[x]};
        diff2[p] += static_cast<std::uint64_t>(d * d);
        level[p] += ref[x];
      }
    }
  }
  return weighted_error(diff2, level, count, noise);
}

Result<SigmaStats> sigma_stats(const Planes& reference, const Planes& test, const NoiseFit& fit, std::uint64_t margin_x,
                               std::uint64_t margin_y, double black) {
  MARLET_TRY(check_pair(reference, test));
  const Noise noise = MARLET_TRY(make_noise(fit.slope, fit.offset, black));

  const Region region = region_of(reference.width, reference.height, margin_x, margin_y);
  const std::uint32_t mx = region.mx, my = region.my;
  const std::uint32_t region_width = region.width, region_height = region.height;
  const std::size_t across = region.across, down = region.down;
  const std::size_t n = across * down;
  if (n == 0) return fail("沒有可統計的區塊");

  std::vector<double> sigmas(n);
  std::vector<double> row_sums(down);
  auto measure_row = [&](std::size_t by) {
    const auto y = static_cast<std::uint32_t>(by * kBlock);
    const std::uint32_t rows = std::min(kBlock, region_height - y);
    row_sums[by] = block_row(reference, test, noise, mx, region_width, my + y, rows,
                             std::span<double>(sigmas).subspan(by * across, across));
  };
  parallel_rows(down, measure_row);
  return summarize(std::move(sigmas), row_sums, region);
}

Result<SigmaReference> SigmaReference::make(const Planes& reference, const NoiseFit& fit, std::uint64_t margin_x,
                                            std::uint64_t margin_y, double black) {
  MARLET_TRY(check_planes(reference));
  const Noise noise = MARLET_TRY(make_noise(fit.slope, fit.offset, black));
  const Region region = region_of(reference.width, reference.height, margin_x, margin_y);
  if (region.across * region.down == 0) return fail("沒有可統計的區塊");

  SigmaReference out;
  out.planes_ = &reference;
  out.mx_ = region.mx;
  out.my_ = region.my;
  out.region_width_ = region.width;
  out.region_height_ = region.height;
  out.across_ = region.across;
  out.down_ = region.down;
  out.variance_.resize(4 * region.across * region.down);
  const std::size_t stride = reference.width;
  auto level_row = [&](std::size_t by) {
    const std::size_t y0 = region.my + by * kBlock;
    const std::size_t rows = std::min<std::size_t>(kBlock, region.height - by * kBlock);
    const std::size_t whole = region.width / kBlock;  // blocks of full width
    // A block's sum stays below 64 × 65536, so 32 bits hold it exactly.
    std::vector<std::uint32_t> level(region.across);
    for (int p = 0; p < 4; ++p) {
      std::fill(level.begin(), level.end(), 0);
      for (std::size_t y = y0; y < y0 + rows; ++y) {
        const std::uint16_t* ref = reference.samples[p].data() + y * stride + region.mx;
        for (std::size_t b = 0; b < whole; ++b)
          for (std::size_t x = 0; x < kBlock; ++x) level[b] += ref[b * kBlock + x];
        for (std::size_t x = whole * kBlock; x < region.width; ++x) level[whole] += ref[x];
      }
      for (std::size_t b = 0; b < region.across; ++b) {
        const std::size_t columns = std::min<std::size_t>(kBlock, region.width - b * kBlock);
        out.variance_[(by * region.across + b) * 4 + p] = block_variance(level[b], columns * rows, noise);
      }
    }
  };
  parallel_rows(region.down, level_row);
  return out;
}

SigmaTally::SigmaTally(const SigmaReference& reference)
    : reference_(&reference),
      diff2_(reference.variance_.size(), 0),
      rows_added_(reference.down_, 0),
      sigmas_(reference.across_ * reference.down_),
      row_sums_(reference.down_) {}

namespace {

// Σ (a − b)² over n samples; each square fits 32 bits unsigned.
inline std::uint64_t squared_distance(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t x = 0; x < n; ++x) {
    const std::int32_t d = std::int32_t{a[x]} - std::int32_t{b[x]};
    const std::uint32_t m = static_cast<std::uint32_t>(d < 0 ? -d : d);
    sum += m * m;
  }
  return sum;
}

// One block's width (n ≤ 8 columns) of a picture row, whose samples alternate
// between planes a and b, against those planes' reference rows: adds the
// squared distances of each plane to sums[0] and sums[1].
inline void add_block_pair(const std::uint16_t* picture, const std::uint16_t* ra, const std::uint16_t* rb,
                           std::size_t n, std::uint64_t* sums) {
#if defined(__SSE2__)
  if (n == kBlock) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb));
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;  // 64-bit lanes: plane a, plane b
    for (int half = 0; half < 2; ++half) {
      // The reference interleaved as the picture row has it.
      const __m128i ref = half == 0 ? _mm_unpacklo_epi16(a, b) : _mm_unpackhi_epi16(a, b);
      const __m128i test = _mm_loadu_si128(reinterpret_cast<const __m128i*>(picture + 8 * half));
      const __m128i d = _mm_or_si128(_mm_subs_epu16(test, ref), _mm_subs_epu16(ref, test));  // |test − ref|
      const __m128i low = _mm_mullo_epi16(d, d);
      const __m128i high = _mm_mulhi_epu16(d, d);
      const __m128i first = _mm_unpacklo_epi16(low, high);  // 32-bit squares: a, b, a, b
      const __m128i second = _mm_unpackhi_epi16(low, high);
      total = _mm_add_epi64(total, _mm_unpacklo_epi32(first, zero));
      total = _mm_add_epi64(total, _mm_unpackhi_epi32(first, zero));
      total = _mm_add_epi64(total, _mm_unpacklo_epi32(second, zero));
      total = _mm_add_epi64(total, _mm_unpackhi_epi32(second, zero));
    }
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
    sums[0] += lanes[0];
    sums[1] += lanes[1];
    return;
  }
#endif
  std::uint16_t split[2][kBlock];
  for (std::size_t x = 0; x < n; ++x) {
    split[0][x] = picture[2 * x];
    split[1][x] = picture[2 * x + 1];
  }
  sums[0] += squared_distance(split[0], ra, n);
  sums[1] += squared_distance(split[1], rb, n);
}

}  // namespace

void SigmaTally::add_row(std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom) {
  const SigmaReference& r = *reference_;
  if (y < r.my_ || y >= std::size_t{r.my_} + r.region_height_) return;
  const std::size_t by = (y - r.my_) / kBlock;
  const std::size_t width = r.region_width_;
  const std::size_t at = y * r.planes_->width + r.mx_;
  const std::uint16_t* r0 = r.planes_->samples[0].data() + at;
  const std::uint16_t* r1 = r.planes_->samples[1].data() + at;
  const std::uint16_t* r2 = r.planes_->samples[2].data() + at;
  const std::uint16_t* r3 = r.planes_->samples[3].data() + at;
  const std::uint16_t* t = top + 2 * std::size_t{r.mx_};
  const std::uint16_t* u = bottom + 2 * std::size_t{r.mx_};
  std::uint64_t* acc = diff2_.data() + by * r.across_ * 4;
  for (std::size_t x0 = 0; x0 < width; x0 += kBlock, acc += 4) {
    const std::size_t n = std::min<std::size_t>(kBlock, width - x0);
    add_block_pair(t + 2 * x0, r0 + x0, r1 + x0, n, acc);
    add_block_pair(u + 2 * x0, r2 + x0, r3 + x0, n, acc + 2);
  }
  ++rows_added_[by];
}

double SigmaTally::rms_so_far() {
  const SigmaReference& r = *reference_;
  for (; taken_ < r.down_; ++taken_) {
    const std::size_t by = taken_;
    const std::uint64_t rows = std::min<std::uint64_t>(kBlock, r.region_height_ - by * kBlock);
    if (rows_added_[by] != rows) break;
    double row_sum = 0.0;
    for (std::size_t b = 0; b < r.across_; ++b) {
      const std::size_t i = by * r.across_ + b;
      const std::uint64_t columns = std::min<std::uint64_t>(kBlock, r.region_width_ - b * kBlock);
      // As weighted_error: the planes' quotients added in plane order.
      double block_sum = 0.0;
      for (int p = 0; p < 4; ++p) block_sum += static_cast<double>(diff2_[4 * i + p]) / r.variance_[4 * i + p];
      sigmas_[i] = sigma_of(block_sum, columns * rows);
      row_sum += block_sum;
    }
    row_sums_[by] = row_sum;
    // The same sum summarize() forms, stopped early: adding terms of at
    // least 0 never lowers a float sum, so this stays at or below the total.
    total_ += row_sum;
  }
  const double area = static_cast<double>(r.region_width_) * static_cast<double>(r.region_height_);
  return std::sqrt(std::max(total_ / 4.0 / area, 0.0));
}

Result<SigmaStats> SigmaTally::finish() {
  const SigmaReference& r = *reference_;
  rms_so_far();
  if (taken_ < r.down_) return fail("σ 統計缺少第 {} 列區塊的畫面列", taken_);
  const Region region{r.mx_, r.my_, r.region_width_, r.region_height_, r.across_, r.down_};
  return summarize(sigmas_, row_sums_, region);
}

Result<SigmaMap> sigma_field(const Planes& reference, const Planes& test, const NoiseFit& fit, std::uint64_t margin_x,
                             std::uint64_t margin_y, double black) {
  MARLET_TRY(check_pair(reference, test));
  const Noise noise = MARLET_TRY(make_noise(fit.slope, fit.offset, black));

  const std::uint32_t width = reference.width;
  const std::uint32_t height = reference.height;
  const std::size_t across = (std::size_t{width} + kBlock - 1) / kBlock;
  const std::size_t down = (std::size_t{height} + kBlock - 1) / kBlock;
  SigmaMap map;
  map.values.resize(across * down);
  map.grid_width = static_cast<std::uint32_t>(across);
  map.grid_height = static_cast<std::uint32_t>(down);
  auto measure_row = [&](std::size_t gy) {
    const auto y = static_cast<std::uint32_t>(gy * kBlock);
    const std::uint32_t rows = std::min(kBlock, height - y);
    block_row(reference, test, noise, 0, width, y, rows, std::span<float>(map.values).subspan(gy * across, across));
  };
  parallel_rows(down, measure_row);
  map.stats = MARLET_TRY(sigma_stats(reference, test, fit, margin_x, margin_y, black));
  return map;
}

}  // namespace quality
}  // namespace marlet
