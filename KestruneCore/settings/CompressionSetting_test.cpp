/*
 * Tests the preset tables, BppTarget clamping, rounding and slider top, per-clip and shared target
 * resolution, hashing of amounts, setting names, and develop frame sizes. Most tests are case
 * tables checked in a loop.
 */
#include "KestruneCore/settings/CompressionSetting.h"

#include <cmath>
#include <limits>
#include <vector>

#include <QSet>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Short unit names keep the case tables on one line each.
constexpr auto bpp = AmountUnit::bitsPerPixel;
constexpr auto sig = AmountUnit::sigma;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Builds an exact target without clamping or rounding.
BppTarget tenths(qint64 t) { return BppTarget::fromTenths(t); }

TEST(Preset, RawValuesAndTable) {
  EXPECT_EQ(allCases<Preset>().size(), 4u);
  EXPECT_EQ(allCases<Preset>()[0], Preset::lossless);
  EXPECT_EQ(allCases<Preset>()[3], Preset::strong);
  EXPECT_EQ(rawValue(Preset::medium), "medium");
  EXPECT_EQ(displayName(Preset::lossless), "Lossless");
  EXPECT_EQ(fromRawValue<Preset>(u"strong"), Preset::strong);
  // Raw values match case-sensitively, and an empty string matches no preset.
  EXPECT_EQ(fromRawValue<Preset>(u"Strong"), std::nullopt);
  EXPECT_EQ(fromRawValue<Preset>(u""), std::nullopt);
  EXPECT_EQ(fraction(Preset::lossless), std::nullopt);
  EXPECT_EQ(fraction(Preset::light), 0.75);
  EXPECT_EQ(sigma(Preset::strong), 1.2);
}

TEST(BppTarget, ClampsAndRoundsToTenths) {
  struct Case {
    double value;
    AmountUnit unit;
    qint64 tenths;
  };
  // The bpp limits are 0.5 and 8.0, and the σ limits are 0.3 and 2.0. Note that -inf gives 80
  // tenths, not the lower limit, and that 2.25 rounds up to 23 tenths.
  const Case cases[] = {
      {nan, bpp, 80}, {inf, bpp, 80},  {-inf, bpp, 80}, {0.1, bpp, 5},  {0.5, bpp, 5},
      {-3, bpp, 5},   {7.96, bpp, 80}, {7.94, bpp, 79}, {9.0, bpp, 80}, {2.25, bpp, 23},
      {2.5, bpp, 25}, {5.0, sig, 20},  {0.1, sig, 3},   {nan, sig, 20}, {1.04, sig, 10},
      {8.0, bpp, 80}, {0.54, bpp, 5},  {0.56, bpp, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BppTarget(c.value, c.unit).tenths, c.tenths) << c.value;
  }
  EXPECT_EQ(tenths(25).value(), 2.5);
  EXPECT_LT(tenths(12), tenths(13));
  EXPECT_EQ(BppTarget::minimum(), 0.5);
  EXPECT_EQ(BppTarget::maximum(), 8.0);
}

TEST(BppTarget, HighestUseful) {
  struct Case {
    std::vector<double> sources;
    AmountUnit unit;
    qint64 tenths;
  };
  // A source of 3.0 gives 2.9, not 3.0, so the slider top stays below the source. Finite values
  // win over NaN: NaN and 4.2 give 4.1.
  const Case cases[] = {
      {{}, bpp, 80},    {{3.0}, bpp, 29},      {{3.04}, bpp, 30},     {{0.3}, bpp, 5},
      {{9.5}, bpp, 80}, {{nan, 4.2}, bpp, 41}, {{nan, inf}, bpp, 80}, {{1.0, 2.55, 2.0}, bpp, 25},
      {{0.1}, sig, 20}, {{}, sig, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BppTarget::highestUseful(c.sources, c.unit).tenths, c.tenths);
  }
}

TEST(CompressionAmount, ResolvesOneClip) {
  using R = ResolvedTarget;
  struct Case {
    CompressionAmount amount;
    double source;
    AmountUnit unit;
    ResolvedTarget expected;
  };
  const auto light = CompressionAmount::preset(Preset::light);
  const auto medium = CompressionAmount::preset(Preset::medium);
  const auto strong = CompressionAmount::preset(Preset::strong);
  const auto lossless = CompressionAmount::preset(Preset::lossless);
  // The strong preset on 1.0 gives 0.35, which clamps to 5 tenths; on 0.6 it gives 0.21, which
  // also clamps to 5 tenths, and 0.6 > 0.5 so the result stays lossy.
  const Case cases[] = {
      {light, 1.0, bpp, R::bpp(tenths(8))},
      {medium, 1.0, bpp, R::bpp(tenths(6))},
      {strong, 1.0, bpp, R::bpp(tenths(5))},
      {light, 0.6, bpp, R::bpp(tenths(5))},
      {strong, 0.6, bpp, R::bpp(tenths(5))},
      {light, 0.5, bpp, R::lossless()},
      {strong, 0.5, bpp, R::lossless()},
      {lossless, 4.0, bpp, R::lossless()},
      {CompressionAmount::manual(tenths(25)), 2.0, bpp, R::lossless()},
      {CompressionAmount::manual(tenths(25)), 2.5, bpp, R::lossless()},
      {CompressionAmount::manual(tenths(25)), 3.0, bpp, R::bpp(tenths(25))},
      // A NaN source never counts as at or below the target.
      {CompressionAmount::manual(tenths(25)), nan, bpp, R::bpp(tenths(25))},
      {light, nan, bpp, R::bpp(tenths(80))},
      {light, 2.0, sig, R::sigma(tenths(4))},
      {medium, 0.1, sig, R::sigma(tenths(8))},
      {strong, 9.0, sig, R::sigma(tenths(12))},
      {lossless, 2.0, sig, R::lossless()},
      {CompressionAmount::manual(tenths(7)), 0.1, sig, R::sigma(tenths(7))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.amount.resolve(c.source, c.unit), c.expected) << c.source;
  }
  EXPECT_EQ(R::bpp(tenths(25)).engineBpp(), 2.5);
  EXPECT_EQ(R::sigma(tenths(25)).engineBpp(), 0.0);
  EXPECT_EQ(R::lossless().engineBpp(), 0.0);
  // Equal tenths in different kinds still differ.
  EXPECT_NE(R::bpp(tenths(25)), R::sigma(tenths(25)));
}

TEST(CompressionAmount, CommonTarget) {
  struct Case {
    CompressionAmount amount;
    std::vector<double> sources;
    AmountUnit unit;
    std::optional<qint64> tenths;
  };
  const auto light = CompressionAmount::preset(Preset::light);
  const auto lossless = CompressionAmount::preset(Preset::lossless);
  // Light on 2.4 gives 1.8, so two 2.4 sources share 18 tenths. A 0.5 source clamps to 0.5 and
  // would be lossless, which removes any common target.
  const Case cases[] = {
      {light, {2.4, 2.4}, bpp, 18},
      {light, {2.4, 2.5}, bpp, std::nullopt},
      {light, {}, bpp, std::nullopt},
      {CompressionAmount::manual(tenths(12)), {}, bpp, 12},
      {CompressionAmount::manual(tenths(12)), {0.1, 9.0}, sig, 12},
      {lossless, {3.0}, bpp, std::nullopt},
      {light, {0.5, 0.5}, bpp, std::nullopt},  // every clip would be lossless
      {light, {2.4, 0.5}, bpp, std::nullopt},
      {light, {nan}, bpp, 80},  // a non-finite product counts as 8.0
      {CompressionAmount::preset(Preset::medium), {}, sig, 8},
      {lossless, {}, sig, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = c.amount.commonTarget(c.sources, c.unit);
    EXPECT_EQ(t ? std::optional<qint64>(t->tenths) : std::nullopt, c.tenths);
  }
}

TEST(CompressionAmount, EqualityAndHashing) {
  const auto a = CompressionAmount::manual(tenths(25));
  EXPECT_EQ(a, CompressionAmount::manual(tenths(25)));
  EXPECT_NE(a, CompressionAmount::manual(tenths(26)));
  EXPECT_NE(CompressionAmount::preset(Preset::light), CompressionAmount::preset(Preset::medium));
  EXPECT_EQ(qHash(a, 7), qHash(CompressionAmount::manual(tenths(25)), 7));
  QSet<size_t> hashes;
  for (Preset p : allCases<Preset>()) hashes.insert(qHash(CompressionAmount::preset(p)));
  hashes.insert(qHash(a));
  // Four presets plus one manual target make five distinct hashes.
  EXPECT_EQ(hashes.size(), 5);
}

TEST(CompressionSetting, NamesOfASetting) {
  struct Case {
    CompressionSetting setting;
    AmountUnit unit;
    QString amountTag;
  };
  // The amount tag ignores resolution; only tag and folderName add " 4K".
  const Case cases[] = {
      {{CompressionAmount::preset(Preset::light), OutputResolution::original}, bpp, "Light"},
      {{CompressionAmount::manual(tenths(25)), OutputResolution::original}, bpp, "2.5bpp"},
      {{CompressionAmount::manual(tenths(80)), OutputResolution::uhd4K}, bpp, "8.0bpp"},
      {{CompressionAmount::manual(tenths(8)), OutputResolution::original}, sig, "0.8sigma"},
      {{CompressionAmount::preset(Preset::strong), OutputResolution::original}, sig, "Strong"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.setting.amountTag(c.unit), c.amountTag);

  const CompressionSetting losslessUhd{CompressionAmount::preset(Preset::lossless),
                                       OutputResolution::uhd4K};
  EXPECT_EQ(losslessUhd.tag(), "Lossless 4K");
  EXPECT_EQ(losslessUhd.folderName(), "Compressed Lossless 4K");
  const CompressionSetting manual{CompressionAmount::manual(tenths(25)), OutputResolution::uhd4K};
  EXPECT_EQ(manual.folderName(), "Compressed 2.5bpp 4K");
  EXPECT_EQ(CompressionSetting::defaultSetting().folderName(), "Compressed Light");
  EXPECT_EQ(
      CompressionSetting::defaultSetting(),
      (CompressionSetting{CompressionAmount::preset(Preset::light), OutputResolution::original}));
}

TEST(OutputResolution, DevelopSizes) {
  struct Case {
    OutputResolution resolution;
    quint32 width, height;
    DevelopSize expected;
  };
  const auto orig = OutputResolution::original;
  const auto uhd = OutputResolution::uhd4K;
  // For 4K on 6060x3410, 3410*3840/6060*0.5 is about 1080.4, which rounds to 1080 and gives 2160.
  // An odd 4097x2161 becomes 4096 by 2160.
  const Case cases[] = {
      {orig, 4096, 2160, {4096, 2160}},
      {uhd, 4096, 2160, {3840, 2026}},
      {orig, 6060, 3410, {6060, 3410}},
      {uhd, 6060, 3410, {3840, 2160}},
      {orig, 17, 9, {16, 8}},
      {orig, 4097, 2161, {4096, 2160}},
      {orig, 0, 100, {16, 1600}},  // width 0 counts as 1 in the ratio
      {orig, 0, 0, {16, 2}},
      {uhd, 1, 0xFFFFFFFFu, {3840, 16492674412800}},
      {orig, 0xFFFFFFFFu, 1, {4294967294, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(developSize(c.resolution, c.width, c.height), c.expected)
        << c.width << "x" << c.height;
  }
  EXPECT_EQ(developWidth(uhd), 3840);
  EXPECT_EQ(developWidth(orig), 0);
  EXPECT_EQ(engineValue(uhd), 4);
  EXPECT_EQ(engineValue(orig), 0);
}

}  // namespace
}  // namespace kestrune
