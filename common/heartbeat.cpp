#include "common/heartbeat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

namespace kestrune {

void Heartbeat::beat(int fd, Shared* shared) {
  // Both times: bindfs drops a touch that leaves the access time alone,
  // answering it as done. Only the modification time is watched.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  std::unique_lock lock(shared->mutex);
  // Touched under the lock, so that stop() returns only after the last touch.
  while (!shared->stopping) {
    // A failed touch (a file system that keeps no times) is not the writer's
    // failure: its file just looks quiet sooner.
    (void)::futimens(fd, now);
    shared->wake.wait_for(lock, kHeartbeatPeriod, [shared] { return shared->stopping; });
  }
}

Heartbeat::Heartbeat(int fd) : shared_(std::make_unique<Shared>()) {
  // Without a thread of its own (the system has none to give) the writer
  // goes on: its lock still guards it where the lock can be seen.
  try {
    thread_ = std::thread(beat, fd, shared_.get());
  } catch (const std::system_error&) {}
}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  stop();
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  return *this;
}

void Heartbeat::stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  thread_.join();
}

}  // namespace kestrune
