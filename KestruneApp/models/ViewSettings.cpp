#include "KestruneApp/models/ViewSettings.h"

namespace kestrune {

ViewSettings::ViewSettings(std::shared_ptr<KeyValueStore> store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {
  if (!store_) store_ = std::make_shared<MemoryStore>();
  layout_ = store_->stringValue(kLayout) == QStringLiteral("grid") ? QueueLayout::grid
                                                                   : QueueLayout::list;
  showsTimecode_ = store_->coercedBool(kShowsTimecode);
}

QString ViewSettings::rawValue(QueueLayout layout) {
  return layout == QueueLayout::grid ? QStringLiteral("grid") : QStringLiteral("list");
}

QString ViewSettings::symbol(QueueLayout layout) {
  return layout == QueueLayout::grid ? QStringLiteral("square.grid.2x2")
                                     : QStringLiteral("list.bullet");
}

QString backSymbol(const ViewSettings* settings) {
  return ViewSettings::symbol(settings ? settings->layout() : QueueLayout::list);
}

void ViewSettings::setLayout(QueueLayout layout) {
  store_->setValue(kLayout, rawValue(layout));
  if (layout == layout_) return;
  layout_ = layout;
  Q_EMIT layoutChanged(layout);
}

void ViewSettings::setShowsTimecode(bool shows) {
  store_->setValue(kShowsTimecode, shows);
  if (shows == showsTimecode_) return;
  showsTimecode_ = shows;
  Q_EMIT showsTimecodeChanged(shows);
}

}  // namespace kestrune
