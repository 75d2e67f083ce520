/*
 * Maps the user's compression and output choices to keys in the shared defaults store and back.
 * load reads each key with the lenient or strict getters and falls back to a default when a key is
 * missing or unusable; save writes the same keys inside one batch and removes those that would
 * otherwise take priority on the next load.
 */
#include "KestruneCore/settings/SettingsStore.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "KestruneCore/platform/FilePath.h"

namespace kestrune {

SettingsStore::SettingsStore(std::shared_ptr<KeyValueStore> defaults)
    : defaults_(std::move(defaults)) {}

SettingsStore::Loaded SettingsStore::load() const {
  const KeyValueStore& d = *defaults_;
  Loaded loaded;

  // The manual key decides first, so its presence alone selects a manual target; a stored 25
  // becomes 2.5 in the current edition's amount unit.
  if (d.contains(kManualTenths)) {
    const qint64 n = d.coercedInteger(kManualTenths);
    loaded.setting.amount = CompressionAmount::manual(
        BppTarget(static_cast<double>(n) / 10.0, ProductConfig::current().amountUnit));
  } else {
    // A missing, non-string or unknown preset text matches no case and falls back to light.
    const auto preset = fromRawValue<Preset>(d.stringValue(kPreset).value_or(QString()));
    loaded.setting.amount = CompressionAmount::preset(preset.value_or(Preset::light));
  }

  loaded.setting.resolution = d.stringValue(kResolution) == QStringLiteral("4k")
                                  ? OutputResolution::uhd4K
                                  : OutputResolution::original;

  // Same folder takes priority over a fixed folder; a fixed folder is used only while it still
  // exists as a directory, else output goes to a subfolder.
  if (d.coercedBool(kSameFolder)) {
    loaded.location = OutputLocation::sameFolder();
  } else if (const auto folder = d.stringValue(kFixedFolder);
             folder && QDir::isAbsolutePath(*folder) && QFileInfo(*folder).isDir()) {
    // Only an absolute path: a relative one would depend on the working folder.
    loaded.location = OutputLocation::fixedFolder(QUrl::fromLocalFile(QDir::cleanPath(*folder)));
  } else {
    loaded.location = OutputLocation::subfolder();
  }

  loaded.nameFormat =
      FileNameFormat(d.stringValue(kNameFormat).value_or(QStringLiteral("%o_%L%F")));

  loaded.format =
      d.stringValue(kFormat) == QStringLiteral("hevc") ? OutputFormat::hevc : OutputFormat::raw;

  const auto bitrate = d.stringValue(kBitrate);
  if (bitrate == QStringLiteral("high")) {
    loaded.develop.bitrate = HEVCBitrate::high();
  } else if (bitrate == QStringLiteral("custom")) {
    const qint64 k = d.coercedInteger(kCustomKbps);
    loaded.develop.bitrate =
        HEVCBitrate::inCustomRange(k) ? HEVCBitrate::custom(k) : HEVCBitrate::standard();
  } else {
    loaded.develop.bitrate = HEVCBitrate::standard();
  }
  loaded.develop.constantBitrate = d.coercedBool(kConstantBitrate);
  return loaded;
}

void SettingsStore::save(const CompressionSetting& setting, const OutputLocation& location,
                         const FileNameFormat& nameFormat, OutputFormat format,
                         const DevelopSetting& develop) {
  KeyValueStore& d = *defaults_;
  // All writes below are persisted together when batch is destroyed at the end of save.
  StoreBatch batch(d);

  if (const auto t = setting.amount.manualTarget()) {
    d.setValue(kManualTenths, t->tenths);
  } else {
    // The manual key must be removed here because load checks it before the preset; left behind,
    // the old manual target would keep winning.
    d.setValue(kPreset, rawValue(*setting.amount.presetValue()));
    d.remove(kManualTenths);
  }

  d.setValue(kResolution, setting.resolution == OutputResolution::uhd4K
                              ? QStringLiteral("4k")
                              : QStringLiteral("original"));

  switch (location.kind) {
    case OutputLocation::Kind::fixedFolder:
      // Each case clears the other location key, so load's same-folder-first check sees only the
      // current choice.
      d.setValue(kFixedFolder, filepath::path(location.folder));
      d.remove(kSameFolder);
      break;
    case OutputLocation::Kind::subfolder:
      d.remove(kFixedFolder);
      d.remove(kSameFolder);
      break;
    case OutputLocation::Kind::sameFolder:
      d.remove(kFixedFolder);
      d.setValue(kSameFolder, true);
      break;
  }

  d.setValue(kNameFormat, nameFormat.templateText());
  d.setValue(kFormat, rawValue(format));

  switch (develop.bitrate.kind) {
    case HEVCBitrate::Kind::standard:
    case HEVCBitrate::Kind::high:
      d.setValue(kBitrate, develop.bitrate.kind == HEVCBitrate::Kind::high
                               ? QStringLiteral("high")
                               : QStringLiteral("standard"));
      // A stale custom rate is dropped when a fixed rate is chosen.
      d.remove(kCustomKbps);
      break;
    case HEVCBitrate::Kind::custom:
      d.setValue(kBitrate, QStringLiteral("custom"));
      // Kept inside the range the loader accepts, so a custom rate stays one.
      d.setValue(kCustomKbps, std::clamp(develop.bitrate.customKbps, HEVCBitrate::customMinimum,
                                         HEVCBitrate::customMaximum));
      break;
  }
  d.setValue(kConstantBitrate, develop.constantBitrate);
}

}  // namespace kestrune
