// The codec's one error type: a human-readable message, nothing to match on.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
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

// A value or the error that took its place. Must be used: an error dropped
// unread is a failure reported as success.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  const Base& base() const { return *this; }

  friend bool operator==(const Result& a, const Result& b) { return a.base() == b.base(); }
  template <typename U>
  requires(!std::is_base_of_v<Base, U>) friend bool operator==(const Result& a, const U& b) { return a.base() == b; }
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace marlet

// Propagates an error, otherwise yields the value, so the happy path reads
// straight down:  auto header = MARLET_TRY(ImageHeader::parse(bytes));
#define MARLET_TRY(...)                                                                     \
  ({                                                                                        \
    auto&& marlet_try_result_ = (__VA_ARGS__);                                              \
    if (!marlet_try_result_) return std::unexpected(std::move(marlet_try_result_).error()); \
    std::move(marlet_try_result_).value();                                                  \
  })
