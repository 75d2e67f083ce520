#include "KestruneApp/input/HeldKey.h"

namespace kestrune {

HeldKey::HeldKey(QObject* parent, Clock clock) : QObject(parent), clock_(std::move(clock)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &HeldKey::settle);
}

std::chrono::steady_clock::time_point HeldKey::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool HeldKey::press() {
  if (releasedAt_) {
    if (now() - *releasedAt_ <= kGrace) {
      // The press of a release/press pair: the key never went up.
      releasedAt_.reset();
      timer_.stop();
      return false;
    }
    // The release stood; its timer has not run yet.
    end();
  }
  if (down_) return false;
  down_ = true;
  return true;
}

void HeldKey::release() {
  if (!down_ || releasedAt_) return;
  releasedAt_ = now();
  timer_.start(kGrace);
}

void HeldKey::settle() {
  if (!releasedAt_) return;
  const auto waited = now() - *releasedAt_;
  if (waited < kGrace) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kGrace - waited);
    timer_.start(std::max<std::chrono::milliseconds>(rest, std::chrono::milliseconds(1)));
    return;
  }
  end();
}

void HeldKey::end() {
  timer_.stop();
  releasedAt_.reset();
  if (!down_) return;
  down_ = false;
  Q_EMIT ended();
}

}  // namespace kestrune
