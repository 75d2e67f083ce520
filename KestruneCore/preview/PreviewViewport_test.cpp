/*
 * Checks PreviewViewport::make, pannedCenter and the zoom steps against hand-worked numbers,
 * mostly for a 2048 × 1080-quad frame in a 1000 × 500 view. Each make case lists the expected
 * viewport in field order: crop, pixel width and height, display scale, percent, then centre. A
 * separate sweep tries every zoom level with centres that are out of range, NaN or near the
 * corners, and checks that the crop never leaves the frame.
 */
#include "KestruneCore/preview/PreviewViewport.h"

#include <limits>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

struct ViewportCase {
  const char* name;
  qint64 quadWidth, quadHeight, viewWidth, viewHeight;
  PreviewZoom zoom;
  double centerX, centerY;
  PreviewViewport expected;
};

TEST(PreviewViewport, Make) {
  const auto fit = PreviewZoom::fit();
  const auto pct = PreviewZoom::percent;
  // Fit gives 948 × 50 / 2048 = 23.14453125 %, and the requested centre comes back as 0.5. At 100
  // % (2 view pixels per quad) the view spans 500 × 250 quads, so the crop is 500/2048 by
  // 250/1080. When that crop is pushed inside, the centre becomes half the crop. At 25 % the view
  // spans 2000 × 1000 quads. 800 % is 16 view pixels per quad.
  const ViewportCase cases[] = {
      {"fit in 1000x500",
       2048,
       1080,
       1000,
       500,
       fit,
       0.2,
       0.9,
       {PreviewCrop::full(), 948, 500, 1, 23.14453125, 0.5, 0.5}},
      {"fit never wider than the frame",
       2048,
       1080,
       4000,
       3000,
       fit,
       0.5,
       0.5,
       {PreviewCrop::full(), 2048, 1080, 1, 50, 0.5, 0.5}},
      {"100 %",
       2048,
       1080,
       1000,
       500,
       pct(100),
       0.5,
       0.5,
       {{0.3779296875, 0.38425925925925924, 0.244140625, 0.23148148148148148},
        500,
        250,
        2,
        100,
        0.5,
        0.5}},
      {"100 % pushed back inside",
       2048,
       1080,
       1000,
       500,
       pct(100),
       0,
       1,
       {{0, 0.7685185185185185, 0.244140625, 0.23148148148148148},
        500,
        250,
        2,
        100,
        0.1220703125,
        0.8842592592592592}},
      {"25 %",
       2048,
       1080,
       1000,
       500,
       pct(25),
       0.5,
       0.5,
       {{0.01171875, 0.037037037037037035, 0.9765625, 0.9259259259259259},
        1000,
        500,
        1,
        25,
        0.5,
        0.5}},
      {"tiny view counts as 16 x 16",
       2048,
       1080,
       10,
       10,
       pct(400),
       0.5,
       0.5,
       {{0.49609375, 0.49907407407407406, 0.0078125, 2.0 / 1080}, 16, 2, 8, 400, 0.5, 0.5}},
      {"frame narrower than 16 quads",
       12,
       8,
       1000,
       500,
       pct(100),
       0.5,
       0.5,
       {PreviewCrop::full(), 16, 8, 2, 100, 0.5, 0.5}},
      {"percent 0 as 1",
       2048,
       1080,
       1000,
       500,
       pct(0),
       0.5,
       0.5,
       {PreviewCrop::full(), 41, 22, 1, 1, 0.5, 0.5}},
      {"empty frame and view bounded",
       0,
       -4,
       -1,
       0,
       fit,
       0.5,
       0.5,
       {PreviewCrop::full(), 16, 16, 1, 800, 0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewViewport v = PreviewViewport::make(c.quadWidth, c.quadHeight, c.viewWidth,
                                                    c.viewHeight, c.zoom, c.centerX, c.centerY);
    // The comparison allows a few ulps, because crop edges such as 250/1080 are not exact binary
    // fractions.
    EXPECT_DOUBLE_EQ(v.crop.x, c.expected.crop.x);
    EXPECT_DOUBLE_EQ(v.crop.y, c.expected.crop.y);
    EXPECT_DOUBLE_EQ(v.crop.width, c.expected.crop.width);
    EXPECT_DOUBLE_EQ(v.crop.height, c.expected.crop.height);
    EXPECT_EQ(v.pixelWidth, c.expected.pixelWidth);
    EXPECT_EQ(v.pixelHeight, c.expected.pixelHeight);
    EXPECT_DOUBLE_EQ(v.displayScale, c.expected.displayScale);
    EXPECT_DOUBLE_EQ(v.percent, c.expected.percent);
    EXPECT_DOUBLE_EQ(v.centerX, c.expected.centerX);
    EXPECT_DOUBLE_EQ(v.centerY, c.expected.centerY);
  }
}

TEST(PreviewViewport, FourHundredPercent) {
  // At 8 view pixels per quad, 1000 × 500 pixels span 125 × 62.5 quads, rendered as 125 × 62.
  // 125/2048 is exact in binary, so plain equality holds.
  const auto v = PreviewViewport::make(2048, 1080, 1000, 500, PreviewZoom::percent(400), 0.5, 0.5);
  EXPECT_EQ(v.pixelWidth, 125);
  EXPECT_EQ(v.pixelHeight, 62);
  EXPECT_EQ(v.displayScale, 8);
  EXPECT_EQ(v.crop.width, 0.06103515625);
}

TEST(PreviewViewport, CropAlwaysInsideTheFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 1e-12 below allows for rounding in x + width.
  const double centres[][2] = {{-5, -5}, {5, 5}, {nan, nan}, {0.999, 0.001}};
  for (int p : PreviewZoom::levels) {
    for (const auto& c : centres) {
      const auto v =
          PreviewViewport::make(2048, 1080, 1000, 500, PreviewZoom::percent(p), c[0], c[1]);
      EXPECT_GE(v.crop.x, 0) << p;
      EXPECT_GE(v.crop.y, 0) << p;
      EXPECT_LE(v.crop.x + v.crop.width, 1.0 + 1e-12) << p;
      EXPECT_LE(v.crop.y + v.crop.height, 1.0 + 1e-12) << p;
    }
  }
}

TEST(PreviewZoom, Steps) {
  const auto fit = PreviewZoom::fit();
  const auto pct = PreviewZoom::percent;
  // From fit at 23.14 %, the step up is 25 and the step down stays fit. At 99.5 % the 100 step is
  // passed over both ways. 25 and 400 stay put at the ends, and 399 counts as the top step.
  struct Case {
    PreviewZoom from;
    double fitPercent;
    PreviewZoom in, out;
  } cases[] = {
      {fit, 23.14, pct(25), fit},
      {fit, 99.5, pct(200), pct(50)},
      {pct(400), 23.14, pct(400), pct(200)},
      {pct(100), 23.14, pct(200), pct(50)},
      {pct(26), 23.14, pct(50), pct(25)},
      {pct(25), 23.14, pct(50), pct(25)},
      {pct(399), 23.14, pct(399), pct(200)},  // within 1 % of the top step
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.zoomedIn(c.fitPercent), c.in) << c.from.percentValue() << " " << c.fitPercent;
    EXPECT_EQ(c.from.zoomedOut(c.fitPercent), c.out)
        << c.from.percentValue() << " " << c.fitPercent;
  }
  // Fit reports percentValue 0, yet it differs from percent(0) because the variant holds another
  // alternative.
  EXPECT_NE(fit, pct(0));
}

TEST(PreviewViewport, Panning) {
  using Center = PreviewViewport::Center;
  const auto pct = PreviewZoom::percent;
  // From the centre, 100 view pixels at 100 % are 50 quads, moving the centre 50/2048 =
  // 0.0244140625 against the drag. 108 pixels at 50 % are 108 quads, or 0.1 of the height. Huge
  // drags stop at 0 and 1.
  struct Case {
    double dx, dy;
    PreviewZoom zoom;
    Center expected;
  } cases[] = {
      {100, 0, pct(100), {0.4755859375, 0.5}}, {1e9, -1e9, pct(100), {0, 1}},
      {-1e9, 1e9, pct(100), {1, 0}},           {500, 500, PreviewZoom::fit(), {0.5, 0.5}},
      {0, 108, pct(50), {0.5, 0.4}},
  };
  for (const auto& c : cases) {
    const Center got = PreviewViewport::pannedCenter(0.5, 0.5, c.dx, c.dy, 2048, 1080, c.zoom);
    EXPECT_DOUBLE_EQ(got.x, c.expected.x) << c.dx;
    EXPECT_DOUBLE_EQ(got.y, c.expected.y) << c.dy;
  }
}

}  // namespace
}  // namespace kestrune
