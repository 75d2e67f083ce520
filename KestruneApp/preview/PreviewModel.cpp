#include "KestruneApp/preview/PreviewModel.h"

#include <QColorSpace>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

namespace PreviewPictures {
namespace {

// Larger than any frame the engine accepts; keeps w × h × 4 far from overflow.
constexpr qint64 kMaxSide = 32768;

bool fits(const QByteArray& rgba, qint64 width, qint64 height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  return width * height * 4 == static_cast<qint64>(rgba.size());
}

QImage make(const QByteArray& rgba, qint64 width, qint64 height, QImage::Format format) {
  if (!fits(rgba, width, height)) return {};
  QImage image(static_cast<int>(width), static_cast<int>(height), format);
  if (image.isNull()) return {};  // out of memory
  const qsizetype row = static_cast<qsizetype>(width) * 4;
  for (int y = 0; y < image.height(); ++y) {
    std::memcpy(image.scanLine(y), rgba.constData() + y * row, static_cast<size_t>(row));
  }
  image.setColorSpace(QColorSpace::SRgb);
  return image;
}

}  // namespace

QImage opaque(const QByteArray& rgba, qint64 width, qint64 height) {
  QImage image = make(rgba, width, height, QImage::Format_RGBX8888);
  // The format promises an alpha of 255; the helper's fourth byte means
  // nothing, so it is made so.
  for (int y = 0; y < image.height(); ++y) {
    auto* p = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x) p[4 * x + 3] = 0xFF;
  }
  return image;
}

QImage premultiplied(const QByteArray& rgba, qint64 width, qint64 height) {
  return make(rgba, width, height, QImage::Format_RGBA8888_Premultiplied);
}

}  // namespace PreviewPictures

// What a render hands back to the main thread: either the failure text or
// the pictures, already built off the main thread.
struct PreviewModel::Outcome {
  std::optional<QString> error;
  QImage before;
  QImage after;
  QImage afterGray;
  QImage overlay;
  std::optional<SigmaStatistics> statistics;
  std::optional<NoiseModel> noise;
  std::optional<QString> sigmaUnavailableReason;
  quint64 sourceFrameBytes = 0;
  quint64 outputFrameBytes = 0;
  qint64 frames = 0;
};

QString previewFailureText(const EngineError& error) {
  if (error.isCancelled()) return tr("preview.cancelled");
  return error.message;
}

PreviewModel::PreviewModel(QUrl clip, ClipInfo info, const CompressionSetting& setting,
                           std::shared_ptr<PreviewEngine> engine, const PreviewModel* carrying,
                           QObject* parent)
    : QObject(parent),
      clip_(std::move(clip)),
      info_(info),
      engine_(std::move(engine)),
      amount_(setting.amount),
      resolution_(setting.resolution),
      frame_(static_cast<qint64>(info.frames / 2)),
      frameCount_(static_cast<qint64>(info.frames)) {
  loadTimecode();
  if (carrying) {
    mode_ = carrying->mode_;
    setSplitPosition(carrying->splitPosition_);
    zoom_ = carrying->zoom_;
    viewPixelWidth_ = carrying->viewPixelWidth_;
    viewPixelHeight_ = carrying->viewPixelHeight_;
  }
  lastAnnounced_ = request();
}

PreviewModel::~PreviewModel() = default;

void PreviewModel::setAmount(const CompressionAmount& amount) {
  if (amount_ == amount) return;
  amount_ = amount;
  Q_EMIT amountChanged();
  noteRequestInputs();
}

void PreviewModel::setResolution(OutputResolution resolution) {
  if (resolution_ == resolution) return;
  resolution_ = resolution;
  Q_EMIT resolutionChanged();
  noteRequestInputs();
}

void PreviewModel::setFrame(qint64 frame) {
  if (frame_ == frame) return;
  frame_ = frame;
  Q_EMIT frameChanged();
  noteRequestInputs();
}

void PreviewModel::step(qint64 delta) {
  const qint64 last = std::max<qint64>(frameCount_ - 1, 0);
  // Saturating, so a huge delta cannot wrap.
  qint64 target;
  if (__builtin_add_overflow(frame_, delta, &target)) target = delta > 0 ? last : 0;
  setFrame(std::clamp<qint64>(target, 0, last));
}

void PreviewModel::setMode(Mode mode) {
  if (mode_ == mode) return;
  mode_ = mode;
  Q_EMIT modeChanged();
}

void PreviewModel::setSplitPosition(double position) {
  // NaN (a division by a zero width somewhere) counts as the middle.
  if (std::isnan(position)) position = 0.5;
  const double clamped = std::min(std::max(position, minimumSplit), maximumSplit);
  if (splitPosition_ == clamped) return;
  splitPosition_ = clamped;
  Q_EMIT splitPositionChanged();
}

void PreviewModel::setZoom(const PreviewZoom& zoom) {
  if (zoom_ == zoom) return;
  zoom_ = zoom;
  Q_EMIT zoomChanged();
  noteRequestInputs();
}

void PreviewModel::zoomIn() { setZoom(zoom_.zoomedIn(viewport().percent)); }

void PreviewModel::zoomOut() { setZoom(zoom_.zoomedOut(viewport().percent)); }

void PreviewModel::pan(double dragPixelsX, double dragPixelsY) {
  const PreviewViewport vp = viewport();
  const auto c = PreviewViewport::pannedCenter(vp.centerX, vp.centerY, dragPixelsX, dragPixelsY,
                                               info_.width / 2, info_.height / 2, zoom_);
  if (c.x == centerX_ && c.y == centerY_) return;
  centerX_ = c.x;
  centerY_ = c.y;
  Q_EMIT centerChanged();
  noteRequestInputs();
}

void PreviewModel::setShowsOriginal(bool shows) {
  if (showsOriginal_ == shows) return;
  showsOriginal_ = shows;
  Q_EMIT showsOriginalChanged();
}

void PreviewModel::setViewPixelSize(qint64 width, qint64 height) {
  if (viewPixelWidth_ == width && viewPixelHeight_ == height) return;
  viewPixelWidth_ = width;
  viewPixelHeight_ = height;
  Q_EMIT viewSizeChanged();
  noteRequestInputs();
}

PreviewViewport PreviewModel::viewport() const {
  return PreviewViewport::make(info_.width / 2, info_.height / 2, viewPixelWidth_, viewPixelHeight_,
                               zoom_, centerX_, centerY_);
}

std::optional<PreviewRequest> PreviewModel::request() const {
  if (viewPixelWidth_ < 1 || viewPixelHeight_ < 1) return std::nullopt;
  const PreviewViewport vp = viewport();
  PreviewRequest r;
  r.clip = clip_;
  r.frame = frame_;
  r.amount = amount_;
  r.resolution = resolution_;
  r.crop = vp.crop;
  r.pixelWidth = vp.pixelWidth;
  // Always, so that switching to the difference view needs no render.
  r.wantsSigma = true;
  return r;
}

std::optional<Timecode> PreviewModel::timecode() const {
  if (!startTimecode_) return std::nullopt;
  return startTimecode_->advanced(frame_);
}

void PreviewModel::noteRequestInputs() {
  auto now = request();
  if (now == lastAnnounced_) return;
  lastAnnounced_ = std::move(now);
  Q_EMIT requestChanged();
}

void PreviewModel::loadTimecode() {
  if (!engine_) return;
  // The task holds the engine and the values it needs, never the model: the
  // model may be gone by the time the helper answers.
  const double fps = info_.fps;
  runInBackground(
      this, [engine = engine_, clip = clip_] { return engine->developInfo(clip); },
      [this, fps](const EngineResult<DevelopInfo>& answer) {
        if (detached_ || !answer || !answer->timecode) return;
        const double rounded = std::round(fps);  // halves away from zero
        const qint64 rate = rounded >= 1 && rounded < 1e9 ? static_cast<qint64>(rounded) : 1;
        std::optional<Timecode> start =
            Timecode(answer->timecode->frames, rate, answer->timecode->dropFrame);
        if (start == startTimecode_) return;
        startTimecode_ = start;
        Q_EMIT startTimecodeChanged();
      });
}

void PreviewModel::refresh() {
  if (detached_ || inFlight_ || !engine_) return;
  auto next = request();
  if (!next || next == lastRendered_) return;
  inFlight_ = next;
  ++rendersStarted_;
  setIsRendering(true);
  const double scale = viewport().displayScale;

  // The pictures are built on the worker too, so the main thread only swaps
  // them in.
  auto work = [engine = engine_, request = *next] {
    auto outcome = std::make_shared<Outcome>();
    auto result = engine->render(request);
    if (!result) {
      outcome->error = previewFailureText(result.error());
      return std::shared_ptr<const Outcome>(std::move(outcome));
    }
    const PreviewResult& r = *result;
    outcome->before = PreviewPictures::opaque(r.before, r.width, r.height);
    outcome->after = PreviewPictures::opaque(r.after, r.width, r.height);
    outcome->afterGray =
        PreviewPictures::opaque(PreviewResult::grayscale(r.after), r.width, r.height);
    if (r.sigma) {
      outcome->overlay = PreviewPictures::premultiplied(
          SigmaOverlay::rgba(*r.sigma, SigmaOverlay::displayGain), r.width, r.height);
    }
    outcome->statistics = r.statistics;
    outcome->noise = r.noise;
    outcome->sigmaUnavailableReason = r.sigmaUnavailableReason;
    outcome->sourceFrameBytes = r.sourceFrameBytes;
    outcome->outputFrameBytes = r.outputFrameBytes;
    outcome->frames = r.frames;
    return std::shared_ptr<const Outcome>(std::move(outcome));
  };
  runInBackground(this, std::move(work),
                  [this, request = *next, scale](const std::shared_ptr<const Outcome>& outcome) {
                    finishRender(request, scale, *outcome);
                  });
}

void PreviewModel::finishRender(const PreviewRequest& request, double scale,
                                const Outcome& outcome) {
  inFlight_.reset();
  if (detached_) {
    setIsRendering(false);
    return;
  }
  if (outcome.error) {
    setErrorMessage(outcome.error);
  } else {
    before_ = outcome.before;
    after_ = outcome.after;
    afterGray_ = outcome.afterGray;
    overlay_ = outcome.overlay;
    statistics_ = outcome.statistics;
    noise_ = outcome.noise;
    sigmaUnavailableReason_ = outcome.sigmaUnavailableReason;
    sourceFrameBytes_ = outcome.sourceFrameBytes;
    outputFrameBytes_ = outcome.outputFrameBytes;
    Q_EMIT resultChanged();
    if (outcome.frames >= 1 && outcome.frames != frameCount_) {
      frameCount_ = outcome.frames;
      Q_EMIT frameCountChanged();
    }
    if (displayScale_ != scale) {
      displayScale_ = scale;
      Q_EMIT displayScaleChanged();
    }
    setErrorMessage(std::nullopt);
  }
  lastRendered_ = request;
  setIsRendering(false);
  refresh();
}

void PreviewModel::setIsRendering(bool rendering) {
  if (isRendering_ == rendering) return;
  isRendering_ = rendering;
  Q_EMIT isRenderingChanged();
}

void PreviewModel::setErrorMessage(std::optional<QString> message) {
  if (errorMessage_ == message) return;
  errorMessage_ = std::move(message);
  Q_EMIT errorMessageChanged();
}

void PreviewModel::detach() { detached_ = true; }

}  // namespace kestrune
