#include "marlet/src/render.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "marlet/src/numeric.hpp"
#include "marlet/src/parallel.hpp"

namespace marlet::render {

namespace {

// ---- Transfer curve -------------------------------------------------------

constexpr float kLinearLimit = 0.0031308f;
constexpr float kInverseGamma = 0.41666666f;  // 1 / 2.4

float srgb_reference(float c3) {
  return c3 <= kLinearLimit ? 12.92f * c3 : 1.055f * std::pow(c3, kInverseGamma) - 0.055f;
}

// The exact codes of srgb_reference through tables. The code is a
// non-decreasing step function of c3, so it is the number of steps
// (thresholds) at or below c3. A first guess comes from a table indexed by
// the top bits of c3's float pattern; comparing with the exact thresholds
// then corrects it, so the tables never change a code.
//   8 bits:  the code at the bucket's first float; a bucket spans about one
//            step at most, so one compare settles it (16 KiB, stays in L1).
//   16 bits: a bucket spans up to ~100 steps, so the guess interpolates the
//            curve linearly inside the bucket and lands within a step.
template <std::uint32_t kMax>
class Curve {
 public:
  Curve() {
    build_thresholds();
    if constexpr (kCoarse)
      build_starts();
    else
      build_segments();
  }

  // c3 must lie in [0, 1]; anything else stays memory-safe but gives an
  // unspecified code.
  std::uint32_t encode(float c3) const {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(c3);
    const std::uint32_t index = std::min(bits >> kShift, kLastBucket);
    const float* t = thresholds_.data();  // t[0] = -inf, t[kMax + 1] = +inf
    std::uint32_t code;
    if constexpr (kCoarse) {
      // The answer is the start or one above it, about as often either way:
      // settle that without a branch and leave the loops for the rare rest.
      code = starts_[index];
      code += c3 >= t[code + 1];
    } else {
      // The guess is off by one only now and then; branches predict that well.
      const Segment& segment = segments_[index];
      const float node = std::bit_cast<float>(index << kShift);
      const float guess = segment.base + segment.slope * (c3 - node);
      code = guess > 0 ? std::min(static_cast<std::uint32_t>(guess), kMax) : 0;
    }
    while (c3 < t[code]) --code;
    while (c3 >= t[code + 1]) ++code;
    return code;
  }

 private:
  static constexpr bool kCoarse = kMax <= 255;
  static constexpr std::uint32_t kShift = 16;
  static constexpr std::uint32_t kOneBits = 0x3F800000;  // 1.0f
  static constexpr std::uint32_t kLastBucket = kOneBits >> kShift;

  struct Segment {
    float base;   // code + 0.5 at the bucket's first float
    float slope;  // codes per unit of c3
  };

  static std::uint32_t reference(std::uint32_t bits) {
    return detail::encode_reference(std::bit_cast<float>(bits), kMax);
  }

  // t[k] is the smallest c3 whose code is at least k.
  void build_thresholds() {
    thresholds_.assign(kMax + 2, 0.0f);
    thresholds_.front() = -std::numeric_limits<float>::infinity();
    thresholds_.back() = std::numeric_limits<float>::infinity();
    for (std::uint32_t k = 1; k <= kMax; ++k) {
      // Start from the analytic inverse and walk to the exact step.
      const double e = (k - 0.5) / kMax;
      const double c = e <= 12.92 * 0.0031308 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
      std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(std::clamp(c, 0.0, 1.0)));
      while (bits > 0 && reference(bits - 1) >= k) --bits;
      while (reference(bits) < k) ++bits;  // stops by 1.0, whose code is kMax
      thresholds_[k] = std::bit_cast<float>(bits);
    }
  }

  void build_starts() {
    starts_.resize(kLastBucket + 1);
    for (std::uint32_t i = 0; i <= kLastBucket; ++i) starts_[i] = static_cast<std::uint8_t>(reference(i << kShift));
  }

  static double curve(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

  void build_segments() {
    segments_.resize(kLastBucket + 1);
    for (std::uint32_t i = 0; i <= kLastBucket; ++i) {
      const double start = std::bit_cast<float>(i << kShift);
      const double base = curve(start) * kMax + 0.5;
      double slope = 0;
      if (i < kLastBucket) {
        const double end = std::bit_cast<float>((i + 1) << kShift);
        slope = (curve(end) * kMax + 0.5 - base) / (end - start);
      }
      segments_[i] = {static_cast<float>(base), static_cast<float>(slope)};
    }
  }

  std::vector<float> thresholds_;
  std::vector<std::uint8_t> starts_;
  std::vector<Segment> segments_;
};

using Curve8 = Curve<255>;
using Curve16 = Curve<65535>;

const Curve8& curve_8() {
  static const Curve8 curve;
  return curve;
}

const Curve16& curve_16() {
  static const Curve16 curve;
  return curve;
}

// ---- Display transform ----------------------------------------------------

// The look's constants, with exposure × gain folded as the formula groups it.
struct ToneParams {
  float exposure;
  float saturation;
  float scaled_gain[3];

  explicit ToneParams(const RenderLook& look)
      : exposure(look.exposure),
        saturation(look.saturation),
        scaled_gain{look.exposure * look.red_gain, look.exposure * look.green_gain, look.exposure * look.blue_gain} {}
};

// c1 = max(t, 0) with NaN taken as 0, then the soft roll-off (1 becomes
// 0.53125, only 4 reaches 1), then min(c2, 1) with NaN taken as 1. The
// roll-off of 0 is +0, so the roll-off is taken of t itself and masked to +0
// where t is not positive: a bit mask, unlike a select, keeps GCC from moving
// the division into a branch, so the run loop vectorises. Same bits either way.
inline float tone_channel(const ToneParams& p, float luma, int channel, float value) {
  const float t = luma + p.saturation * (p.scaled_gain[channel] * value - luma);
  const float rolled = t * (t * 0.0625f + 1.0f) / (t + 1.0f);
  const std::uint32_t keep = 0u - static_cast<std::uint32_t>(t > 0.0f);
  const float c2 = std::bit_cast<float>(std::bit_cast<std::uint32_t>(rolled) & keep);
  return c2 < 1.0f ? c2 : 1.0f;
}

inline float luma_of(const ToneParams& p, float r, float g, float b) {
  return p.exposure * (0.2126f * r + 0.7152f * g + 0.0722f * b);
}

// A run of pixels as three planar channels, so the tone loop vectorises. The
// whole run is always toned; lanes past the pixels in use are just ignored.
constexpr std::size_t kRun = 256;

struct Run {
  alignas(32) float r[kRun] = {};
  alignas(32) float g[kRun] = {};
  alignas(32) float b[kRun] = {};
};

void tone_run(const ToneParams& p, Run& run) {
  for (std::size_t i = 0; i < kRun; ++i) {
    const float luma = luma_of(p, run.r[i], run.g[i], run.b[i]);
    run.r[i] = tone_channel(p, luma, 0, run.r[i]);
    run.g[i] = tone_channel(p, luma, 1, run.g[i]);
    run.b[i] = tone_channel(p, luma, 2, run.b[i]);
  }
}

// ---- Shared helpers -------------------------------------------------------

enum Colour { kRed = 0, kGreen = 1, kBlue = 2 };

// Colour of the Bayer site at row parity py and column parity px.
Colour cfa_colour(std::uint32_t layout, std::uint32_t py, std::uint32_t px) {
  static constexpr Colour kTable[4][2][2] = {
      {{kRed, kGreen}, {kGreen, kBlue}},  // RGGB
      {{kGreen, kRed}, {kBlue, kGreen}},  // GRBG
      {{kGreen, kBlue}, {kRed, kGreen}},  // GBRG
      {{kBlue, kGreen}, {kGreen, kRed}},  // BGGR
  };
  return kTable[std::min<std::uint32_t>(layout, 3)][py & 1][px & 1];
}

// 1 / max(white − black, 1), NaN taken as 1.
float level_scale(float black, float white) {
  const float range = white - black;
  return 1.0f / (range > 1.0f ? range : 1.0f);
}

bool crop_is_nan(const Crop& c) { return std::isnan(c.x) || std::isnan(c.y) || std::isnan(c.w) || std::isnan(c.h); }

// fmax/fmin take NaN as the other operand, so NaN ends at lo.
double clamp_nan_low(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

// Nearest-neighbour source index of each output position: min(floor(origin
// + step × (i + 0.5)), last).
std::vector<std::uint32_t> nearest_indices(std::uint32_t count, double origin, double step, std::uint32_t last) {
  std::vector<std::uint32_t> indices(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double position = std::floor(origin + step * (i + 0.5));
    indices[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(saturate_cast<std::uint64_t>(position), last));
  }
  return indices;
}

}  // namespace

// ---- Public functions -----------------------------------------------------

Result<LinearImage> to_linear(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t rows,
                              std::uint32_t cfa_layout, float black, float white) {
  if (width > kMaxSide || rows > kMaxSide) return fail("影像尺寸 {} × {} 超出上限 {}", width, rows, kMaxSide);
  const std::uint64_t needed = std::uint64_t{width} * rows;
  if (samples.size() < needed)
    return fail("取樣數不足：{} × {} 需要 {} 個，只有 {} 個", width, rows, needed, samples.size());

  // A width or a row count below 2 leaves no whole cell, hence no pixels.
  LinearImage image;
  image.width = width / 2;
  image.decoded_rows = rows / 2;
  image.full_height = rows / 2;
  image.pixels.resize(std::size_t{image.width} * image.decoded_rows);

  // Offsets of R, the two greens and B within a cell: 0 TL, 1 TR, 2 BL, 3 BR.
  static constexpr int kSites[4][4] = {
      {0, 1, 2, 3},  // RGGB
      {1, 0, 3, 2},  // GRBG
      {2, 0, 3, 1},  // GBRG
      {3, 1, 2, 0},  // BGGR
  };
  const int* site = kSites[std::min<std::uint32_t>(cfa_layout, 3)];
  const float k = level_scale(black, white);
  const std::uint16_t* base = samples.data();
  LinearImage::Pixel* out = image.pixels.data();
  const std::uint32_t out_width = image.width;

  auto convert_row = [&](std::size_t y) {
    const std::uint16_t* top = base + 2 * y * width;
    const std::uint16_t* bottom = top + width;
    LinearImage::Pixel* row = out + y * out_width;
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const float v[4] = {k * (top[2 * x] - black), k * (top[2 * x + 1] - black), k * (bottom[2 * x] - black),
                          k * (bottom[2 * x + 1] - black)};
      row[x] = {v[site[0]], 0.5f * v[site[1]] + 0.5f * v[site[2]], v[site[3]]};
    }
  };
  parallel_rows(image.decoded_rows, convert_row);
  return image;
}

RenderLook default_look(float black, float white) {
  RenderLook look;
  look.black = black;
  look.white = white;
  return look;
}

RenderLook look_from(const LinearImage& image, float black, float white) {
  constexpr std::size_t kStride = 7;
  constexpr std::size_t kMinSamples = 64;
  const auto& pixels = image.pixels;

  std::vector<float> greens;
  greens.reserve(pixels.size() / kStride + 1);
  for (std::size_t i = 0; i < pixels.size(); i += kStride) {
    const float g = pixels[i].g;
    if (g > 0.0f && g < 0.98f) greens.push_back(g);
  }
  if (greens.size() < kMinSamples) return default_look(black, white);

  const std::size_t n = greens.size();
  const std::size_t lo_index = n / 10;
  const std::size_t hi_index = 9 * n / 10;
  std::nth_element(greens.begin(), greens.begin() + hi_index, greens.end());
  const float hi = greens[hi_index];
  std::nth_element(greens.begin(), greens.begin() + lo_index, greens.begin() + hi_index);
  const float lo = greens[lo_index];

  double sum_r = 0, sum_g = 0, sum_b = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < pixels.size(); i += kStride) {
    const auto& p = pixels[i];
    if (lo <= p.g && p.g <= hi) {
      sum_r += p.r;
      sum_g += p.g;
      sum_b += p.b;
      ++count;
    }
  }
  if (count < kMinSamples) return default_look(black, white);

  const auto mean_r = static_cast<float>(sum_r / count);
  const auto mean_g = static_cast<float>(sum_g / count);
  const auto mean_b = static_cast<float>(sum_b / count);
  auto clampf = [](float v, float lo_bound, float hi_bound) { return std::fmin(std::fmax(v, lo_bound), hi_bound); };
  RenderLook look;
  look.red_gain = clampf(mean_g / std::fmax(mean_r, 1e-6f), 0.25f, 8.0f);
  look.green_gain = 1.0f;
  look.blue_gain = clampf(mean_g / std::fmax(mean_b, 1e-6f), 0.25f, 8.0f);
  look.exposure = clampf(0.18f / std::fmax(mean_g, 1e-6f), 0.25f, 64.0f);
  look.saturation = 1.2f;
  look.black = black;
  look.white = white;
  return look;
}

Crop clamp_crop(Crop crop) {
  Crop out;
  // An origin within kMinCropSide of the far edge is pulled back so that the
  // smallest crop still fits inside the image.
  out.x = clamp_nan_low(crop.x, 0.0, 1.0 - kMinCropSide);
  out.y = clamp_nan_low(crop.y, 0.0, 1.0 - kMinCropSide);
  out.w = clamp_nan_low(crop.w, kMinCropSide, 1.0 - out.x);
  out.h = clamp_nan_low(crop.h, kMinCropSide, 1.0 - out.y);
  return out;
}

Result<RgbaImage> render_region(const LinearImage& image, const RenderLook& look, Crop crop, std::uint32_t width) {
  const std::uint32_t W = image.width;
  const std::uint32_t R = image.decoded_rows;
  const std::uint32_t F = image.full_height;
  if (W == 0 || R == 0) return fail("影像沒有可算繪的像素");
  const std::uint64_t needed = std::uint64_t{W} * R;
  if (image.pixels.size() < needed)
    return fail("影像像素數不足：{} × {} 需要 {} 個，只有 {} 個", W, R, needed, image.pixels.size());
  if (crop_is_nan(crop)) return fail("裁切範圍不是數值");

  const Crop c = clamp_crop(crop);
  const std::uint32_t n = std::clamp(width, kMinRegionWidth, kMaxRegionWidth);
  const double height = std::round(n * (c.h * F) / (c.w * W));
  if (height > kMaxSide) return fail("裁切範圍太窄：輸出高度 {} 超出上限 {}", height, kMaxSide);
  const std::uint32_t m = std::max<std::uint32_t>(saturate_cast<std::uint32_t>(height), 1);

  const double sx = c.w * W / n;
  const double sy = c.h * F / m;
  const std::vector<std::uint32_t> columns = nearest_indices(n, c.x * W, sx, W - 1);
  const std::vector<std::uint32_t> rows = nearest_indices(m, c.y * F, sy, R - 1);

  RgbaImage out;
  out.width = n;
  out.height = m;
  out.bytes.resize(std::size_t{n} * m * 4);

  const ToneParams params(look);
  const Curve8& curve = curve_8();
  auto render_row = [&](std::size_t j) {
    const LinearImage::Pixel* source = image.pixels.data() + std::size_t{rows[j]} * W;
    std::uint8_t* dest = out.bytes.data() + j * n * 4;
    Run run;
    for (std::uint32_t x0 = 0; x0 < n; x0 += kRun) {
      const std::uint32_t len = std::min<std::uint32_t>(kRun, n - x0);
      for (std::uint32_t i = 0; i < len; ++i) {
        const LinearImage::Pixel& p = source[columns[x0 + i]];
        run.r[i] = p.r;
        run.g[i] = p.g;
        run.b[i] = p.b;
      }
      tone_run(params, run);
      for (std::uint32_t i = 0; i < len; ++i) {
        std::uint8_t* px = dest + std::size_t{x0 + i} * 4;
        px[0] = static_cast<std::uint8_t>(curve.encode(run.r[i]));
        px[1] = static_cast<std::uint8_t>(curve.encode(run.g[i]));
        px[2] = static_cast<std::uint8_t>(curve.encode(run.b[i]));
        px[3] = 255;
      }
    }
  };
  parallel_rows(m, render_row);
  return out;
}

Result<std::vector<std::uint8_t>> render_full_rgb48(std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t cfa_layout,
                                                    const RenderLook& look, std::uint32_t out_width,
                                                    std::uint32_t out_height) {
  std::vector<std::uint8_t> frame;
  MARLET_TRY(render_full_rgb48_into(samples, width, height, cfa_layout, look, out_width, out_height, frame));
  return frame;
}

Status render_full_rgb48_into(std::span<const std::uint16_t> samples, std::uint32_t width, std::uint32_t height,
                              std::uint32_t cfa_layout, const RenderLook& look, std::uint32_t out_width,
                              std::uint32_t out_height, std::vector<std::uint8_t>& frame) {
  if (width == 0 || height == 0) return fail("影像尺寸不可為 0：{} × {}", width, height);
  if (width > kMaxSide || height > kMaxSide) return fail("影像尺寸 {} × {} 超出上限 {}", width, height, kMaxSide);
  if (out_width == 0 || out_height == 0) return fail("輸出尺寸不可為 0：{} × {}", out_width, out_height);
  const std::uint64_t needed = std::uint64_t{width} * height;
  if (samples.size() < needed)
    return fail("取樣數不足：{} × {} 需要 {} 個，只有 {} 個", width, height, needed, samples.size());

  const std::uint32_t a = std::min(width, out_width);
  const std::uint32_t b = std::min(height, out_height);
  // Every byte is written below; keeping the buffer's old bytes and capacity
  // spares the page faults of a fresh allocation.
  frame.resize(std::size_t{a} * b * 6);

  const float k = level_scale(look.black, look.white);
  const float black = look.black;
  const ToneParams params(look);
  const Curve16& curve = curve_16();
  const std::uint16_t* base = samples.data();

  auto render_row = [&](std::size_t y) {
    const std::uint16_t* up = base + std::size_t{y == 0 ? 0 : y - 1} * width;
    const std::uint16_t* mid = base + y * width;
    const std::uint16_t* down = base + std::size_t{std::min<std::size_t>(y + 1, height - 1)} * width;

    // This row alternates green with one other colour ("own"); at green sites
    // that colour sits left and right and the third ("far") above and below.
    const std::uint32_t green_parity = cfa_colour(cfa_layout, y, 0) == kGreen ? 0 : 1;
    const Colour own = cfa_colour(cfa_layout, y, green_parity ^ 1);
    const Colour far = own == kRed ? kBlue : kRed;

    // Three source rows around the run, normalised, one extra sample at
    // each end; samples past the frame edge repeat it.
    float vu[kRun + 2] = {}, vm[kRun + 2] = {}, vd[kRun + 2] = {};
    Run run;
    float* channel[3] = {run.r, run.g, run.b};
    float* out_own = channel[own];
    float* out_far = channel[far];
    float* out_green = run.g;
    std::uint8_t* dest = frame.data() + y * std::size_t{a} * 6;

    for (std::uint32_t x0 = 0; x0 < a; x0 += kRun) {
      const std::uint32_t len = std::min<std::uint32_t>(kRun, a - x0);
      for (std::uint32_t i = 0; i < len + 2; ++i) {
        const std::int64_t x = std::clamp<std::int64_t>(std::int64_t{x0} + i - 1, 0, width - 1);
        vu[i] = k * (up[x] - black);
        vm[i] = k * (mid[x] - black);
        vd[i] = k * (down[x] - black);
      }
      // x0 is even, so run index parity is column parity.
      for (std::uint32_t i = 0; i < len; ++i) {
        const float centre = vm[i + 1];
        if ((i & 1) == green_parity) {
          out_green[i] = centre;
          out_own[i] = 0.5f * (vm[i] + vm[i + 2]);
          out_far[i] = 0.5f * (vu[i + 1] + vd[i + 1]);
        } else {
          out_own[i] = centre;
          out_green[i] = 0.25f * (vu[i + 1] + vd[i + 1] + vm[i] + vm[i + 2]);
          out_far[i] = 0.25f * (vu[i] + vu[i + 2] + vd[i] + vd[i + 2]);
        }
      }
      tone_run(params, run);
      for (std::uint32_t i = 0; i < len; ++i) {
        const std::uint32_t codes[3] = {curve.encode(run.r[i]), curve.encode(run.g[i]), curve.encode(run.b[i])};
        std::uint8_t* px = dest + std::size_t{x0 + i} * 6;
        for (int c = 0; c < 3; ++c) {
          px[2 * c] = static_cast<std::uint8_t>(codes[c] & 0xFF);
          px[2 * c + 1] = static_cast<std::uint8_t>(codes[c] >> 8);
        }
      }
    }
  };
  parallel_rows(b, render_row);
  return {};
}

Result<std::vector<float>> render_sigma_region(std::span<const float> values, std::uint32_t grid_width,
                                               std::uint32_t grid_height, std::uint32_t cell, std::uint32_t width,
                                               std::uint32_t height, Crop crop, std::uint32_t out_width,
                                               std::uint32_t out_height) {
  if (cell == 0) return fail("σ 圖的格子大小不可為 0");
  if (grid_width == 0 || grid_height == 0) return fail("σ 圖沒有格子");
  const std::uint64_t needed = std::uint64_t{grid_width} * grid_height;
  if (values.size() < needed)
    return fail("σ 圖數值不足：{} × {} 需要 {} 個，只有 {} 個", grid_width, grid_height, needed, values.size());
  if (width == 0 || height == 0) return fail("影像尺寸不可為 0：{} × {}", width, height);
  if (out_width == 0 || out_height == 0) return fail("輸出尺寸不可為 0：{} × {}", out_width, out_height);
  if (out_width > kMaxSide || out_height > kMaxSide)
    return fail("輸出尺寸 {} × {} 超出上限 {}", out_width, out_height, kMaxSide);
  if (crop_is_nan(crop)) return fail("裁切範圍不是數值");

  const Crop c = clamp_crop(crop);
  const std::vector<std::uint32_t> rows =
      nearest_indices(out_height, c.y * height, c.h * height / out_height, height - 1);
  const std::vector<std::uint32_t> columns =
      nearest_indices(out_width, c.x * width, c.w * width / out_width, width - 1);

  // Grid column of every output column, computed once.
  std::vector<std::uint32_t> grid_columns(out_width);
  for (std::uint32_t i = 0; i < out_width; ++i) grid_columns[i] = std::min(columns[i] / cell, grid_width - 1);

  std::vector<float> out(std::size_t{out_width} * out_height);
  auto fill_row = [&](std::size_t j) {
    const float* source = values.data() + std::size_t{std::min(rows[j] / cell, grid_height - 1)} * grid_width;
    float* dest = out.data() + j * out_width;
    for (std::uint32_t i = 0; i < out_width; ++i) dest[i] = source[grid_columns[i]];
  };
  parallel_rows(out_height, fill_row);
  return out;
}

// ---- Test hooks -----------------------------------------------------------

namespace detail {

Tone tone(LinearImage::Pixel p, const RenderLook& look) {
  const ToneParams params(look);
  const float luma = luma_of(params, p.r, p.g, p.b);
  return {tone_channel(params, luma, 0, p.r), tone_channel(params, luma, 1, p.g), tone_channel(params, luma, 2, p.b)};
}

std::uint32_t encode_reference(float c3, std::uint32_t max_code) {
  const float scale = static_cast<float>(max_code);
  const float code = std::floor(srgb_reference(c3) * scale + 0.5f);
  return std::min(saturate_cast<std::uint32_t>(code), max_code);
}

namespace {
float to_curve_domain(float c3) { return c3 > 0.0f ? (c3 < 1.0f ? c3 : 1.0f) : 0.0f; }
}  // namespace

std::uint32_t encode_8(float c3) { return curve_8().encode(to_curve_domain(c3)); }

std::uint32_t encode_16(float c3) { return curve_16().encode(to_curve_domain(c3)); }

}  // namespace detail
}  // namespace marlet::render
