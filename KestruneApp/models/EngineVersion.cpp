#include "KestruneApp/models/EngineVersion.h"

#include "KestruneCore/engine/BackgroundTask.h"

namespace kestrune {

EngineVersion::EngineVersion(Fetch fetch, QObject* parent) : QObject(parent), fetch_(std::move(fetch)) {}

void EngineVersion::request()
{
  if (started_ || !fetch_) return;
  started_ = true;
  runInBackground(this, fetch_, [this](const EngineResult<QString>& result) {
    finished_ = true;
    if (result) text_ = result->trimmed();
    Q_EMIT changed();
  });
}

}  // namespace kestrune
