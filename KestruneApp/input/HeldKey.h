// A key held down, as X11 reports it. While a key is held the server sends
// release/press pairs; under load the press of a pair can arrive well after
// its release, too late for either to be marked as a repeat. So a release
// only starts a short grace period: a press within it continues the hold,
// and only a release that stands ends it.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace kestrune {

class HeldKey : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A little over two auto-repeat intervals at the usual 25 per second: a
  // real release shows this much later, a late repeat is still recognised.
  static constexpr std::chrono::milliseconds kGrace{100};

  // Without a clock the steady clock; tests drive their own.
  explicit HeldKey(QObject* parent = nullptr, Clock clock = {});

  // A press. True when it starts a hold; false while the key is held (a
  // repeat, or the press of a release/press pair within the grace period).
  // A press after the grace period first ends the old hold.
  bool press();
  // A release: the hold ends once the grace period has passed with no press.
  void release();
  bool isDown() const { return down_; }
  bool releasePending() const { return releasedAt_.has_value(); }

  // Ends the hold when its release has stood for the grace period, else
  // waits the rest; the grace timer calls it.
  void settle();

 Q_SIGNALS:
  void ended();

 private:
  std::chrono::steady_clock::time_point now() const;
  void end();

  Clock clock_;
  QTimer timer_;
  bool down_ = false;
  std::optional<std::chrono::steady_clock::time_point> releasedAt_;
};

}  // namespace kestrune
