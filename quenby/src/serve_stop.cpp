#include "quenby/src/serve_stop.hpp"

#include <chrono>

namespace serve {

namespace {

// How often a running request looks at the flag, which a signal handler sets
// without waking anyone.
constexpr auto kTerminatedPoll = std::chrono::milliseconds(50);

}  // namespace

RequestStop::RequestStop(const std::atomic<bool>& terminated, std::function<void()> abandon)
    : terminated_(terminated), abandon_(std::move(abandon)), thread_([this] { watch(); }) {}

RequestStop::~RequestStop() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool RequestStop::begin() {
  std::lock_guard lock(mutex_);
  if (terminated_.load(std::memory_order_acquire)) return false;
  busy_ = true;
  changed_.notify_all();
  return true;
}

void RequestStop::end() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

void RequestStop::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Idle, the thread sleeps: only a running request is polled for.
    changed_.wait(lock, [&] { return busy_ || closing_; });
    if (closing_) return;
    while (busy_ && !closing_) {
      if (terminated_.load(std::memory_order_acquire)) {
        abandon_();
        return;
      }
      changed_.wait_for(lock, kTerminatedPoll);
    }
  }
}

}  // namespace serve
