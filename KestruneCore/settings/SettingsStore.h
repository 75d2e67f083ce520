// The main window's batch settings in the user defaults between launches.
#pragma once

#include <memory>

#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/settings/DevelopSetting.h"
#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/queue/OutputPlanner.h"

namespace kestrune {

class SettingsStore {
 public:
  struct Loaded {
    CompressionSetting setting;
    OutputLocation location;
    FileNameFormat nameFormat;
    OutputFormat format = OutputFormat::raw;
    DevelopSetting develop;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };

  // The keys, each defined once.
  static inline const QString kManualTenths = QStringLiteral("compression.manualTenths");
  static inline const QString kPreset = QStringLiteral("compression.preset");
  static inline const QString kResolution = QStringLiteral("compression.resolution");
  static inline const QString kSameFolder = QStringLiteral("output.sameFolder");
  static inline const QString kFixedFolder = QStringLiteral("output.fixedFolder");
  static inline const QString kNameFormat = QStringLiteral("output.nameFormat");
  static inline const QString kFormat = QStringLiteral("output.format");
  static inline const QString kBitrate = QStringLiteral("develop.bitrate");
  static inline const QString kCustomKbps = QStringLiteral("develop.customKbps");
  static inline const QString kConstantBitrate = QStringLiteral("develop.cbr");

  explicit SettingsStore(std::shared_ptr<KeyValueStore> defaults);

  // Never fails: every missing or unusable value falls back to its default
  // (preset light at original resolution, subfolder, "%o_%L%F", RAW, standard
  // without constant bit rate). A fixed folder that is no longer a directory
  // loads as subfolder.
  Loaded load() const;

  // Writes or removes every key, as one change of the store.
  void save(const CompressionSetting& setting, const OutputLocation& location,
            const FileNameFormat& nameFormat, OutputFormat format, const DevelopSetting& develop);

 private:
  std::shared_ptr<KeyValueStore> defaults_;
};

}  // namespace kestrune
