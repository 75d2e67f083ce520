// The one error of every engine call: a failure with a text shown to the user
// as it stands, or a stop the user asked for.
#pragma once

#include <expected>
#include <utility>

#include <QString>

namespace kestrune {

struct EngineError {
  enum class Kind { failed, cancelled };
  Kind kind = Kind::failed;
  QString message;  // only for failed

  static EngineError failed(QString message) { return {Kind::failed, std::move(message)}; }
  static EngineError cancelled() { return {Kind::cancelled, {}}; }

  bool isCancelled() const { return kind == Kind::cancelled; }

  friend bool operator==(const EngineError& a, const EngineError& b) {
    return a.kind == b.kind && (a.kind == Kind::cancelled || a.message == b.message);
  }
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace kestrune
