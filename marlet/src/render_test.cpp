/*
 * Tests each render function against plain reference versions written in this file from the stated
 * formulas, checking pixel by pixel or byte for byte, and adds table-driven cases for sizes,
 * clamping and refusals. reference_code and reference_display follow the display transform;
 * reference_region and reference_rgb48 build on them for the two renderers. The fixtures seed
 * their generators, so every run sees the same data. Two tests drive the thread pool from
 * parallel.hpp: one spreads an exhaustive sweep over it, and one renders at the default pool size
 * and again at a single thread and expects identical results.
 */
#include "marlet/src/render.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "marlet/src/parallel.hpp"

namespace marlet::render {
namespace {

using Pixel = LinearImage::Pixel;

// ---- Plain references, written straight from the definitions --------------

std::uint32_t reference_code(float c, std::uint32_t max_code) {
  // The sRGB curve: linear below 0.0031308, otherwise 1.055·c^(1/2.4) − 0.055. For c = 0.18 the
  // power is about 0.4894, so e ≈ 0.4613 and e·255 + 0.5 ≈ 118.1, giving code 118.
  const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 0.41666666f) - 0.055f;
  // Adding 0.5 and then flooring rounds halves up, which is the rounding the table encoders must
  // reproduce exactly.
  const float q = std::floor(e * static_cast<float>(max_code) + 0.5f);
  // Caps the code at max_code for any e whose rounded value would pass it.
  return std::min(static_cast<std::uint32_t>(q), max_code);
}

std::array<std::uint32_t, 3> reference_display(Pixel p, const RenderLook& look, std::uint32_t max_code) {
  // Luminance uses the Rec. 709 weights on the raw channels, before any gain, so the white-balance
  // gains never change y.
  const float y = look.exposure * (0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b);
  const float channel[3] = {p.r, p.g, p.b};
  const float gain[3] = {look.red_gain, look.green_gain, look.blue_gain};
  std::array<std::uint32_t, 3> codes{};
  for (int c = 0; c < 3; ++c) {
    // Saturation scales each gained channel's distance from y. Saturation 1 leaves
    // exposure·gain·channel, and 0 collapses every channel to y. The max with 0 clips negative
    // results.
    const float c1 = std::max(y + look.saturation * (look.exposure * gain[c] * channel[c] - y), 0.0f);
    // Highlight roll-off c·(c/16 + 1)/(c + 1). An input of 1 gives 1.0625/2 = 0.53125, and 4 gives
    // 4·1.25/5 = 1. Anything above 4 exceeds 1, hence the min on the next line.
    const float c2 = c1 * (c1 * 0.0625f + 1) / (c1 + 1);
    codes[c] = reference_code(std::min(c2, 1.0f), max_code);
  }
  return codes;
}

// Nearest-neighbour source index: the centre of output pixel i lies at origin + step·(i + 0.5),
// which is floored and capped at last. With origin 0 and step 2, pixel 3 maps to floor(7) = 7.
std::uint32_t nearest(double origin, double step, std::uint32_t i, std::uint32_t last) {
  return static_cast<std::uint32_t>(std::min(std::floor(origin + step * (i + 0.5)), static_cast<double>(last)));
}

// Region size and sampling as defined, pixel by pixel.
RgbaImage reference_region(const LinearImage& image, const RenderLook& look, Crop crop, std::uint32_t width) {
  // Clamps first, so every size and position below comes from the corrected crop.
  const Crop c = clamp_crop(crop);
  const double W = image.width, F = image.full_height;
  // Output width clamped to 16..8192.
  const std::uint32_t n = std::min(std::max(width, 16u), 8192u);
  // Height keeps the crop's aspect in source pixels, with at least one row. For a 1000 × 500
  // image, crop height 0.5 and n = 1000: 1000·250/1000 = 250 rows.
  const auto m = static_cast<std::uint32_t>(std::max(std::round(n * (c.h * F) / (c.w * W)), 1.0));
  RgbaImage out{n, m, std::vector<std::uint8_t>(std::size_t{n} * m * 4)};
  for (std::uint32_t j = 0; j < m; ++j) {
    // Rows are placed against full_height but capped at decoded_rows − 1, so output rows below the
    // decoded part repeat the last decoded row.
    const std::uint32_t row = nearest(c.y * F, c.h * F / m, j, image.decoded_rows - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t col = nearest(c.x * W, c.w * W / n, i, image.width - 1);
      const auto codes = reference_display(image.pixels[std::size_t{row} * image.width + col], look, 255);
      std::uint8_t* px = &out.bytes[(std::size_t{j} * n + i) * 4];
      px[0] = static_cast<std::uint8_t>(codes[0]);
      px[1] = static_cast<std::uint8_t>(codes[1]);
      px[2] = static_cast<std::uint8_t>(codes[2]);
      px[3] = 255;
    }
  }
  return out;
}

// Colour 0 R, 1 G, 2 B at a Bayer site.
int site_colour(std::uint32_t layout, std::uint32_t x, std::uint32_t y) {
  // The letter index is (y % 2)·2 + x % 2 into a four-letter pattern, and layouts above 3 use
  // BGGR. For layout 1 (GRBG), site x = 1, y = 0 gives index 1, which is 'R'.
  static const char* kNames[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  const char letter = kNames[std::min(layout, 3u)][(y % 2) * 2 + x % 2];
  return letter == 'R' ? 0 : letter == 'G' ? 1 : 2;
}

std::vector<std::uint8_t> reference_rgb48(const std::vector<std::uint16_t>& samples, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t layout, const RenderLook& look,
                                          std::uint32_t out_width, std::uint32_t out_height) {
  // Only the top-left min(width, out_width) × min(height, out_height) pixels are rendered.
  const std::uint32_t a = std::min(width, out_width), b = std::min(height, out_height);
  // A white − black range below 1 counts as 1, so the scale stays finite and positive.
  const float k = 1.0f / std::max(look.white - look.black, 1.0f);
  // Coordinates are clamped to the frame, so missing neighbours at an edge repeat the nearest edge
  // sample.
  auto v = [&](std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, width - 1);
    y = std::clamp<std::int64_t>(y, 0, height - 1);
    return k * (samples[y * width + x] - look.black);
  };
  std::vector<std::uint8_t> out(std::size_t{a} * b * 6);
  for (std::int64_t y = 0; y < b; ++y) {
    for (std::int64_t x = 0; x < a; ++x) {
      float rgb[3];
      const int own = site_colour(layout, x, y);
      rgb[own] = v(x, y);
      // At a green site, the other two colours come from the vertical and horizontal neighbour
      // pairs. The colour of the site below tells which of the two lies vertically.
      if (own == 1) {
        rgb[site_colour(layout, x, y + 1)] = 0.5f * (v(x, y - 1) + v(x, y + 1));
        rgb[site_colour(layout, x + 1, y)] = 0.5f * (v(x - 1, y) + v(x + 1, y));
      } else {
        // At a red or blue site, green is the mean of the four orthogonal neighbours. The opposite
        // colour (2 − own swaps red and blue) is the mean of the four diagonals.
        rgb[1] = 0.25f * (v(x, y - 1) + v(x, y + 1) + v(x - 1, y) + v(x + 1, y));
        rgb[2 - own] = 0.25f * (v(x - 1, y - 1) + v(x + 1, y - 1) + v(x - 1, y + 1) + v(x + 1, y + 1));
      }
      const auto codes = reference_display({rgb[0], rgb[1], rgb[2]}, look, 65535);
      for (int c = 0; c < 3; ++c) {
        // rgb48le: each 16-bit code is written low byte first, then high byte, six bytes per
        // pixel.
        out[(y * a + x) * 6 + 2 * c] = static_cast<std::uint8_t>(codes[c] & 0xFF);
        out[(y * a + x) * 6 + 2 * c + 1] = static_cast<std::uint8_t>(codes[c] >> 8);
      }
    }
  }
  return out;
}

// ---- Fixtures --------------------------------------------------------------

std::vector<std::uint16_t> random_samples(std::size_t count, std::uint32_t seed, int lo = 0, int hi = 16383) {
  // A fixed seed makes the samples the same on every run. The default range 0..16383 covers 14-bit
  // levels.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<std::uint16_t> samples(count);
  for (auto& s : samples) s = static_cast<std::uint16_t>(dist(rng));
  return samples;
}

LinearImage random_image(std::uint32_t width, std::uint32_t rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Values from −0.05 to 1.6 include negatives and values above 1, so clipping and the roll-off
  // are exercised.
  std::uniform_real_distribution<float> dist(-0.05f, 1.6f);
  LinearImage image;
  image.width = width;
  image.decoded_rows = image.full_height = rows;
  image.pixels.resize(std::size_t{width} * rows);
  for (auto& p : image.pixels) p = {dist(rng), dist(rng), dist(rng)};
  return image;
}

LinearImage flat_image(std::uint32_t width, std::uint32_t rows, Pixel value) {
  LinearImage image;
  image.width = width;
  image.decoded_rows = image.full_height = rows;
  image.pixels.assign(std::size_t{width} * rows, value);
  return image;
}

// Exposure 1 and saturation 1 with unit gains make each channel's tone the roll-off of the pixel
// value alone.
RenderLook plain_look() {
  RenderLook look;
  look.exposure = 1;
  look.saturation = 1;
  return look;
}

// ---- to_linear ---------------------------------------------------------------

TEST(ToLinear, OneRggbCellNormalisesAndAveragesGreens) {
  // Black 1024 and white 5120 give a range of 4096. R = (1024 − 1024)/4096 = 0, the greens 0.25
  // and 0.75 average to 0.5, and B = (5120 − 1024)/4096 = 1.
  const std::vector<std::uint16_t> samples{1024, 2048, 4096, 5120};
  auto image = to_linear(samples, 2, 2, 0, 1024, 5120);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->decoded_rows, 1u);
  EXPECT_EQ(image->full_height, 1u);
  ASSERT_EQ(image->pixels.size(), 1u);
  EXPECT_EQ(image->pixels[0], (Pixel{0.0f, 0.5f, 1.0f}));
}

TEST(ToLinear, LayoutsPickTheirSites) {
  // TL, TR, BL, BR normalise to 0.1, 0.2, 0.3, 0.4 with black 0, white 10.
  const std::vector<std::uint16_t> samples{1, 2, 3, 4};
  struct Case {
    std::uint32_t layout;
    Pixel expected;
  };
  // The expected pixel for each layout names which corner supplies red and blue, and which two
  // corners are averaged for green.
  const Case cases[] = {
      {0, {0.1f, 0.5f * 0.2f + 0.5f * 0.3f, 0.4f}},  // RGGB
      {1, {0.2f, 0.5f * 0.1f + 0.5f * 0.4f, 0.3f}},  // GRBG
      {2, {0.3f, 0.5f * 0.1f + 0.5f * 0.4f, 0.2f}},  // GBRG
      {3, {0.4f, 0.5f * 0.2f + 0.5f * 0.3f, 0.1f}},  // BGGR
      {9, {0.4f, 0.5f * 0.2f + 0.5f * 0.3f, 0.1f}},  // larger values are BGGR
  };
  for (const auto& c : cases) {
    auto image = to_linear(samples, 2, 2, c.layout, 0, 10);
    ASSERT_TRUE(image);
    const Pixel p = image->pixels.at(0);
    EXPECT_FLOAT_EQ(p.r, c.expected.r) << c.layout;
    EXPECT_FLOAT_EQ(p.g, c.expected.g) << c.layout;
    EXPECT_FLOAT_EQ(p.b, c.expected.b) << c.layout;
  }
}

TEST(ToLinear, OddSizesDropTheLastColumnAndRow) {
  // 5 × 3: cells at columns 0-1 and 2-3 of rows 0-1; sample = 10 × row + column.
  std::vector<std::uint16_t> samples;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) samples.push_back(static_cast<std::uint16_t>(10 * y + x));
  // A 5 × 3 frame holds 2 × 1 whole cells. Pixel 1 is the cell at columns 2–3, rows 0–1, with
  // samples 2, 3, 12 and 13, scaled by 1.
  auto image = to_linear(samples, 5, 3, 0, 0, 1);  // white − black below 1 counts as 1
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 2u);
  ASSERT_EQ(image->decoded_rows, 1u);
  EXPECT_EQ(image->pixels[1], (Pixel{2.0f, 0.5f * 3 + 0.5f * 12, 13.0f}));
}

TEST(ToLinear, TinyInputsGiveAnEmptyImageAndBadInputsFail) {
  struct Case {
    std::uint32_t width, rows;
    std::size_t samples;
    bool ok;
  };
  // Sides below 2 give an empty image and still succeed. A 4 × 4 frame needs 16 samples, so 15
  // fails. A side of 20000 exceeds kMaxSide.
  const Case cases[] = {
      {0, 0, 0, true},          {1, 8, 8, true},          {8, 1, 8, true}, {4, 4, 15, false},  // too few samples
      {20000, 2, 40000, false}, {2, 20000, 40000, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> samples(c.samples, 100);
    auto image = to_linear(samples, c.width, c.rows, 0, 0, 1000);
    ASSERT_EQ(image.has_value(), c.ok) << c.width << "×" << c.rows;
    if (c.ok) {
      EXPECT_TRUE(image->pixels.empty());
      EXPECT_EQ(image->width * image->decoded_rows, 0u);
    }
  }
}

// ---- look_from ---------------------------------------------------------------

TEST(LookFrom, TooFewUsablePixelsGiveTheDefaultLook) {
  // Pins the default look's values so that the equality checks below mean the fallback was taken.
  const RenderLook expected = default_look(1024, 16383);
  EXPECT_EQ(expected.exposure, 4.0f);
  EXPECT_EQ(expected.red_gain, 1.0f);
  EXPECT_EQ(expected.blue_gain, 1.0f);
  EXPECT_EQ(expected.saturation, 1.2f);
  struct Case {
    const char* name;
    LinearImage image;
  };
  // The first two cases in the next test imply that every seventh pixel is sampled and at least 64
  // samples are needed. 441 pixels yield 63 samples, while 442 yield 64 (indices 0, 7, …, 441).
  // Greens at 0, at 0.98 or at 1.5 count as unusable.
  const Case cases[] = {
      {"441 pixels sample only 63", flat_image(21, 21, {0.2f, 0.3f, 0.1f})},
      {"greens all 0", flat_image(100, 100, {0.2f, 0.0f, 0.1f})},
      {"greens all at 0.98", flat_image(100, 100, {0.2f, 0.98f, 0.1f})},
      {"greens negative or above", flat_image(100, 100, {0.2f, 1.5f, 0.1f})},
      {"empty", LinearImage{}},
  };
  for (const auto& c : cases) EXPECT_EQ(look_from(c.image, 1024, 16383), expected) << c.name;
}

TEST(LookFrom, BalancesGreyWorldAndExposesToMidGrey) {
  struct Case {
    Pixel value;
    std::uint32_t pixels;
    float red_gain, blue_gain, exposure;
  };
  // The cases fit red_gain = g/r, blue_gain = g/b and exposure = 0.18/g. For {0.05, 0.1, 0.2}: 2,
  // 0.5 and 1.8. For {1e-9, 0.5, 100} the gains clamp to 8 and 0.25, and exposure is 0.36. A green
  // of 0.001 would need 180, which clamps to 64.
  const Case cases[] = {
      {{0.09f, 0.09f, 0.09f}, 100000, 1, 1, 2},    {{0.09f, 0.09f, 0.09f}, 442, 1, 1, 2},  // exactly 64 sampled pixels
      {{0.05f, 0.1f, 0.2f}, 10000, 2, 0.5f, 1.8f}, {{1e-9f, 0.5f, 100.0f}, 10000, 8, 0.25f, 0.36f},  // gains clamped
      {{0.001f, 0.001f, 0.001f}, 10000, 1, 1, 64},                                                   // exposure clamped
  };
  for (const auto& c : cases) {
    // The image is one row of c.pixels pixels, so the pixel count alone sets how many are sampled.
    const RenderLook look = look_from(flat_image(c.pixels, 1, c.value), 7, 99);
    EXPECT_FLOAT_EQ(look.red_gain, c.red_gain);
    EXPECT_EQ(look.green_gain, 1.0f);
    EXPECT_FLOAT_EQ(look.blue_gain, c.blue_gain);
    EXPECT_FLOAT_EQ(look.exposure, c.exposure);
    EXPECT_EQ(look.saturation, 1.2f);
    EXPECT_EQ(look.black, 7.0f);
    EXPECT_EQ(look.white, 99.0f);
  }
}

TEST(LookFrom, TrimsTheDarkestAndBrightestTenthOfSampledGreens) {
  // Greens 0.01 .. 0.90 in steps of 0.01 repeated; the extremes carry a red
  // that would wreck the balance if they counted.
  LinearImage image;
  for (int i = 0; i < 7000; ++i) {
    // Sampled indices 7q for q = 0..999 get steps q % 90 + 1. Steps 1–8 occur 96 times and steps
    // 83–90 occur 88 times, so every extreme falls inside the trimmed darkest or brightest 100
    // samples.
    const int step = (i / 7) % 90 + 1;  // every sampled pixel index i = 7q gets step q % 90 + 1
    const float g = step * 0.01f;
    const bool extreme = step <= 8 || step >= 83;
    // Extremes carry red 50 while every other pixel is grey, so gains of exactly 1 show that none
    // of the extremes were counted.
    image.pixels.push_back({extreme ? 50.0f : g, g, g});
  }
  image.width = 7000;
  image.decoded_rows = image.full_height = 1;
  const RenderLook look = look_from(image, 0, 1);
  EXPECT_FLOAT_EQ(look.red_gain, 1.0f);
  EXPECT_FLOAT_EQ(look.blue_gain, 1.0f);
}

TEST(LookFrom, NeutralGreyBayerFrameGivesEqualGains) {
  // Every site of a cell holds the same value, varying across the frame, so
  // each linear pixel is grey whatever the layout.
  const std::uint32_t width = 256, height = 128;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> level(1100, 9000);
  std::vector<std::uint16_t> samples(std::size_t{width} * height);
  for (std::uint32_t cy = 0; cy < height / 2; ++cy)
    for (std::uint32_t cx = 0; cx < width / 2; ++cx) {
      // One value fills all four sites of a cell, so every layout yields r = g = b. The levels lie
      // between black 1024 and white 16383, so the greens are usable.
      const auto v = static_cast<std::uint16_t>(level(rng));
      for (std::uint32_t dy = 0; dy < 2; ++dy)
        for (std::uint32_t dx = 0; dx < 2; ++dx) samples[(2 * cy + dy) * width + 2 * cx + dx] = v;
    }
  for (std::uint32_t layout = 0; layout < 4; ++layout) {
    auto image = to_linear(samples, width, height, layout, 1024, 16383);
    ASSERT_TRUE(image);
    const RenderLook look = look_from(*image, 1024, 16383);
    EXPECT_EQ(look.red_gain, 1.0f) << layout;
    EXPECT_EQ(look.green_gain, 1.0f) << layout;
    EXPECT_EQ(look.blue_gain, 1.0f) << layout;
    EXPECT_NE(look.exposure, 4.0f) << "measured, not the default";
  }
}

// ---- Display transform ---------------------------------------------------------

TEST(DisplayTransform, RollOffAndClipping) {
  const RenderLook look = plain_look();
  struct Case {
    float value;
    float c3;
  };
  // With the plain look, the roll-off maps 1 to 0.53125 and 4 to exactly 1. Values above 4 and
  // huge values clip to 1, and negatives clip to 0.
  const Case cases[] = {
      {0.0f, 0.0f}, {-1.0f, 0.0f}, {1.0f, 0.53125f}, {4.0f, 1.0f}, {100.0f, 1.0f}, {1e30f, 1.0f},
  };
  for (const auto& c : cases) {
    const detail::Tone t = detail::tone({c.value, c.value, c.value}, look);
    EXPECT_EQ(t.r, c.c3) << c.value;
    EXPECT_EQ(t.g, c.c3) << c.value;
    EXPECT_EQ(t.b, c.c3) << c.value;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN pixel is expected to give 0; only the red channel is checked.
  const detail::Tone t = detail::tone({nan, nan, nan}, look);
  EXPECT_EQ(t.r, 0.0f);
}

TEST(DisplayTransform, SaturationZeroIsGreyAndLuminanceIgnoresGains) {
  RenderLook look = plain_look();
  look.saturation = 0;
  look.red_gain = 3;
  look.blue_gain = 0.5f;
  const detail::Tone t = detail::tone({0.1f, 0.4f, 0.7f}, look);
  EXPECT_EQ(t.r, t.g);
  EXPECT_EQ(t.g, t.b);
  const float y = 0.2126f * 0.1f + 0.7152f * 0.4f + 0.0722f * 0.7f;
  // The expected grey is the roll-off of the unweighted-by-gain luminance, which confirms that y
  // ignores red_gain 3 and blue_gain 0.5.
  EXPECT_EQ(t.g, y * (y * 0.0625f + 1) / (y + 1));
}

TEST(DisplayTransform, CurveEndpointsAndKnownCodes) {
  struct Case {
    float c3;
    std::uint32_t code8, code16;
  };
  // At the end of the linear segment, 12.92·0.0031308 ≈ 0.04045, which rounds to 10 of 255 and to
  // 2651 of 65535.
  const Case cases[] = {
      {0.0f, 0, 0},
      {1.0f, 255, 65535},
      {0.53125f, reference_code(0.53125f, 255), reference_code(0.53125f, 65535)},
      {0.0031308f, 10, 2651},  // the end of the linear segment
      {0.18f, 118, 30235},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::encode_reference(c.c3, 255), c.code8) << c.c3;
    EXPECT_EQ(detail::encode_reference(c.c3, 65535), c.code16) << c.c3;
    EXPECT_EQ(detail::encode_8(c.c3), c.code8) << c.c3;
    EXPECT_EQ(detail::encode_16(c.c3), c.code16) << c.c3;
  }
}

// The table must reproduce the formula's code for every input the transform
// can produce: every float in [0, 1]. Sweeps a stride of all of them and
// every float around each step of the curve.
TEST(DisplayTransform, LookupTableMatchesTheFormula) {
  // kOne is the bit pattern of 1.0f. Non-negative floats sort like their bit patterns, so the
  // integers 0..kOne enumerate every float in [0, 1].
  constexpr std::uint32_t kOne = 0x3F800000;
  for (std::uint32_t max_code : {255u, 65535u}) {
    auto fast = [&](float c) { return max_code == 255 ? detail::encode_8(c) : detail::encode_16(c); };
    // Strided sweep, split over the pool.
    constexpr std::uint32_t kStride = 97;
    // Each block tests 4096 floats spaced 97 patterns apart. The extra block covers the remainder,
    // and its overrun past kOne stops at the break below.
    const std::uint32_t blocks = kOne / kStride / 4096 + 1;
    auto sweep = [&](std::size_t block) -> Status {
      for (std::uint32_t i = 0; i < 4096; ++i) {
        // Computed in 64 bits so that block·4096·97 cannot wrap before the bound check.
        const std::uint64_t bits = (std::uint64_t{block} * 4096 + i) * kStride;
        if (bits > kOne) break;
        const float c = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        if (fast(c) != detail::encode_reference(c, max_code))
          return fail("{} gives {} not {}", c, fast(c), detail::encode_reference(c, max_code));
      }
      return {};
    };
    // Blocks run on the pool, and the first failing block's message is reported.
    auto swept = parallel_for_each(blocks, sweep);
    EXPECT_TRUE(swept) << max_code << ": " << (swept ? "" : swept.error().message());

    // Around every step: find it by bisection on the float pattern, then check
    // 16 floats on either side.
    auto steps = [&](std::size_t code) -> Status {
      // Looks for the first float whose reference code reaches code + 1, that is, the start of
      // that step.
      const auto k = static_cast<std::uint32_t>(code + 1);
      // Bisection keeps reference(lo) < k ≤ reference(hi); this relies on the code never
      // decreasing as the bit pattern grows.
      std::uint32_t lo = 0, hi = kOne;  // reference(lo) < k <= reference(hi)
      while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        (detail::encode_reference(std::bit_cast<float>(mid), max_code) < k ? lo : hi) = mid;
      }
      // Checks the 33 patterns around the step, kept within 0..kOne.
      for (std::uint32_t bits = hi > 16 ? hi - 16 : 0; bits <= std::min(hi + 16, kOne); ++bits) {
        const float c = std::bit_cast<float>(bits);
        if (fast(c) != detail::encode_reference(c, max_code))
          return fail("{} gives {} not {}", c, fast(c), detail::encode_reference(c, max_code));
      }
      return {};
    };
    // Indices 0..max_code − 1 cover the steps into codes 1..max_code.
    auto stepped = parallel_for_each(max_code, steps);
    EXPECT_TRUE(stepped) << max_code << ": " << (stepped ? "" : stepped.error().message());
  }
}

TEST(DisplayTransform, LookupTableTakesOutOfRangeInputsSafely) {
  const float inputs[] = {-0.0f,
                          -1.0f,
                          2.0f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min()};
  for (float c : inputs) {
    // Out-of-range inputs must match the reference on the value clamped to [0, 1], with NaN
    // treated as 0. The list includes −0, infinities and the smallest denormal.
    EXPECT_EQ(detail::encode_8(c), detail::encode_reference(std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f), 255));
    EXPECT_EQ(detail::encode_16(c), detail::encode_reference(std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f), 65535));
  }
}

// ---- clamp_crop ------------------------------------------------------------------

TEST(ClampCrop, KeepsTheCropInsideWithAMinimalSide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Crop in, out;
  };
  // The cases show the rules: the width is cut to 1 − x, a negative origin becomes 0, and an
  // origin within 1e-4 of the far edge moves back to 0.9999 with side 1e-4. Infinite sides fill to
  // the edge, as in 1 − 0.2 = 0.8.
  const Case cases[] = {
      {{0, 0, 1, 1}, {0, 0, 1, 1}},
      {{0.25, 0.5, 0.5, 0.25}, {0.25, 0.5, 0.5, 0.25}},
      {{0.5, 0, 0.9, 1}, {0.5, 0, 0.5, 1}},  // narrowed to the right edge
      {{-0.5, 0, 0.5, 1}, {0, 0, 0.5, 1}},   // negative origin
      {{0, 2, 1, 1}, {0, 0.9999, 1, 1e-4}},  // origin past the edge pulled back
      {{0.99995, 0, 1, 1}, {0.9999, 0, 1e-4, 1}},
      {{0, 0, 0, -3}, {0, 0, 1e-4, 1e-4}},  // sides below the minimum
      {{nan, nan, nan, nan}, {0, 0, 1e-4, 1e-4}},
      {{-inf, 0.2, inf, inf}, {0, 0.2, 1, 0.8}},
  };
  for (const auto& c : cases) {
    const Crop got = clamp_crop(c.in);
    EXPECT_NEAR(got.x, c.out.x, 1e-12);
    EXPECT_NEAR(got.y, c.out.y, 1e-12);
    EXPECT_NEAR(got.w, c.out.w, 1e-12);
    EXPECT_NEAR(got.h, c.out.h, 1e-12);
    // Whatever the input, the crop must end inside the unit square.
    EXPECT_LE(got.x + got.w, 1.0 + 1e-12);
    EXPECT_LE(got.y + got.h, 1.0 + 1e-12);
  }
}

// ---- render_region -----------------------------------------------------------------

TEST(RenderRegion, OutputSizeFollowsWidthClampAndCropAspect) {
  const LinearImage image = flat_image(1000, 500, {0.2f, 0.2f, 0.2f});
  struct Case {
    Crop crop;
    std::uint32_t width;
    std::uint32_t out_width, out_height;
  };
  // On the 1000 × 500 image: width 5 clamps to 16 with height 16·500/1000 = 8, and 10000 clamps to
  // 8192 with height 8192·1/1000 ≈ 8.19, rounded to 8. A crop height of 1e-4 rounds to 0 rows and
  // is raised to 1. Crop sides of 0.1 × 0.15 pixels give 16·0.15/0.1 = 24.
  const Case cases[] = {
      {{0, 0, 1, 1}, 5, 16, 8},          {{0, 0, 1, 0.002}, 10000, 8192, 8},
      {{0, 0, 1, 0.5}, 1000, 1000, 250}, {{0, 0, 1, 1e-4}, 100, 100, 1},      // at least one row
      {{0, 0, 0.5, 1}, 0, 16, 16},       {{0, 0, 1e-4, 0.0003}, 16, 16, 24},  // rounds 23.99.. up
  };
  for (const auto& c : cases) {
    auto out = render_region(image, plain_look(), c.crop, c.width);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, c.out_width);
    EXPECT_EQ(out->height, c.out_height);
    EXPECT_EQ(out->bytes.size(), std::size_t{c.out_width} * c.out_height * 4);
  }
}

TEST(RenderRegion, MatchesThePlainReference) {
  // Odd sides and a non-default look make mismatches in rounding or indexing visible.
  const LinearImage image = random_image(333, 211, 1);
  RenderLook look;
  look.red_gain = 1.7f;
  look.blue_gain = 0.6f;
  look.exposure = 2.5f;
  look.saturation = 1.3f;
  struct Case {
    Crop crop;
    std::uint32_t width;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, 1200},   {{0, 0, 1, 1}, 100},      {{0.1, 0.2, 0.3, 0.4}, 480},
      {{0.5, 0, 0.9, 1}, 50}, {{-0.5, 0.5, 2, 2}, 700}, {{0.9, 0.9, 0.1, 0.1}, 300},
  };
  for (const auto& c : cases) {
    auto out = render_region(image, look, c.crop, c.width);
    ASSERT_TRUE(out);
    const RgbaImage expected = reference_region(image, look, c.crop, c.width);
    EXPECT_EQ(out->width, expected.width);
    EXPECT_EQ(out->height, expected.height);
    EXPECT_TRUE(out->bytes == expected.bytes) << c.crop.x << " " << c.crop.y << " " << c.width;
  }
}

TEST(RenderRegion, OverlongAndNegativeCropsAreClamped) {
  const LinearImage image = random_image(64, 32, 2);
  const RenderLook look = plain_look();
  auto right_half = render_region(image, look, {0.5, 0, 0.5, 1}, 64);
  auto overlong = render_region(image, look, {0.5, 0, 0.9, 1}, 64);
  auto left = render_region(image, look, {0, 0, 0.5, 1}, 64);
  auto negative = render_region(image, look, {-0.5, 0, 0.5, 1}, 64);
  ASSERT_TRUE(right_half && overlong && left && negative);
  // A crop running past the right edge is expected to clamp to the same pixels as the in-bounds
  // right half.
  EXPECT_TRUE(right_half->bytes == overlong->bytes);
  EXPECT_TRUE(left->bytes == negative->bytes);
  EXPECT_FALSE(left->bytes == right_half->bytes);
}

TEST(RenderRegion, RowsBelowThePartialDecodeRepeatTheLastRow) {
  // 40 of 100 rows decoded; each decoded row has its own grey.
  LinearImage image;
  image.width = 50;
  image.decoded_rows = 40;
  image.full_height = 100;
  // Row y holds grey 0.02·y, so every output row shows which source row it took.
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 50; ++x) image.pixels.push_back({y * 0.02f, y * 0.02f, y * 0.02f});
  auto out = render_region(image, plain_look(), {0, 0, 1, 1}, 50);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->height, 100u);
  const auto last = reference_display(image.pixels.back(), plain_look(), 255);
  // With a full crop and 100 output rows, the step is 1, so output row j maps to source row j,
  // capped at 39.
  for (std::uint32_t j = 40; j < 100; ++j)
    for (std::uint32_t i = 0; i < 50; ++i) ASSERT_EQ(out->bytes[(j * 50 + i) * 4], last[0]) << j;
  // Above that, row j shows decoded row j.
  EXPECT_EQ(out->bytes[(20 * 50) * 4], reference_display(image.pixels[20 * 50], plain_look(), 255)[0]);
  EXPECT_TRUE(out->bytes == reference_region(image, plain_look(), {0, 0, 1, 1}, 50).bytes);
}

TEST(RenderRegion, AlphaIsOpaque) {
  auto out = render_region(random_image(20, 20, 3), plain_look(), {}, 40);
  ASSERT_TRUE(out);
  for (std::size_t i = 3; i < out->bytes.size(); i += 4) ASSERT_EQ(out->bytes[i], 255);
}

TEST(RenderRegion, RefusesWhatItCannotRender) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LinearImage short_pixels = random_image(10, 10, 4);
  short_pixels.pixels.pop_back();
  LinearImage no_rows = random_image(10, 10, 4);
  no_rows.decoded_rows = 0;
  struct Case {
    const char* name;
    LinearImage image;
    Crop crop;
  };
  // A crop 1e-4 wide is 0.1 pixel of a 1000-pixel image, so 1200 columns would need 1200·1000/0.1
  // = 1.2e7 rows, far above kMaxSide.
  const Case cases[] = {
      {"no pixels", LinearImage{}, {}},
      {"no decoded rows", no_rows, {}},
      {"pixels short of width × rows", short_pixels, {}},
      {"NaN crop", random_image(10, 10, 4), {0, nan, 1, 1}},
      {"output taller than the limit", random_image(1000, 1000, 4), {0, 0, 1e-4, 1}},
  };
  for (const auto& c : cases) EXPECT_FALSE(render_region(c.image, plain_look(), c.crop, 1200)) << c.name;
}

// ---- render_full_rgb48 -----------------------------------------------------------------

TEST(RenderFullRgb48, MatchesThePlainReference) {
  RenderLook look;
  look.red_gain = 2.1f;
  look.blue_gain = 1.4f;
  look.exposure = 3;
  look.black = 1024;
  look.white = 16383;
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  };
  // The sizes cover a single site, odd sides, outputs larger than the frame (7 × 4 requested at
  // 100 × 100), and outputs smaller in one or both sides.
  const Case cases[] = {
      {1, 1, 1, 1},     {2, 2, 2, 2},     {3, 5, 3, 5},     {7, 4, 100, 100},
      {300, 9, 300, 9}, {600, 7, 513, 6}, {257, 3, 256, 3}, {16, 16, 5, 3},
  };
  for (const auto& c : cases) {
    // The seed comes from the size, so each case gets different samples.
    const auto samples = random_samples(std::size_t{c.width} * c.height, c.width * 31 + c.height, 0, 16383);
    // Layout 8 checks that values above 3 render as BGGR, as in to_linear.
    for (std::uint32_t layout : {0u, 1u, 2u, 3u, 8u}) {
      auto frame = render_full_rgb48(samples, c.width, c.height, layout, look, c.out_width, c.out_height);
      ASSERT_TRUE(frame);
      const auto expected = reference_rgb48(samples, c.width, c.height, layout, look, c.out_width, c.out_height);
      EXPECT_TRUE(*frame == expected) << c.width << "×" << c.height << " layout " << layout;
    }
  }
}

TEST(RenderFullRgb48, CoversTheTopLeftAndRowsAreAtMostTheFrameWidth) {
  const auto samples = random_samples(10 * 6, 7);
  const RenderLook look = plain_look();
  struct Case {
    std::uint32_t out_width, out_height;
    std::size_t bytes;
  };
  // 10 × 6 requested at 20 × 20 gives the whole frame, 10·6·6 bytes. 4 × 2 gives 48 bytes, and 10
  // × 1 gives one 60-byte row.
  const Case cases[] = {{20, 20, 10 * 6 * 6}, {4, 2, 4 * 2 * 6}, {10, 1, 10 * 6}};
  for (const auto& c : cases) {
    auto frame = render_full_rgb48(samples, 10, 6, 0, look, c.out_width, c.out_height);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), c.bytes);
  }
  // The 4 × 2 crop is the top-left of the full frame, row by row.
  auto full = render_full_rgb48(samples, 10, 6, 0, look, 10, 6);
  auto part = render_full_rgb48(samples, 10, 6, 0, look, 4, 2);
  ASSERT_TRUE(full && part);
  // The crop's rows are 4·6 = 24 bytes and the full frame's rows are 10·6 = 60, so row y of the
  // crop starts at byte 24y in part and 60y in full.
  for (int y = 0; y < 2; ++y)
    EXPECT_TRUE(std::equal(part->begin() + y * 24, part->begin() + y * 24 + 24, full->begin() + y * 60));
}

TEST(RenderFullRgb48, CornerRedSiteRepeatsItselfForMissingNeighbours) {
  // RGGB, 2 × 2: own 100, right 300, below 500, diagonal 700. Up and left
  // repeat the pixel itself; so do the up-left, up-right and down-left
  // diagonals, which land on it, its right and its lower neighbour.
  const std::vector<std::uint16_t> samples{100, 300, 500, 700};
  RenderLook look = plain_look();
  look.black = 0;
  look.white = 1000;
  auto frame = render_full_rgb48(samples, 2, 2, 0, look, 2, 2);
  ASSERT_TRUE(frame);
  const float own = 0.1f, right = 0.3f, below = 0.5f, diagonal = 0.7f;
  // Green averages up (own), down (below), left (own) and right. Blue averages the four diagonals,
  // which resolve to own, right, below and diagonal.
  const Pixel expected{own, 0.25f * (own + below + own + right), 0.25f * (own + right + below + diagonal)};
  const auto codes = reference_display(expected, look, 65535);
  for (int c = 0; c < 3; ++c) {
    // Little-endian: low byte first.
    EXPECT_EQ((*frame)[2 * c], codes[c] & 0xFF) << c;
    EXPECT_EQ((*frame)[2 * c + 1], codes[c] >> 8) << c;
  }
}

TEST(RenderFullRgb48, RefusesBadSizes) {
  const std::vector<std::uint16_t> samples(64, 2000);
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  };
  // 8 × 9 needs 72 samples but only 64 are given. A side of 20000 exceeds kMaxSide.
  const Case cases[] = {
      {0, 8, 8, 8},     {8, 0, 8, 8},     {8, 8, 0, 8}, {8, 8, 8, 0}, {8, 9, 8, 8},  // more rows than samples
      {20000, 1, 8, 8}, {1, 20000, 8, 8},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(render_full_rgb48(samples, c.width, c.height, 0, plain_look(), c.out_width, c.out_height))
        << c.width << "×" << c.height << " → " << c.out_width << "×" << c.out_height;
}

TEST(RenderFullRgb48, IntoAReusedBufferGivesTheSameBytes) {
  const auto samples = random_samples(40 * 30, 12);
  RenderLook look = plain_look();
  look.black = 1024;
  look.white = 16383;
  auto fresh = render_full_rgb48(samples, 40, 30, 2, look, 40, 30);
  ASSERT_TRUE(fresh);
  // The buffer starts larger than the frame and filled with 0xAB, so a match requires it to be
  // shrunk and fully overwritten.
  std::vector<std::uint8_t> reused(100000, 0xAB);  // larger and dirty
  ASSERT_TRUE(render_full_rgb48_into(samples, 40, 30, 2, look, 40, 30, reused));
  EXPECT_TRUE(reused == *fresh);
  std::vector<std::uint8_t> small(10, 0xCD);  // too small: grows
  ASSERT_TRUE(render_full_rgb48_into(samples, 40, 30, 2, look, 40, 30, small));
  EXPECT_TRUE(small == *fresh);
  const std::vector<std::uint8_t> before = small;
  // 40 × 31 needs 1240 samples but only 1200 exist, so the call fails and the buffer must stay
  // byte for byte as before.
  EXPECT_FALSE(render_full_rgb48_into(samples, 40, 31, 2, look, 40, 31, small));
  EXPECT_TRUE(small == before);
}

// The preview path and the export path agree in tone: a flat grey patch gives
// the same code in both, at 8 and 16 bits.
TEST(RenderPaths, PreviewAndExportAgreeOnAFlatPatch) {
  // Levels run from black 1024, which gives linear zero, up to white 16383.
  for (std::uint16_t level : {1024, 1500, 3000, 8000, 16383}) {
    const std::uint32_t width = 64, height = 32;
    const std::vector<std::uint16_t> samples(std::size_t{width} * height, level);
    RenderLook look;
    look.exposure = 2.5f;
    look.black = 1024;
    look.white = 16383;
    // to_linear gets the same black and white as the look, so the preview's normalised values
    // match what the export derives from look.black and look.white.
    auto linear = to_linear(samples, width, height, 0, look.black, look.white);
    ASSERT_TRUE(linear);
    auto preview = render_region(*linear, look, {}, 32);
    auto frame = render_full_rgb48(samples, width, height, 0, look, width, height);
    ASSERT_TRUE(preview && frame);
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t code8 = preview->bytes[c];
      const std::uint32_t code16 = (*frame)[2 * c] | ((*frame)[2 * c + 1] << 8);
      // Dividing by 257 maps 0..65535 onto 0..255, so both paths must land within half an 8-bit
      // step of each other.
      EXPECT_NEAR(code16 / 257.0, code8, 0.5 + 1e-9) << level;
    }
    // And every pixel of each is the same.
    for (std::size_t i = 0; i < preview->bytes.size(); ++i) ASSERT_EQ(preview->bytes[i], preview->bytes[i % 4]);
    for (std::size_t i = 0; i < frame->size(); ++i) ASSERT_EQ((*frame)[i], (*frame)[i % 6]);
  }
}

TEST(RenderPaths, SameResultWhateverTheThreadCount) {
  const auto samples = random_samples(std::size_t{640} * 360, 11);
  const RenderLook look = plain_look();
  auto linear = to_linear(samples, 640, 360, 1, 1024, 16383);
  auto frame = render_full_rgb48(samples, 640, 360, 1, look, 640, 360);
  auto region = render_region(*linear, look, {0.1, 0.1, 0.7, 0.8}, 500);
  // Renders first at the pool's default size, then with a single thread, and sets 0 back
  // afterwards. All three outputs must agree byte for byte.
  set_pool_threads(1);
  auto linear_1 = to_linear(samples, 640, 360, 1, 1024, 16383);
  auto frame_1 = render_full_rgb48(samples, 640, 360, 1, look, 640, 360);
  auto region_1 = render_region(*linear_1, look, {0.1, 0.1, 0.7, 0.8}, 500);
  set_pool_threads(0);
  ASSERT_TRUE(linear && frame && region && linear_1 && frame_1 && region_1);
  EXPECT_TRUE(linear->pixels == linear_1->pixels);
  EXPECT_TRUE(*frame == *frame_1);
  EXPECT_TRUE(region->bytes == region_1->bytes);
}

// ---- render_sigma_region -----------------------------------------------------------------

TEST(RenderSigmaRegion, PicksTheCellUnderEachRenderedPixel) {
  // A 100 × 60 area in 8 × 8 cells: a 13 × 8 grid, value = cell index.
  const std::uint32_t width = 100, height = 60, gw = 13, gh = 8;
  // 100/8 = 12.5 and 60/8 = 7.5 round up to a 13 × 8 grid. Each value is its cell index, so a
  // wrong cell shows up as a wrong number.
  std::vector<float> values(gw * gh);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  struct Case {
    Crop crop;
    std::uint32_t out_width, out_height;
  };
  const Case cases[] = {{{0, 0, 1, 1}, 100, 60},
                        {{0, 0, 1, 1}, 16, 9},
                        {{0.3, 0.2, 0.5, 0.7}, 333, 200},
                        {{0.5, 0, 0.9, 1}, 40, 50},
                        {{-1, -1, 3, 3}, 7, 7}};
  for (const auto& c : cases) {
    auto out = render_sigma_region(values, gw, gh, 8, width, height, c.crop, c.out_width, c.out_height);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), std::size_t{c.out_width} * c.out_height);
    const Crop k = clamp_crop(c.crop);
    for (std::uint32_t j = 0; j < c.out_height; ++j)
      for (std::uint32_t i = 0; i < c.out_width; ++i) {
        // Uses the same nearest-neighbour mapping as the region reference, then divides by the
        // cell size of 8 and clamps to the grid. Source column 99 gives 99/8 = 12, the last
        // column.
        const std::uint32_t ry = nearest(k.y * height, k.h * height / c.out_height, j, height - 1);
        const std::uint32_t rx = nearest(k.x * width, k.w * width / c.out_width, i, width - 1);
        const float expected = values[std::min(ry / 8, gh - 1) * gw + std::min(rx / 8, gw - 1)];
        ASSERT_EQ((*out)[j * c.out_width + i], expected) << i << "," << j;
      }
  }
}

// With the preview's sizes (area = the linear image) the σ map lines up pixel
// for pixel with the rendered region: with a cell size of 1 and a map equal to
// the image's own green, each value is the green of the pixel the region shows.
TEST(RenderSigmaRegion, LinesUpWithRenderRegion) {
  // With cell 1 and the area equal to width × full_height, each σ value is one image pixel's
  // green, so the map must repeat the green under each region pixel.
  const LinearImage image = random_image(301, 173, 9);
  std::vector<float> greens;
  for (const auto& p : image.pixels) greens.push_back(p.g);
  const RenderLook look = plain_look();
  for (const Crop crop : {Crop{0, 0, 1, 1}, Crop{0.13, 0.27, 0.41, 0.33}, Crop{0.7, 0.1, 0.5, 0.2}}) {
    auto region = render_region(image, look, crop, 517);
    ASSERT_TRUE(region);
    // The σ map is asked for exactly the region's output size, which is how a caller lines the two
    // up.
    auto sigma = render_sigma_region(greens, image.width, image.full_height, 1, image.width, image.full_height, crop,
                                     region->width, region->height);
    ASSERT_TRUE(sigma);
    // Direct check of the index maps: both sample the same source positions.
    const Crop k = clamp_crop(crop);
    for (std::uint32_t j = 0; j < region->height; ++j)
      for (std::uint32_t i = 0; i < region->width; ++i) {
        // The row is capped at decoded_rows − 1 as in the region reference; random_image decodes
        // every row, so this equals full_height − 1.
        const std::uint32_t row =
            nearest(k.y * image.full_height, k.h * image.full_height / region->height, j, image.decoded_rows - 1);
        const std::uint32_t col = nearest(k.x * image.width, k.w * image.width / region->width, i, image.width - 1);
        ASSERT_EQ((*sigma)[std::size_t{j} * region->width + i], image.pixels[std::size_t{row} * image.width + col].g);
      }
  }
}

TEST(RenderSigmaRegion, RefusesBadShapes) {
  const std::vector<float> values(12, 1.0f);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint32_t gw, gh, cell, width, height;
    Crop crop;
    std::uint32_t out_width, out_height;
  };
  // A 4 × 4 grid needs 16 values but only 12 are given. A side of 100000 exceeds kMaxSide.
  const Case cases[] = {
      {"cell 0", 4, 3, 0, 32, 24, {}, 10, 10},
      {"empty grid", 0, 3, 8, 32, 24, {}, 10, 10},
      {"values short", 4, 4, 8, 32, 24, {}, 10, 10},
      {"area 0", 4, 3, 8, 0, 24, {}, 10, 10},
      {"output 0", 4, 3, 8, 32, 24, {}, 0, 10},
      {"output huge", 4, 3, 8, 32, 24, {}, 100000, 100000},
      {"NaN crop", 4, 3, 8, 32, 24, {nan, 0, 1, 1}, 10, 10},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(render_sigma_region(values, c.gw, c.gh, c.cell, c.width, c.height, c.crop, c.out_width, c.out_height))
        << c.name;
}

}  // namespace
}  // namespace marlet::render
