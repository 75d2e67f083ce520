#include "KestruneApp/preview/DevelopTestEngine_testonly.h"

#include <QElapsedTimer>
#include <QKeySequence>
#include <gtest/gtest.h>

namespace kestrune::testing {

DevelopTestEngine::DevelopTestEngine() {
  DevelopInfo info;
  info.kelvin = 5600;
  info.tint = 0;
  info.exposure = 0;
  info.iso = 800;
  asShot_ = info;
}

DevelopTestEngine::~DevelopTestEngine() = default;

EngineResult<PreviewResult> DevelopTestEngine::render(const PreviewRequest&) {
  return std::unexpected(EngineError::failed("not offered"));
}

EngineResult<ThumbnailImage> DevelopTestEngine::thumbnail(const QUrl&, qint64, qint64) {
  return std::unexpected(EngineError::failed("not offered"));
}

EngineResult<DevelopInfo> DevelopTestEngine::developInfo(const QUrl&) {
  std::lock_guard lock(mutex_);
  return asShot_;
}

void DevelopTestEngine::setAsShot(EngineResult<DevelopInfo> info) {
  std::lock_guard lock(mutex_);
  asShot_ = std::move(info);
}

EngineResult<ThumbnailImage> DevelopTestEngine::developFrame(const DevelopPreviewRequest& request) {
  std::unique_lock lock(mutex_);
  auto call = std::make_shared<Develop>(Develop{request, std::nullopt});
  if (open_) call->reply = image(32, 18);
  develops_.push_back(call);
  answered_.notify_all();
  answered_.wait(lock, [&] { return call->reply.has_value(); });
  return *call->reply;
}

EngineResult<WhiteBalanceResult> DevelopTestEngine::whiteBalance(
    const WhiteBalanceRequest& request) {
  std::unique_lock lock(mutex_);
  auto call = std::make_shared<Balance>(Balance{request, std::nullopt});
  if (open_) call->reply = std::unexpected(EngineError::failed("closed"));
  balances_.push_back(call);
  answered_.notify_all();
  answered_.wait(lock, [&] { return call->reply.has_value(); });
  return *call->reply;
}

size_t DevelopTestEngine::developCount() const {
  std::lock_guard lock(mutex_);
  return develops_.size();
}

DevelopPreviewRequest DevelopTestEngine::developRequest(size_t index) const {
  std::lock_guard lock(mutex_);
  return develops_.at(index)->request;
}

size_t DevelopTestEngine::whiteBalanceCount() const {
  std::lock_guard lock(mutex_);
  return balances_.size();
}

WhiteBalanceRequest DevelopTestEngine::whiteBalanceRequest(size_t index) const {
  std::lock_guard lock(mutex_);
  return balances_.at(index)->request;
}

size_t DevelopTestEngine::pendingDevelops() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& d : develops_) n += d->reply ? 0 : 1;
  return n;
}

bool DevelopTestEngine::answerDevelop(EngineResult<ThumbnailImage> reply) {
  std::unique_lock lock(mutex_);
  // The call may still be on its way from the pool.
  answered_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& d : develops_)
      if (!d->reply) return true;
    return false;
  });
  for (auto& d : develops_) {
    if (!d->reply) {
      d->reply = std::move(reply);
      answered_.notify_all();
      return true;
    }
  }
  return false;
}

bool DevelopTestEngine::answerWhiteBalance(EngineResult<WhiteBalanceResult> reply) {
  std::unique_lock lock(mutex_);
  answered_.wait_for(lock, kWaitLimit, [&] {
    for (const auto& b : balances_)
      if (!b->reply) return true;
    return false;
  });
  for (auto& b : balances_) {
    if (!b->reply) {
      b->reply = std::move(reply);
      answered_.notify_all();
      return true;
    }
  }
  return false;
}

void DevelopTestEngine::answerEverything() {
  std::lock_guard lock(mutex_);
  open_ = true;
  for (auto& d : develops_)
    if (!d->reply) d->reply = image(32, 18);
  for (auto& b : balances_)
    if (!b->reply) b->reply = std::unexpected(EngineError::failed("closed"));
  answered_.notify_all();
}

ThumbnailImage DevelopTestEngine::image(qint64 width, qint64 height, quint8 red) {
  ThumbnailImage t;
  t.width = width;
  t.height = height;
  t.rgba = QByteArray(width * height * 4, char(0x40));
  for (qint64 i = 0; i < width * height; ++i) t.rgba[i * 4] = char(red);
  return t;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qSleep(1);
  }
  QCoreApplication::processEvents();
}

void stepClipsByKeys(
    QWidget* window, std::initializer_list<ClipKeyStep> steps,
    const std::function<void(const QueueItem& shown, const std::string& key)>& check) {
  for (const ClipKeyStep& step : steps) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, step.key, step.modifiers);
    settle();
    check(*step.shown, QKeySequence(step.key | step.modifiers).toString().toStdString());
    // An ASSERT in `check` only leaves `check`: stop at the first one.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace kestrune::testing
