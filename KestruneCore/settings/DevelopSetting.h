// The H.265 side of a batch: output format, bit rate, curves, the two look
// options of the per-clip adjustments, and a clip's as-shot values.
#pragma once

#include <optional>

#include <QHashFunctions>
#include <QList>
#include <QString>

#include "KestruneCore/clip/ClipCodec.h"
#include "KestruneCore/settings/RawEnum.h"
#include "KestruneCore/clip/Timecode.h"

namespace kestrune {

enum class OutputFormat { raw, hevc };

template <>
struct EnumCases<OutputFormat> {
  static constexpr std::array values{OutputFormat::raw, OutputFormat::hevc};
};
QString rawValue(OutputFormat format);  // "raw" or "hevc"

// custom(kbit/s), standard or high.
struct HEVCBitrate {
  enum class Kind { custom, standard, high };
  Kind kind = Kind::standard;
  qint64 customKbps = 0;  // only for custom

  static constexpr qint64 customMinimum = 8000;
  static constexpr qint64 customMaximum = 800000;
  static constexpr qint64 customMinimumMbps = customMinimum / 1000;
  static constexpr qint64 customMaximumMbps = customMaximum / 1000;

  static HEVCBitrate standard() { return {Kind::standard, 0}; }
  static HEVCBitrate high() { return {Kind::high, 0}; }
  static HEVCBitrate custom(qint64 kbps) { return {Kind::custom, kbps}; }
  // A value typed in whole Mb/s, kept inside 8...800 Mb/s where it is entered
  // so that what the field shows is what the export uses.
  static HEVCBitrate customFromMbps(qint64 mbps);

  static bool inCustomRange(qint64 kbps) { return kbps >= customMinimum && kbps <= customMaximum; }

  // The kbit/s of an export at that output size and frame rate.
  qint64 kbps(qint64 width, qint64 height, double fps) const;

  friend bool operator==(const HEVCBitrate& a, const HEVCBitrate& b) {
    return a.kind == b.kind && (a.kind != Kind::custom || a.customKbps == b.customKbps);
  }
};

size_t qHash(const HEVCBitrate& bitrate, size_t seed = 0);

struct DevelopSetting {
  HEVCBitrate bitrate = HEVCBitrate::standard();
  bool constantBitrate = false;  // adds "--cbr" to the export

  static DevelopSetting defaultSetting() { return {}; }

  friend bool operator==(const DevelopSetting&, const DevelopSetting&) = default;
};

enum class DevelopOutput { rec709, log3g10, nlog };

template <>
struct EnumCases<DevelopOutput> {
  static constexpr std::array values{DevelopOutput::rec709, DevelopOutput::log3g10,
                                     DevelopOutput::nlog};
};
QString rawValue(DevelopOutput output);     // "rec709", "log3g10", "nlog"
QString displayName(DevelopOutput output);  // "Rec.709", "Log3G10", "N-Log"
QString tag(DevelopOutput output);          // "Rec709", "Log3G10", "NLog"
bool isLog(DevelopOutput output);
// The curves offered for a codec, and its default curve.
QList<DevelopOutput> choices(ClipCodec codec);
DevelopOutput defaultOutput(ClipCodec codec);

enum class ToneMap { none, low, medium, high };

template <>
struct EnumCases<ToneMap> {
  static constexpr std::array values{ToneMap::none, ToneMap::low, ToneMap::medium, ToneMap::high};
};
QString rawValue(ToneMap toneMap);
QString displayName(ToneMap toneMap);  // tr("format.none") for none

enum class RollOff { none, hard, medium, soft, verySoft };

template <>
struct EnumCases<RollOff> {
  static constexpr std::array values{RollOff::none, RollOff::hard, RollOff::medium, RollOff::soft,
                                     RollOff::verySoft};
};
QString rawValue(RollOff rollOff);  // verySoft is "very_soft"
QString displayName(RollOff rollOff);

// A clip's as-shot values as the preview helper reports them.
struct DevelopInfo {
  bool isR3D = false;
  QString camera;
  bool hasAudio = false;
  double kelvin = 0;
  double tint = 0;
  double exposure = 0;
  qint64 iso = 0;
  qint64 lensCorrection = 0;  // 0 when the clip has none
  std::optional<Timecode> timecode;

  bool hasLensCorrection() const { return lensCorrection != 0; }

  friend bool operator==(const DevelopInfo&, const DevelopInfo&) = default;
};

}  // namespace kestrune
