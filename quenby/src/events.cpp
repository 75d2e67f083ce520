#include "quenby/src/events.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "marlet/src/container.hpp"
#include "quenby/src/cli.hpp"

namespace quenby {

std::string lossy_utf8(std::string_view bytes) { return marlet::container::utf8_lossy(bytes); }

std::string event_text(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace); }

void emit(const Json& event) {
  std::string line = event_text(event);
  line.push_back('\n');
  print_line(line);
}

namespace {

std::atomic<int> output_error{0};

}  // namespace

void print_line(std::string_view line) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // A line-buffered stream may take the line and fail only in the flush it
  // makes itself: its error flag tells.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout) != 0) {
    int none = 0;
    // The reader learns nothing more of the run: it stops as on SIGTERM,
    // leaving nothing it had begun.
    if (output_error.compare_exchange_strong(none, errno != 0 ? errno : EIO)) request_end();
  }
}

int output_error_since_start() { return output_error.load(); }

void forget_output_error() { output_error.store(0); }

Json error_event(std::string_view message) { return Json{{"error", lossy_utf8(message)}, {"event", "error"}}; }

}  // namespace quenby
