// Test-only: whether anyone opened or wrote a file (or a FIFO, a device)
// while a test ran, by inotify. The events are queued by the call itself, so
// a look afterwards needs no wait.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testkit {

class OpenWatch_testonly {
 public:
  explicit OpenWatch_testonly(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_MODIFY) >= 0;
  }
  ~OpenWatch_testonly() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch_testonly(const OpenWatch_testonly&) = delete;
  OpenWatch_testonly& operator=(const OpenWatch_testonly&) = delete;

  bool watching() const { return watching_; }
  // IN_OPEN and IN_MODIFY, as far as they were seen since the last call.
  std::uint32_t seen() {
    std::uint32_t mask = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return mask;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        mask |= event->mask & (IN_OPEN | IN_MODIFY);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool watching_ = false;
};

}  // namespace testkit
