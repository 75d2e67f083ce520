#include "KestruneApp/models/QueueListModel.h"

#include <QSet>
#include <algorithm>

#include "KestruneCore/platform/FilePath.h"

namespace kestrune {
namespace {

// Marks the members of one longest strictly increasing subsequence.
QList<bool> longestIncreasing(const QList<int>& values) {
  const int n = static_cast<int>(values.size());
  QList<int> tails;                 // index of the smallest tail of each length
  QList<int> previous(n, -1);
  for (int i = 0; i < n; ++i) {
    auto it = std::lower_bound(tails.begin(), tails.end(), values.at(i),
                               [&](int t, int v) { return values.at(t) < v; });
    const auto length = it - tails.begin();
    if (length > 0) previous[i] = tails.at(length - 1);
    if (it == tails.end())
      tails.append(i);
    else
      *it = i;
  }
  QList<bool> member(n, false);
  for (int i = tails.isEmpty() ? -1 : tails.last(); i >= 0; i = previous.at(i)) member[i] = true;
  return member;
}

}  // namespace

QueueListModel::QueueListModel(CompressionQueue& queue, QObject* parent)
    : QAbstractListModel(parent), queue_(&queue), items_(queue.items()) {
  rebuildIndex();
  connect(&queue, &CompressionQueue::itemsChanged, this, &QueueListModel::sync);
}

int QueueListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant QueueListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const QueueItem& it = items_.at(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return filepath::lastPathComponent(it.source);
    case Qt::ToolTipRole:
      return filepath::path(it.source);
    case IdRole:
      return it.id;
    case StateRole:
      return static_cast<int>(it.state.kind());
    default:
      return {};
  }
}

QHash<int, QByteArray> QueueListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names.insert(IdRole, "itemId");
  names.insert(StateRole, "state");
  return names;
}

int QueueListModel::rowOf(const QUuid& id) const {
  return rows_.value(id, -1);
}

void QueueListModel::rebuildIndex() {
  rows_.clear();
  rows_.reserve(items_.size());
  for (int i = 0; i < items_.size(); ++i) rows_.insert(items_.at(i).id, i);
}

void QueueListModel::sync() {
  if (!queue_) return;
  const QList<QueueItem>& next = queue_->items();

  QSet<QUuid> nextIds;
  nextIds.reserve(next.size());
  for (const QueueItem& it : next) nextIds.insert(it.id);

  // 1. Removals, from the end so earlier rows keep their numbers; runs of
  //    neighbouring rows go in one signal.
  for (int row = static_cast<int>(items_.size()) - 1; row >= 0;) {
    if (nextIds.contains(items_.at(row).id)) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !nextIds.contains(items_.at(first - 1).id)) --first;
    beginRemoveRows({}, first, row);
    items_.remove(first, row - first + 1);
    rebuildIndex();  // views look rows up by id from inside the signal
    endRemoveRows();
    row = first - 1;
  }

  // 2. Moves: put the surviving items in the new order. `kept` is the new
  //    order of the ids that were already there.
  QSet<QUuid> had;
  had.reserve(items_.size());
  for (const QueueItem& it : items_) had.insert(it.id);
  QList<QUuid> kept;
  kept.reserve(items_.size());
  for (const QueueItem& it : next)
    if (had.contains(it.id)) kept.append(it.id);
  // The longest run of survivors already in the new order stays put; every
  // other one moves once, to just after its predecessor in the new order.
  bool inOrder = true;
  for (int i = 0; i < kept.size() && inOrder; ++i) inOrder = items_.at(i).id == kept.at(i);
  const QList<bool> stays = inOrder ? QList<bool>(kept.size(), true) : [&] {
    QHash<QUuid, int> at;
    for (int i = 0; i < items_.size(); ++i) at.insert(items_.at(i).id, i);
    QList<int> pos;
    for (const QUuid& id : kept) pos.append(at.value(id));
    return longestIncreasing(pos);
  }();
  auto rowIn = [this](const QUuid& id) {
    int r = 0;
    while (items_.at(r).id != id) ++r;
    return r;
  };
  for (int k = 0; k < kept.size(); ++k) {
    if (stays.at(k)) continue;
    const int from = rowIn(kept.at(k));
    const int dest = k == 0 ? 0 : rowIn(kept.at(k - 1)) + 1;  // before the move
    if (dest == from || dest == from + 1) continue;
    beginMoveRows({}, from, from, {}, dest);
    items_.move(from, dest > from ? dest - 1 : dest);
    rebuildIndex();
    endMoveRows();
  }

  // 3. Insertions at their final rows, runs of new items in one signal. The
  //    rows before `row` already match the new list.
  for (int row = 0; row < next.size();) {
    if (had.contains(next.at(row).id)) {
      ++row;
      continue;
    }
    int last = row;
    while (last + 1 < next.size() && !had.contains(next.at(last + 1).id)) ++last;
    beginInsertRows({}, row, last);
    items_ = items_.first(row) + next.mid(row, last - row + 1) + items_.sliced(row);
    rebuildIndex();
    endInsertRows();
    row = last + 1;
  }

  // 4. Value changes: only rows whose item differs, in runs.
  for (int row = 0; row < items_.size();) {
    if (items_.at(row) == next.at(row)) {
      ++row;
      continue;
    }
    int last = row;
    while (last + 1 < items_.size() && !(items_.at(last + 1) == next.at(last + 1))) ++last;
    for (int r = row; r <= last; ++r) items_[r] = next.at(r);
    Q_EMIT dataChanged(index(row), index(last));
    row = last + 1;
  }
}

}  // namespace kestrune
