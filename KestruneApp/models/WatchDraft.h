// What the add-folder dialog holds until the folder is added.
#pragma once

#include <QUrl>
#include <optional>

#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/watch/WatchFolder.h"

namespace kestrune {

struct WatchDraft {
  std::optional<QUrl> folder;
  std::optional<QUrl> outputFolder;
  qint64 quietSeconds = WatchFolder::defaultQuietSeconds;
  qint64 scanSeconds = WatchFolder::defaultScanSeconds;
  std::optional<DevelopOutput> developOutput;
  friend bool operator==(const WatchDraft&, const WatchDraft&) = default;
};

}  // namespace kestrune
