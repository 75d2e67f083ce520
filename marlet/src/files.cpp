#include "marlet/src/files.hpp"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace marlet {

namespace {

// A look for a live writer holds its lock for a moment only; a writer holds
// its own for the whole run.
constexpr auto kBusyWait = std::chrono::milliseconds(500);
constexpr auto kBusyPoll = std::chrono::milliseconds(25);

}  // namespace

int lock_exclusive_briefly(int fd, const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    // Asked before the time is looked at: a stop that came while the wait
    // ran out is still a stop.
    if (stop && stop()) return ECANCELED;
    if (std::chrono::steady_clock::now() >= until) return err;
    std::this_thread::sleep_for(kBusyPoll);
  }
}

}  // namespace marlet
