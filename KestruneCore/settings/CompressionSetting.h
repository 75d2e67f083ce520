// How strongly a RAW job compresses and at which resolution, and the rules that
// turn an amount into one clip's target.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <variant>

#include <QHashFunctions>
#include <QString>

#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/settings/RawEnum.h"

namespace kestrune {

enum class Preset { lossless, light, medium, strong };

template <>
struct EnumCases<Preset> {
  static constexpr std::array values{Preset::lossless, Preset::light, Preset::medium,
                                     Preset::strong};
};
QString rawValue(Preset preset);                // "lossless", "light", ...
QString displayName(Preset preset);             // "Lossless", "Light", ... in every language
std::optional<double> fraction(Preset preset);  // share of the clip's own bpp kept
std::optional<double> sigma(Preset preset);     // the target under the σ unit

// A manual target in tenths of the unit (bits per pixel or σ).
struct BppTarget {
  qint64 tenths = 0;

  // Clamps to the unit's range (a non-finite value gives the maximum) and
  // rounds to tenths, halves away from zero.
  BppTarget(double value, AmountUnit unit);
  // An exact number of tenths, for targets already known to be in range.
  static constexpr BppTarget fromTenths(qint64 tenths) { return BppTarget(tenths, Raw{}); }

  double value() const { return static_cast<double>(tenths) / 10.0; }

  // The limits of the current edition's unit.
  static double minimum();
  static double maximum();

  // The top of the manual slider: the highest whole tenth below the largest
  // finite source value (2.0 under σ, 8.0 without a finite value).
  static BppTarget highestUseful(std::span<const double> sourceBpps, AmountUnit unit);

  friend bool operator==(const BppTarget&, const BppTarget&) = default;
  friend auto operator<=>(const BppTarget&, const BppTarget&) = default;

 private:
  struct Raw {};
  constexpr BppTarget(qint64 t, Raw) : tenths(t) {}
};

inline size_t qHash(const BppTarget& t, size_t seed = 0) { return ::qHash(t.tenths, seed); }

// The engine target of one clip.
struct ResolvedTarget {
  enum class Kind { bpp, sigma, lossless };
  Kind kind = Kind::lossless;
  BppTarget target = BppTarget::fromTenths(0);  // meaningful for bpp and sigma only

  static ResolvedTarget bpp(BppTarget t) { return {Kind::bpp, t}; }
  static ResolvedTarget sigma(BppTarget t) { return {Kind::sigma, t}; }
  static ResolvedTarget lossless() { return {}; }

  // tenths / 10 for bpp, 0 otherwise.
  double engineBpp() const;

  friend bool operator==(const ResolvedTarget& a, const ResolvedTarget& b) {
    return a.kind == b.kind && (a.kind == Kind::lossless || a.target == b.target);
  }
};

// preset(Preset) or manual(BppTarget).
struct CompressionAmount {
  std::variant<Preset, BppTarget> value;

  static CompressionAmount preset(Preset p) { return {p}; }
  static CompressionAmount manual(BppTarget t) { return {t}; }

  bool isManual() const { return std::holds_alternative<BppTarget>(value); }
  std::optional<Preset> presetValue() const;
  std::optional<BppTarget> manualTarget() const;

  // The target of one clip from its own bits per pixel.
  ResolvedTarget resolve(double sourceBpp, AmountUnit unit) const;
  // The target all the given clips share, if there is one.
  std::optional<BppTarget> commonTarget(std::span<const double> sourceBpps, AmountUnit unit) const;

  friend bool operator==(const CompressionAmount&, const CompressionAmount&) = default;
};

size_t qHash(const CompressionAmount& amount, size_t seed = 0);

enum class OutputResolution { original, uhd4K };

template <>
struct EnumCases<OutputResolution> {
  static constexpr std::array values{OutputResolution::original, OutputResolution::uhd4K};
};

int developWidth(OutputResolution resolution);    // 0 or 3840
qint32 engineValue(OutputResolution resolution);  // 0 or 4

struct DevelopSize {
  qint64 width;
  qint64 height;
  friend bool operator==(const DevelopSize&, const DevelopSize&) = default;
};

// The frame size of an H.265 output: 3840 wide for 4K, else the source width
// made even (at least 16); the height scaled to match, made even (at least 2).
DevelopSize developSize(OutputResolution resolution, quint32 width, quint32 height);

struct CompressionSetting {
  CompressionAmount amount = CompressionAmount::preset(Preset::light);
  OutputResolution resolution = OutputResolution::original;

  // preset(light) at original resolution.
  static CompressionSetting defaultSetting() { return {}; }

  // "Light", or "2.5bpp" / "0.8sigma" for a manual target.
  QString amountTag(AmountUnit unit) const;
  // The same three for the current edition's unit.
  QString amountTag() const;
  QString tag() const;         // amountTag, plus " 4K" at 4K
  QString folderName() const;  // "Compressed " + tag

  friend bool operator==(const CompressionSetting&, const CompressionSetting&) = default;
};

}  // namespace kestrune
