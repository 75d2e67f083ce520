#include "KestruneApp/models/QueueSelection.h"

namespace kestrune {

void QueueSelection::set(const QSet<QUuid>& ids, const std::optional<QUuid>& anchor) {
  set(ids, anchor, cursor_);
}

void QueueSelection::set(const QSet<QUuid>& ids, const std::optional<QUuid>& anchor,
                         const std::optional<QUuid>& cursor) {
  if (ids == ids_ && anchor == anchor_ && cursor == cursor_) return;
  ids_ = ids;
  anchor_ = anchor;
  cursor_ = cursor;
  Q_EMIT changed();
}

void QueueSelection::subtract(const QSet<QUuid>& ids) {
  QSet<QUuid> left = ids_;
  left.subtract(ids);
  set(left, anchor_, cursor_);
}

}  // namespace kestrune
