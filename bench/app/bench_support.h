// Helpers shared by the application's benchmarks.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace kestrune::bench {

// Runs the event loop until `done` holds; false after `timeoutMs`.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace kestrune::bench
