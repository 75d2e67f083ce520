// The engine's version, asked of the engine once, in the background. Windows
// that show it read `text()` and follow `changed`; nothing runs a child
// process while drawing.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "KestruneCore/engine/CompressionEngine.h"

namespace kestrune {

class EngineVersion : public QObject {
  Q_OBJECT

 public:
  using Fetch = std::function<EngineResult<QString>()>;
  explicit EngineVersion(Fetch fetch, QObject* parent = nullptr);

  // Starts the one fetch, the first time only.
  void request();
  // Known once the fetch succeeded.
  const std::optional<QString>& text() const { return text_; }
  bool isPending() const { return started_ && !finished_; }

 Q_SIGNALS:
  void changed();

 private:
  Fetch fetch_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<QString> text_;
};

}  // namespace kestrune
