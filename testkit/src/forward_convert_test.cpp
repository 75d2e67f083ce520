/*
 * Checks cell_to_planes and bayer_to_planes against the codec's own assembly,
 * planes_to_bayer_sized, reached through the assemble helper. There are three checks. Mosaics made
 * by assembling plane data must come back exactly. Random mosaics must come back within one step
 * per sample. Hand-picked grey and clipped cells are checked directly through cell_samples.
 */
#include "testkit/src/forward_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "marlet/src/crx/convert.hpp"

namespace testkit {
namespace {

// Only median_bits and cfa_layout are set; every other header field keeps its default.
marlet::crx::header::ImageHeader image(std::uint32_t median_bits, std::uint32_t cfa) {
  marlet::crx::header::ImageHeader h;
  h.median_bits = median_bits;
  h.cfa_layout = cfa;
  return h;
}

// When the assembly fails, this records a non-fatal failure and returns an empty mosaic, so the
// comparison that follows fails rather than dereferencing an empty result.
std::vector<std::uint16_t> assemble(const std::array<std::vector<std::int32_t>, 4>& planes, std::size_t w,
                                    std::size_t h, std::uint32_t cfa, std::uint32_t mb) {
  auto r = marlet::crx::convert::planes_to_bayer_sized(image(mb, cfa), planes, w, h);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<std::uint16_t>{};
}

TEST(ForwardConvert, MosaicsFromTheAssemblyComeBackExactly) {
  // A fixed seed keeps every run's planes the same.
  std::mt19937 rng(2);
  const std::size_t w = 40, h = 12;
  for (std::uint32_t mb : {10u, 12u, 14u, 15u})
    for (std::uint32_t cfa : {0u, 1u, 2u, 3u}) {
      // Planes as a camera makes them: luma around 0, chroma and green
      // difference a fraction of the range.
      const int range = 1 << (mb - 2);
      // For mb 10, range is 256, so luma falls in -256..256 and chroma in -128..128.
      std::uniform_int_distribution<int> luma(-range, range), chroma(-range / 2, range / 2);
      std::array<std::vector<std::int32_t>, 4> planes;
      for (std::size_t p = 0; p < 4; ++p) {
        planes[p].resize(w * h);
        for (auto& v : planes[p]) v = p == 0 ? luma(rng) : chroma(rng);
      }
      const auto mosaic = assemble(planes, w, h, cfa, mb);
      const auto back = bayer_to_planes(mosaic, w, h, cfa, mb);
      // The mosaics are compared, not the planes: the promise is that the planes reassemble to the
      // same mosaic.
      EXPECT_EQ(assemble(back, w, h, cfa, mb), mosaic) << mb << " bits, layout " << cfa;
    }
}

TEST(ForwardConvert, ArbitraryMosaicsComeBackClose) {
  std::mt19937 rng(4);
  for (std::uint32_t mb : {12u, 14u}) {
    const std::size_t w = 64, h = 64;
    // Samples cover the full mb-bit range, for example 0..4095 at 12 bits.
    std::uniform_int_distribution<int> sample(0, (1 << mb) - 1);
    std::vector<std::uint16_t> mosaic(4 * w * h);
    for (auto& v : mosaic) v = static_cast<std::uint16_t>(sample(rng));
    // Only CFA layout 0 is exercised here.
    const auto again = assemble(bayer_to_planes(mosaic, w, h, 0, mb), w, h, 0, mb);
    int worst = 0, exact = 0;
    for (std::size_t i = 0; i < mosaic.size(); ++i) {
      const int err = std::abs(int{again[i]} - int{mosaic[i]});
      worst = std::max(worst, err);
      exact += err == 0;
    }
    // The transform reaches about a quarter of the (red, blue, green) triples;
    // the nearest one is never more than a step away.
    EXPECT_LE(worst, 1) << mb << " bits";
    // More than half of all samples must come back with no error at all.
    EXPECT_GT(exact, static_cast<int>(mosaic.size() / 2)) << mb << " bits";
  }
}

TEST(ForwardConvert, FlatGreyAndClippedCells) {
  struct Case {
    std::array<std::uint16_t, 4> cell;
    std::uint32_t mb;
  };
  const Case cases[] = {
      {{8192, 8192, 8192, 8192}, 14}, {{0, 0, 0, 0}, 14}, {{16383, 16383, 16383, 16383}, 14}, {{4095, 0, 0, 4095}, 12},
      {{1024, 1024, 1024, 1024}, 12},
  };
  for (const auto& c : cases) {
    const auto p = cell_to_planes(c.cell, c.mb);
    const std::int32_t max = (1 << c.mb) - 1;
    // The median 1 << (mb + 9) is the same value cell_to_planes derives from median_bits. Samples
    // are clamped to 0..max before comparing, as cell_to_planes' own error measure does.
    const auto s = marlet::crx::convert::cell_samples(1 << (c.mb + 9), p[0], p[1], p[2], p[3]);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::clamp(s[i], 0, max), c.cell[i], 1) << i;
  }
}

}  // namespace
}  // namespace testkit
