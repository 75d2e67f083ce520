/*
 * Checks forward_dwt against the codec. Planes of many shapes must round-trip exactly through
 * idwt::inverse. Subband sizes must match set_band_geometry. A linear ramp must leave zero detail
 * away from the edges.
 */
#include "testkit/src/forward_dwt.hpp"

#include <gtest/gtest.h>

#include <random>

#include "marlet/src/crx/header.hpp"
#include "marlet/src/crx/idwt.hpp"

namespace testkit {
namespace {

using marlet::crx::idwt::Size;

TEST(ForwardDwt, RoundTripsEveryPlaneShape) {
  std::mt19937 rng(1);
  // Sides 1 to 9 and the odd values 17 and 31 reach both the single-sample path and the odd- and
  // even-length edge paths.
  const std::size_t sides[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 31};
  for (unsigned levels : {0u, 1u, 2u, 3u})
    for (std::size_t w : sides)
      for (std::size_t h : sides)
        for (int shift : {0, 20}) {  // full 32-bit range (sums wrap) and small samples
          std::vector<std::int32_t> plane(w * h);
          // After a shift of 20, values lie in -2048..2047.
          for (auto& v : plane) v = static_cast<std::int32_t>(rng()) >> shift;
          const DwtSubbands sub = forward_dwt(plane, w, h, levels);
          // One low band plus three per level: 10 bands for 3 levels.
          ASSERT_EQ(sub.bands.size(), 1 + 3 * levels);
          for (std::size_t i = 0; i < sub.bands.size(); ++i)
            ASSERT_EQ(sub.bands[i].size(), sub.sizes[i].width * sub.sizes[i].height);
          const auto back = marlet::crx::idwt::inverse(sub.bands, sub.sizes, w, h);
          ASSERT_TRUE(back) << back.error().message();
          EXPECT_EQ(*back, plane) << levels << " levels, " << w << "x" << h << ", shift " << shift;
        }
}

TEST(ForwardDwt, SizesAreTheFrameHeaderGeometry) {
  for (unsigned levels : {1u, 2u, 3u})
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{2048, 1080}, {7, 5}, {1, 1}, {2056, 1088}, {0, 3}}) {
      std::vector<marlet::crx::header::BandHeader> bands(1 + 3 * levels);
      ASSERT_TRUE(marlet::crx::header::set_band_geometry(bands, levels, w, h));
      // The sample values do not matter here; only the sizes are compared.
      const DwtSubbands sub = forward_dwt(std::vector<std::int32_t>(w * h, 3), w, h, levels);
      for (std::size_t i = 0; i < bands.size(); ++i)
        EXPECT_EQ(sub.sizes[i], (Size{bands[i].width, bands[i].height})) << w << "x" << h << " band " << i;
    }
}

TEST(ForwardDwt, SmoothContentConcentratesInTheLowPass) {
  // A ramp has no second differences: every detail coefficient away from the
  // edges is 0, which is what makes the kit's frames compress like real ones.
  const std::size_t w = 64, h = 32;
  std::vector<std::int32_t> plane(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) plane[y * w + x] = static_cast<std::int32_t>(4 * x + 2 * y);
  const DwtLevel level = forward_level(plane, w, h);
  // At the last row and column the one-sided edge prediction x[n-1] − x[n-2] gives the ramp's
  // slope, not 0, so the loops stop before them.
  for (std::size_t y = 0; y + 1 < h / 2; ++y)
    for (std::size_t x = 0; x + 1 < w / 2; ++x) EXPECT_EQ(level.third[y * (w / 2) + x], 0) << x << "," << y;
}

}  // namespace
}  // namespace testkit
