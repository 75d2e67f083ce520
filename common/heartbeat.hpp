// A live writer's sign of life where its lock cannot be seen. flock locks
// are not shared between two views of one folder (a bindfs mount and the
// folder behind it, two sshfs mounts of one share), so a writer also touches
// its temporary's modification time every second for as long as it holds
// it, and a sweep that finds the lock free takes only a file that stays
// unchanged for longer than that (common/leftover_files.hpp). Linux: futimens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrune {

// How often a live writer touches its temporary.
inline constexpr std::chrono::seconds kHeartbeatPeriod{1};

// Touches the file open as `fd` (its times, through that descriptor, nothing
// else) at once and then every kHeartbeatPeriod, on a thread of its own,
// until stopped. The descriptor must stay open until then.
class Heartbeat {
 public:
  Heartbeat() = default;
  explicit Heartbeat(int fd);
  Heartbeat(Heartbeat&& other) noexcept = default;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() { stop(); }

  // Returns once a touch in progress has ended (at once, unless the file
  // system hangs in it): the file is never touched after. Stopping what
  // never beat, or twice, does nothing.
  void stop();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  static void beat(int fd, Shared* shared);

  // On the heap: the thread keeps it where it is when the object moves.
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace kestrune
