// Application-wide settings outside a batch: engine priority, login behaviour,
// failure notices, and the quiet time and scan interval new watch folders
// start with. Every change is written to the store at once.
#pragma once

#include <memory>

#include <QObject>

#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {

class AppPreferences : public QObject {
  Q_OBJECT

 public:
  static inline const QString kFullSpeed = QStringLiteral("prefs.fullSpeed");
  static inline const QString kLaunchAtLogin = QStringLiteral("prefs.launchAtLogin");
  static inline const QString kHideDockAtLogin = QStringLiteral("prefs.hideDockAtLogin");
  static inline const QString kNotifyFailures = QStringLiteral("prefs.notifyFailures");
  static inline const QString kDefaultQuietSeconds = QStringLiteral("prefs.defaultQuietSeconds");
  static inline const QString kDefaultScanSeconds = QStringLiteral("prefs.defaultScanSeconds");

  struct SecondsRange {
    int lower;
    int upper;
  };
  // The steppers' limits: quiet time 5...600 s in steps of 5, scan 1...60 s.
  static constexpr SecondsRange quietRange{5, 600};
  static constexpr int quietStep = 5;
  static constexpr SecondsRange scanRange{1, 60};

  // Reads the six keys; writes nothing back.
  explicit AppPreferences(std::shared_ptr<KeyValueStore> defaults, QObject* parent = nullptr);

  // The application's instance over the standard store, made on first use.
  static AppPreferences& shared();

  // "prefs.fullSpeed" read straight from the standard store (absent or not a
  // bool reads false), whatever any instance holds. Any thread.
  static bool fullSpeedCompression();

  // To the nearest multiple of 5 within 5...600.
  static int clampQuiet(qint64 seconds);
  // Within 1...60.
  static int clampScan(qint64 seconds);

  bool fullSpeed() const { return fullSpeed_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool hideDockAtLogin() const { return hideDockAtLogin_; }
  bool notifyFailures() const { return notifyFailures_; }
  int defaultQuietSeconds() const { return quietStorage_; }
  int defaultScanSeconds() const { return scanStorage_; }

  // Each stores and writes the value; the signal comes only on a real change.
  void setFullSpeed(bool value);
  void setLaunchAtLogin(bool value);
  void setHideDockAtLogin(bool value);
  void setNotifyFailures(bool value);
  // Store and write the clamped value; the signal comes on every set.
  void setDefaultQuietSeconds(qint64 seconds);
  void setDefaultScanSeconds(qint64 seconds);

  std::shared_ptr<KeyValueStore> defaults() const { return defaults_; }

 Q_SIGNALS:
  void fullSpeedChanged(bool value);
  void launchAtLoginChanged(bool value);
  void hideDockAtLoginChanged(bool value);
  void notifyFailuresChanged(bool value);
  void defaultQuietSecondsChanged(int seconds);
  void defaultScanSecondsChanged(int seconds);

 private:
  void setBool(bool& field, bool value, const QString& key, void (AppPreferences::*signal)(bool));

  std::shared_ptr<KeyValueStore> defaults_;
  bool fullSpeed_;
  bool launchAtLogin_;
  bool hideDockAtLogin_;
  bool notifyFailures_;
  int quietStorage_;
  int scanStorage_;
};

}  // namespace kestrune
