/*
 * Checks the scene helpers on a small 512 × 288 image with three transform levels. It covers
 * quantize rounding, including the 32-bit extremes; the noise statistics and sensor levels of
 * scene_planes; a QP table that rises with brightness and moves with its offset; and code_planes
 * refusing inputs of the wrong size.
 */
#include "testkit/src/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "marlet/src/crx/quant.hpp"

namespace testkit {
namespace {

TEST(Quantize, RoundsHalvesAwayFromZero) {
  struct Case {
    std::int32_t c, m, q;
  };
  // Traced cases: (4 + 3) / 7 = 1 but (3 + 3) / 7 = 0. Steps 0 and 1 return c unchanged. For
  // INT_MIN / 3 the magnitude 2147483648 + 1 = 2147483649 fits only in 64 bits and divides to
  // exactly 715827883.
  const Case cases[] = {{0, 7, 0},
                        {3, 7, 0},
                        {4, 7, 1},
                        {-4, 7, -1},
                        {5, 2, 3},
                        {-5, 2, -3},
                        {-3, 1, -3},
                        {17, 0, 17},
                        {2147483647, 2, 1073741824},
                        {-2147483647 - 1, 3, -715827883}};
  for (const auto& c : cases) EXPECT_EQ(quantize(c.c, c.m), c.q) << c.c << " / " << c.m;
}

ImageParams small_image() {
  ImageParams image;
  image.f_width = 512;
  image.f_height = 288;
  image.levels = 3;
  return image;
}

struct Stats {
  double mean = 0, sigma = 0;
};

// Mean and spread of plane p over the rows and columns given as fractions.
Stats region(const Planes& planes, const ImageParams& image, std::size_t p, double u0, double u1, double v0,
             double v1) {
  const std::size_t w = image.plane_width(), h = image.plane_height();
  double sum = 0, squares = 0, n = 0;
  // The fractions are truncated to indices, so u1 and v1 are exclusive.
  for (auto y = static_cast<std::size_t>(v0 * h); y < static_cast<std::size_t>(v1 * h); ++y)
    for (auto x = static_cast<std::size_t>(u0 * w); x < static_cast<std::size_t>(u1 * w); ++x) {
      const double v = planes[p][y * w + x];
      sum += v;
      squares += v * v;
      ++n;
    }
  // This is the population spread, E[v²] − mean². The region must hold at least one sample, or n
  // is 0.
  const double mean = sum / n;
  return {mean, std::sqrt(squares / n - mean * mean)};
}

TEST(Scene, NoiseGrowsWithTheSignalAboveTheBlackLevel) {
  const ImageParams image = small_image();
  const Planes planes = scene_planes(image, 3, 0);
  const double mid = 2048;  // 2^(median_bits − 1): plane 0 counts from there
  // The deep shadow sits just above black; plane 2 (the green difference)
  // is pure noise: read noise there, shot noise in the bright sky.
  const Stats shadow0 = region(planes, image, 0, 0.02, 0.28, 0.86, 0.98);
  const Stats shadow = region(planes, image, 2, 0.02, 0.28, 0.86, 0.98);
  const Stats sky = region(planes, image, 2, 0.36, 0.58, 0.02, 0.40);
  // The shadow is the radiance times 0.04, so plane 0 plus 2048 sits near the black level of 1024.
  EXPECT_NEAR(shadow0.mean + mid, 1024, 25);
  EXPECT_NEAR(shadow.mean, 0, 1);
  EXPECT_NEAR(sky.mean, 0, 2);
  // At 12 bits the range is 3071 and the read noise is 0.0008 × 3071 ≈ 2.5 DN. The difference of
  // two independent greens then spreads by about √2 × 2.5 ≈ 3.5 DN, inside these bounds.
  EXPECT_GT(shadow.sigma, 2.0);
  EXPECT_LT(shadow.sigma, 6.0);
  EXPECT_GT(sky.sigma, 3 * shadow.sigma);
  // Levels stay inside the sensor's range.
  const SceneLevels levels = scene_levels(12);
  EXPECT_EQ(levels.black, 1024);
  EXPECT_EQ(levels.white, 4095);
  // Below 12 bits, black is a quarter of 2^bits: 2^8 = 256 at 10 bits.
  EXPECT_EQ(scene_levels(10).black, 256);
}

TEST(Scene, QpTableFollowsTheBrightness) {
  const ImageParams image = small_image();
  const Planes planes = scene_planes(image, 1, 0);
  const auto qp = scene_qp_table(image, planes);
  const std::size_t wq = marlet::crx::quant::qp_columns(image.plane_width());
  ASSERT_EQ(qp.size(), wq * marlet::crx::quant::qp_rows(image.plane_height()));
  const std::size_t hq = qp.size() / wq;
  auto mean = [&](double u0, double u1, double v0, double v1) {
    double sum = 0, n = 0;
    for (auto y = static_cast<std::size_t>(v0 * hq); y < static_cast<std::size_t>(v1 * hq); ++y)
      for (auto x = static_cast<std::size_t>(u0 * wq); x < static_cast<std::size_t>(u1 * wq); ++x, ++n)
        sum += qp[y * wq + x];
    return sum / n;
  };
  // At 3 QP per doubling of brightness, a gap of more than 6 QP means more than two doublings
  // between the shadow and the sky.
  EXPECT_GT(mean(0.36, 0.58, 0.02, 0.40), mean(0.02, 0.28, 0.86, 0.98) + 6);
  const auto [lo, hi] = std::minmax_element(qp.begin(), qp.end());
  EXPECT_GE(*lo, 0);
  EXPECT_GT(*hi - *lo, 10);
  const auto shifted = scene_qp_table(image, planes, -3);
  // An integer offset moves each value by the same amount before rounding, and the clamp at 0
  // still applies.
  for (std::size_t i = 0; i < qp.size(); ++i) EXPECT_EQ(shifted[i], std::max(0, qp[i] - 3)) << i;
}

TEST(Scene, CodePlanesRefusesPartsThatDoNotFit) {
  const ImageParams image = small_image();
  Planes planes = scene_planes(image, 1, 0);
  const auto qp = scene_qp_table(image, planes);
  const auto quant = camera_quantizers(image.levels);
  const std::array<bool, 4> partial = {true, true, false, false};
  // The untouched parts must code first, so each later failure comes from its single change alone.
  ASSERT_TRUE(code_planes(image, planes, qp, quant, partial));
  EXPECT_FALSE(code_planes(image, planes, std::span(qp).first(qp.size() - 1), quant, partial));
  auto few = quant;
  few[3].pop_back();
  EXPECT_FALSE(code_planes(image, planes, qp, few, partial));
  // The planes change last, so the earlier calls still see whole planes.
  planes[1].pop_back();
  EXPECT_FALSE(code_planes(image, planes, qp, quant, partial));
}

}  // namespace
}  // namespace testkit
