// Ending serve in the middle of a request. A request to end (SIGTERM,
// SIGHUP) between requests lets the loop finish on its own; one that comes
// while a request is being handled cannot wait for it (a large render takes
// seconds and the codec has no place to stop), so the request is abandoned:
// a watcher sees the flag and ends the process at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace serve {

class RequestStop {
 public:
  // Watches `terminated` while a request runs and then calls `abandon` once,
  // on the watcher's thread, while begin() and end() wait. In the program
  // `abandon` ends the process; when it returns, the watching ends.
  RequestStop(const std::atomic<bool>& terminated, std::function<void()> abandon);
  ~RequestStop();
  RequestStop(const RequestStop&) = delete;
  RequestStop& operator=(const RequestStop&) = delete;

  // A request starts; false when the end was asked for already, and then the
  // request must be left unhandled.
  bool begin();
  // Its reply is made; its write looks for the end itself.
  void end();

 private:
  void watch();

  const std::atomic<bool>& terminated_;
  std::function<void()> abandon_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace serve
