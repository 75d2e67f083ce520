// Noise model of a frame and the size of a compression error measured in
// units of that noise (σ). σ = 1 means the error is as large as the noise.
//
// sigma_stats is a single pass over both frames with rows of blocks on the
// shared pool; rate control measures each σ-target candidate the same way
// with a SigmaTally, fed as the candidate's rows are made. Every error sum is
// exact in integers per block, and the float sums of the blocks are combined
// in row order, so the results never depend on how many threads ran them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "marlet/src/error.hpp"

namespace marlet {

// A frame's 16-bit Bayer samples split into its four positional sub-planes,
// whatever the CFA layout: one sample of every 2×2 quad in each plane.
struct Planes {
  // In order: even row even column, even row odd column, odd row even column,
  // odd row odd column. Each holds width × height samples, row by row.
  std::array<std::vector<std::uint16_t>, 4> samples;
  std::uint32_t width = 0;   // frame width / 2, rounded down
  std::uint32_t height = 0;  // frame height / 2, rounded down

  // `bayer` holds at least width × height samples, row by row (extra samples
  // are ignored). An odd last column or row has no quad and is dropped.
  static Result<Planes> from_bayer(std::span<const std::uint16_t> bayer, std::uint32_t width, std::uint32_t height);
};

enum class FitKind {
  Linear,    // variance = offset + slope × max(signal − black, 0)
  Constant,  // one variance for every level, slope 0
};

// "Linear" or "Constant".
std::string_view debug_text(FitKind kind);

struct NoiseFit {
  double slope = 0.0;        // variance added per unit of signal above black
  double offset = 1.0 / 12;  // variance at black, at least 1/12
  std::uint32_t bins = 0;    // signal bins used by the fit
  std::uint32_t blocks = 0;  // 8×8 blocks that entered the fit
  FitKind kind = FitKind::Constant;

  friend bool operator==(const NoiseFit&, const NoiseFit&) = default;
};

struct SigmaStats {
  double rms = 0.0;      // square root of the area-weighted mean block σ²
  double max = 0.0;      // largest block σ, 0 when all are 0
  double p99 = 0.0;      // block σ at index min(n − 1, floor(0.99 n)), ascending
  double above_1 = 0.0;  // share of blocks with σ ≥ 1
  double above_2 = 0.0;  // share of blocks with σ ≥ 2
  std::uint32_t blocks = 0;

  friend bool operator==(const SigmaStats&, const SigmaStats&) = default;
};

// One σ per 8×8 cell of the whole plane (no margins), row by row, with the
// statistics of the same comparison over the margin-trimmed region.
struct SigmaMap {
  std::vector<float> values;
  std::uint32_t grid_width = 0;   // ceil(plane width / 8)
  std::uint32_t grid_height = 0;  // ceil(plane height / 8)
  SigmaStats stats;
};

namespace quality {

// Estimates from one frame how the noise variance grows with the signal above
// black. Blocks whose mean lies in the top 5 % of black..white are left out.
// black and white must be finite.
Result<NoiseFit> fit_noise(const Planes& planes, double black, double white);

// Σ over the four planes and the samples of columns x0..x1−1, rows y0..y1−1 of
// (test − reference)² / V, with V = offset + slope × max(m − black, 0) and m
// the mean of that plane's reference samples in the block. An empty block
// gives 0. The range must lie inside the planes.
Result<double> block_sigma_squared(const Planes& reference, const Planes& test, std::uint32_t x0, std::uint32_t x1,
                                   std::uint32_t y0, std::uint32_t y1, double slope, double offset, double black);

// Block σ statistics of `test` against `reference` in 8×8 blocks, leaving out
// min(margin, size / 4) samples at each border.
Result<SigmaStats> sigma_stats(const Planes& reference, const Planes& test, const NoiseFit& fit, std::uint64_t margin_x,
                               std::uint64_t margin_y, double black);

// The reference side of sigma_stats prepared once for all of a frame's
// candidates: the measured region and every block's predicted variance per
// plane. It points at `reference`, which must outlive it and stay unchanged.
class SigmaReference {
 public:
  // Fails as sigma_stats would for this reference and any test of its size.
  static Result<SigmaReference> make(const Planes& reference, const NoiseFit& fit, std::uint64_t margin_x,
                                     std::uint64_t margin_y, double black);

  // Plane rows first_row() .. first_row() + rows() − 1 are measured, in
  // blocks of 8 rows from first_row().
  std::uint32_t first_row() const { return my_; }
  // The reference planes' size.
  std::uint32_t width() const { return planes_->width; }
  std::uint32_t height() const { return planes_->height; }
  std::uint32_t rows() const { return region_height_; }

 private:
  friend class SigmaTally;
  SigmaReference() = default;
  const Planes* planes_ = nullptr;
  std::uint32_t mx_ = 0, my_ = 0, region_width_ = 0, region_height_ = 0;
  std::size_t across_ = 0, down_ = 0;
  std::vector<double> variance_;  // [(block row × across + block) × 4 + plane]
};

// One candidate's errors against a SigmaReference, gathered from its picture
// two rows at a time as they are made, so that its planes are never held.
// finish() gives exactly what sigma_stats gives for the candidate's planes.
class SigmaTally {
 public:
  explicit SigmaTally(const SigmaReference& reference);

  // Plane row y from picture rows 2y (`top`) and 2y + 1 (`bottom`), each at
  // least 2 × plane width samples in the positions Planes::from_bayer reads.
  // Rows outside the region are ignored. Rows of different 8-row blocks may
  // be added from different threads at once; each row once.
  void add_row(std::size_t y, const std::uint16_t* top, const std::uint16_t* bottom);

  // With no rows being added meanwhile: takes in every block row finished
  // since the last call, top down, and returns the rms of the errors so far
  // over the whole region. It never exceeds the rms finish() gives, however
  // the rest turns out, so a candidate may be judged from the top rows.
  double rms_so_far();

  // Fails unless every row of the region was added.
  Result<SigmaStats> finish();

 private:
  const SigmaReference* reference_;
  std::vector<std::uint64_t> diff2_;      // laid out as the reference's variances
  std::vector<std::uint8_t> rows_added_;  // per block row
  std::vector<double> sigmas_;            // of the block rows taken in
  std::vector<double> row_sums_;
  std::size_t taken_ = 0;  // block rows taken in
  double total_ = 0.0;     // their row sums added top down
};

// The σ of every 8×8 cell of the planes, plus sigma_stats with the margins.
Result<SigmaMap> sigma_field(const Planes& reference, const Planes& test, const NoiseFit& fit, std::uint64_t margin_x,
                             std::uint64_t margin_y, double black);

// The element at index floor(n / 2) in ascending order: the upper median for
// an even count. NaNs order after every number.
Result<double> median(std::span<const double> values);

}  // namespace quality
}  // namespace marlet

template <>
struct fmt::formatter<marlet::FitKind> : fmt::formatter<std::string_view> {
  auto format(marlet::FitKind kind, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(marlet::debug_text(kind), ctx);
  }
};
