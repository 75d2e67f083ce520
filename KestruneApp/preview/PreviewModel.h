// The state of one clip's compression preview: what is compared (amount,
// resolution, frame), how it is looked at (split or difference, split
// position, zoom, centre, holding the original), the pictures of the last
// render, and the loop that keeps them in step with the view.
//
// The render loop keeps at most one request in flight. Requests that come
// and go while it runs are dropped; when it ends, the request current at that
// moment is sent if it differs from the one just shown, so the latest state
// always wins. Every field signals only when its value really changes.
//
// A host that replaces its model (another clip, window closed, language
// rebuild) detaches the old one first: a detached model applies no result and
// sends no request. The background calls hold the engine themselves and
// their completions are dropped once the model is gone, so a model may be
// destroyed with a render in flight.
#pragma once

#include <QImage>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/clip/Timecode.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/preview/PreviewViewport.h"
#include "KestruneCore/settings/CompressionSetting.h"

namespace kestrune {

// What a failed render shows: the engine's message, or that it was cancelled.
QString previewFailureText(const EngineError& error);

class PreviewModel : public QObject {
  Q_OBJECT

 public:
  enum class Mode { split, sigma };

  // Starts on the middle frame, split view, fit, centred; `carrying` (the
  // model shown before) hands over mode, split, zoom and view size, never the
  // centre, the amount or any result. Starts loading the start timecode.
  PreviewModel(QUrl clip, ClipInfo info, const CompressionSetting& setting,
               std::shared_ptr<PreviewEngine> engine, const PreviewModel* carrying = nullptr,
               QObject* parent = nullptr);
  ~PreviewModel() override;

  static constexpr double minimumSplit = 0.05;
  static constexpr double maximumSplit = 0.95;

  // --- Fixed --------------------------------------------------------------
  const QUrl& clip() const { return clip_; }
  const ClipInfo& info() const { return info_; }

  // --- What is compared ---------------------------------------------------
  const CompressionAmount& amount() const { return amount_; }
  void setAmount(const CompressionAmount& amount);
  OutputResolution resolution() const { return resolution_; }
  void setResolution(OutputResolution resolution);
  qint64 frame() const { return frame_; }
  void setFrame(qint64 frame);
  // Moves the frame by `delta`, kept inside the clip.
  void step(qint64 delta);

  // --- How it is looked at ------------------------------------------------
  Mode mode() const { return mode_; }
  void setMode(Mode mode);
  double splitPosition() const { return splitPosition_; }
  // Stored within minimumSplit...maximumSplit.
  void setSplitPosition(double position);
  const PreviewZoom& zoom() const { return zoom_; }
  void setZoom(const PreviewZoom& zoom);
  void zoomIn();
  void zoomOut();
  double centerX() const { return centerX_; }
  double centerY() const { return centerY_; }
  // Moves the centre by a drag in device pixels of the view, starting from
  // the centre actually shown; nothing moves at fit.
  void pan(double dragPixelsX, double dragPixelsY);
  bool showsOriginal() const { return showsOriginal_; }
  void setShowsOriginal(bool shows);
  qint64 viewPixelWidth() const { return viewPixelWidth_; }
  qint64 viewPixelHeight() const { return viewPixelHeight_; }
  void setViewPixelSize(qint64 width, qint64 height);

  // --- The last result ----------------------------------------------------
  // A null image stands for "no picture" (none yet, or data of the wrong size).
  const QImage& before() const { return before_; }
  const QImage& after() const { return after_; }
  const QImage& afterGray() const { return afterGray_; }
  const QImage& overlay() const { return overlay_; }
  const std::optional<SigmaStatistics>& statistics() const { return statistics_; }
  const std::optional<NoiseModel>& noise() const { return noise_; }
  const std::optional<QString>& sigmaUnavailableReason() const { return sigmaUnavailableReason_; }
  quint64 sourceFrameBytes() const { return sourceFrameBytes_; }
  quint64 outputFrameBytes() const { return outputFrameBytes_; }
  qint64 frameCount() const { return frameCount_; }
  // Device pixels per rendered pixel of the pictures shown.
  double displayScale() const { return displayScale_; }
  bool isRendering() const { return isRendering_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }

  // --- Derived ------------------------------------------------------------
  PreviewViewport viewport() const;
  // None while the view has no size.
  std::optional<PreviewRequest> request() const;
  const std::optional<Timecode>& startTimecode() const { return startTimecode_; }
  // The shown frame's timecode; none while the clip's is not known.
  std::optional<Timecode> timecode() const;

  // Starts a render when one is due: none in flight, a request exists and it
  // differs from the one last rendered.
  void refresh();

  // Stops all further work: no request is sent and no result applied. Final.
  void detach();
  bool isDetached() const { return detached_; }

  // The request whose result (or failure) is shown; none before the first.
  const std::optional<PreviewRequest>& lastRendered() const { return lastRendered_; }
  // Renders started over the model's life, for tests and benchmarks.
  qint64 rendersStarted() const { return rendersStarted_; }

 Q_SIGNALS:
  void amountChanged();
  void resolutionChanged();
  void frameChanged();
  void modeChanged();
  void splitPositionChanged();
  void zoomChanged();
  void centerChanged();
  void showsOriginalChanged();
  void viewSizeChanged();
  // Pictures, statistics, sizes and the σ reason of a new result.
  void resultChanged();
  void frameCountChanged();
  void startTimecodeChanged();
  void displayScaleChanged();
  void isRenderingChanged();
  void errorMessageChanged();
  // The request the view should have rendered differs from before.
  void requestChanged();

 private:
  struct Outcome;

  void noteRequestInputs();
  void loadTimecode();
  void finishRender(const PreviewRequest& request, double scale, const Outcome& outcome);
  void setIsRendering(bool rendering);
  void setErrorMessage(std::optional<QString> message);

  const QUrl clip_;
  const ClipInfo info_;
  const std::shared_ptr<PreviewEngine> engine_;

  CompressionAmount amount_;
  OutputResolution resolution_;
  qint64 frame_ = 0;
  Mode mode_ = Mode::split;
  double splitPosition_ = 0.5;
  PreviewZoom zoom_ = PreviewZoom::fit();
  double centerX_ = 0.5;
  double centerY_ = 0.5;
  bool showsOriginal_ = false;
  qint64 viewPixelWidth_ = 0;
  qint64 viewPixelHeight_ = 0;

  QImage before_;
  QImage after_;
  QImage afterGray_;
  QImage overlay_;
  std::optional<SigmaStatistics> statistics_;
  std::optional<NoiseModel> noise_;
  std::optional<QString> sigmaUnavailableReason_;
  quint64 sourceFrameBytes_ = 0;
  quint64 outputFrameBytes_ = 0;
  qint64 frameCount_ = 0;
  std::optional<Timecode> startTimecode_;
  double displayScale_ = 1;
  bool isRendering_ = false;
  std::optional<QString> errorMessage_;

  std::optional<PreviewRequest> inFlight_;
  std::optional<PreviewRequest> lastRendered_;
  std::optional<PreviewRequest> lastAnnounced_;
  bool detached_ = false;
  qint64 rendersStarted_ = 0;
};

// The pictures of a render result: RGBA8 rows of width × 4 bytes. Data of any
// other length (or a size beyond the frame limit) gives a null image. Exposed
// for the tests.
namespace PreviewPictures {
// Opaque sRGB picture; the fourth byte is ignored.
QImage opaque(const QByteArray& rgba, qint64 width, qint64 height);
// Premultiplied picture, alpha kept (the σ overlay).
QImage premultiplied(const QByteArray& rgba, qint64 width, qint64 height);
}  // namespace PreviewPictures

}  // namespace kestrune
