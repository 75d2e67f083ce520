// What the application shows of a clip's pictures before (or instead of) a
// job: the compression preview with its σ data, thumbnails, a clip's as-shot
// values, developed player frames and white balance at a point. One abstract
// engine answers them; the records crossing it are plain values.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "KestruneCore/settings/ClipAdjustments.h"
#include "KestruneCore/clip/ClipCodec.h"
#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/engine/CompressionEngine.h"
#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {

// The part of the frame to render, in fractions of the whole frame.
struct PreviewCrop {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;

  static constexpr PreviewCrop full() { return {0, 0, 1, 1}; }

  friend bool operator==(const PreviewCrop&, const PreviewCrop&) = default;
};

// The σ error summary of one compressed frame over 8 × 8 blocks.
struct SigmaStatistics {
  double rms = 0;
  double max = 0;
  double p99 = 0;
  double above1 = 0;  // share of blocks at σ ≥ 1
  double above2 = 0;  // share of blocks at σ ≥ 2
  qint64 blocks = 0;

  friend bool operator==(const SigmaStatistics&, const SigmaStatistics&) = default;
};

// The frame's fitted noise model.
struct NoiseModel {
  double gain = 0;   // growth of the variance with the signal
  double floor = 0;  // variance at black
  QString kind;      // "linear" or "constant"

  friend bool operator==(const NoiseModel&, const NoiseModel&) = default;
};

struct PreviewRequest {
  QUrl clip;
  qint64 frame = 0;
  CompressionAmount amount = CompressionAmount::preset(Preset::light);
  OutputResolution resolution = OutputResolution::original;
  PreviewCrop crop = PreviewCrop::full();
  qint64 pixelWidth = 0;
  bool wantsSigma = false;

  friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};

// RGBA8 images: 4 bytes a pixel (red, green, blue, alpha), rows top to bottom,
// no padding, exactly width × height × 4 bytes.
struct PreviewResult {
  qint64 width = 0;
  qint64 height = 0;
  QByteArray before;
  QByteArray after;
  // One σ per pixel, present only when asked for and delivered whole.
  std::optional<std::vector<float>> sigma;
  std::optional<QString> sigmaUnavailableReason;
  std::optional<SigmaStatistics> statistics;
  std::optional<NoiseModel> noise;
  quint64 sourceFrameBytes = 0;
  quint64 outputFrameBytes = 0;
  qint64 frames = 0;

  // The grey version of an RGBA8 image: Rec.709 luma into red, green and
  // blue, alpha kept; trailing bytes of a partial pixel stay as they are.
  static QByteArray grayscale(const QByteArray& rgba);

  friend bool operator==(const PreviewResult&, const PreviewResult&) = default;
};

// A rendered picture, RGBA8; thumbnails and developed player frames alike.
struct ThumbnailImage {
  qint64 width = 0;
  qint64 height = 0;
  QByteArray rgba;

  friend bool operator==(const ThumbnailImage&, const ThumbnailImage&) = default;
};

struct DevelopPreviewRequest {
  QUrl clip;
  ClipCodec codec = ClipCodec::crm;
  qint64 frame = 0;
  ClipAdjustments adjustments;
  PreviewCrop crop = PreviewCrop::full();
  qint64 pixelWidth = 0;
  bool view709 = false;
  // The frame the player expects to ask for next, so the helper can prepare
  // it. Only a hint: it takes no part in equality.
  std::optional<qint64> nextFrame;

  friend bool operator==(const DevelopPreviewRequest& a, const DevelopPreviewRequest& b) {
    return a.clip == b.clip && a.codec == b.codec && a.frame == b.frame &&
           a.adjustments == b.adjustments && a.crop == b.crop && a.pixelWidth == b.pixelWidth &&
           a.view709 == b.view709;
  }
};

struct WhiteBalanceRequest {
  QUrl clip;
  ClipCodec codec = ClipCodec::crm;
  qint64 frame = 0;
  ClipAdjustments adjustments;
  double x = 0;  // fractions of the frame's width and height
  double y = 0;

  friend bool operator==(const WhiteBalanceRequest&, const WhiteBalanceRequest&) = default;
};

struct WhiteBalanceResult {
  double kelvin = 0;
  double tint = 0;
  double residualRG = 0;
  double residualBG = 0;

  friend bool operator==(const WhiteBalanceResult&, const WhiteBalanceResult&) = default;
};

// Every operation blocks until the answer is there and may be called from
// several threads at once; never call one on the main thread.
class PreviewEngine {
 public:
  virtual ~PreviewEngine() = default;

  virtual EngineResult<PreviewResult> render(const PreviewRequest& request) = 0;
  virtual EngineResult<ThumbnailImage> thumbnail(const QUrl& clip, qint64 frame,
                                                 qint64 pixelWidth) = 0;

  // These three fail with tr("error.engine_no_hevc_preview") unless an engine
  // offers the H.265 preview.
  virtual EngineResult<DevelopInfo> developInfo(const QUrl& clip);
  virtual EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& request);
  virtual EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& request);
};

// Sends the compression preview and thumbnails to one engine and the develop
// operations to another; results and failures come back unchanged.
class CompositePreviewEngine final : public PreviewEngine {
 public:
  CompositePreviewEngine(std::shared_ptr<PreviewEngine> raw,
                         std::shared_ptr<PreviewEngine> develop);

  EngineResult<PreviewResult> render(const PreviewRequest& request) override;
  EngineResult<ThumbnailImage> thumbnail(const QUrl& clip, qint64 frame,
                                         qint64 pixelWidth) override;
  EngineResult<DevelopInfo> developInfo(const QUrl& clip) override;
  EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& request) override;
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& request) override;

  const std::shared_ptr<PreviewEngine>& raw() const { return raw_; }
  const std::shared_ptr<PreviewEngine>& develop() const { return develop_; }

 private:
  std::shared_ptr<PreviewEngine> raw_;
  std::shared_ptr<PreviewEngine> develop_;
};

// The colour scale of the σ difference view: values below 1 (after the gain)
// stay transparent; 1 to 4 run through four stops from yellow to violet.
namespace SigmaOverlay {

struct Stop {
  double level;
  quint8 red;
  quint8 green;
  quint8 blue;
  double opacity;

  friend bool operator==(const Stop&, const Stop&) = default;
};

inline constexpr std::array<Stop, 4> stops{{
    {1, 255, 230, 0, 0.50},
    {2, 255, 106, 0, 0.65},
    {3, 255, 0, 102, 0.75},
    {4, 176, 0, 255, 0.85},
}};

// The gain the compression preview draws its overlay and legend with.
inline constexpr int displayGain = 2;

// Components on the 0 to 255 scale, unrounded; opacity 0 to 1.
struct Color {
  double red;
  double green;
  double blue;
  double opacity;

  friend bool operator==(const Color&, const Color&) = default;
};

// The σ values the four stops stand for: 1/g through 4/g (a gain below 2
// counts as 1).
ClosedRange range(int gain);

// The scale's colour for one value; nothing where no colour is drawn (below 1
// after the gain, or not a number).
std::optional<Color> color(float sigma, int gain);

// The premultiplied RGBA8 overlay of a whole image, 4 bytes a value.
QByteArray rgba(std::span<const float> sigma, int gain);

}  // namespace SigmaOverlay

}  // namespace kestrune
