// The codec's one error type: a human-readable message, nothing to match on.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace marlet {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "讀寫失敗：{}" with the system's text for errno value `err`.
  static Error io(int err);
  // "讀寫失敗：failed to fill whole buffer": a read hit the end of the file.
  static Error io_eof();

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// The system error text as the engine shows it: "No such file or directory (os error 2)".
std::string system_error_text(int err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace marlet

// Propagates an error, otherwise yields the value, so the happy path reads
// straight down:  auto header = MARLET_TRY(ImageHeader::parse(bytes));
#define MARLET_TRY(...)                                                   \
  ({                                                                      \
    auto&& marlet_try_result_ = (__VA_ARGS__);                            \
    if (!marlet_try_result_)                                              \
      return std::unexpected(std::move(marlet_try_result_).error());      \
    std::move(marlet_try_result_).value();                                \
  })
