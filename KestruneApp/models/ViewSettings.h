// The two view preferences several windows follow at once: the queue's layout
// ("queue.layout", list or grid) and the timecode display ("showsTimecode").
// The key-value store has no change signals, so every window reads and writes
// them through the application's one ViewSettings.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {

enum class QueueLayout { list, grid };

class ViewSettings : public QObject {
  Q_OBJECT
 public:
  static inline const QString kLayout = QStringLiteral("queue.layout");
  static inline const QString kShowsTimecode = QStringLiteral("showsTimecode");

  explicit ViewSettings(std::shared_ptr<KeyValueStore> store, QObject* parent = nullptr);

  // Absent or unknown: list.
  QueueLayout layout() const { return layout_; }
  // Absent: false.
  bool showsTimecode() const { return showsTimecode_; }

  // Each write goes to the store at once; observers hear only of a change.
  void setLayout(QueueLayout layout);
  void setShowsTimecode(bool shows);

  static QString rawValue(QueueLayout layout);  // "list", "grid"
  // The symbol of a layout (as the layout picker shows it).
  static QString symbol(QueueLayout layout);

 Q_SIGNALS:
  void layoutChanged(kestrune::QueueLayout layout);
  void showsTimecodeChanged(bool shows);

 private:
  std::shared_ptr<KeyValueStore> store_;
  QueueLayout layout_ = QueueLayout::list;
  bool showsTimecode_ = false;
};

// The symbol of the Back button of a preview shown in place of the queue:
// the layout it goes back to (the list without settings).
QString backSymbol(const ViewSettings* settings);

}  // namespace kestrune
