#include "KestruneApp/models/EngineVersion.h"

#include "KestruneCore/engine/BackgroundTask.h"

namespace kestrune {

EngineVersion::EngineVersion(Fetch fetch, QObject* parent)
    : QObject(parent), fetch_(std::move(fetch)) {}

void EngineVersion::request() {
  if (started_ || !fetch_) return;
  started_ = true;
  runInBackground(this, fetch_, [this](const EngineResult<QString>& result) {
    finished_ = true;
    // The engine names itself before the number ("quenby 0.1.0"); the
    // notice that shows it already says "quenby".
    if (result) text_ = result->trimmed().section(u' ', -1);
    Q_EMIT changed();
  });
}

}  // namespace kestrune
