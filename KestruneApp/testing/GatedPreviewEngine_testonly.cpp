#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"

namespace kestrune::testing {

ThumbnailImage GatedPreviewEngine::picture(qint64 width, qint64 height) {
  width = qMax<qint64>(width, 1);
  height = qMax<qint64>(height, 1);
  return ThumbnailImage{width, height, QByteArray(width * height * 4, char(0x80))};
}

void GatedPreviewEngine::setOpen(bool open) {
  std::lock_guard lock(mutex_);
  open_ = open;
  if (open) released_ = arrived_;
  changed_.notify_all();
}

void GatedPreviewEngine::releaseOne() {
  std::lock_guard lock(mutex_);
  if (released_ < arrived_) ++released_;
  changed_.notify_all();
}

void GatedPreviewEngine::releaseAll() {
  std::lock_guard lock(mutex_);
  released_ = arrived_;
  changed_.notify_all();
}

int GatedPreviewEngine::waiting() const {
  std::lock_guard lock(mutex_);
  return arrived_ - released_;
}

bool GatedPreviewEngine::waitForWaiting(int count, int timeoutMs) const {
  // On the main thread the event loop keeps running: the queue starts its
  // jobs from main-thread tasks.
  if (QCoreApplication::instance() &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    return QTest::qWaitFor(
        [&] {
          std::lock_guard lock(mutex_);
          return arrived_ - released_ >= count;
        },
        timeoutMs);
  }
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return arrived_ - released_ >= count; });
}

void GatedPreviewEngine::pass(Call call, std::unique_lock<std::mutex>& lock) {
  calls_.append(call);
  if (open_) return;
  // One release lets the oldest waiting call through.
  const int ticket = arrived_++;
  changed_.notify_all();
  changed_.wait(lock, [&] { return ticket < released_; });
}

void GatedPreviewEngine::setRenderResult(EngineResult<PreviewResult> result) {
  std::lock_guard lock(mutex_);
  render_ = std::move(result);
}
void GatedPreviewEngine::setThumbnailResult(EngineResult<ThumbnailImage> result) {
  std::lock_guard lock(mutex_);
  thumbnail_ = std::move(result);
}
void GatedPreviewEngine::setDevelopInfoResult(EngineResult<DevelopInfo> result) {
  std::lock_guard lock(mutex_);
  developInfo_ = std::move(result);
}
void GatedPreviewEngine::setDevelopFrameResult(EngineResult<ThumbnailImage> result) {
  std::lock_guard lock(mutex_);
  developFrame_ = std::move(result);
}
void GatedPreviewEngine::setWhiteBalanceResult(EngineResult<WhiteBalanceResult> result) {
  std::lock_guard lock(mutex_);
  whiteBalance_ = std::move(result);
}

QList<GatedPreviewEngine::Call> GatedPreviewEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
QList<PreviewRequest> GatedPreviewEngine::renderRequests() const {
  std::lock_guard lock(mutex_);
  return renderRequests_;
}
QList<DevelopPreviewRequest> GatedPreviewEngine::developFrameRequests() const {
  std::lock_guard lock(mutex_);
  return developFrameRequests_;
}
QList<WhiteBalanceRequest> GatedPreviewEngine::whiteBalanceRequests() const {
  std::lock_guard lock(mutex_);
  return whiteBalanceRequests_;
}
QList<QUrl> GatedPreviewEngine::thumbnailClips() const {
  std::lock_guard lock(mutex_);
  return thumbnailClips_;
}

EngineResult<PreviewResult> GatedPreviewEngine::render(const PreviewRequest& request) {
  std::unique_lock lock(mutex_);
  renderRequests_.append(request);
  pass(Call::render, lock);
  if (render_) return *render_;
  const qint64 width = request.pixelWidth > 0 ? request.pixelWidth : 64;
  const ThumbnailImage image = picture(width, qMax<qint64>(width * 9 / 16, 1));
  PreviewResult result;
  result.width = image.width;
  result.height = image.height;
  result.before = image.rgba;
  result.after = image.rgba;
  result.frames = 10;
  return result;
}

EngineResult<ThumbnailImage> GatedPreviewEngine::thumbnail(const QUrl& clip, qint64 frame,
                                                           qint64 pixelWidth) {
  Q_UNUSED(frame);
  std::unique_lock lock(mutex_);
  thumbnailClips_.append(clip);
  pass(Call::thumbnail, lock);
  if (thumbnail_) return *thumbnail_;
  const qint64 width = pixelWidth > 0 ? pixelWidth : 64;
  return picture(width, qMax<qint64>(width * 9 / 16, 1));
}

EngineResult<DevelopInfo> GatedPreviewEngine::developInfo(const QUrl& clip) {
  Q_UNUSED(clip);
  std::unique_lock lock(mutex_);
  pass(Call::developInfo, lock);
  if (developInfo_) return *developInfo_;
  return DevelopInfo{};
}

EngineResult<ThumbnailImage> GatedPreviewEngine::developFrame(
    const DevelopPreviewRequest& request) {
  std::unique_lock lock(mutex_);
  developFrameRequests_.append(request);
  pass(Call::developFrame, lock);
  if (developFrame_) return *developFrame_;
  const qint64 width = request.pixelWidth > 0 ? request.pixelWidth : 64;
  return picture(width, qMax<qint64>(width * 9 / 16, 1));
}

EngineResult<WhiteBalanceResult> GatedPreviewEngine::whiteBalance(
    const WhiteBalanceRequest& request) {
  std::unique_lock lock(mutex_);
  whiteBalanceRequests_.append(request);
  pass(Call::whiteBalance, lock);
  if (whiteBalance_) return *whiteBalance_;
  return WhiteBalanceResult{5600, 0, 0, 0};
}

}  // namespace kestrune::testing
