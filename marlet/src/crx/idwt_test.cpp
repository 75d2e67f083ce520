/*
 * Tests the inverse wavelet against a reference that does each level as defined: 64-bit sums
 * wrapped to 32 bits, every row first and then every column in separate passes, with each even and
 * odd sample made together in one loop. It shares no lifting code with the implementation. Inputs
 * cover worked examples, constant planes, random planes of many shapes, a large plane, truncated
 * heights, short subband lists, inconsistent inputs and empty planes. Subband sizes come from the
 * frame header's geometry, and the streaming inverse_rows path is checked against the whole-plane
 * inverse on the same data.
 */
#include "marlet/src/crx/idwt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "marlet/src/crx/header.hpp"

namespace marlet::crx::idwt {
namespace {

using Coeffs = std::vector<std::int32_t>;

// The one-dimensional step as defined, on 64-bit values wrapped to 32 bits
// before every shift and store.
std::int32_t w32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Each loop pass makes interior even sample 2m+2 and then the odd sample 2m+1 between it and
// x[2m]. For lo {10, 20}, hi {4, -6}, n = 4: x0 = 10 − (5 >> 1) = 8; e = 20 − (0 >> 2) = 20; x1 =
// 4 + (28 >> 1) = 18; x2 = 20; then x3 = 20 − 6 = 14.
Coeffs reference_1d(const Coeffs& lo, const Coeffs& hi, std::size_t n) {
  Coeffs x(n);
  if (n == 0) return x;
  if (n == 1) {
    x[0] = lo[0];
    return x;
  }
  // The left edge behaves as if hi[-1] mirrored hi[0]: (2·h + 2) >> 2 reduces to (h + 1) >> 1.
  x[0] = w32(std::int64_t{lo[0]} - (w32(std::int64_t{hi[0]} + 1) >> 1));
  std::size_t m = 0;
  for (; 2 * m + 3 < n; ++m) {
    const std::int32_t e = w32(std::int64_t{lo[m + 1]} - (w32(std::int64_t{hi[m]} + hi[m + 1] + 2) >> 2));
    x[2 * m + 1] = w32(std::int64_t{hi[m]} + (w32(std::int64_t{e} + x[2 * m]) >> 1));
    x[2 * m + 2] = e;
  }
  // For an odd n the last even sample has one high-pass neighbour. For n = 3 the loop never runs,
  // so m = 0: e = 20 − (5 >> 1) = 18 and x1 = 4 + (26 >> 1) = 17.
  if (n % 2 != 0) {
    const std::int32_t e = w32(std::int64_t{lo[m + 1]} - (w32(std::int64_t{hi[m]} + 1) >> 1));
    x[2 * m + 1] = w32(std::int64_t{hi[m]} + (w32(std::int64_t{e} + x[2 * m]) >> 1));
    x[2 * m + 2] = e;
  } else {
    // For an even n the last odd sample has no right even neighbour, so its prediction is x[2m]
    // alone.
    x[2 * m + 1] = w32(std::int64_t{x[2 * m]} + hi[m]);
  }
  return x;
}

// One level column by column, as defined.
Coeffs reference_level(const Coeffs& low, const Coeffs& first, const Coeffs& second, const Coeffs& third, std::size_t w,
                       std::size_t h) {
  // ceil and floor halves of the output size, written independently of the implementation's w − w
  // / 2.
  const std::size_t cw = (w + 1) / 2, fw = w / 2, ch = (h + 1) / 2, fh = h / 2;
  auto rows = [&](const Coeffs& l, const Coeffs& hi, std::size_t count) {
    Coeffs block;
    for (std::size_t r = 0; r < count; ++r) {
      const Coeffs row = reference_1d(Coeffs(l.begin() + r * cw, l.begin() + (r + 1) * cw),
                                      Coeffs(hi.begin() + r * fw, hi.begin() + (r + 1) * fw), w);
      block.insert(block.end(), row.begin(), row.end());
    }
    return block;
  };
  // a holds the ch upper rows and b the fh lower rows, each at full width, before any vertical
  // step.
  const Coeffs a = rows(low, first, ch), b = rows(second, third, fh);
  // A height of 1 has no lower block (fh = 0), so the rows are the result.
  if (h == 1) return a;
  Coeffs out(w * h);
  // Gathers column c from both blocks, runs the same 1-D step down it and scatters the result
  // back.
  for (std::size_t c = 0; c < w; ++c) {
    Coeffs lo(ch), hi(fh);
    for (std::size_t r = 0; r < ch; ++r) lo[r] = a[r * w + c];
    for (std::size_t r = 0; r < fh; ++r) hi[r] = b[r * w + c];
    const Coeffs col = reference_1d(lo, hi, h);
    for (std::size_t r = 0; r < h; ++r) out[r * w + c] = col[r];
  }
  return out;
}

Coeffs reference_inverse(const std::vector<Coeffs>& bands, const std::vector<Size>& sizes, std::size_t w,
                         std::size_t h) {
  const std::size_t levels = (bands.size() - 1) / 3;
  if (levels == 0) return bands[0];
  Coeffs current = bands[0];
  for (std::size_t i = 1; i <= levels; ++i) {
    // A non-final level's output is the next level's low-pass input. Its width is the ceil width
    // of that level's second subband, and its height is the ceil height of that level's first
    // subband.
    const std::size_t ow = i < levels ? sizes[3 * i + 2].width : w;
    const std::size_t oh = i < levels ? sizes[3 * i + 1].height : h;
    current = reference_level(current, bands[3 * i - 2], bands[3 * i - 1], bands[3 * i], ow, oh);
  }
  return current;
}

// Subband sizes of a plane as the frame header gives them.
std::vector<Size> geometry(std::uint32_t levels, std::size_t w, std::size_t h) {
  // The header's band geometry must accept the shape, or the test fails here.
  std::vector<header::BandHeader> bands(1 + 3 * levels);
  EXPECT_TRUE(header::set_band_geometry(bands, levels, w, h));
  std::vector<Size> sizes;
  for (const auto& b : bands) sizes.push_back({b.width, b.height});
  return sizes;
}

std::vector<Coeffs> random_bands(const std::vector<Size>& sizes, std::mt19937& rng, int magnitude_bits) {
  std::vector<Coeffs> bands;
  for (const Size& s : sizes) {
    Coeffs c(s.width * s.height);
    // An arithmetic shift keeps the top magnitude_bits bits as a signed value. With 32 bits the
    // full range is used, so lifting sums overflow and must wrap the same way in both
    // implementations.
    for (auto& v : c) v = static_cast<std::int32_t>(rng()) >> (32 - magnitude_bits);
    bands.push_back(std::move(c));
  }
  return bands;
}

TEST(InverseStep, WorkedExamples) {
  struct Case {
    Coeffs lo, hi, x;
  };
  const Case cases[] = {
      {{10}, {}, {10}},
      {{10}, {4}, {8, 12}},
      {{10, 20}, {4}, {8, 17, 18}},
      {{10, 20}, {4, -6}, {8, 18, 20, 14}},
      {{0}, {-3}, {1, -2}},           // (−3 + 1) >> 1 = −1
      {{-2, -3}, {0}, {-2, -3, -3}},  // (−5) >> 1 = −3
  };
  for (const auto& c : cases) {
    const std::size_t n = c.x.size();
    // Along a row (height 1) and down a column (width 1).
    const auto row = synthesize_level(c.lo, c.hi, {}, {}, n, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, c.x) << "row of " << n;
    const auto column = synthesize_level(c.lo, {}, c.hi, {}, 1, n);
    ASSERT_TRUE(column);
    EXPECT_EQ(*column, c.x) << "column of " << n;
    EXPECT_EQ(reference_1d(c.lo, c.hi, n), c.x);
  }
}

// All details are zero, so every update term is (0 + 1) >> 1 = 0 or 2 >> 2 = 0. Each prediction is
// (e + e) >> 1 = e, so the constant survives every level.
TEST(Inverse, ConstantLowPassGivesAConstantPlane) {
  for (std::uint32_t levels : {1u, 2u, 3u})
    for (std::size_t w : {1u, 2u, 3u, 5u, 8u, 13u})
      for (std::size_t h : {1u, 2u, 3u, 4u, 7u}) {
        const auto sizes = geometry(levels, w, h);
        std::vector<Coeffs> bands;
        for (const Size& s : sizes) bands.emplace_back(s.width * s.height, 0);
        std::fill(bands[0].begin(), bands[0].end(), -77);
        const auto plane = inverse(bands, sizes, w, h);
        ASSERT_TRUE(plane);
        EXPECT_EQ(*plane, Coeffs(w * h, -77)) << levels << " levels " << w << "x" << h;
      }
}

// inverse_rows' rows in the order given, checked to come once each in order;
// empty when it fails.
Coeffs rows_of(const std::vector<Coeffs>& bands, const std::vector<Size>& sizes, std::size_t w, std::size_t h) {
  Coeffs plane;
  std::size_t next = 0;
  const auto status =
      inverse_rows(std::vector<Coeffs>(bands), sizes, w, h, [&](std::size_t y, const std::int32_t* row) {
        EXPECT_EQ(y, next++);
        plane.insert(plane.end(), row, row + w);
      });
  if (!status) return {};
  // A zero width gives no rows even for a nonzero h, because make returns before it sets the row
  // count.
  EXPECT_EQ(next, w == 0 ? 0 : h);
  return plane;
}

TEST(Inverse, MatchesTheDefinitionOnEveryShape) {
  std::mt19937 rng(11);
  // Widths 1–5 and then 6, 9, 12, 15, 18; heights 1–5 and then 6, 10, 14. This covers odd and even
  // sizes at every level.
  for (std::uint32_t levels : {1u, 2u, 3u})
    for (std::size_t w = 1; w <= 19; w += (w < 6 ? 1 : 3))
      for (std::size_t h = 1; h <= 17; h += (h < 6 ? 1 : 4))
        for (int bits : {12, 32}) {
          const auto sizes = geometry(levels, w, h);
          const auto bands = random_bands(sizes, rng, bits);
          const auto plane = inverse(bands, sizes, w, h);
          ASSERT_TRUE(plane) << plane.error().message();
          EXPECT_EQ(*plane, reference_inverse(bands, sizes, w, h))
              << levels << " levels " << w << "x" << h << " bits " << bits;
          EXPECT_EQ(rows_of(bands, sizes, w, h), *plane) << levels << " levels " << w << "x" << h;
        }
}

// Long interior loops and odd sizes at each of three levels, checked on both the whole-plane and
// the row paths.
TEST(Inverse, LargePlaneMatchesTheDefinition) {
  std::mt19937 rng(5);
  const std::size_t w = 317, h = 203;
  const auto sizes = geometry(3, w, h);
  const auto bands = random_bands(sizes, rng, 16);
  EXPECT_EQ(*inverse(bands, sizes, w, h), reference_inverse(bands, sizes, w, h));
  EXPECT_EQ(rows_of(bands, sizes, w, h), reference_inverse(bands, sizes, w, h));
}

TEST(Inverse, TopRowsOnly) {
  // A decoder that wants only the top X rows cuts every subband to the rows
  // its level needs: the synthesis stays consistent at every level.
  std::mt19937 rng(3);
  const std::size_t w = 37, full_h = 29, x = 9;
  const auto full = geometry(3, w, full_h);
  std::vector<std::size_t> need(4);  // rows of each level's output, finest last
  need[3] = x;
  // For x = 9: need = {_, 3, 5, 9}. Subband 0 gets 2 rows; the level heights are (2, 1, 1), (3, 2,
  // 2) and (5, 4, 4).
  for (int i = 2; i >= 1; --i) need[i] = (need[i + 1] + 1) / 2;
  std::vector<Size> sizes = full;
  sizes[0].height = (need[1] + 1) / 2;
  for (std::size_t i = 1; i <= 3; ++i) {
    sizes[3 * i - 2].height = (need[i] + 1) / 2;
    sizes[3 * i - 1].height = need[i] / 2;
    sizes[3 * i].height = need[i] / 2;
  }
  const auto bands = random_bands(sizes, rng, 14);
  const auto plane = inverse(bands, sizes, w, x);
  ASSERT_TRUE(plane) << plane.error().message();
  EXPECT_EQ(*plane, reference_inverse(bands, sizes, w, x));
}

TEST(Inverse, FewerThanFourSubbandsCopySubbandZero) {
  const Coeffs band0{1, 2, 3, 4, 5, 6};
  for (std::size_t count : {1u, 2u, 3u}) {
    // Zero levels: (count − 1) / 3 = 0. The extra empty bands sized 0 × 0 still pass the
    // coefficient-count check.
    std::vector<Coeffs> bands(count, Coeffs{});
    std::vector<Size> sizes(count, Size{0, 0});
    bands[0] = band0;
    sizes[0] = {3, 2};
    EXPECT_EQ(inverse(bands, sizes, 3, 2), band0) << count;
  }
}

TEST(Inverse, InconsistentInputsAreErrors) {
  const auto sizes = geometry(2, 9, 7);
  std::vector<Coeffs> bands;
  for (const Size& s : sizes) bands.emplace_back(s.width * s.height, 1);
  ASSERT_TRUE(inverse(bands, sizes, 9, 7));

  struct Case {
    const char* name;
    std::function<void(std::vector<Coeffs>&, std::vector<Size>&, std::size_t&, std::size_t&)> change;
  };
  const Case cases[] = {
      {"no subbands", [](auto& b, auto& s, auto&, auto&) { b.clear(), s.clear(); }},
      {"one size missing", [](auto&, auto& s, auto&, auto&) { s.pop_back(); }},
      {"short subband", [](auto& b, auto&, auto&, auto&) { b[5].pop_back(); }},
      {"long subband", [](auto& b, auto&, auto&, auto&) { b[0].push_back(0); }},
      {"plane too wide", [](auto&, auto&, auto& w, auto&) { w = 11; }},
      {"plane too tall", [](auto&, auto&, auto&, auto& h) { h = 9; }},
      {"plane too small", [](auto&, auto&, auto& w, auto&) { w = 7; }},
      {"level sizes disagree",
       [](auto& b, auto& s, auto&, auto&) {
         // Subband 1 claims one more row than the low-pass input has.
         s[1].height += 1;
         b[1].resize(s[1].width * s[1].height);
       }},
      {"size product overflows",
       [](auto&, auto& s, auto&, auto&) {
         // With 64-bit sizes, 2^40 × 2^40 overflows, so area rejects the size before any
         // coefficient count is compared.
         s[2] = {std::size_t{1} << 40, std::size_t{1} << 40};
       }},
      {"single band of the wrong size", [](auto& b, auto& s, auto&, auto&) { b.resize(1), s.resize(1); }},
  };
  // Each case breaks one rule on a copy of a valid input. Both paths must reject it, and when
  // inverse fails the two messages must match.
  for (const auto& c : cases) {
    auto b = bands;
    auto s = sizes;
    std::size_t w = 9, h = 7;
    c.change(b, s, w, h);
    const auto whole = inverse(b, s, w, h);
    EXPECT_FALSE(whole) << c.name;
    const auto rows = inverse_rows(std::vector<Coeffs>(b), s, w, h, [](std::size_t, const std::int32_t*) {});
    ASSERT_FALSE(rows) << c.name;
    if (!whole) {
      EXPECT_EQ(rows.error().message(), whole.error().message()) << c.name;
    }
  }
}

TEST(Inverse, EmptyPlane) {
  // With a zero width or height every subband is empty, and inverse returns an empty plane rather
  // than failing.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 5}, {6, 0}}) {
    const auto sizes = geometry(3, w, h);
    std::vector<Coeffs> bands;
    for (const Size& s : sizes) bands.emplace_back(s.width * s.height, 0);
    const auto plane = inverse(bands, sizes, w, h);
    ASSERT_TRUE(plane);
    EXPECT_TRUE(plane->empty());
  }
}

}  // namespace
}  // namespace marlet::crx::idwt
