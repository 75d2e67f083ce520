/*
 * Turns the H.265 bit rate choice into a kbit/s figure and maps each develop enum to its stored
 * string, on-screen name and tag. HEVCBitrate::kbps passes a custom rate through its clamp, and
 * scales standard and high with frame area and frame rate. qHash follows the same equality as
 * operator==. For each codec, choices lists the curves offered and defaultOutput picks one of
 * them.
 */
#include "KestruneCore/settings/DevelopSetting.h"

#include <algorithm>
#include <cmath>

#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

QString rawValue(OutputFormat format) {
  return format == OutputFormat::hevc ? QStringLiteral("hevc") : QStringLiteral("raw");
}

// Clamping the Mb/s before multiplying keeps the product in range: qint64's maximum becomes 800,
// then 800000 kbit/s.
HEVCBitrate HEVCBitrate::customFromMbps(qint64 mbps) {
  return custom(std::clamp(mbps, customMinimumMbps, customMaximumMbps) * 1000);
}

// Standard is rate × size × 100000 and high is twice that, each rounded and clamped to 8000…400000
// and 16000…800000. Example: 3840×2160 at 23.976 fps gives rate 0.95904 and size 1.0, so standard
// is 95904.
qint64 HEVCBitrate::kbps(qint64 width, qint64 height, double fps) const {
  // A custom value made through custom() rather than customFromMbps is still held to 8000…800000
  // here.
  if (kind == Kind::custom) return std::clamp(customKbps, customMinimum, customMaximum);
  // Rates at or below 12.5 fps count as 12.5; a NaN rate counts as the lowest.
  const double rate = std::isnan(fps) ? 0.5 : std::max(0.5, fps / 25.0);
  // Frame area over 8294400, which is 3840 × 2160, so size is 1.0 at that size and 0.25 at
  // 1920×1080.
  const double size = static_cast<double>(width) * static_cast<double>(height) / 8294400.0;
  if (kind == Kind::high) {
    return std::clamp<qint64>(roundedInt64(rate * (size * 200000.0)), 16000, 800000);
  }
  return std::clamp<qint64>(roundedInt64(rate * (size * 100000.0)), 8000, 400000);
}

// Each kind hashes a different tag, and only custom mixes in customKbps. This matches operator==,
// which ignores customKbps for standard and high, and keeps standard and custom(0) apart.
size_t qHash(const HEVCBitrate& bitrate, size_t seed) {
  switch (bitrate.kind) {
    case HEVCBitrate::Kind::custom: return qHashMulti(seed, 2, bitrate.customKbps);
    case HEVCBitrate::Kind::standard: return qHashMulti(seed, 0);
    case HEVCBitrate::Kind::high: return qHashMulti(seed, 1);
  }
  // Reached only for a value outside the enum's cases, as are the empty returns below.
  return seed;
}

QString rawValue(DevelopOutput output) {
  switch (output) {
    case DevelopOutput::rec709: return QStringLiteral("rec709");
    case DevelopOutput::log3g10: return QStringLiteral("log3g10");
    case DevelopOutput::nlog: return QStringLiteral("nlog");
  }
  return {};
}

QString displayName(DevelopOutput output) {
  switch (output) {
    case DevelopOutput::rec709: return QStringLiteral("Rec.709");
    case DevelopOutput::log3g10: return QStringLiteral("Log3G10");
    case DevelopOutput::nlog: return QStringLiteral("N-Log");
  }
  return {};
}

QString tag(DevelopOutput output) {
  switch (output) {
    case DevelopOutput::rec709: return QStringLiteral("Rec709");
    case DevelopOutput::log3g10: return QStringLiteral("Log3G10");
    case DevelopOutput::nlog: return QStringLiteral("NLog");
  }
  return {};
}

bool isLog(DevelopOutput output) { return output != DevelopOutput::rec709; }

QList<DevelopOutput> choices(ClipCodec codec) {
  switch (codec) {
    case ClipCodec::nraw:
      return {DevelopOutput::rec709, DevelopOutput::log3g10, DevelopOutput::nlog};
    case ClipCodec::r3dNE: return {DevelopOutput::rec709, DevelopOutput::log3g10};
    case ClipCodec::crm: return {DevelopOutput::rec709};
  }
  return {};
}

DevelopOutput defaultOutput(ClipCodec codec) {
  switch (codec) {
    case ClipCodec::nraw: return DevelopOutput::nlog;
    case ClipCodec::r3dNE: return DevelopOutput::log3g10;
    case ClipCodec::crm: return DevelopOutput::rec709;
  }
  return DevelopOutput::rec709;
}

QString rawValue(ToneMap toneMap) {
  switch (toneMap) {
    case ToneMap::none: return QStringLiteral("none");
    case ToneMap::low: return QStringLiteral("low");
    case ToneMap::medium: return QStringLiteral("medium");
    case ToneMap::high: return QStringLiteral("high");
  }
  return {};
}

QString displayName(ToneMap toneMap) {
  switch (toneMap) {
    // Only none is localized; the other names are fixed English text.
    case ToneMap::none: return tr("format.none");
    case ToneMap::low: return QStringLiteral("Low");
    case ToneMap::medium: return QStringLiteral("Medium");
    case ToneMap::high: return QStringLiteral("High");
  }
  return {};
}

QString rawValue(RollOff rollOff) {
  switch (rollOff) {
    case RollOff::none: return QStringLiteral("none");
    case RollOff::hard: return QStringLiteral("hard");
    case RollOff::medium: return QStringLiteral("medium");
    case RollOff::soft: return QStringLiteral("soft");
    case RollOff::verySoft: return QStringLiteral("very_soft");
  }
  return {};
}

QString displayName(RollOff rollOff) {
  switch (rollOff) {
    case RollOff::none: return tr("format.none");
    case RollOff::hard: return QStringLiteral("Hard");
    case RollOff::medium: return QStringLiteral("Medium");
    case RollOff::soft: return QStringLiteral("Soft");
    case RollOff::verySoft: return QStringLiteral("Very Soft");
  }
  return {};
}

}  // namespace kestrune
