// The queue's items as a list model. The queue reports only "the items
// changed"; this model works out which rows were removed, moved, inserted or
// changed by comparing the new list with the last one by item id, so a view
// repaints only the rows whose values differ (a progress report touches one).
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QUuid>

#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/queue/QueueItem.h"

namespace kestrune {

class QueueListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, StateRole };

  explicit QueueListModel(CompressionQueue& queue, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The item of a row as the model last saw it; rows are 0 … rowCount() − 1.
  const QueueItem& item(int row) const { return items_.at(row); }
  const QList<QueueItem>& items() const { return items_; }
  // The row of an id, or −1.
  int rowOf(const QUuid& id) const;

  // Brings the rows in line with the queue; called on every itemsChanged().
  void sync();

 private:
  void rebuildIndex();

  QPointer<CompressionQueue> queue_;
  QList<QueueItem> items_;
  QHash<QUuid, int> rows_;
};

}  // namespace kestrune
