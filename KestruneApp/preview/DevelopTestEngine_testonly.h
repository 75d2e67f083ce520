// A preview engine for the player's tests: develop and white-balance calls
// wait until the test answers them, so a test decides exactly when each reply
// lands; the as-shot load answers at once with a set value.
#pragma once

#include <QApplication>
#include <QTest>
#include <functional>
#include <initializer_list>
#include <string>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/preview/PreviewEngine.h"
#include "KestruneCore/queue/QueueItem.h"

namespace kestrune::testing {

class DevelopTestEngine final : public PreviewEngine {
 public:
  DevelopTestEngine();
  ~DevelopTestEngine() override;

  EngineResult<PreviewResult> render(const PreviewRequest&) override;
  EngineResult<ThumbnailImage> thumbnail(const QUrl&, qint64, qint64) override;
  EngineResult<DevelopInfo> developInfo(const QUrl& clip) override;
  EngineResult<ThumbnailImage> developFrame(const DevelopPreviewRequest& request) override;
  EngineResult<WhiteBalanceResult> whiteBalance(const WhiteBalanceRequest& request) override;

  // What developInfo answers.
  void setAsShot(EngineResult<DevelopInfo> info);

  // Calls received so far, answered or not.
  size_t developCount() const;
  DevelopPreviewRequest developRequest(size_t index) const;
  size_t whiteBalanceCount() const;
  WhiteBalanceRequest whiteBalanceRequest(size_t index) const;
  // Calls waiting for their answer.
  size_t pendingDevelops() const;

  // Answers the oldest waiting call of that kind, waiting (up to the safety
  // net) for one to arrive; false when none came.
  bool answerDevelop(EngineResult<ThumbnailImage> reply);
  bool answerDevelop() { return answerDevelop(image(32, 18)); }
  bool answerWhiteBalance(EngineResult<WhiteBalanceResult> reply);

  // From now on every call is answered at once (develop with a small image);
  // calls waiting now are answered too. Tests call it before they end, so
  // no pool thread stays blocked.
  void answerEverything();

  static ThumbnailImage image(qint64 width, qint64 height, quint8 red = 128);

 private:
  struct Develop {
    DevelopPreviewRequest request;
    std::optional<EngineResult<ThumbnailImage>> reply;
  };
  struct Balance {
    WhiteBalanceRequest request;
    std::optional<EngineResult<WhiteBalanceResult>> reply;
  };

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Develop>> develops_;
  std::deque<std::shared_ptr<Balance>> balances_;
  EngineResult<DevelopInfo> asShot_;
  bool open_ = false;
};

// Waits (running the event loop) until `condition` holds; false on time-out.
[[nodiscard]] bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitLimitMs);
// Runs the event loop briefly so queued notifications and replies land.
void settle(int ms = 20);

// One key press of a clip-stepping table and the clip it must show.
struct ClipKeyStep {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  const QueueItem* shown;
};
// Presses each key where the window's focus is, lets the player settle, then
// hands the clip that must show and the key's name to `check`. It stops at
// the first fatal failure; the caller checks HasFatalFailure() after it.
void stepClipsByKeys(
    QWidget* window, std::initializer_list<ClipKeyStep> steps,
    const std::function<void(const QueueItem& shown, const std::string& key)>& check);

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return [now = now] { return *now; };
  }
  void advance(double seconds) {
    *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  }
};

}  // namespace kestrune::testing
