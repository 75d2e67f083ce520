// A folder the application converts by itself: its record, the outputs it
// plans for its clips, its one-line summary, and the store of all of them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "KestruneCore/settings/ClipAdjustments.h"
#include "KestruneCore/clip/ClipInfo.h"
#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/queue/OutputPlanner.h"

namespace kestrune {

struct WatchFolder {
  QUuid id;
  QUrl folder;        // watched, with its sub-folders
  QUrl outputFolder;  // outputs go below it, in a folder named after the setting
  bool enabled = true;
  OutputFormat format = OutputFormat::raw;
  CompressionSetting setting;
  DevelopSetting develop;
  std::optional<DevelopOutput> developOutput;  // none: each clip's codec default
  qint64 quietSeconds = defaultQuietSeconds;
  qint64 scanSeconds = defaultScanSeconds;

  static constexpr qint64 defaultQuietSeconds = 30;
  static constexpr qint64 defaultScanSeconds = 5;

  // The setting at original resolution: RAW outputs ignore the resolution.
  CompressionSetting rawSetting() const;
  // How often the folder is scanned: the smaller of the two periods.
  qint64 effectiveScanSeconds() const;
  // The folder's curve, else the codec's default.
  DevelopOutput output(ClipCodec codec) const;
  // As shot, with the folder's curve (none stays none).
  ClipAdjustments adjustments(ClipCodec codec) const;
  // The profile of one clip; without clip information the clip counts as
  // 6060 × 3410 at 23.976 frames per second.
  OutputProfile outputProfile(ClipCodec codec, const std::optional<ClipInfo>& info) const;
  // outputFolder / profile folder / the clip's sub-folders below `folder` /
  // the profile's default file name.
  QUrl plannedOutput(const QUrl& source, ClipCodec codec,
                     const std::optional<ClipInfo>& info = std::nullopt) const;
  // Whether anything (a file, a folder, a link) is at the planned output.
  bool hasOutput(const QUrl& source, ClipCodec codec) const;
  // "H.265 · 4K · High CBR" or "RAW · Light".
  QString summary() const;

  // The path components of `url` below `base`, both cleaned of "." and "..";
  // empty when `url` does not lie inside `base` (component by component, so
  // /a/bc is not inside /a/b) or is `base` itself.
  static QStringList relativeComponents(const QUrl& url, const QUrl& base);

  friend bool operator==(const WatchFolder&, const WatchFolder&) = default;
};

// "8 Mbps" for custom(8000), else the texts of standard and high.
QString displayName(const HEVCBitrate& bitrate);

// The watch folders in the user defaults, as one JSON array under
// "watch.folders" (absent when there are none).
//
// Records are read one by one: a record that cannot be read is left out and
// the others are kept. Whatever could not be read is kept under
// "watch.folders.unreadable" (a JSON array), so saving the readable list
// never loses it. Quiet and scan seconds are kept in their ranges when read,
// as when they are set.
class WatchFolderStore {
 public:
  static inline const QString kFolders = QStringLiteral("watch.folders");
  static inline const QString kUnreadable = QStringLiteral("watch.folders.unreadable");

  explicit WatchFolderStore(std::shared_ptr<KeyValueStore> defaults);

  QList<WatchFolder> load();
  // An empty list removes the key.
  void save(const QList<WatchFolder>& folders);

  // One record's JSON form; decode gives nothing for a record that cannot
  // be read.
  static nlohmann::json encode(const WatchFolder& folder);
  static std::optional<WatchFolder> decode(const nlohmann::json& record);

 private:
  void keepUnreadable(const nlohmann::json& records);

  std::shared_ptr<KeyValueStore> defaults_;
};

}  // namespace kestrune
