#include "KestruneApp/preview/DevelopPreviewModel.h"

#include <QColorSpace>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "KestruneApp/preview/PreviewModel.h"
#include "KestruneCore/engine/BackgroundTask.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

// --- Bindings ---------------------------------------------------------------

ValueAdjustmentsBinding::ValueAdjustmentsBinding(ClipAdjustments value, QObject* parent)
    : AdjustmentsBinding(parent), value_(std::move(value)) {}

void ValueAdjustmentsBinding::set(const ClipAdjustments& adjustments) {
  if (adjustments == value_) return;
  value_ = adjustments;
  Q_EMIT changed();
}

AdjustmentsBinding::Writer ValueAdjustmentsBinding::pickTarget() {
  return [self = QPointer<ValueAdjustmentsBinding>(this)](
             const std::function<void(ClipAdjustments&)>& change) {
    if (!self) return;
    ClipAdjustments a = self->get();
    change(a);
    self->set(a);
  };
}

void ValueAdjustmentsBinding::setReadOnlyCaption(std::optional<QString> caption) {
  if (caption == caption_) return;
  caption_ = std::move(caption);
  Q_EMIT changed();
}

// --- Pictures and failures --------------------------------------------------

std::expected<QImage, QString> developedPicture(const ThumbnailImage& reply) {
  const auto fail = [] { return std::unexpected(kestrune::tr("preview.cannot_create_image")); };
  // Sizes are checked in 64 bits before anything is allocated.
  constexpr qint64 maxSide = 16384;
  if (reply.width < 1 || reply.height < 1 || reply.width > maxSide || reply.height > maxSide)
    return fail();
  const qint64 rowBytes = reply.width * 4;
  if (qint64(reply.rgba.size()) != rowBytes * reply.height) return fail();
  QImage image(int(reply.width), int(reply.height), QImage::Format_RGBX8888);
  if (image.isNull()) return fail();
  const char* src = reply.rgba.constData();
  for (qint64 y = 0; y < reply.height; ++y) {
    uchar* row = image.scanLine(int(y));
    std::memcpy(row, src + y * rowBytes, size_t(rowBytes));
    // The fourth byte carries no alpha: RGBX wants it opaque.
    for (qint64 x = 0; x < reply.width; ++x) row[x * 4 + 3] = 0xff;
  }
  image.setColorSpace(QColorSpace(QColorSpace::SRgb));
  return image;
}

// --- Model ------------------------------------------------------------------

namespace {

qint64 roundedFps(double fps) {
  const double r = std::round(fps);
  if (!(r >= 1)) return 1;
  if (r > 1e6) return 1000000;
  return static_cast<qint64>(r);
}

}  // namespace

DevelopPreviewModel::DevelopPreviewModel(QUrl clip, ClipInfo info,
                                         std::shared_ptr<PreviewEngine> engine,
                                         const DevelopPreviewModel* carrying, QObject* parent,
                                         MonotonicClock clock)
    : QObject(parent),
      clip_(std::move(clip)),
      info_(info),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {
  frame_ = qint64(info_.frames / 2);
  if (carrying) {
    zoom_ = carrying->zoom_;
    view709_ = carrying->view709_;
    viewPixelWidth_ = carrying->viewPixelWidth_;
    viewPixelHeight_ = carrying->viewPixelHeight_;
  }
  loadAsShot();
}

DevelopPreviewModel::~DevelopPreviewModel() = default;

void DevelopPreviewModel::setClock(MonotonicClock clock) {
  clock_ = clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now);
}

void DevelopPreviewModel::notify() {
  if (notifyPending_) return;
  notifyPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        notifyPending_ = false;
        Q_EMIT changed();
      },
      Qt::QueuedConnection);
}

void DevelopPreviewModel::setFrame(qint64 frame) {
  if (frame == frame_) return;
  frame_ = frame;
  notify();
}

void DevelopPreviewModel::setZoom(const PreviewZoom& zoom) {
  if (zoom == zoom_) return;
  zoom_ = zoom;
  notify();
}

void DevelopPreviewModel::setView709(bool on) {
  if (on == view709_) return;
  view709_ = on;
  notify();
}

void DevelopPreviewModel::setViewPixelSize(qint64 width, qint64 height) {
  if (width == viewPixelWidth_ && height == viewPixelHeight_) return;
  viewPixelWidth_ = width;
  viewPixelHeight_ = height;
  notify();
}

void DevelopPreviewModel::setPickingWhiteBalance(bool on) {
  if (on == isPickingWhiteBalance_) return;
  isPickingWhiteBalance_ = on;
  notify();
}

void DevelopPreviewModel::setWanted(std::optional<DevelopPreviewRequest> request) {
  if (detached_) return;
  // Kept even when equal: the prefetch hint may differ.
  const bool same = request == wanted_;
  wanted_ = std::move(request);
  if (!same) notify();
}

PreviewViewport DevelopPreviewModel::viewport() const {
  return PreviewViewport::make(qint64(info_.width / 2), qint64(info_.height / 2), viewPixelWidth_,
                               viewPixelHeight_, zoom_, centerX_, centerY_);
}

qint64 DevelopPreviewModel::renderWidth(const PreviewViewport& viewport) const {
  if (playbackRate_ == 0) return viewport.pixelWidth;
  return PlaybackTiming::playingWidth(viewport.crop.width, info_.width, viewport.pixelWidth);
}

std::optional<DevelopPreviewRequest> DevelopPreviewModel::request(
    const ClipAdjustments& adjustments) const {
  if (viewPixelWidth_ < 1 || viewPixelHeight_ < 1) return std::nullopt;
  const PreviewViewport vp = viewport();
  DevelopPreviewRequest r;
  r.clip = clip_;
  r.codec = info_.codec;
  r.frame = frame_;
  r.adjustments = adjustments;
  r.crop = vp.crop;
  r.pixelWidth = renderWidth(vp);
  r.view709 = view709_;
  return r;
}

std::optional<Timecode> DevelopPreviewModel::timecode() const {
  if (!asShot_ || !asShot_->timecode) return std::nullopt;
  const Timecode& start = *asShot_->timecode;
  return Timecode(std::max<qint64>(start.frames + frame_, 0), roundedFps(info_.fps),
                  start.dropFrame);
}

void DevelopPreviewModel::refresh() {
  if (detached_ || inFlight_ || !wanted_) return;
  if (lastRendered_ && *lastRendered_ == *wanted_) return;
  const DevelopPreviewRequest sent = *wanted_;
  inFlight_ = sent;
  isRendering_ = true;
  notify();
  // A narrower playing picture is enlarged back to the viewport's area.
  const PreviewViewport vp = viewport();
  const double scale = double(std::max<qint64>(vp.pixelWidth, 1)) * vp.displayScale /
                       double(std::max<qint64>(sent.pixelWidth, 1));
  runInBackground(
      this,
      [engine = engine_, sent]() -> std::expected<QImage, QString> {
        auto reply = engine->developFrame(sent);
        if (!reply) return std::unexpected(previewFailureText(reply.error()));
        return developedPicture(*reply);
      },
      [this, sent, scale](const std::expected<QImage, QString>& outcome) {
        finishRender(sent, scale, outcome);
      });
}

void DevelopPreviewModel::finishRender(const DevelopPreviewRequest& sent, double scale,
                                       const std::expected<QImage, QString>& outcome) {
  if (detached_) return;
  if (outcome) {
    image_ = *outcome;
    displayScale_ = scale;
    errorMessage_.reset();
  } else {
    errorMessage_ = outcome.error();
  }
  lastRendered_ = sent;
  inFlight_.reset();
  isRendering_ = false;
  notify();
  didRender();
  refresh();
}

void DevelopPreviewModel::loadAsShot() {
  runInBackground(
      this, [engine = engine_, clip = clip_] { return engine->developInfo(clip); },
      [this](const EngineResult<DevelopInfo>& outcome) {
        if (detached_) return;
        if (outcome) {
          asShot_ = *outcome;
        } else {
          errorMessage_ = previewFailureText(outcome.error());
        }
        notify();
      });
}

void DevelopPreviewModel::zoomIn() { setZoom(zoom_.zoomedIn(viewport().percent)); }

void DevelopPreviewModel::zoomOut() { setZoom(zoom_.zoomedOut(viewport().percent)); }

void DevelopPreviewModel::pan(double dragPixelsX, double dragPixelsY) {
  const PreviewViewport vp = viewport();
  const auto c =
      PreviewViewport::pannedCenter(vp.centerX, vp.centerY, dragPixelsX, dragPixelsY,
                                    qint64(info_.width / 2), qint64(info_.height / 2), zoom_);
  if (c.x == centerX_ && c.y == centerY_) return;
  centerX_ = c.x;
  centerY_ = c.y;
  notify();
}

void DevelopPreviewModel::step(qint64 delta) {
  pause();
  setFrame(std::clamp(frame_ + delta, qint64(0), lastFrame()));
}

void DevelopPreviewModel::pickWhiteBalance(double x, double y, const ClipAdjustments& adjustments,
                                           std::function<void(const WhiteBalanceResult&)> apply) {
  if (detached_ || isMeasuringWhiteBalance_) return;
  isMeasuringWhiteBalance_ = true;
  notify();
  WhiteBalanceRequest request;
  request.clip = clip_;
  request.codec = info_.codec;
  request.frame = frame_;
  request.adjustments = adjustments;
  request.x = x;
  request.y = y;
  runInBackground(
      this, [engine = engine_, request] { return engine->whiteBalance(request); },
      [this, apply = std::move(apply)](const EngineResult<WhiteBalanceResult>& outcome) {
        // A dropped model's measurement is not applied anywhere: the user
        // has moved on, and the clip on screen may be another one.
        if (detached_) return;
        isMeasuringWhiteBalance_ = false;
        isPickingWhiteBalance_ = false;
        if (!outcome) {
          whiteBalanceMessage_ = previewFailureText(outcome.error());
          notify();
          return;
        }
        whiteBalanceMessage_.reset();
        notify();
        if (apply) apply(*outcome);
      });
}

// --- Playback ---------------------------------------------------------------

void DevelopPreviewModel::resetTiming() {
  ++playbackGeneration_;
  lastIssuedAt_.reset();
  renderedFPS_.reset();
  renderSeconds_.reset();
  strideRemainder_ = 0;
  plannedNext_.reset();
}

void DevelopPreviewModel::play(int direction) {
  setPlaybackRate(PlaybackTiming::nextRate(playbackRate_, direction));
}

void DevelopPreviewModel::pause() {
  if (playbackRate_ != 0 || renderedFPS_ || renderSeconds_ || plannedNext_) notify();
  playbackRate_ = 0;
  resetTiming();
}

void DevelopPreviewModel::setPlaybackRate(int rate) {
  if (detached_) return;
  playbackRate_ = rate;
  resetTiming();
  notify();
  if (rate == 0) return;
  const qint64 last = lastFrame();
  if (rate > 0 && frame_ >= last && frame_ != 0) setFrame(0);
  if (rate < 0 && frame_ <= 0 && frame_ != last) setFrame(last);
  renderStartedAt_ = clock_();
  advancePlayback(true);
}

void DevelopPreviewModel::didRender() {
  if (detached_ || playbackRate_ == 0) return;
  const auto now = clock_();
  if (renderStartedAt_) {
    const double elapsed = PlaybackTiming::seconds(now - *renderStartedAt_);
    renderSeconds_ = PlaybackTiming::smoothed(renderSeconds_, elapsed);
    if (*renderSeconds_ > 0) renderedFPS_ = 1.0 / *renderSeconds_;
    notify();
  }
  renderStartedAt_ = now;
  // Developing as fast as the clip runs or faster (steps of one frame): the
  // frame on screen stays until its clip time is over, so 1× never plays
  // faster than the clip. Slower developing is left to the strides.
  if (lastIssuedAt_ && plannedNext_ && std::abs(*plannedNext_ - frame_) == 1) {
    const double shownFor = PlaybackTiming::frameDuration(1, info_.fps, playbackRate_);
    const double developed = PlaybackTiming::seconds(now - *lastIssuedAt_);
    if (shownFor > developed) {
      holdUntil(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(shownFor - developed)));
      return;
    }
  }
  advancePlayback(false);
}

void DevelopPreviewModel::holdUntil(std::chrono::steady_clock::time_point due) {
  const quint64 generation = playbackGeneration_;
  const double remaining = PlaybackTiming::seconds(due - clock_());
  const int ms = remaining > 0 ? int(std::ceil(std::min(remaining, 10.0) * 1000)) : 0;
  QTimer::singleShot(ms, Qt::PreciseTimer, this, [this, generation, due] {
    // A pause, a speed change or a detach since then ends this hold.
    if (generation != playbackGeneration_ || detached_ || playbackRate_ == 0) return;
    if (clock_() < due) return holdUntil(due);
    advancePlayback(false);
  });
}

qint64 DevelopPreviewModel::nextFrame(qint64 after) {
  const auto s = PlaybackTiming::stride(info_.fps, renderSeconds_, playbackRate_, strideRemainder_);
  strideRemainder_ = s.remainder;
  return playbackRate_ > 0 ? after + s.frames : after - s.frames;
}

void DevelopPreviewModel::advancePlayback(bool first) {
  if (detached_ || playbackRate_ == 0) return;
  const qint64 last = lastFrame();
  const qint64 target = first ? frame_ : (plannedNext_ ? *plannedNext_ : nextFrame(frame_));
  if (target < 0 || target > last) {
    setFrame(std::clamp(target, qint64(0), last));
    pause();
    return;
  }
  setFrame(target);
  const qint64 upcoming = nextFrame(target);
  plannedNext_ = upcoming;
  if (!wanted_) return;
  auto next = request(wanted_->adjustments);
  if (!next) return;
  next->nextFrame = PlaybackTiming::prefetchHint(upcoming, last);
  if (first && lastRendered_ && *lastRendered_ == *next) {
    // This frame is on screen at this width already.
    renderStartedAt_ = clock_();
    advancePlayback(false);
    return;
  }
  wanted_ = std::move(next);
  notify();
  lastIssuedAt_ = clock_();
  refresh();
}

void DevelopPreviewModel::detach() {
  pause();
  detached_ = true;
  wanted_.reset();
  isPickingWhiteBalance_ = false;
}

}  // namespace kestrune
