/*
 * Gives the base engine its failing develop operations, lets the composite engine hand each call
 * to one of two engines, and turns RGBA8 images and σ values into bytes. The σ overlay applies the
 * gain by multiplying each σ before looking at the four stops, so range, color and rgba agree on
 * where the scale starts and ends. rgba samples color once per call into a 256-entry premultiplied
 * table and maps every σ to an entry.
 */
#include "KestruneCore/preview/PreviewEngine.h"

#include <cmath>
#include <cstring>

#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// The three default develop operations return this error; tr runs on each call, so the text
// follows the language current at that moment.
EngineError noHevcPreview() { return EngineError::failed(tr("error.engine_no_hevc_preview")); }

// Gains below 2 (0 and negatives included) count as 1.
int effectiveGain(int gain) { return gain < 2 ? 1 : gain; }

// Rounds, then clamps to 0–255: NaN and negatives give 0, 54.21 gives 54 and 300 gives 255.
quint8 roundedByte(double v) {
  const double r = std::round(v);  // halves away from zero
  if (!(r > 0)) return 0;
  return r >= 255 ? 255 : static_cast<quint8>(r);
}

}  // namespace

EngineResult<DevelopInfo> PreviewEngine::developInfo(const QUrl&) {
  // An engine without the H.265 preview inherits this failure, as it does for developFrame and
  // whiteBalance below.
  return std::unexpected(noHevcPreview());
}

EngineResult<ThumbnailImage> PreviewEngine::developFrame(const DevelopPreviewRequest&) {
  return std::unexpected(noHevcPreview());
}

EngineResult<WhiteBalanceResult> PreviewEngine::whiteBalance(const WhiteBalanceRequest&) {
  return std::unexpected(noHevcPreview());
}

CompositePreviewEngine::CompositePreviewEngine(std::shared_ptr<PreviewEngine> raw,
                                               std::shared_ptr<PreviewEngine> develop)
    : raw_(std::move(raw)), develop_(std::move(develop)) {}

EngineResult<PreviewResult> CompositePreviewEngine::render(const PreviewRequest& request) {
  // render and thumbnail go to raw_ and the develop operations go to develop_, with no fallback
  // from one engine to the other.
  return raw_->render(request);
}

EngineResult<ThumbnailImage> CompositePreviewEngine::thumbnail(const QUrl& clip, qint64 frame,
                                                               qint64 pixelWidth) {
  return raw_->thumbnail(clip, frame, pixelWidth);
}

EngineResult<DevelopInfo> CompositePreviewEngine::developInfo(const QUrl& clip) {
  return develop_->developInfo(clip);
}

EngineResult<ThumbnailImage> CompositePreviewEngine::developFrame(
    const DevelopPreviewRequest& request) {
  return develop_->developFrame(request);
}

EngineResult<WhiteBalanceResult> CompositePreviewEngine::whiteBalance(
    const WhiteBalanceRequest& request) {
  return develop_->whiteBalance(request);
}

QByteArray PreviewResult::grayscale(const QByteArray& rgba) {
  QByteArray out = rgba;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // Only whole pixels are converted: a 6-byte buffer converts its first 4 bytes and leaves the
  // last 2, and a buffer under 4 bytes is left unchanged.
  const qsizetype whole = out.size() / 4 * 4;
  for (qsizetype i = 0; i < whole; i += 4) {
    // Pure red 255 gives 0.2126 × 255 = 54.2, stored as 54; alpha at p[i + 3] is never written.
    const quint8 y = roundedByte(0.2126 * p[i] + 0.7152 * p[i + 1] + 0.0722 * p[i + 2]);
    p[i] = p[i + 1] = p[i + 2] = y;
  }
  return out;
}

namespace SigmaOverlay {

ClosedRange range(int gain) {
  const double g = effectiveGain(gain);
  return {1.0 / g, 4.0 / g};
}

std::optional<Color> color(float sigma, int gain) {
  const double v = static_cast<double>(sigma) * effectiveGain(gain);
  // Written as a negated comparison so that NaN, which fails every comparison, also returns
  // nothing.
  if (!(v >= 1)) return std::nullopt;
  if (v >= 4) {
    const Stop& last = stops.back();
    return Color{double(last.red), double(last.green), double(last.blue), last.opacity};
  }
  // v in [1, 4): stops k and k + 1 with level k + 1 ≤ v < level k + 2.
  const size_t k = v < 2 ? 0 : v < 3 ? 1 : 2;
  const Stop& lo = stops[k];
  const Stop& hi = stops[k + 1];
  // t is the position between the two stops: σ 1.5 at gain 1 gives k 0, t 0.5, green 230 + 0.5 ×
  // (106 − 230) = 168 and opacity 0.575.
  const double t = (v - lo.level) / (hi.level - lo.level);
  auto mix = [t](double a, double b) { return a + t * (b - a); };
  return Color{mix(lo.red, hi.red), mix(lo.green, hi.green), mix(lo.blue, hi.blue),
               mix(lo.opacity, hi.opacity)};
}

QByteArray rgba(std::span<const float> sigma, int gain) {
  // The scale is evaluated 256 times, evenly from level 1 to level 4; each
  // pixel then only picks its premultiplied entry.
  std::array<std::array<quint8, 4>, 256> table{};
  for (int i = 0; i < 256; ++i) {
    // Entry i samples 1 + 3i/255 at gain 1, so entry 0 is level 1 and entry 255 is level 4; entry
    // 0 premultiplied gives 0.5 × 255 = 127.5, stored as 128.
    const auto c = color(static_cast<float>(1.0 + 3.0 * i / 255.0), 1);
    if (!c) continue;  // not reached: every entry lies at or above level 1
    table[i] = {roundedByte(c->opacity * c->red), roundedByte(c->opacity * c->green),
                roundedByte(c->opacity * c->blue), roundedByte(c->opacity * 255)};
  }

  const float g = static_cast<float>(effectiveGain(gain));
  // Zero-filled, so values that get no colour stay fully transparent.
  QByteArray out(static_cast<qsizetype>(sigma.size()) * 4, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (size_t j = 0; j < sigma.size(); ++j) {
    const float v = sigma[j] * g;
    if (!(v >= 1.0f)) continue;  // NaN fails the comparison too
    // Compared as float before converting, so infinity needs no special case.
    const float position = std::round((v - 1.0f) / 3.0f * 255.0f);
    const int index = position >= 255.0f ? 255 : static_cast<int>(position);
    std::memcpy(dst + 4 * j, table[index].data(), 4);
  }
  return out;
}

}  // namespace SigmaOverlay

}  // namespace kestrune
