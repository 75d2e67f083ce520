// What the benchmark programs (vantoc-queuebench, vantoc-thumbbench) measure
// of the main thread: how long the event loop could not react, and how much
// of that the thread itself ran.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

namespace kestrune::tools {

// The calling thread's CPU time so far.
inline double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Watches the event loop through a 0 ms timer: the longest time between two
// of its ticks is the longest the window could not react.
class LoopProbe : public QObject {
 public:
  using Clock = std::chrono::steady_clock;

  LoopProbe() {
    timer_.setInterval(0);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  }
  void restart() {
    longest_ = longestCpu_ = longestAt_ = busiest_ = 0;
    stalls_ = busyStalls_ = 0;
    last_ = start_ = Clock::now();
    lastCpu_ = threadCpuMs();
    timer_.start();
  }
  void stop() { timer_.stop(); }

  double longest() const { return longest_; }
  // Gaps over 50 ms.
  int stalls() const { return stalls_; }
  // The main thread's own CPU time in the longest gap: the rest of the gap
  // it waited for a CPU (a loaded machine), not for our code.
  double longestCpu() const { return longestCpu_; }
  // Seconds after restart() when the longest gap began.
  double longestAt() const { return longestAt_; }
  // The most CPU time the main thread spent between two ticks.
  double busiest() const { return busiest_; }
  // Gaps in which the main thread itself ran for more than 50 ms.
  int busyStalls() const { return busyStalls_; }

 private:
  void tick() {
    const auto now = Clock::now();
    const double cpu = threadCpuMs();
    const double gap = std::chrono::duration<double, std::milli>(now - last_).count();
    if (gap > longest_) {
      longest_ = gap;
      longestCpu_ = cpu - lastCpu_;
      longestAt_ = std::chrono::duration<double>(last_ - start_).count();
    }
    if (gap > 50) ++stalls_;
    if (cpu - lastCpu_ > 50) ++busyStalls_;
    busiest_ = std::max(busiest_, cpu - lastCpu_);
    last_ = now;
    lastCpu_ = cpu;
  }

  QTimer timer_;
  Clock::time_point start_, last_;
  double longest_ = 0, longestCpu_ = 0, longestAt_ = 0, busiest_ = 0, lastCpu_ = 0;
  int stalls_ = 0, busyStalls_ = 0;
};

// Runs the event loop until `done` holds; false after `timeoutSeconds`.
inline bool waitUntil(const std::function<bool()>& done, int timeoutSeconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutSeconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace kestrune::tools
