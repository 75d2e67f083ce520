/*
 * Gives the compression presets their names and numbers, and turns a preset or a manual target
 * into the target for one clip or for a group of clips. BppTarget stores a clamped value in whole
 * tenths, so targets compare and hash exactly. CompressionAmount::resolve and commonTarget apply
 * the per-unit rules: under σ a preset maps to a fixed value, while under bits per pixel it takes
 * a share of the source rate. A clip whose source is at or below its target is kept lossless. The
 * file also computes develop frame sizes and the tag and folder names of a setting.
 */
#include "KestruneCore/settings/CompressionSetting.h"

#include <algorithm>
#include <cmath>

#include "KestruneCore/text/NumberText.h"

namespace kestrune {

QString rawValue(Preset preset) {
  switch (preset) {
    case Preset::lossless: return QStringLiteral("lossless");
    case Preset::light: return QStringLiteral("light");
    case Preset::medium: return QStringLiteral("medium");
    case Preset::strong: return QStringLiteral("strong");
  }
  // Reached only for a value outside the four enum cases, and gives an empty string.
  return {};
}

QString displayName(Preset preset) {
  switch (preset) {
    case Preset::lossless: return QStringLiteral("Lossless");
    case Preset::light: return QStringLiteral("Light");
    case Preset::medium: return QStringLiteral("Medium");
    case Preset::strong: return QStringLiteral("Strong");
  }
  return {};
}

// Lossless keeps the whole source, so it has no fraction.
std::optional<double> fraction(Preset preset) {
  switch (preset) {
    case Preset::lossless: return std::nullopt;
    case Preset::light: return 0.75;
    case Preset::medium: return 0.55;
    case Preset::strong: return 0.35;
  }
  return std::nullopt;
}

std::optional<double> sigma(Preset preset) {
  switch (preset) {
    case Preset::lossless: return std::nullopt;
    case Preset::light: return 0.4;
    case Preset::medium: return 0.8;
    case Preset::strong: return 1.2;
  }
  return std::nullopt;
}

// Non-finite values, even -inf, go to the upper limit. Finite values are clamped, then rounded to
// tenths: with bpp, 2.25 gives 23 tenths and 0.1 clamps to 0.5, giving 5 tenths.
BppTarget::BppTarget(double value, AmountUnit unit) {
  const ClosedRange limits = range(unit);
  double v = value;
  if (!std::isfinite(v)) {
    v = limits.upper;
  } else if (v <= limits.lower) {
    v = limits.lower;
  } else if (v > limits.upper) {
    v = limits.upper;
  }
  tenths = roundedInt64(v * 10.0);
}

// These read the unit of ProductConfig::current(), so the result depends on the active edition.
double BppTarget::minimum() { return range(ProductConfig::current().amountUnit).lower; }
double BppTarget::maximum() { return range(ProductConfig::current().amountUnit).upper; }

// One tenth below the largest finite source, clamped. A source of 3.04 gives ceil(30.4) - 1 = 30
// tenths. A source of 0.3 gives 0.2, which clamps to 0.5.
BppTarget BppTarget::highestUseful(std::span<const double> sourceBpps, AmountUnit unit) {
  if (unit == AmountUnit::sigma) return BppTarget(2.0, AmountUnit::sigma);
  std::optional<double> largest;
  for (double s : sourceBpps) {
    if (std::isfinite(s) && (!largest || s > *largest)) largest = s;
  }
  // With no finite source the slider top is 8.0, clamped to the unit's range.
  if (!largest) return BppTarget(8.0, unit);
  // The small bias keeps a value that is already a whole tenth (3.0) from
  // rounding up to the next one through representation error.
  return BppTarget((std::ceil(*largest * 10.0 - 1e-9) - 1.0) / 10.0, unit);
}

// Sigma and lossless targets report 0 to the engine.
double ResolvedTarget::engineBpp() const { return kind == Kind::bpp ? target.value() : 0.0; }

std::optional<Preset> CompressionAmount::presetValue() const {
  if (const Preset* p = std::get_if<Preset>(&value)) return *p;
  return std::nullopt;
}

std::optional<BppTarget> CompressionAmount::manualTarget() const {
  if (const BppTarget* t = std::get_if<BppTarget>(&value)) return *t;
  return std::nullopt;
}

ResolvedTarget CompressionAmount::resolve(double sourceBpp, AmountUnit unit) const {
  const std::optional<Preset> p = presetValue();
  if (unit == AmountUnit::sigma) {
    // Not a preset means the variant holds a manual target, so the dereference is valid.
    if (!p) return ResolvedTarget::sigma(*manualTarget());
    if (*p == Preset::lossless) return ResolvedTarget::lossless();
    return ResolvedTarget::sigma(BppTarget(*sigma(*p), AmountUnit::sigma));
  }
  // Comparing the optional to a value is false when it is empty, so a manual amount passes on.
  if (p == Preset::lossless) return ResolvedTarget::lossless();
  // A NaN source times the fraction is NaN, which clamps to the upper limit, so light on NaN gives
  // 8.0.
  const BppTarget t = p ? BppTarget(sourceBpp * *fraction(*p), unit) : *manualTarget();
  // A NaN source compares false here, so it never counts as at or below.
  if (sourceBpp <= t.value()) return ResolvedTarget::lossless();
  return ResolvedTarget::bpp(t);
}

// A manual target is returned whatever the sources and unit are.
std::optional<BppTarget> CompressionAmount::commonTarget(std::span<const double> sourceBpps,
                                                         AmountUnit unit) const {
  if (auto t = manualTarget()) return t;
  // Valid because a non-manual amount always holds a preset.
  const Preset p = *presetValue();
  if (unit == AmountUnit::sigma) {
    if (p == Preset::lossless) return std::nullopt;
    return BppTarget(*sigma(p), AmountUnit::sigma);
  }
  // Under bits per pixel a common target needs at least one source and a lossy preset.
  if (sourceBpps.empty() || p == Preset::lossless) return std::nullopt;
  std::optional<BppTarget> first;
  for (double s : sourceBpps) {
    const BppTarget t(s * *fraction(p), unit);
    // If any clip would resolve to lossless, no common target exists.
    if (s <= t.value()) return std::nullopt;
    if (!first) {
      first = t;
    } else if (t != *first) {
      return std::nullopt;
    }
  }
  return first;
}

size_t qHash(const CompressionAmount& amount, size_t seed) {
  // The tags 0 and 1 keep the hashes of presets and manual targets apart.
  if (auto p = amount.presetValue()) return qHashMulti(seed, 0, rawValue(*p));
  return qHashMulti(seed, 1, amount.manualTarget()->tenths);
}

int developWidth(OutputResolution resolution) {
  return resolution == OutputResolution::uhd4K ? 3840 : 0;
}

qint32 engineValue(OutputResolution resolution) {
  return resolution == OutputResolution::uhd4K ? 4 : 0;
}

// The width is forced even by clearing bit 0 and raised to at least 16. The height is half the
// scaled height, rounded, then doubled, so it is even. For 4K on a 4096x2160 source,
// 2160*3840/4096*0.5 = 1012.5 rounds to 1013, giving a height of 2026.
DevelopSize developSize(OutputResolution resolution, quint32 width, quint32 height) {
  const qint64 w = resolution == OutputResolution::uhd4K
                       ? 3840
                       : std::max<qint64>(static_cast<qint64>(width) & ~qint64(1), 16);
  const double scaled = static_cast<double>(height) * static_cast<double>(w) /
                        static_cast<double>(std::max<quint32>(width, 1)) * 0.5;
  const qint64 h = std::max<qint64>(2 * roundedInt64(scaled), 2);
  return {w, h};
}

QString CompressionSetting::amountTag(AmountUnit unit) const {
  if (auto p = amount.presetValue()) return displayName(*p);
  // A manual target shows one decimal plus the unit suffix, such as 25 tenths giving "2.5bpp".
  return fixedText(amount.manualTarget()->value(), 1) + tagSuffix(unit);
}

QString CompressionSetting::amountTag() const {
  return amountTag(ProductConfig::current().amountUnit);
}

// Only 4K adds a suffix, so an original-resolution tag is the amount tag alone.
QString CompressionSetting::tag() const {
  return resolution == OutputResolution::uhd4K ? amountTag() + QStringLiteral(" 4K") : amountTag();
}

QString CompressionSetting::folderName() const { return QStringLiteral("Compressed ") + tag(); }

}  // namespace kestrune
