// The per-clip look of an H.265 output, and the parameters JSON made from it.
// Every field is optional; an absent field means as shot.
#pragma once

#include <array>
#include <optional>

#include <QHashFunctions>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "KestruneCore/clip/ClipCodec.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {

struct ClipAdjustments {
  std::optional<DevelopOutput> output;
  std::optional<qint64> iso;
  std::optional<double> kelvin;
  std::optional<double> tint;
  std::optional<double> exposure;
  std::optional<ToneMap> toneMap;
  std::optional<RollOff> rollOff;
  std::optional<double> saturation;
  std::optional<bool> chromaNR;
  std::optional<bool> lensCorrection;
  std::optional<QUrl> lut;  // a .cube file

  // Every field absent.
  static ClipAdjustments asShot() { return {}; }
  bool isAsShot() const { return *this == ClipAdjustments{}; }

  // The limits of the adjustment controls.
  static constexpr std::array<int, 28> isoChoices{
      50,   64,   80,   100,  125,  160,  200,  250,  320,  400,   500,   640,   800,   1000,
      1280, 1600, 2000, 2500, 3200, 4000, 5000, 6400, 8000, 10000, 12800, 16000, 20000, 25600};
  static constexpr ClosedRange kelvinRange{2000, 10000};
  static constexpr ClosedRange tintRange{-100, 100};
  static constexpr ClosedRange exposureRange{-8, 8};
  static constexpr ClosedRange saturationRange{0, 2};

  // The set curve, else the codec's default curve.
  DevelopOutput outputFor(ClipCodec codec) const;

  // A copy whose curve fits codec `to`: the curve (or `from`'s default) when
  // `to` offers it, else `to`'s default. The copy always sets `output`.
  ClipAdjustments adapted(ClipCodec from, ClipCodec to) const;

  // The dictionary form: "output" always, every other field only when set,
  // integers as integers and doubles as doubles, nothing rounded or clamped.
  nlohmann::json json(ClipCodec codec) const;

  // One line of compact JSON with the keys in ascending order, doubles in their
  // shortest round-trip form with ".0" on whole numbers, "/" written "\/".
  // Equal adjustments give byte-identical text. This is the --params value.
  QString jsonString(ClipCodec codec) const;

  friend bool operator==(const ClipAdjustments&, const ClipAdjustments&) = default;
};

size_t qHash(const ClipAdjustments& adjustments, size_t seed = 0);

}  // namespace kestrune
