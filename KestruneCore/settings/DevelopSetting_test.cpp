/*
 * Checks the bit rate formula, including its clamps and its handling of low, zero, NaN and
 * infinite frame rates. It then checks the clamping of typed custom Mb/s values, equality and
 * hashing, and the exact string tables of the develop enums and ClipCodec. Table tests print the
 * input on failure so a failing row can be found.
 */
#include "KestruneCore/settings/DevelopSetting.h"

#include <limits>

#include <QSet>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(HEVCBitrate, KbpsForSizeAndRate) {
  struct Case {
    HEVCBitrate bitrate;
    qint64 width, height;
    double fps;
    qint64 kbps;
  };
  const auto standard = HEVCBitrate::standard();
  const auto high = HEVCBitrate::high();
  // Rows trace the formula: 640×360 has size 230400/8294400 ≈ 0.028, far under the lower clamp;
  // 6060×3410 at 60 fps gives rate 2.4 and size ≈ 2.49, about 598000 for standard, so both kinds
  // hit their upper clamp. An infinite rate also ends at the upper clamp, and the custom rows
  // ignore size and rate entirely.
  const Case cases[] = {
      {standard, 3840, 2160, 25, 100000},
      {high, 3840, 2160, 25, 200000},
      {standard, 3840, 2160, 23.976, 95904},
      {high, 3840, 2160, 23.976, 191808},
      {standard, 1920, 1080, 25, 25000},
      {standard, 640, 360, 25, 8000},      // lower clamp
      {high, 640, 360, 25, 16000},         // lower clamp
      {high, 6060, 3410, 60, 800000},      // upper clamp
      {standard, 6060, 3410, 60, 400000},  // upper clamp
      {standard, 3840, 2160, 10, 50000},   // rates at or below 12.5 count as 12.5
      {standard, 3840, 2160, 12.5, 50000},
      {standard, 3840, 2160, 0, 50000},
      {standard, 3840, 2160, std::numeric_limits<double>::quiet_NaN(), 50000},
      {standard, 3840, 2160, std::numeric_limits<double>::infinity(), 400000},
      {HEVCBitrate::custom(5000), 3840, 2160, 25, 8000},
      {HEVCBitrate::custom(900000), 640, 360, 25, 800000},
      {HEVCBitrate::custom(123456), 1, 1, 1, 123456},
  };
  // Streaming width and fps into the failure message names the row, since several rows share a
  // size.
  for (const auto& c : cases) {
    EXPECT_EQ(c.bitrate.kbps(c.width, c.height, c.fps), c.kbps) << c.width << " " << c.fps;
  }
}

TEST(HEVCBitrate, CustomEntryIsClampedWhereItIsTyped) {
  struct Case {
    qint64 mbps;
    qint64 kbps;
  };
  // qint64's extremes check that the Mb/s value is clamped before it is multiplied by 1000; zero
  // and negatives end at the 8 Mb/s floor.
  const Case cases[] = {
      {5, 8000},
      {8, 8000},
      {100, 100000},
      {800, 800000},
      {801, 800000},
      {0, 8000},
      {-3, 8000},
      {std::numeric_limits<qint64>::max(), 800000},
      {std::numeric_limits<qint64>::min(), 8000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HEVCBitrate::customFromMbps(c.mbps), HEVCBitrate::custom(c.kbps)) << c.mbps;
  }
}

TEST(HEVCBitrate, EqualityAndHashing) {
  EXPECT_EQ(HEVCBitrate::custom(8000), HEVCBitrate::custom(8000));
  EXPECT_NE(HEVCBitrate::custom(8000), HEVCBitrate::custom(9000));
  EXPECT_NE(HEVCBitrate::standard(), HEVCBitrate::high());
  // standard also carries customKbps 0, so this shows that the kind alone decides equality.
  EXPECT_NE(HEVCBitrate::standard(), HEVCBitrate::custom(0));
  // Three distinct hashes show that the per-kind tags in qHash keep the kinds apart.
  QSet<size_t> hashes{qHash(HEVCBitrate::standard()), qHash(HEVCBitrate::high()),
                      qHash(HEVCBitrate::custom(8000))};
  EXPECT_EQ(hashes.size(), 3);
  EXPECT_TRUE(HEVCBitrate::inCustomRange(8000));
  EXPECT_TRUE(HEVCBitrate::inCustomRange(800000));
  EXPECT_FALSE(HEVCBitrate::inCustomRange(7999));
  EXPECT_FALSE(HEVCBitrate::inCustomRange(800001));
  // defaultSetting is the standard bit rate without constant bit rate; the flag alone makes a
  // difference.
  EXPECT_EQ(DevelopSetting::defaultSetting(), (DevelopSetting{HEVCBitrate::standard(), false}));
  EXPECT_NE(DevelopSetting::defaultSetting(), (DevelopSetting{HEVCBitrate::standard(), true}));
}

// Parsing is case-sensitive: only the exact raw value is accepted, and RollOff::verySoft is known
// only by its underscore spelling.
TEST(DevelopEnums, RawValuesMatchExactly) {
  EXPECT_EQ(fromRawValue<OutputFormat>(u"hevc"), OutputFormat::hevc);
  EXPECT_EQ(fromRawValue<OutputFormat>(u"HEVC"), std::nullopt);
  EXPECT_EQ(rawValue(OutputFormat::raw), "raw");
  EXPECT_EQ(fromRawValue<RollOff>(u"verySoft"), std::nullopt);
  EXPECT_EQ(fromRawValue<RollOff>(u"very_soft"), RollOff::verySoft);
  EXPECT_EQ(rawValue(RollOff::verySoft), "very_soft");
  EXPECT_EQ(displayName(RollOff::verySoft), "Very Soft");
  EXPECT_EQ(fromRawValue<ToneMap>(u"high"), ToneMap::high);
  EXPECT_EQ(displayName(ToneMap::low), "Low");
  EXPECT_EQ(fromRawValue<DevelopOutput>(u"log3g10"), DevelopOutput::log3g10);
  EXPECT_EQ(fromRawValue<DevelopOutput>(u"Log3G10"), std::nullopt);
  // Case counts follow the EnumCases arrays in the header.
  EXPECT_EQ(allCases<RollOff>().size(), 5u);
  EXPECT_EQ(allCases<ToneMap>().size(), 4u);
}

TEST(DevelopOutput, TableAndCurvesPerCodec) {
  struct Row {
    DevelopOutput output;
    const char* raw;
    const char* display;
    const char* tag;
    bool log;
  };
  const Row rows[] = {
      {DevelopOutput::rec709, "rec709", "Rec.709", "Rec709", false},
      {DevelopOutput::log3g10, "log3g10", "Log3G10", "Log3G10", true},
      {DevelopOutput::nlog, "nlog", "N-Log", "NLog", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rawValue(r.output), r.raw);
    EXPECT_EQ(displayName(r.output), r.display);
    EXPECT_EQ(tag(r.output), r.tag);
    EXPECT_EQ(isLog(r.output), r.log);
  }
  using D = DevelopOutput;
  // Every codec's default curve is also among its choices.
  EXPECT_EQ(choices(ClipCodec::nraw), (QList<D>{D::rec709, D::log3g10, D::nlog}));
  EXPECT_EQ(choices(ClipCodec::r3dNE), (QList<D>{D::rec709, D::log3g10}));
  EXPECT_EQ(choices(ClipCodec::crm), (QList<D>{D::rec709}));
  EXPECT_EQ(defaultOutput(ClipCodec::nraw), D::nlog);
  EXPECT_EQ(defaultOutput(ClipCodec::r3dNE), D::log3g10);
  EXPECT_EQ(defaultOutput(ClipCodec::crm), D::rec709);
}

TEST(DevelopInfo, EqualityComparesEveryField) {
  DevelopInfo a;
  a.camera = "EOS C70";
  a.kelvin = 5600;
  // Only Timecode's third argument differs below, showing that the timecode is compared by value
  // and not just by presence.
  a.timecode = Timecode(100, 25, false);
  DevelopInfo b = a;
  EXPECT_EQ(a, b);
  b.timecode = Timecode(100, 25, true);
  EXPECT_NE(a, b);
  // A set timecode against none is unequal, and two empty timecodes are equal.
  b.timecode.reset();
  EXPECT_NE(a, b);
  a.timecode.reset();
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.hasLensCorrection());
  a.lensCorrection = 3;
  EXPECT_TRUE(a.hasLensCorrection());
}

TEST(ClipCodec, RawAndDisplayNames) {
  // ClipCodec raw values are upper-case and differ from display names; for example, r3dNE is
  // stored as NR3D but shown as R3D NE.
  EXPECT_EQ(fromRawValue<ClipCodec>(u"CRM"), ClipCodec::crm);
  EXPECT_EQ(fromRawValue<ClipCodec>(u"crm"), std::nullopt);
  EXPECT_EQ(rawValue(ClipCodec::r3dNE), "NR3D");
  EXPECT_EQ(displayName(ClipCodec::r3dNE), "R3D NE");
  EXPECT_EQ(displayName(ClipCodec::nraw), "N-RAW");
}

}  // namespace
}  // namespace kestrune
