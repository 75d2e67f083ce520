#include "KestruneApp/models/BatchSettingsSaver.h"

#include <QCoreApplication>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/SettingsStore.h"

namespace kestrune {

BatchSettingsSaver::BatchSettingsSaver(CompressionQueue& queue, SettingsStore& store,
                                       QObject* parent)
    : QObject(parent), queue_(queue), store_(store) {
  timer_.setSingleShot(true);
  timer_.setInterval(coalesceInterval);
  connect(&timer_, &QTimer::timeout, this, &BatchSettingsSaver::save);

  connect(&queue_, &CompressionQueue::formatChanged, this, &BatchSettingsSaver::scheduleSave);
  connect(&queue_, &CompressionQueue::settingChanged, this, &BatchSettingsSaver::scheduleSave);
  connect(&queue_, &CompressionQueue::developChanged, this, &BatchSettingsSaver::scheduleSave);
  connect(&queue_, &CompressionQueue::locationChanged, this, &BatchSettingsSaver::scheduleSave);
  connect(&queue_, &CompressionQueue::nameFormatChanged, this, &BatchSettingsSaver::scheduleSave);
  // The last change before quitting must reach the disk too.
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &BatchSettingsSaver::flush);
  }
}

BatchSettingsSaver::~BatchSettingsSaver() { flush(); }

void BatchSettingsSaver::restore(CompressionQueue& queue, const SettingsStore& store) {
  const SettingsStore::Loaded loaded = store.load();
  queue.setFormat(loaded.format);
  queue.setSetting(loaded.setting);
  queue.setDevelop(loaded.develop);
  queue.setLocation(loaded.location);
  queue.setNameFormat(loaded.nameFormat);
}

void BatchSettingsSaver::flush() {
  if (!timer_.isActive()) return;
  timer_.stop();
  save();
}

void BatchSettingsSaver::scheduleSave() {
  // Not restarted by later changes: a continuous drag still saves regularly.
  if (!timer_.isActive()) timer_.start();
}

void BatchSettingsSaver::save() {
  store_.save(queue_.setting(), queue_.location(), queue_.nameFormat(), queue_.format(),
              queue_.develop());
}

}  // namespace kestrune
