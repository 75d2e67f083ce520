// Keeps the five batch settings of the queue (format, setting, develop
// setting, location, name format) in the settings store between launches.
// Delete Originals is deliberately never stored: a restart must not silently
// move originals to the Trash.
//
// A slider drag or typing in the name field changes a setting many times a
// second, and each save rewrites the settings file. Changes are therefore
// collected: the first change after a save schedules one save, which happens
// at the latest `coalesceInterval` later and writes the values as they are
// then. Whatever is pending is written at once by flush(), at application
// quit and when the saver goes away.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>

namespace kestrune {

class CompressionQueue;
class SettingsStore;

class BatchSettingsSaver : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds coalesceInterval{250};

  // Watches `queue` and saves into `store`; both must outlive the saver.
  // Nothing is written until a setting changes.
  BatchSettingsSaver(CompressionQueue& queue, SettingsStore& store, QObject* parent = nullptr);
  ~BatchSettingsSaver() override;

  // Sets the queue's five settings from the store, as at start-up. Schedules
  // no save.
  static void restore(CompressionQueue& queue, const SettingsStore& store);

  // Writes a pending change now; nothing when none is pending.
  void flush();
  bool hasPendingSave() const { return timer_.isActive(); }

 private:
  void scheduleSave();
  void save();

  CompressionQueue& queue_;
  SettingsStore& store_;
  QTimer timer_;
};

}  // namespace kestrune
