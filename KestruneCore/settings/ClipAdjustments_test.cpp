/*
 * Tests ClipAdjustments against exact expected parameter texts. Each text must also parse back to
 * the same dictionary that json() builds. Further tests check that integers and doubles stay apart
 * in the dictionary, that NaN is written as null, how a curve adapts across codecs, that every
 * field counts in equality and hashing, and the values of the control limits.
 */
#include "KestruneCore/settings/ClipAdjustments.h"

#include <limits>

#include <QSet>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Builds an all-absent value and lets the lambda set fields, so each case states only what it
// changes.
ClipAdjustments with(auto&& edit) {
  ClipAdjustments a;
  edit(a);
  return a;
}

// The first three cases show each codec's default curve for an as-shot value: crm gives rec709,
// nraw gives nlog, r3dNE gives log3g10.
TEST(ClipAdjustments, ParametersJsonTexts) {
  struct Case {
    ClipAdjustments adjustments;
    ClipCodec codec;
    const char* text;
  };
  const Case cases[] = {
      {ClipAdjustments::asShot(), ClipCodec::crm, R"({"output":"rec709"})"},
      {ClipAdjustments::asShot(), ClipCodec::nraw, R"({"output":"nlog"})"},
      {ClipAdjustments::asShot(), ClipCodec::r3dNE, R"({"output":"log3g10"})"},
      {with([](auto& a) {
         // Whole doubles gain ".0": kelvin 5600 is written 5600.0 and tint -3 is written -3.0. The
         // keys come out sorted even though the fields are set in another order.
         a.exposure = 0.5;
         a.kelvin = 5600;
         a.tint = -3;
       }),
       ClipCodec::crm, R"({"exposure":0.5,"kelvin":5600.0,"output":"rec709","tint":-3.0})"},
      // An explicit curve is written as set, even one the codec does not offer.
      {with([](auto& a) { a.output = DevelopOutput::log3g10; }), ClipCodec::crm,
       R"({"output":"log3g10"})"},
      {with([](auto& a) { a.chromaNR = false; }), ClipCodec::crm,
       R"({"chroma_nr":false,"output":"rec709"})"},
      {with([](auto& a) { a.iso = 800; }), ClipCodec::crm, R"({"iso":800,"output":"rec709"})"},
      {with([](auto& a) { a.saturation = 0.1 + 0.2; }), ClipCodec::crm,
       R"({"output":"rec709","saturation":0.30000000000000004})"},
      {with([](auto& a) { a.exposure = 0.0; }), ClipCodec::crm,
       R"({"exposure":0.0,"output":"rec709"})"},
      {with([](auto& a) { a.exposure = -0.0; }), ClipCodec::crm,
       R"({"exposure":-0.0,"output":"rec709"})"},
      {with([](auto& a) { a.lut = QUrl::fromLocalFile("/Users/me/My LUTs/a%20b.cube"); }),
       ClipCodec::crm, R"({"lut":"\/Users\/me\/My LUTs\/a%20b.cube","output":"rec709"})"},
      {with([](auto& a) {
         // Covers every kind of escape at once. The quote becomes \", the backslash becomes \\,
         // the tab becomes \t and "/" becomes \/, while the non-ASCII characters pass through
         // unchanged.
         a.lut = QUrl::fromLocalFile(QString::fromUtf8("/l/\"q\"\\x\tz顏色.cube"));
       }),
       ClipCodec::crm, "{\"lut\":\"\\/l\\/\\\"q\\\"\\\\x\\tz顏色.cube\",\"output\":\"rec709\"}"},
      {with([](auto& a) {
         // All eleven fields are set, so the expected text shows the full key order and the enum
         // raw values such as "very_soft".
         a.output = DevelopOutput::nlog;
         a.iso = 1600;
         a.kelvin = 4300.5;
         a.tint = 12.25;
         a.exposure = -1.5;
         a.toneMap = ToneMap::medium;
         a.rollOff = RollOff::verySoft;
         a.saturation = 1.2;
         a.chromaNR = true;
         a.lensCorrection = true;
         a.lut = QUrl::fromLocalFile("/x.cube");
       }),
       ClipCodec::nraw,
       R"({"chroma_nr":true,"exposure":-1.5,"iso":1600,"kelvin":4300.5,"lens_correction":true,)"
       R"("lut":"\/x.cube","output":"nlog","roll_off":"very_soft","saturation":1.2,"tint":12.25,)"
       R"("tone_map":"medium"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.adjustments.jsonString(c.codec), QString::fromUtf8(c.text));
    // The text is JSON, and it says what the dictionary form says.
    const auto parsed = nlohmann::json::parse(c.adjustments.jsonString(c.codec).toStdString());
    EXPECT_EQ(parsed, c.adjustments.json(c.codec)) << c.text;
  }
}

// Four fields are set, plus the output that is always present, which gives the five keys counted
// below.
TEST(ClipAdjustments, DictionaryKeepsIntegersApartFromDoubles) {
  const auto a = with([](auto& a) {
    a.iso = 800;
    a.kelvin = 5600;
    a.lensCorrection = false;
    a.toneMap = ToneMap::none;
  });
  const nlohmann::json j = a.json(ClipCodec::crm);
  EXPECT_TRUE(j.at("iso").is_number_integer());
  EXPECT_TRUE(j.at("kelvin").is_number_float());
  EXPECT_EQ(j.at("lens_correction"), false);
  EXPECT_EQ(j.at("tone_map"), "none");
  EXPECT_EQ(j.at("output"), "rec709");
  EXPECT_EQ(j.size(), 5u);
  // As shot on nraw, only the default curve key remains.
  EXPECT_EQ(ClipAdjustments::asShot().json(ClipCodec::nraw), nlohmann::json({{"output", "nlog"}}));
}

// NaN has no JSON form, so the text holds null and still parses as valid JSON.
TEST(ClipAdjustments, NonFiniteDoublesStayValidJson) {
  const auto a = with([](auto& a) { a.kelvin = std::numeric_limits<double>::quiet_NaN(); });
  EXPECT_EQ(a.jsonString(ClipCodec::crm), R"({"kelvin":null,"output":"rec709"})");
  EXPECT_TRUE(nlohmann::json::accept(a.jsonString(ClipCodec::crm).toStdString()));
}

TEST(ClipAdjustments, AdaptedToAnotherCodec) {
  using D = DevelopOutput;
  struct Case {
    std::optional<D> output;
    ClipCodec from, to;
    D expected;
  };
  // For example, nlog on nraw moved to r3dNE becomes log3g10, while log3g10 moved to nraw is kept.
  const Case cases[] = {
      {D::nlog, ClipCodec::nraw, ClipCodec::r3dNE, D::log3g10},
      {D::nlog, ClipCodec::nraw, ClipCodec::crm, D::rec709},
      {D::log3g10, ClipCodec::r3dNE, ClipCodec::crm, D::rec709},
      {std::nullopt, ClipCodec::nraw, ClipCodec::crm, D::rec709},
      {std::nullopt, ClipCodec::crm, ClipCodec::crm, D::rec709},
      {std::nullopt, ClipCodec::r3dNE, ClipCodec::nraw, D::log3g10},
      {D::log3g10, ClipCodec::r3dNE, ClipCodec::nraw, D::log3g10},
      {D::rec709, ClipCodec::nraw, ClipCodec::r3dNE, D::rec709},
      {std::nullopt, ClipCodec::nraw, ClipCodec::nraw, D::nlog},
  };
  for (const auto& c : cases) {
    ClipAdjustments a;
    a.output = c.output;
    a.kelvin = 3200;
    // Each case sets kelvin so the test can check that adapting changes only the curve.
    const ClipAdjustments b = a.adapted(c.from, c.to);
    EXPECT_EQ(b.output, c.expected);
    EXPECT_EQ(b.kelvin, 3200);
  }
  // Even the same codec makes the curve explicit, so the result is no longer as shot.
  const auto same = ClipAdjustments::asShot().adapted(ClipCodec::crm, ClipCodec::crm);
  EXPECT_FALSE(same.isAsShot());
  EXPECT_TRUE(ClipAdjustments::asShot().isAsShot());
  // The copy now holds rec709 explicitly, so even an nraw lookup returns rec709 instead of nraw's
  // default nlog.
  EXPECT_EQ(same.outputFor(ClipCodec::nraw), DevelopOutput::rec709);
  EXPECT_EQ(ClipAdjustments::asShot().outputFor(ClipCodec::nraw), DevelopOutput::nlog);
}

TEST(ClipAdjustments, EveryFieldTakesPartInEqualityAndHash) {
  const ClipAdjustments base;
  // Each variant sets exactly one field, so a field left out of operator== or qHash would make its
  // variant equal to base or share base's hash.
  const ClipAdjustments variants[] = {
      with([](auto& a) { a.output = DevelopOutput::rec709; }),
      with([](auto& a) { a.iso = 800; }),
      with([](auto& a) { a.kelvin = 5600; }),
      with([](auto& a) { a.tint = 1; }),
      with([](auto& a) { a.exposure = 1; }),
      with([](auto& a) { a.toneMap = ToneMap::low; }),
      with([](auto& a) { a.rollOff = RollOff::hard; }),
      with([](auto& a) { a.saturation = 1; }),
      with([](auto& a) { a.chromaNR = true; }),
      with([](auto& a) { a.lensCorrection = true; }),
      with([](auto& a) { a.lut = QUrl::fromLocalFile("/a.cube"); }),
  };
  QSet<size_t> hashes{qHash(base)};
  for (const auto& v : variants) {
    EXPECT_NE(v, base);
    EXPECT_FALSE(v.isAsShot());
    hashes.insert(qHash(v));
  }
  // Twelve is base plus the eleven variants, all with distinct hashes.
  EXPECT_EQ(hashes.size(), 12);
  // A set value of 0 or false differs from an absent one.
  EXPECT_NE(with([](auto& a) { a.chromaNR = false; }), base);
  // A set 0.0 must hash differently from an absent exposure, which the presence flag in
  // hashOptional provides.
  EXPECT_NE(qHash(with([](auto& a) { a.exposure = 0.0; })), qHash(base));
}

TEST(ClipAdjustments, ControlLimits) {
  EXPECT_EQ(ClipAdjustments::isoChoices.front(), 50);
  EXPECT_EQ(ClipAdjustments::isoChoices.back(), 25600);
  // isoChoices must be sorted ascending, with 50 first and 25600 last.
  EXPECT_TRUE(
      std::is_sorted(ClipAdjustments::isoChoices.begin(), ClipAdjustments::isoChoices.end()));
  EXPECT_EQ(ClipAdjustments::kelvinRange, (ClosedRange{2000, 10000}));
  EXPECT_EQ(ClipAdjustments::tintRange, (ClosedRange{-100, 100}));
  EXPECT_EQ(ClipAdjustments::exposureRange, (ClosedRange{-8, 8}));
  EXPECT_EQ(ClipAdjustments::saturationRange, (ClosedRange{0, 2}));
}

}  // namespace
}  // namespace kestrune
