// A PreviewEngine whose calls wait at a gate until the test lets them
// through, so tests can hold a reply back, send newer requests meanwhile and
// check which reply is applied. With the gate open every call answers at
// once. Answers come from settable results (a small grey picture of the
// requested width by default). Any thread.
#pragma once

#include <QList>
#include <condition_variable>
#include <mutex>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/preview/PreviewEngine.h"

namespace kestrune::testing {

class GatedPreviewEngine final : public PreviewEngine {
 public:
  enum class Call { render, thumbnail, developInfo, developFrame, whiteBalance };

  // --- Gate ------------------------------------------------------------------
  void setOpen(bool open);
  // Lets the oldest waiting call (or all of them) answer.
  void releaseOne();
  void releaseAll();
  int waiting() const;
  // Blocks until at least `count` calls wait at the gate.
  [[nodiscard]] bool waitForWaiting(int count, int timeoutMs = kWaitLimitMs) const;

  // --- Answers -----------------------------------------------------------
  void setRenderResult(EngineResult<PreviewResult> result);
  void setThumbnailResult(EngineResult<ThumbnailImage> result);
  void setDevelopInfoResult(EngineResult<DevelopInfo> result);
  void setDevelopFrameResult(EngineResult<ThumbnailImage> result);
  void setWhiteBalanceResult(EngineResult<WhiteBalanceResult> result);

  // --- What was asked ------------------------------------------------------
  QList<Call> calls() const;
  QList<PreviewRequest> renderRequests() const;
  QList<DevelopPreviewRequest> developFrameRequests() const;
  QList<WhiteBalanceRequest> whiteBalanceRequests() const;
  QList<QUrl> thumbnailClips() const;

  // --- PreviewEngine -------------------------------------------------------
  EngineResult<PreviewResult> render(const PreviewRequest& request) override;
  EngineResult<ThumbnailImage> thumbnail(const QUrl& clip, qint64 frame,
                                         qint64 pixelWidth) override;
  EngineResult<DevelopInfo> developInfo(const QUrl& clip) override;
  EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& request) override;
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& request) override;

  // A grey RGBA8 picture of the given size.
  static ThumbnailImage picture(qint64 width, qint64 height);

 private:
  // Records the call, then waits for the gate.
  void pass(Call call, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;   // tickets handed to waiting calls, in arrival order
  int released_ = 0;  // tickets below this may pass
  QList<Call> calls_;
  QList<PreviewRequest> renderRequests_;
  QList<DevelopPreviewRequest> developFrameRequests_;
  QList<WhiteBalanceRequest> whiteBalanceRequests_;
  QList<QUrl> thumbnailClips_;
  std::optional<EngineResult<PreviewResult>> render_;
  std::optional<EngineResult<ThumbnailImage>> thumbnail_;
  std::optional<EngineResult<DevelopInfo>> developInfo_;
  std::optional<EngineResult<ThumbnailImage>> developFrame_;
  std::optional<EngineResult<WhiteBalanceResult>> whiteBalance_;
};

}  // namespace kestrune::testing
