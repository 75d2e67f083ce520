// The system's text for an errno value as the engine shows it in messages:
// "No such file or directory (os error 2)". Written once for the codec, the
// engine and publishing. Linux and glibc.
#pragma once

#include <string.h>

#include <string>

namespace kestrune {

inline std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace kestrune
