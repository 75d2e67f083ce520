#include "marlet/src/error.hpp"

#include <cstring>

namespace marlet {

std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

Error Error::io(int err) { return Error(fmt::format("讀寫失敗：{}", system_error_text(err))); }

Error Error::io_eof() { return Error("讀寫失敗：failed to fill whole buffer"); }

}  // namespace marlet
