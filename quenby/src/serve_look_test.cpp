// The develop adjustments, the drop-level search and the white-balance
// measurement: pure functions, tested on their own.
#include <gtest/gtest.h>

#include <cmath>

#include "quenby/src/serve.hpp"

namespace serve {
namespace {

using marlet::LinearImage;
using marlet::RenderLook;

// The base look: the tint cases below scale the first and third values, exposure scales the fourth
// and the saturation key sets the fifth, while the remaining values never change.
const RenderLook kBase{2.0f, 1.0f, 0.5f, 3.0f, 1.0f, 1024.0f, 4095.0f};

// Parses the params text so that each case reads as the JSON a request would carry.
RenderLook adjusted(const char* params) { return adjusted_look(kBase, Json::parse(params)); }

TEST(ServeAdjustedLook, ClampsAndAppliesEachKey) {
  RenderLook as_shot = kBase;
  // adjusted_look sets saturation to 1.2 whatever the base holds, so every case expects that
  // value, and the saturation key scales it: 0 gives 0, and 10 is held to 1.2 × 4.
  as_shot.saturation = 1.2f;
  struct Case {
    const char* params;
    RenderLook expected;
  };
  // Exposure is in stops: 1 doubles 3 to 6, −1 halves it to 1.5, and 20 is held to 8 stops, 3 ×
  // 256 = 768. Tint multiplies red and blue by 1 + tint / 400, with 400 held to 100 (× 1.25) and
  // −100 giving × 0.75. Non-object params, wrong types, nulls and unknown keys change nothing.
  const Case cases[] = {
      {"null", as_shot},
      {"[1]", as_shot},
      {"{}", as_shot},
      {R"({"tint":"x","kelvin":null,"output":"rec709"})", as_shot},
      {R"({"exposure":1})", {2.0f, 1.0f, 0.5f, 6.0f, 1.2f, 1024.0f, 4095.0f}},
      {R"({"exposure":20})", {2.0f, 1.0f, 0.5f, 768.0f, 1.2f, 1024.0f, 4095.0f}},
      {R"({"exposure":-1})", {2.0f, 1.0f, 0.5f, 1.5f, 1.2f, 1024.0f, 4095.0f}},
      {R"({"saturation":0})", {2.0f, 1.0f, 0.5f, 3.0f, 0.0f, 1024.0f, 4095.0f}},
      {R"({"saturation":10})", {2.0f, 1.0f, 0.5f, 3.0f, 1.2f * 4.0f, 1024.0f, 4095.0f}},
      {R"({"tint":400})", {2.0f * 1.25f, 1.0f, 0.5f * 1.25f, 3.0f, 1.2f, 1024.0f, 4095.0f}},
      {R"({"tint":-100})", {2.0f * 0.75f, 1.0f, 0.5f * 0.75f, 3.0f, 1.2f, 1024.0f, 4095.0f}},
      {R"({"kelvin":5600})", as_shot},
  };
  for (const Case& c : cases) EXPECT_EQ(adjusted(c.params), c.expected) << c.params;

  // Kelvin scales red by (kelvin / 5600)^0.6 and blue by its inverse; 5600 × 2^(1/0.6) makes that
  // factor 2, so red goes 2 → 4 and blue 0.5 → 0.25.
  Json params = Json::object();
  params["kelvin"] = 5600 * std::pow(2.0, 1 / 0.6);
  const RenderLook warm = adjusted_look(kBase, params);
  EXPECT_FLOAT_EQ(warm.red_gain, 4.0f);
  EXPECT_FLOAT_EQ(warm.blue_gain, 0.25f);
  // Kelvin is clamped at both ends: 100000 gives the same look as 50000, and 1 the same as 1000.
  EXPECT_EQ(adjusted(R"({"kelvin":100000})"), adjusted(R"({"kelvin":50000})"));
  EXPECT_EQ(adjusted(R"({"kelvin":1})"), adjusted(R"({"kelvin":1000})"));
}

// Each drop level halves the 2064-pixel width, and the search picks the deepest level whose width
// across the crop still reaches the wanted count: 2064 / 4 = 516 ≥ 480 at level 2, but 2064 / 8 =
// 258 falls short.
TEST(ServeDropLevel, KeepsAtLeastTheWantedWidthAcrossTheCrop) {
  marlet::ImageHeader header;
  header.f_width = 4128;  // 2064 linear pixels across
  header.levels = 3;
  struct Case {
    double crop_width;
    std::uint64_t wanted;
    std::uint32_t expected;
  };
  // A crop of 0.5 halves the width, so 480 needs level 1 (516), and a crop above 1 counts as 1. A
  // count that level 0 cannot reach gives 0, and a count of 0 or 10 takes the deepest level.
  const Case cases[] = {
      {1.0, 480, 2},  {1.0, 516, 2}, {1.0, 517, 1}, {1.0, 1032, 1},       {1.0, 1033, 0},
      {1.0, 2064, 0}, {1.0, 10, 3},  {1.0, 0, 3},   {0.5, 480, 1},        {0.25, 480, 0},
      {2.0, 480, 2},  {-1.0, 1, 0},  {0.0, 0, 3},   {1.0, UINT64_MAX, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drop_level(header, c.crop_width, c.wanted), c.expected) << c.crop_width << " " << c.wanted;
  // The deepest level is capped by the header's levels.
  header.levels = 1;
  EXPECT_EQ(drop_level(header, 1.0, 10), 1u);
}

// ---------------------------------------------------------------------------
// White balance

LinearImage uniform(std::uint32_t width, std::uint32_t full_height, std::uint32_t rows, LinearImage::Pixel p) {
  // Every decoded pixel gets the same value; full_height may exceed the decoded rows to stand for
  // a partly decoded frame.
  LinearImage image;
  image.width = width;
  image.decoded_rows = rows;
  image.full_height = full_height;
  image.pixels.assign(std::size_t{width} * rows, p);
  return image;
}

TEST(ServeWhiteBalance, InvertsTheAdjustedLook) {
  const RenderLook look{2.0f, 1.0f, 0.5f, 1.0f, 1.2f, 1024.0f, 4095.0f};
  // Neutral under the look: red × 2 = green = blue × 0.5.
  const LinearImage grey = uniform(400, 200, 200, {0.1f, 0.2f, 0.4f});
  // kr = 0.2 / 0.1 / 2 = 1 and kb = 0.2 / 0.4 / 0.5 = 1, so kelvin stays 5600 and tint stays 0.
  Result<WhiteBalance> balance = measure_white_balance(grey, 0.5, 0.5, look);
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->kelvin, 5600.0);
  EXPECT_EQ(balance->tint, 0.0);
  // The tint must come out as +0, not −0.
  EXPECT_FALSE(std::signbit(balance->tint));

  // A patch that needs kelvin 3200 and tint +40 under a neutral look.
  const RenderLook flat{1, 1, 1, 1, 1.2f, 1024, 4095};
  // Here kr = f × m and kb = m / f, so tint reads (m − 1) × 400 = 40 and kelvin reads 5600 ×
  // f^(1/0.6) = 3200.
  const double f = std::pow(3200.0 / 5600.0, 0.6), m = 1.1;
  const float g = 0.3f;
  const LinearImage warm = uniform(400, 200, 200, {static_cast<float>(g / (f * m)), g, static_cast<float>(g * f / m)});
  balance = measure_white_balance(warm, 0.2, 0.7, flat);
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->kelvin, 3200.0);
  EXPECT_EQ(balance->tint, 40.0);

  // Far outside the ranges: kelvin 2000..10000, tint −100..100.
  balance = measure_white_balance(uniform(400, 200, 200, {0.001f, 0.5f, 0.9f}), 0.5, 0.5, flat);
  ASSERT_TRUE(balance);
  // kr = 500 and kb ≈ 0.56 push both values past their clamps.
  EXPECT_EQ(balance->kelvin, 10000.0);
  EXPECT_EQ(balance->tint, 100.0);
}

TEST(ServeWhiteBalance, MeasuresOnlyDecodedPixelsInsideTheImage) {
  const RenderLook flat{1, 1, 1, 1, 1.2f, 1024, 4095};
  // r = 2 at width 400: the square at (0, 0) is the 3 × 3 corner.
  LinearImage image = uniform(400, 200, 100, {0.5f, 0.1f, 0.1f});
  // The grey corner replaces the red-tinted fill, so a square cut to that corner averages to pure
  // grey and reads neutral.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) image.pixels[row * 400 + col] = {0.3f, 0.3f, 0.3f};
  Result<WhiteBalance> balance = measure_white_balance(image, 0.0, 0.0, flat);
  ASSERT_TRUE(balance);
  EXPECT_EQ(balance->kelvin, 5600.0);
  EXPECT_EQ(balance->tint, 0.0);

  // Rows below the decoded ones hold nothing to measure.
  balance = measure_white_balance(image, 0.5, 0.9, flat);
  // y = 0.9 centres the square on row 180, below the 100 decoded rows.
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().message(), "點到畫面外");
  // The bottom-right corner of a fully decoded image still has pixels.
  EXPECT_TRUE(measure_white_balance(uniform(400, 200, 200, {0.3f, 0.3f, 0.3f}), 1.0, 1.0, flat));
}

TEST(ServeWhiteBalance, RefusesDarkAndClippedSquaresInThatOrder) {
  struct Case {
    LinearImage::Pixel pixel;
    float exposure;
    const char* message;
  };
  // The dark test compares green times exposure with 0.02 and runs first; the clipped test
  // compares the raw channel means with > 0.95, so 0.95 itself passes.
  const Case cases[] = {
      {{0.3f, 0.01f, 0.3f}, 1.0f, "選的區域太暗，量不出白平衡"},
      {{0.99f, 0.019f, 0.99f}, 1.0f, "選的區域太暗，量不出白平衡"},  // dark wins over clipped
      {{0.3f, 0.01f, 0.3f}, 4.0f, nullptr},                          // exposure lifts it
      {{0.96f, 0.5f, 0.3f}, 1.0f, "選的區域過曝，量不出白平衡"},
      {{0.3f, 0.5f, 0.951f}, 1.0f, "選的區域過曝，量不出白平衡"},
      {{0.95f, 0.95f, 0.95f}, 1.0f, nullptr},
  };
  for (const Case& c : cases) {
    const RenderLook look{1, 1, 1, c.exposure, 1.2f, 1024, 4095};
    const Result<WhiteBalance> balance = measure_white_balance(uniform(64, 64, 64, c.pixel), 0.5, 0.5, look);
    if (c.message == nullptr) {
      EXPECT_TRUE(balance) << c.pixel.g;
    } else {
      ASSERT_FALSE(balance) << c.pixel.g;
      EXPECT_EQ(balance.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace serve
