#include "quenby/src/events.hpp"

#include <cstdio>

#include "marlet/src/container.hpp"

namespace quenby {

std::string lossy_utf8(std::string_view bytes) { return marlet::container::utf8_lossy(bytes); }

std::string event_text(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace); }

void emit(const Json& event) {
  std::string line = event_text(event);
  line.push_back('\n');
  print_line(line);
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json error_event(std::string_view message) { return Json{{"error", lossy_utf8(message)}, {"event", "error"}}; }

}  // namespace quenby
