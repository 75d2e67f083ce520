// The main window's selection of queue items: the selected ids, the anchor
// (fixed end of ranges, written by clicks and keys) and the keyboard cursor
// (written only by the keys). The list, the grid and the keys share it.
#pragma once

#include <QObject>
#include <QSet>
#include <QUuid>
#include <optional>

namespace kestrune {

class QueueSelection : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  const QSet<QUuid>& ids() const { return ids_; }
  const std::optional<QUuid>& anchor() const { return anchor_; }
  const std::optional<QUuid>& cursor() const { return cursor_; }
  bool contains(const QUuid& id) const { return ids_.contains(id); }

  // Each notifies once, and only on a change.
  void set(const QSet<QUuid>& ids, const std::optional<QUuid>& anchor);
  void set(const QSet<QUuid>& ids, const std::optional<QUuid>& anchor,
           const std::optional<QUuid>& cursor);
  void subtract(const QSet<QUuid>& ids);

 Q_SIGNALS:
  void changed();

 private:
  QSet<QUuid> ids_;
  std::optional<QUuid> anchor_;
  std::optional<QUuid> cursor_;
};

}  // namespace kestrune
