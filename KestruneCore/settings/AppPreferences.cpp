#include "KestruneCore/settings/AppPreferences.h"

#include <algorithm>
#include <cmath>

namespace kestrune {

AppPreferences::AppPreferences(std::shared_ptr<KeyValueStore> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {
  const KeyValueStore& d = *defaults_;
  fullSpeed_ = d.boolValue(kFullSpeed).value_or(false);
  launchAtLogin_ = d.boolValue(kLaunchAtLogin).value_or(true);
  hideDockAtLogin_ = d.boolValue(kHideDockAtLogin).value_or(true);
  notifyFailures_ = d.boolValue(kNotifyFailures).value_or(true);
  quietStorage_ = clampQuiet(d.integerValue(kDefaultQuietSeconds).value_or(30));
  scanStorage_ = clampScan(d.integerValue(kDefaultScanSeconds).value_or(5));
}

AppPreferences& AppPreferences::shared() {
  static AppPreferences instance(KeyValueStore::standard());
  return instance;
}

bool AppPreferences::fullSpeedCompression() {
  return KeyValueStore::standard()->boolValue(kFullSpeed).value_or(false);
}

int AppPreferences::clampQuiet(qint64 seconds) {
  // Clamping first keeps the arithmetic small; the result is the same.
  const qint64 bounded = std::clamp<qint64>(seconds, -1000, 10000);
  const qint64 rounded = static_cast<qint64>(std::llround(static_cast<double>(bounded) / 5.0)) * 5;
  if (rounded < 6) return quietRange.lower;
  if (rounded > quietRange.upper) return quietRange.upper;
  return static_cast<int>(rounded);
}

int AppPreferences::clampScan(qint64 seconds) {
  return static_cast<int>(std::clamp<qint64>(seconds, scanRange.lower, scanRange.upper));
}

void AppPreferences::setBool(bool& field, bool value, const QString& key,
                             void (AppPreferences::*signal)(bool)) {
  const bool changed = field != value;
  field = value;
  defaults_->setValue(key, value);
  if (changed) Q_EMIT(this->*signal)(value);
}

void AppPreferences::setFullSpeed(bool value) {
  setBool(fullSpeed_, value, kFullSpeed, &AppPreferences::fullSpeedChanged);
}

void AppPreferences::setLaunchAtLogin(bool value) {
  setBool(launchAtLogin_, value, kLaunchAtLogin, &AppPreferences::launchAtLoginChanged);
}

void AppPreferences::setHideDockAtLogin(bool value) {
  setBool(hideDockAtLogin_, value, kHideDockAtLogin, &AppPreferences::hideDockAtLoginChanged);
}

void AppPreferences::setNotifyFailures(bool value) {
  setBool(notifyFailures_, value, kNotifyFailures, &AppPreferences::notifyFailuresChanged);
}

void AppPreferences::setDefaultQuietSeconds(qint64 seconds) {
  quietStorage_ = clampQuiet(seconds);
  defaults_->setValue(kDefaultQuietSeconds, qint64(quietStorage_));
  Q_EMIT defaultQuietSecondsChanged(quietStorage_);
}

void AppPreferences::setDefaultScanSeconds(qint64 seconds) {
  scanStorage_ = clampScan(seconds);
  defaults_->setValue(kDefaultScanSeconds, qint64(scanStorage_));
  Q_EMIT defaultScanSecondsChanged(scanStorage_);
}

}  // namespace kestrune
