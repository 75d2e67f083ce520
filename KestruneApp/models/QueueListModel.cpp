#include "KestruneApp/models/QueueListModel.h"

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
    case IdRole: return it.id;
    case StateRole: return static_cast<int>(it.state.kind());
    default: return {};
  }
}

QHash<int, QByteArray> QueueListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names.insert(IdRole, "itemId");
  names.insert(StateRole, "state");
  return names;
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

void QueueListModel::removeRowsLikeQueue(qsizetype first, qsizetype last) {
  beginRemoveRows({}, static_cast<int>(first), static_cast<int>(last));
  items_.remove(first, last - first + 1);
  rebuildIndex();
  endRemoveRows();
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
