// The queue's items as a list model. The queue tells each row it inserts,
// removes, moves or changes, and the model passes it on as the same row
// signal, so a view repaints only the rows whose values differ (a progress
// report touches one). Rows removed apart in one step (Clear Finished among
// failed clips) are passed on as one reset: a view then rebuilds its cells
// once, not once per run.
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
  explicit QueueListModel(CompressionQueue& queue, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // The item of a row as the model last saw it; rows are 0 … rowCount() − 1.
  const QueueItem& item(int row) const { return items_.at(row); }
  const QList<QueueItem>& items() const { return items_; }
  // The row of an id, or −1.
  int rowOf(const QUuid& id) const;

 private:
  void insertRowsFromQueue(qsizetype first, qsizetype last);
  void removeRowsLikeQueue(const QList<CompressionQueue::Rows>& runs);
  void moveRowLikeQueue(qsizetype from, qsizetype to);
  void changeRowFromQueue(const QUuid& id, qsizetype row);
  void rebuildIndex();

  QPointer<CompressionQueue> queue_;
  QList<QueueItem> items_;
  QHash<QUuid, int> rows_;
};

}  // namespace kestrune
