#include "KestruneApp/models/QueueListModel.h"

#include <algorithm>

#include "KestruneCore/platform/FilePath.h"

namespace kestrune {

QueueListModel::QueueListModel(CompressionQueue& queue, QObject* parent)
    : QAbstractListModel(parent), queue_(&queue), items_(queue.items()) {
  rebuildIndex();
  connect(&queue, &CompressionQueue::itemsInserted, this, &QueueListModel::insertRowsFromQueue);
  connect(&queue, &CompressionQueue::itemsRemoved, this, &QueueListModel::removeRowsLikeQueue);
  connect(&queue, &CompressionQueue::itemMoved, this, &QueueListModel::moveRowLikeQueue);
  connect(&queue, &CompressionQueue::itemChanged, this, &QueueListModel::changeRowFromQueue);
}

int QueueListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant QueueListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const QueueItem& it = items_.at(index.row());
  switch (role) {
    case Qt::DisplayRole: return filepath::lastPathComponent(it.source);
    case Qt::ToolTipRole: return filepath::path(it.source);
    default: return {};
  }
}

int QueueListModel::rowOf(const QUuid& id) const { return rows_.value(id, -1); }

void QueueListModel::rebuildIndex() {
  rows_.clear();
  rows_.reserve(items_.size());
  for (int i = 0; i < items_.size(); ++i) rows_.insert(items_.at(i).id, i);
}

// The queue has already made each change: the rows follow it one signal at a
// time, and the index by id is right again before views hear of it.

void QueueListModel::insertRowsFromQueue(qsizetype first, qsizetype last) {
  if (!queue_) return;
  beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
  items_ =
      items_.first(first) + queue_->items().mid(first, last - first + 1) + items_.sliced(first);
  rebuildIndex();
  endInsertRows();
}

void QueueListModel::removeRowsLikeQueue(const QList<CompressionQueue::Rows>& runs) {
  if (runs.size() == 1) {
    const CompressionQueue::Rows run = runs.first();
    beginRemoveRows({}, static_cast<int>(run.first), static_cast<int>(run.last));
    items_.remove(run.first, run.last - run.first + 1);
    rebuildIndex();
    endRemoveRows();
    return;
  }
  // Told run by run, each would cost every view a pass over all its cells.
  QList<bool> dropped(items_.size(), false);
  for (const CompressionQueue::Rows& run : runs)
    std::fill(dropped.begin() + run.first, dropped.begin() + run.last + 1, true);
  beginResetModel();
  qsizetype kept = 0;
  for (qsizetype row = 0; row < items_.size(); ++row) {
    if (dropped.at(row)) continue;
    if (kept != row) items_[kept] = std::move(items_[row]);
    ++kept;
  }
  items_.resize(kept);
  rebuildIndex();
  endResetModel();
}

void QueueListModel::moveRowLikeQueue(qsizetype from, qsizetype to) {
  // A row model names the row it goes before, as it was before the move.
  const int before = static_cast<int>(to > from ? to + 1 : to);
  beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, before);
  items_.move(from, to);
  rebuildIndex();
  endMoveRows();
}

void QueueListModel::changeRowFromQueue(const QUuid& id, qsizetype row) {
  if (!queue_) return;
  items_[row] = queue_->items().at(row);
  Q_ASSERT(items_.at(row).id == id);
  const QModelIndex at = index(static_cast<int>(row));
  Q_EMIT dataChanged(at, at);
}

}  // namespace kestrune
