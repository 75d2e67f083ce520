/*
 * Checks the engine's default develop failures and the composite's forwarding with two stub
 * engines, the equality rules of the request records, and the σ overlay's range, colour scale,
 * lookup table and whole-image output, then the grayscale conversion. The fixture fixes the texts
 * to English so that the default error message can be compared as a plain string.
 */
#include "KestruneCore/preview/PreviewEngine.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "KestruneCore/TestSupport_testonly.h"

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// Members are destroyed in reverse declaration order, so the language is put back before the
// store.
class EnglishTexts : public ::testing::Test {
 protected:
  // Put back as found when the test ends.
  const testing::ScopedStandardStore store_{std::make_shared<MemoryStore>()};
  const testing::ScopedLanguage language_{AppLanguage::Choice::english};
};

// An engine with only the two required operations; it counts its calls.
struct RawOnlyEngine : PreviewEngine {
  // Counts render calls so the composite test can tell which engine a call reached.
  int renders = 0;
  EngineResult<PreviewResult> render(const PreviewRequest& request) override {
    ++renders;
    PreviewResult r;
    // Echoes the request's width and frame into the result so the forwarded arguments can be
    // checked.
    r.width = request.pixelWidth;
    r.frames = request.frame;
    return r;
  }
  EngineResult<ThumbnailImage> thumbnail(const QUrl&, qint64 frame, qint64 width) override {
    // The frame lands in height, so one comparison shows both arguments arrived in place.
    return ThumbnailImage{width, frame, {}};
  }
};

// Overrides developInfo and whiteBalance but not developFrame, which keeps the base class failure.
struct FailingDevelopEngine : RawOnlyEngine {
  EngineResult<DevelopInfo> developInfo(const QUrl&) override {
    return std::unexpected(EngineError::failed("無法開啟"));
  }
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& r) override {
    // kelvin and tint echo the request's x and y, showing that the request reached this engine.
    return WhiteBalanceResult{r.x, r.y, 1, 2};
  }
};

using PreviewEngineDefaults = EnglishTexts;

TEST_F(PreviewEngineDefaults, DevelopOperationsFailWithoutHevcPreview) {
  RawOnlyEngine engine;
  const EngineError expected = EngineError::failed("This preview engine has no H.265 preview");
  EXPECT_EQ(engine.developInfo(QUrl::fromLocalFile("/c.crm")).error(), expected);
  // Empty requests are enough, because the defaults ignore their arguments.
  EXPECT_EQ(engine.developFrame({}).error(), expected);
  EXPECT_EQ(engine.whiteBalance({}).error(), expected);
}

TEST_F(PreviewEngineDefaults, CompositeForwardsEachOperationToItsEngine) {
  auto raw = std::make_shared<RawOnlyEngine>();
  auto develop = std::make_shared<FailingDevelopEngine>();
  CompositePreviewEngine composite(raw, develop);

  PreviewRequest request;
  request.pixelWidth = 640;
  request.frame = 7;
  const auto rendered = composite.render(request);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->width, 640);
  EXPECT_EQ(raw->renders, 1);
  // The develop engine is a RawOnlyEngine too, so its own counter shows that render did not go to
  // it.
  EXPECT_EQ(develop->renders, 0);

  EXPECT_EQ(composite.thumbnail({}, 3, 480).value(), (ThumbnailImage{480, 3, {}}));
  // The develop engine's own failure passes through unchanged.
  EXPECT_EQ(composite.developInfo({}).error(), EngineError::failed("無法開啟"));
  // The develop engine inherits the default for what it does not offer.
  EXPECT_EQ(composite.developFrame({}).error().message, "This preview engine has no H.265 preview");
  // whiteBalance reaches the develop engine's override, so 0.25 and 0.75 come back as kelvin and
  // tint.
  WhiteBalanceRequest wb;
  wb.x = 0.25;
  wb.y = 0.75;
  EXPECT_EQ(composite.whiteBalance(wb).value(), (WhiteBalanceResult{0.25, 0.75, 1, 2}));
}

TEST(PreviewRecords, EqualityRules) {
  EXPECT_EQ(PreviewCrop::full(), (PreviewCrop{0, 0, 1, 1}));

  DevelopPreviewRequest a;
  a.clip = QUrl::fromLocalFile("/v/a.crm");
  a.frame = 40;
  a.pixelWidth = 1200;
  DevelopPreviewRequest b = a;
  b.nextFrame = 41;
  EXPECT_EQ(a, b) << "the next-frame hint is not part of the request";

  // Each of these fields changed on its own makes the requests differ.
  DevelopPreviewRequest c = a;
  c.view709 = true;
  EXPECT_NE(a, c);
  DevelopPreviewRequest d = a;
  d.crop = {0.1, 0, 0.5, 0.5};
  EXPECT_NE(a, d);
  DevelopPreviewRequest e = a;
  e.adjustments.kelvin = 3200;
  EXPECT_NE(a, e);

  // A default result carries none of the optional σ parts.
  const PreviewResult plain;
  EXPECT_FALSE(plain.sigma);
  EXPECT_FALSE(plain.sigmaUnavailableReason);
  EXPECT_FALSE(plain.statistics);
  EXPECT_FALSE(plain.noise);
}

TEST(SigmaOverlay, RangeFollowsTheGain) {
  // Gain 4 narrows the scale to 0.25 through 1, while 0, 1 and −3 all count as 1 and give 1
  // through 4.
  struct Case {
    int gain;
    double lower, upper;
  } cases[] = {{2, 0.5, 2}, {0, 1, 4}, {1, 1, 4}, {-3, 1, 4}, {4, 0.25, 1}};
  for (const auto& c : cases) {
    const ClosedRange r = SigmaOverlay::range(c.gain);
    EXPECT_EQ(r.lower, c.lower) << c.gain;
    EXPECT_EQ(r.upper, c.upper) << c.gain;
  }
}

TEST(SigmaOverlay, ColourScale) {
  using SigmaOverlay::Color;
  // At gain 2, σ 2.0 becomes 4 and takes the last stop; 1.5 at gain 1 sits halfway between the
  // first two stops; NaN gives nothing at any gain.
  struct Case {
    float sigma;
    int gain;
    std::optional<Color> expected;
  } cases[] = {
      {0.99f, 1, std::nullopt},
      {1.0f, 1, Color{255, 230, 0, 0.5}},
      {1.5f, 1, Color{255, 168, 0, 0.575}},
      {2.0f, 2, Color{176, 0, 255, 0.85}},
      {2.0f, 1, Color{255, 106, 0, 0.65}},
      {3.0f, 1, Color{255, 0, 102, 0.75}},
      {100.0f, 1, Color{176, 0, 255, 0.85}},
      {std::numeric_limits<float>::infinity(), 1, Color{176, 0, 255, 0.85}},
      {-std::numeric_limits<float>::infinity(), 1, std::nullopt},
      {std::numeric_limits<float>::quiet_NaN(), 1, std::nullopt},
      {std::numeric_limits<float>::quiet_NaN(), 8, std::nullopt},
      {0.5f, 0, std::nullopt},  // a gain of 0 counts as 1
  };
  for (const auto& c : cases) {
    const auto got = SigmaOverlay::color(c.sigma, c.gain);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.sigma << " gain " << c.gain;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->red, c.expected->red) << c.sigma;
    EXPECT_DOUBLE_EQ(got->green, c.expected->green) << c.sigma;
    EXPECT_DOUBLE_EQ(got->blue, c.expected->blue) << c.sigma;
    EXPECT_DOUBLE_EQ(got->opacity, c.expected->opacity) << c.sigma;
  }
}

// Table entry i is what a value of 1 + 3i/255 gets at gain 1.
std::array<int, 4> entry(int i) {
  // A one-value overlay at gain 1: (v − 1) / 3 × 255 gives back i before rounding, so the pixel
  // holds table entry i.
  const float v = static_cast<float>(1.0 + 3.0 * i / 255.0);
  const QByteArray px = SigmaOverlay::rgba(std::span(&v, 1), 1);
  return {quint8(px[0]), quint8(px[1]), quint8(px[2]), quint8(px[3])};
}

// Entry 0 is the first stop at half opacity, 255 × 0.5 = 127.5 stored as 128; entry 255 is the
// last stop, 176 × 0.85 = 149.6 stored as 150, with alpha 216.75 stored as 217.
TEST(SigmaOverlay, TableEntries) {
  struct Case {
    int index;
    std::array<int, 4> rgba;
  } cases[] = {{0, {128, 115, 0, 128}},   {42, {146, 97, 0, 146}},  {85, {166, 69, 0, 166}},
               {128, {179, 37, 36, 179}}, {170, {191, 0, 77, 191}}, {212, {173, 0, 142, 204}},
               {255, {150, 0, 217, 217}}};
  for (const auto& c : cases) EXPECT_EQ(entry(c.index), c.rgba) << c.index;
}

TEST(SigmaOverlay, ImageOverlay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.4f, 0.5f, 2.0f, nan};
  // At gain 2, 0.4 becomes 0.8 and stays transparent, 0.5 becomes 1 and takes entry 0, 2.0 becomes
  // 4 and takes entry 255, and NaN stays transparent.
  const QByteArray out = SigmaOverlay::rgba(values, 2);
  ASSERT_EQ(out.size(), 16);
  const auto px = [&](int j) {
    return std::array<int, 4>{quint8(out[4 * j]), quint8(out[4 * j + 1]), quint8(out[4 * j + 2]),
                              quint8(out[4 * j + 3])};
  };
  EXPECT_EQ(px(0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(1), entry(0));
  EXPECT_EQ(px(2), entry(255));
  EXPECT_EQ(px(3), (std::array<int, 4>{0, 0, 0, 0}));

  EXPECT_TRUE(SigmaOverlay::rgba({}, 2).isEmpty());

  const std::vector<float> extremes{inf, -inf, 1e30f, -1.0f};
  // 1e30 and infinity both land at or past index 255; −infinity and −1 are below 1 and stay zero.
  const QByteArray e = SigmaOverlay::rgba(extremes, 1);
  ASSERT_EQ(e.size(), 16);
  EXPECT_EQ(e.mid(0, 4), e.mid(8, 4)) << "infinity takes the last entry";
  EXPECT_EQ(e.mid(4, 4), QByteArray(4, '\0'));
  EXPECT_EQ(e.mid(12, 4), QByteArray(4, '\0'));
}

// 54 and 182 are 0.2126 × 255 and 0.7152 × 255 rounded; a 6-byte input keeps its partial pixel,
// and 3 bytes or none come back unchanged.
TEST(Grayscale, LumaIntoColourAlphaKept) {
  struct Case {
    QByteArray in;
    QByteArray out;
  } cases[] = {
      {QByteArray("\xff\x00\x00\x4d", 4), QByteArray("\x36\x36\x36\x4d", 4)},  // 54
      {QByteArray("\x00\xff\x00\xff", 4), QByteArray("\xb6\xb6\xb6\xff", 4)},  // 182
      {QByteArray("\xff\xff\xff\x00", 4), QByteArray("\xff\xff\xff\x00", 4)},
      {QByteArray("\x00\xff\x00\xff\x07\x09", 6), QByteArray("\xb6\xb6\xb6\xff\x07\x09", 6)},
      {QByteArray("\x10\x20\x30", 3), QByteArray("\x10\x20\x30", 3)},
      {QByteArray(), QByteArray()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PreviewResult::grayscale(c.in), c.out) << c.in.toHex().constData();
}

}  // namespace
}  // namespace kestrune
