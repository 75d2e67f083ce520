// The H.265 develop player of one clip: the frame, view and playback state,
// and the render loop that keeps one develop request in flight and always
// sends the newest wanted one. The clip's adjustments are not held here: they
// live on the queue item, and the view passes them into every request.
//
// Main thread only. Engine calls run in background tasks; their replies come
// back to the main thread. Observers hear `changed()` once per event-loop
// turn after any observable field changed, never in the middle of an update.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/preview/PlaybackTiming.h"
#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/clip/Timecode.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/preview/PreviewViewport.h"

namespace kestrune {

// How the player reads and writes the shown clip's adjustments. The host
// decides where they live (the queue item); a plain value serves tests and
// hosts without a queue.
class AdjustmentsBinding : public QObject {
  Q_OBJECT

 public:
  // Applies a change to the clip a white-balance pick was made on.
  using Writer = std::function<void(const std::function<void(ClipAdjustments&)>&)>;

  using QObject::QObject;

  virtual ClipAdjustments get() const = 0;
  virtual void set(const ClipAdjustments& adjustments) = 0;
  // A writer bound to the clip shown now. A result that arrives later goes to
  // that clip as it is then, never to whatever is shown by that time.
  virtual Writer pickTarget() = 0;
  // Set while the adjustments must not change (the item's output is being
  // written or was written with them): the text to show why.
  virtual std::optional<QString> readOnlyCaption() const { return std::nullopt; }

 Q_SIGNALS:
  // What get() or readOnlyCaption() return may have changed.
  void changed();
};

// A binding over a value it holds.
class ValueAdjustmentsBinding final : public AdjustmentsBinding {
  Q_OBJECT

 public:
  explicit ValueAdjustmentsBinding(ClipAdjustments value = {}, QObject* parent = nullptr);

  ClipAdjustments get() const override { return value_; }
  void set(const ClipAdjustments& adjustments) override;
  Writer pickTarget() override;
  std::optional<QString> readOnlyCaption() const override { return caption_; }
  void setReadOnlyCaption(std::optional<QString> caption);

 private:
  ClipAdjustments value_;
  std::optional<QString> caption_;
};

class DevelopPreviewModel : public QObject {
  Q_OBJECT

 public:
  // `carrying` is the model the host showed before: its zoom, View Assist
  // flag and view size are kept. Starts loading the clip's as-shot values.
  DevelopPreviewModel(QUrl clip, ClipInfo info, std::shared_ptr<PreviewEngine> engine,
                      const DevelopPreviewModel* carrying = nullptr, QObject* parent = nullptr,
                      MonotonicClock clock = {});
  ~DevelopPreviewModel() override;

  // --- Fixed -------------------------------------------------------------
  const QUrl& clip() const { return clip_; }
  const ClipInfo& info() const { return info_; }
  const std::shared_ptr<PreviewEngine>& engine() const { return engine_; }
  qint64 lastFrame() const { return PlaybackTiming::lastFrame(info_.frames); }

  // --- Observable state --------------------------------------------------
  const std::optional<DevelopInfo>& asShot() const { return asShot_; }
  qint64 frame() const { return frame_; }
  const PreviewZoom& zoom() const { return zoom_; }
  double centerX() const { return centerX_; }
  double centerY() const { return centerY_; }
  bool view709() const { return view709_; }
  qint64 viewPixelWidth() const { return viewPixelWidth_; }
  qint64 viewPixelHeight() const { return viewPixelHeight_; }
  const QImage& image() const { return image_; }
  double displayScale() const { return displayScale_; }
  bool isRendering() const { return isRendering_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  bool isPickingWhiteBalance() const { return isPickingWhiteBalance_; }
  bool isMeasuringWhiteBalance() const { return isMeasuringWhiteBalance_; }
  const std::optional<QString>& whiteBalanceMessage() const { return whiteBalanceMessage_; }
  const std::optional<DevelopPreviewRequest>& inFlight() const { return inFlight_; }
  const std::optional<DevelopPreviewRequest>& lastRendered() const { return lastRendered_; }
  const std::optional<DevelopPreviewRequest>& wanted() const { return wanted_; }
  int playbackRate() const { return playbackRate_; }
  std::optional<double> renderedFPS() const { return renderedFPS_; }
  std::optional<double> renderSeconds() const { return renderSeconds_; }
  double strideRemainder() const { return strideRemainder_; }
  std::optional<qint64> plannedNext() const { return plannedNext_; }
  // Dropped by its host: it sends nothing, applies no reply and never steps.
  bool isDetached() const { return detached_; }

  void setFrame(qint64 frame);
  void setZoom(const PreviewZoom& zoom);
  void setView709(bool on);
  void setViewPixelSize(qint64 width, qint64 height);
  void setPickingWhiteBalance(bool on);
  void setWanted(std::optional<DevelopPreviewRequest> request);

  // --- Derived -----------------------------------------------------------
  PreviewViewport viewport() const;
  // None while the view has no pixels.
  std::optional<DevelopPreviewRequest> request(const ClipAdjustments& adjustments) const;
  qint64 renderWidth(const PreviewViewport& viewport) const;
  std::optional<Timecode> timecode() const;

  // --- Operations --------------------------------------------------------
  // Sends `wanted` unless a request is in flight or it was the last one
  // developed.
  void refresh();
  void zoomIn();
  void zoomOut();
  void pan(double dragPixelsX, double dragPixelsY);
  // Pauses, then moves by `delta` frames inside the clip.
  void step(qint64 delta);
  // Measures white balance at (x, y), fractions of the whole frame; on
  // success `apply` gets the result. A pick while one runs is ignored.
  void pickWhiteBalance(double x, double y, const ClipAdjustments& adjustments,
                        std::function<void(const WhiteBalanceResult&)> apply);

  // Playback.
  void play(int direction);
  void pause();
  void setPlaybackRate(int rate);

  // Pauses for good and lets go of everything still outstanding: the host
  // calls it before dropping the model.
  void detach();

  void setClock(MonotonicClock clock);

 Q_SIGNALS:
  void changed();

 private:
  void loadAsShot();
  void didRender();
  void holdUntil(std::chrono::steady_clock::time_point due);
  void advancePlayback(bool first);
  qint64 nextFrame(qint64 after);
  void resetTiming();
  void notify();
  void finishRender(const DevelopPreviewRequest& sent, double scale,
                    const std::expected<QImage, QString>& outcome);

  QUrl clip_;
  ClipInfo info_;
  std::shared_ptr<PreviewEngine> engine_;
  MonotonicClock clock_;

  std::optional<DevelopInfo> asShot_;
  qint64 frame_ = 0;
  PreviewZoom zoom_ = PreviewZoom::fit();
  double centerX_ = 0.5;
  double centerY_ = 0.5;
  bool view709_ = true;
  qint64 viewPixelWidth_ = 0;
  qint64 viewPixelHeight_ = 0;
  QImage image_;
  double displayScale_ = 1;
  bool isRendering_ = false;
  std::optional<QString> errorMessage_;
  bool isPickingWhiteBalance_ = false;
  bool isMeasuringWhiteBalance_ = false;
  std::optional<QString> whiteBalanceMessage_;
  std::optional<DevelopPreviewRequest> inFlight_;
  std::optional<DevelopPreviewRequest> lastRendered_;
  std::optional<DevelopPreviewRequest> wanted_;
  int playbackRate_ = 0;
  std::optional<double> renderedFPS_;
  std::optional<double> renderSeconds_;
  std::optional<std::chrono::steady_clock::time_point> renderStartedAt_;
  double strideRemainder_ = 0;
  std::optional<qint64> plannedNext_;

  // When the current playing request was issued, and a counter that ends
  // pending holds when playback stops or changes speed.
  std::optional<std::chrono::steady_clock::time_point> lastIssuedAt_;
  quint64 playbackGeneration_ = 0;

  bool detached_ = false;
  bool notifyPending_ = false;
};

// The picture of a developed frame: RGBX, sRGB, owning its bytes; an error
// text when the bytes do not make width × height pixels.
std::expected<QImage, QString> developedPicture(const ThumbnailImage& reply);

// The text shown for an engine failure.
QString failureText(const EngineError& error);

}  // namespace kestrune
