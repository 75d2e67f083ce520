#include "quenby/src/events.hpp"

#include <cstdio>

namespace quenby {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Maximal subpart replacement: one U+FFFD per invalid prefix.
    std::size_t good = 0;
    if (len > 0) {
      good = 1;
      while (good < len && i + good < n) {
        const unsigned char b = s[i + good];
        const unsigned char blo = good == 1 ? lo : 0x80, bhi = good == 1 ? hi : 0xBF;
        if (b < blo || b > bhi) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += good > 0 ? good : 1;
    }
  }
  return out;
}

std::string event_text(const Json& event) {
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void emit(const Json& event) {
  std::string line = event_text(event);
  line.push_back('\n');
  print_line(line);
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json error_event(std::string_view message) {
  return Json{{"error", lossy_utf8(message)}, {"event", "error"}};
}

}  // namespace quenby
