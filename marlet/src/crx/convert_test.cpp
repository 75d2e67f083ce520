#include "marlet/src/crx/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace marlet::crx::convert {
namespace {

using Planes = std::vector<std::vector<std::int32_t>>;

header::ImageHeader image(std::uint32_t median_bits, std::uint32_t cfa = 0) {
  header::ImageHeader h;
  h.median_bits = median_bits;
  h.cfa_layout = cfa;
  return h;
}

Planes constant_planes(std::size_t n, std::int32_t p0, std::int32_t p1, std::int32_t p2, std::int32_t p3) {
  return {std::vector<std::int32_t>(n, p0), std::vector<std::int32_t>(n, p1), std::vector<std::int32_t>(n, p2),
          std::vector<std::int32_t>(n, p3)};
}

// The assembly as defined: each cell through cell_samples, clamped, stored
// through the layout table.
std::vector<std::uint16_t> reference(const header::ImageHeader& h, const Planes& planes, std::size_t w,
                                     std::size_t ht) {
  const std::int32_t median = 1024 << (h.median_bits - 1);
  const std::int32_t max = (1 << h.median_bits) - 1;
  const auto layout = cell_layout(h.cfa_layout);
  std::vector<std::uint16_t> out(4 * w * ht);
  for (std::size_t y = 0; y < ht; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const auto s = cell_samples(
          median, static_cast<std::int16_t>(planes[0][i] & 0xFFFF), static_cast<std::int16_t>(planes[1][i] & 0xFFFF),
          static_cast<std::int16_t>(planes[2][i] & 0xFFFF), static_cast<std::int16_t>(planes[3][i] & 0xFFFF));
      for (int k = 0; k < 4; ++k)
        out[(2 * y + layout[k].row) * 2 * w + 2 * x + layout[k].column] =
            static_cast<std::uint16_t>(std::clamp(s[k], 0, max));
    }
  return out;
}

TEST(CellSamples, ZeroPlanesAtFourteenBits) {
  // median = 2^23: red and blue 8192; G = 16384, so both greens 8192.
  EXPECT_EQ(cell_samples(8388608, 0, 0, 0, 0), (std::array<std::int32_t, 4>{8192, 8192, 8192, 8192}));
  const auto bayer = planes_to_bayer_sized(image(14), constant_planes(1, 0, 0, 0, 0), 1, 1);
  ASSERT_TRUE(bayer);
  EXPECT_EQ(*bayer, (std::vector<std::uint16_t>{8192, 8192, 8192, 8192}));
}

TEST(CellSamples, GreenRoundsHalfAwayFromZero) {
  struct Case {
    std::int32_t median;
    std::int16_t p0, p1, p2, p3;
    std::array<std::int32_t, 4> expected;
  };
  const Case cases[] = {
      // g = 512: G = ((1024) >> 9) & ~1 = 2.
      {512, 0, 0, 0, 0, {1, 1, 1, 1}},
      // g = 511: G = 0.
      {511, 0, 0, 0, 0, {0, 0, 0, 0}},
      // g = −512: G = −2 × (1024 >> 10) = −2.
      {0, 0, 0, 0, 0, {0, 0, 0, 0}},
      {-512, 0, 0, 0, 0, {0, -1, -1, 0}},
      {-511, 0, 0, 0, 0, {0, 0, 0, 0}},
      // The green difference: G = 16384 with p2 = 5 and −5.
      {8388608, 0, 0, 5, 0, {8192, 8195, 8190, 8192}},
      {8388608, 0, 0, -5, 0, {8192, 8190, 8195, 8192}},
      // g = 8388608 − 168 − 585 = 8387855: G = 2 × 8191 = 16382.
      {8388608, 0, 1, 0, 1, {8193, 8191, 8191, 8194}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cell_samples(c.median, c.p0, c.p1, c.p2, c.p3), c.expected) << c.median << " " << c.p2;
}

TEST(PlanesToBayer, SamplesAreLow16BitsSignedAndClamped) {
  const auto wrapped = planes_to_bayer_sized(image(14), constant_planes(1, 70000, 0, 0, 0), 1, 1);
  const auto direct = planes_to_bayer_sized(image(14), constant_planes(1, 4464, 0, 0, 0), 1, 1);
  ASSERT_TRUE(wrapped && direct);
  EXPECT_EQ(*wrapped, *direct);
  // Large negative luma: everything below 0 is stored as 0.
  EXPECT_EQ(*planes_to_bayer_sized(image(14), constant_planes(1, -20000, 0, 0, 0), 1, 1),
            (std::vector<std::uint16_t>{0, 0, 0, 0}));
  // Large positive luma: clamped to 2^14 − 1.
  EXPECT_EQ(*planes_to_bayer_sized(image(14), constant_planes(1, 20000, 0, 0, 0), 1, 1),
            (std::vector<std::uint16_t>{16383, 16383, 16383, 16383}));
  // 16 bits: the white level is 65535 and still fits.
  EXPECT_EQ(*planes_to_bayer_sized(image(16), constant_planes(1, 32767, 0, 0, 0), 1, 1),
            (std::vector<std::uint16_t>{65535, 65535, 65535, 65535}));
}

TEST(PlanesToBayer, CfaLayouts) {
  // p0 = 0, p1 = 100, p2 = 40, p3 = −100 at 12 bits give four distinct samples.
  const auto s = cell_samples(1 << 21, 0, 100, 40, -100);
  const std::uint16_t r = static_cast<std::uint16_t>(s[0]), g1 = static_cast<std::uint16_t>(s[1]),
                      g2 = static_cast<std::uint16_t>(s[2]), b = static_cast<std::uint16_t>(s[3]);
  ASSERT_TRUE(r != g1 && g1 != g2 && g2 != b && r != b);
  struct Case {
    std::uint32_t cfa;
    std::vector<std::uint16_t> cell;  // top-left, top-right, bottom-left, bottom-right
  };
  const Case cases[] = {
      {0, {r, g1, g2, b}}, {1, {g1, r, b, g2}}, {2, {g2, b, r, g1}}, {3, {b, g2, g1, r}}, {9, {b, g2, g1, r}},
  };
  for (const auto& c : cases) {
    const auto bayer = planes_to_bayer_sized(image(12, c.cfa), constant_planes(1, 0, 100, 40, -100), 1, 1);
    ASSERT_TRUE(bayer);
    EXPECT_EQ(*bayer, c.cell) << "layout " << c.cfa;
  }
}

TEST(PlanesToBayer, MatchesTheDefinition) {
  std::mt19937 rng(21);
  for (std::uint32_t mb : {1u, 10u, 12u, 14u, 16u})
    for (std::uint32_t cfa : {0u, 1u, 2u, 3u})
      for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {17, 5}, {64, 9}}) {
        Planes planes(4, std::vector<std::int32_t>(w * h));
        for (auto& p : planes)
          for (auto& v : p) v = static_cast<std::int32_t>(rng()) >> (rng() % 2 == 0 ? 0 : 18);
        const auto bayer = planes_to_bayer_sized(image(mb, cfa), planes, w, h);
        ASSERT_TRUE(bayer);
        EXPECT_EQ(*bayer, reference(image(mb, cfa), planes, w, h))
            << mb << " bits, layout " << cfa << ", " << w << "x" << h;
        // The same from the planes' low 16 bits, separate or interleaved by row in the output.
        std::vector<std::vector<std::int16_t>> low(4, std::vector<std::int16_t>(w * h));
        std::vector<std::uint16_t> in_place(4 * w * h);
        for (std::size_t p = 0; p < 4; ++p)
          for (std::size_t i = 0; i < w * h; ++i) {
            low[p][i] = static_cast<std::int16_t>(planes[p][i]);
            in_place[(4 * (i / w) + p) * w + i % w] = static_cast<std::uint16_t>(planes[p][i]);
          }
        EXPECT_EQ(planes_to_bayer_sized(image(mb, cfa), low, w, h).value(), *bayer);
        ASSERT_TRUE(planes_to_bayer_in_place(image(mb, cfa), in_place, w, h));
        EXPECT_EQ(in_place, *bayer) << mb << " bits, layout " << cfa << ", " << w << "x" << h;
      }
}

TEST(PlanesToBayer, Errors) {
  struct Case {
    const char* name;
    Planes planes;
    std::size_t w, h;
    std::uint32_t median_bits;
    std::string message;
  };
  const Case cases[] = {
      {"three planes", Planes(3, std::vector<std::int32_t>(4)), 2, 2, 12, "不是 4 個 plane"},
      {"five planes", Planes(5, std::vector<std::int32_t>(4)), 2, 2, 12, "不是 4 個 plane"},
      {"short plane",
       {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0}},
       2,
       2,
       12,
       "plane 2 有 3 個樣本，不是 2 × 2"},
      {"size past the planes", Planes(4, std::vector<std::int32_t>(4)), std::size_t{1} << 33, std::size_t{1} << 33, 12,
       "plane 0 有 4 個樣本，不是 8589934592 × 8589934592"},
      {"median 0", Planes(4, std::vector<std::int32_t>(4)), 2, 2, 0, "median_bits 不在支援範圍（1 到 16），這個檔是 0"},
      {"median 17", Planes(4, std::vector<std::int32_t>(4)), 2, 2, 17,
       "median_bits 不在支援範圍（1 到 16），這個檔是 17"},
  };
  for (const auto& c : cases) {
    const auto r = planes_to_bayer_sized(image(c.median_bits), c.planes, c.w, c.h);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(planes_to_bayer_sized(image(12), Planes(4), 0, 0)->empty());

  std::vector<std::uint16_t> samples(15);
  EXPECT_EQ(planes_to_bayer_in_place(image(12), samples, 2, 2).error().message(), "plane 0 有 3 個樣本，不是 2 × 2");
  samples.resize(16);
  EXPECT_EQ(planes_to_bayer_in_place(image(17), samples, 2, 2).error().message(),
            "median_bits 不在支援範圍（1 到 16），這個檔是 17");
  EXPECT_EQ(planes_to_bayer_in_place(image(12), samples, std::size_t{1} << 33, std::size_t{1} << 33).error().message(),
            "plane 0 有 4 個樣本，不是 8589934592 × 8589934592");
}

}  // namespace
}  // namespace marlet::crx::convert
