/*
 * Implements the behaviour shared by the queue's list and grid views for one cell type. It keeps
 * cells_, one built value per model row, in step with the model and the thumbnail store. It turns
 * mouse presses, moves and releases into selection changes, button actions and drags, and it eases
 * cells between offsets with a single 0-to-1 animation. The derived view supplies buildCell and
 * its geometry, and refresh repaints only the cells whose value changed. A drag runs from
 * dragChanged to endDrag, which reorders the queue by the dragged id.
 */
#include "KestruneApp/widgets/QueueItemView.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/widgets/QueueContextMenu.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {

namespace {
// The list's offsets are a double and the grid's are a QPointF; these overloads let the template
// test either one for zero.
bool isZeroOffset(double offset) { return offset == 0; }
bool isZeroOffset(const QPointF& offset) { return offset.isNull(); }
}  // namespace

QueueClick QueueClick::resolve(const QUuid& clicked, Qt::KeyboardModifiers modifiers,
                               const QList<QUuid>& items, const QSet<QUuid>& selection,
                               const std::optional<QUuid>& anchor) {
  if (modifiers & Qt::ShiftModifier) {
    // Shift needs both the anchor and the clicked id in items; otherwise Shift is ignored and the
    // click falls through to the Ctrl or plain case.
    const qsizetype a = anchor ? items.indexOf(*anchor) : -1;
    const qsizetype c = items.indexOf(clicked);
    if (a >= 0 && c >= 0) {
      QSet<QUuid> range;
      // This is an inclusive span in item order that replaces the old selection while the anchor
      // stays. With items A..G, anchor F and a click on C, the result is {C, D, E, F} anchored at
      // F.
      for (qsizetype i = std::min(a, c); i <= std::max(a, c); ++i) range.insert(items.at(i));
      return {range, anchor};
    }
  }
  if (modifiers & Qt::ControlModifier) {
    QSet<QUuid> toggled = selection;
    // QSet::remove reports whether the id was present, so one call toggles it. The anchor moves to
    // the clicked id even when that id is deselected.
    if (!toggled.remove(clicked)) toggled.insert(clicked);
    return {toggled, clicked};
  }
  return {{clicked}, clicked};
}

template <class Cell>
QueueItemView<Cell>::QueueItemView(CompressionQueue& queue, QueueListModel& model,
                                   QueueSelection& selection, ThumbnailStore* thumbnails,
                                   QWidget* parent)
    : QAbstractScrollArea(parent),
      queue_(queue),
      model_(model),
      selection_(selection),
      motion_(new QVariantAnimation(this)) {
  // motion_ runs from 0 to 1, and shownOffset uses its current value to blend the start offsets
  // into the dodges.
  motion_->setStartValue(0.0);
  motion_->setEndValue(1.0);
  motion_->setDuration(200);
  motion_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(motion_, &QVariantAnimation::valueChanged, viewport(), qOverload<>(&QWidget::update));
  // Once the easing finishes, the start offsets are dropped and the viewport repaints with every
  // cell at its dodge.
  connect(motion_, &QVariantAnimation::finished, this, [this] {
    motionStart_.clear();
    viewport()->update();
  });
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tracking delivers move events without a button held, which hover needs.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);

  // The model's structure changes rebuild every cell; a changed item
  // rebuilds its own. The view's rowsReset is only called once it exists.
  auto structural = [this] { rowsReset(); };
  connect(&model_, &QAbstractItemModel::rowsInserted, this, structural);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, structural);
  connect(&model_, &QAbstractItemModel::rowsMoved, this, structural);
  connect(&model_, &QAbstractItemModel::modelReset, this, structural);
  connect(&model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& first, const QModelIndex& last) {
            refresh(first.row(), last.row());
          });
  // This calls setThumbnailStore rather than setThumbnails, because refreshAll would reach the
  // pure virtuals rowsReset and buildCell while only the base part exists.
  setThumbnailStore(thumbnails);
}

template <class Cell>
void QueueItemView<Cell>::setThumbnailStore(ThumbnailStore* thumbnails) {
  // Drops the old store's connections so its imageChanged no longer refreshes this view.
  if (thumbnails_) disconnect(thumbnails_, nullptr, this, nullptr);
  thumbnails_ = thumbnails;
  if (thumbnails_) {
    connect(thumbnails_, &ThumbnailStore::imageChanged, this, [this](const QUrl& clip) {
      // The loop does not stop at the first match, so every cell whose source equals the clip is
      // refreshed.
      for (int i = 0; i < cells_.size(); ++i)
        if (cells_.at(i).item.source == clip) refresh(i, i);
    });
  }
}

template <class Cell>
void QueueItemView<Cell>::setThumbnails(ThumbnailStore* thumbnails) {
  setThumbnailStore(thumbnails);
  refreshAll();
}

template <class Cell>
void QueueItemView<Cell>::setActions(Actions actions) {
  actions_ = std::move(actions);
  refreshAll();
}

template <class Cell>
bool QueueItemView<Cell>::isAnimating() const {
  return motion_->state() == QAbstractAnimation::Running;
}

template <class Cell>
auto QueueItemView<Cell>::shownOffset(const Cell& cell) const -> Offset {
  // The dragged cell follows the pointer without delay.
  if (cell.isDragging || !isAnimating()) return cell.dodge;
  const double p = motion_->currentValue().toDouble();
  // Blends from the start offset to the dodge by p; a cell with no start offset starts at zero.
  // For example, a dropped tile starting at −0.4 pitch with dodge 0 is drawn at −0.2 pitch when p
  // is 0.5.
  return motionStart_.value(cell.item.id, Offset{}) * (1.0 - p) + cell.dodge * p;
}

template <class Cell>
auto QueueItemView<Cell>::shownOffsets() const -> QHash<QUuid, Offset> {
  QHash<QUuid, Offset> out;
  for (const Cell& cell : cells_) {
    const Offset shown = shownOffset(cell);
    // Zero offsets are left out, since a missing id already reads as zero in shownOffset.
    if (!isZeroOffset(shown)) out.insert(cell.item.id, shown);
  }
  return out;
}

template <class Cell>
void QueueItemView<Cell>::animateFrom(QHash<QUuid, Offset> start, int milliseconds) {
  motionStart_ = std::move(start);
  // Stopping and restarting resets p to 0, so a new easing begins from the offsets captured in
  // start.
  motion_->stop();
  motion_->setDuration(milliseconds);
  // The animation runs only if something moves: either a start offset, or a dodge on any cell
  // other than the dragged one, which follows the pointer directly.
  const bool moves =
      !motionStart_.isEmpty() || std::any_of(cells_.begin(), cells_.end(), [](const Cell& c) {
        return !isZeroOffset(c.dodge) && !c.isDragging;
      });
  if (moves) motion_->start();
  viewport()->update();
}

template <class Cell>
int QueueItemView<Cell>::currentTarget() const {
  if (!drag_) return -1;
  // The row is looked up by id, because the dragged item's row can change during a drag; the
  // result is -1 if the item has left.
  const int from = model_.rowOf(drag_->id);
  return from < 0 ? -1 : dropIndex(from, drag_->translation);
}

template <class Cell>
QList<int> QueueItemView<Cell>::takeRepainted() {
  QList<int> out;
  // Hands over the list and leaves repainted_ empty, so each call reports only what changed since
  // the previous call.
  std::swap(out, repainted_);
  return out;
}

template <class Cell>
void QueueItemView<Cell>::refresh(int first, int last) {
  // A range outside the current cells means the cell list is stale, so everything is rebuilt
  // instead.
  if (first < 0 || last >= cells_.size()) return refreshAll();
  for (int i = first; i <= last; ++i) {
    Cell next = buildCell(i);
    // Equal values skip the repaint, which is what keeps a progress change to a single cell.
    if (next == cells_.at(i)) continue;
    // The repaint is queued before the cell is replaced, because changedRect needs the old value
    // as well as the new one.
    viewport()->update(changedRect(cells_.at(i), next, i));
    repainted_.append(i);
    cells_[i] = std::move(next);
  }
  requestVisible();
}

template <class Cell>
void QueueItemView<Cell>::refreshAll() {
  // A differing count means rows came or went, and only rowsReset can rebuild for that.
  if (cells_.size() != model_.rowCount()) return rowsReset();
  if (!cells_.isEmpty()) refresh(0, static_cast<int>(cells_.size()) - 1);
}

template <class Cell>
void QueueItemView<Cell>::requestVisible() {
  if (!thumbnails_ || cells_.isEmpty()) return;
  // Cheap for a look already wanted: one lookup per cell in view.
  const auto [first, last] = visibleRange();
  // The derived view's range is clamped to the existing cells, so a range whose last index is
  // below its first asks for nothing.
  for (int i = std::max(0, first); i <= std::min(last, static_cast<int>(cells_.size()) - 1); ++i) {
    const Cell& cell = cells_.at(i);
    // Cells with no wanted look ask for nothing.
    if (cell.thumbnail.wanted) thumbnails_->request(cell.item, *cell.thumbnail.wanted);
  }
}

template <class Cell>
void QueueItemView<Cell>::setHovered(const std::optional<QUuid>& id, std::optional<Part> part) {
  if (id == hovered_ && part == hoveredPart_) return;
  const std::optional<QUuid> old = hovered_;
  hovered_ = id;
  hoveredPart_ = part;
  // The hook sees only a change of hovered item, not moves between parts of one cell.
  if (old != id) hoverMoved(old, id);
  for (const auto& which : {old, id}) {
    if (!which) continue;
    const int index = model_.rowOf(*which);
    if (index >= 0 && index < cells_.size()) {
      // Both the old and the new hovered cell are rebuilt, and their drawn area is repainted even
      // when refresh found the value unchanged.
      refresh(index, index);
      viewport()->update(repaintRect(cells_.at(index), index));
    }
  }
}

template <class Cell>
void QueueItemView<Cell>::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  const int index = indexAt(event->position());
  // Only a left press on a cell is recorded; selection and buttons act on release.
  if (index < 0) return;
  press_ = Press{cells_.at(index).item.id, event->position(), partAt(index, event->position())};
}

template <class Cell>
void QueueItemView<Cell>::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (press_ && (event->buttons() & Qt::LeftButton)) {
    // A press on a button never starts a drag.
    if (press_->part != QueueCellTraits<Cell>::body) return;
    const QPointF moved = pos - press_->at;
    // A drag starts once the pointer is two pixels from the press; after that, every move updates
    // it.
    if (drag_ || std::hypot(moved.x(), moved.y()) >= 2) dragChanged(press_->id, dragOffset(moved));
    return;
  }
  const int index = indexAt(pos);
  if (index < 0) return setHovered(std::nullopt, std::nullopt);
  setHovered(cells_.at(index).item.id, partAt(index, pos));
}

template <class Cell>
void QueueItemView<Cell>::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  if (drag_) {
    // Ending a drag consumes the press, so no click follows it.
    press_.reset();
    return endDrag();
  }
  if (!press_) return;
  const Press press = *press_;
  press_.reset();
  const int index = indexAt(event->position());
  // A click counts only if the button is released over the same cell and the same part it was
  // pressed on; sliding off cancels it.
  if (index < 0 || cells_.at(index).item.id != press.id) return;
  const Part part = partAt(index, event->position());
  if (part != press.part) return;
  if (part != QueueCellTraits<Cell>::body) return trigger(index, part);
  QList<QUuid> ids;
  ids.reserve(cells_.size());
  // The ids are gathered in the model's order, which is the order a Shift range runs along.
  for (const QueueItem& it : model_.items()) ids.append(it.id);
  const Click c = click(press.id, event->modifiers(), ids, selection_.ids(), selection_.anchor());
  selection_.set(c.selection, c.anchor);
}

template <class Cell>
void QueueItemView<Cell>::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int index = indexAt(event->position());
  if (index < 0) return;
  // A quick second click on a button counts as another click on it.
  if (partAt(index, event->position()) != QueueCellTraits<Cell>::body)
    return mousePressEvent(event);
  const Cell& cell = cells_.at(index);
  if (cell.canPreview && actions_.preview) actions_.preview(cell.item);
}

template <class Cell>
void QueueItemView<Cell>::trigger(int index, Part part) {
  // This is a copy because the actions below can change the queue and so rebuild cells_, while the
  // callbacks still read cell.item.
  const Cell cell = cells_.at(index);
  // A disabled part does nothing even when clicked.
  if (!cell.enabled(part)) return;
  switch (part) {
    case Part::eye:
      if (actions_.preview) actions_.preview(cell.item);
      break;
    case Part::folder:
      if (actions_.reveal) actions_.reveal(QueueContextMenu::revealedFiles({cell.item}));
      break;
    case Part::trash: removeItems({cell.item.id}); break;
    case Part::retry: queue_.retry(cell.item.id); break;
    default: break;
  }
}

template <class Cell>
void QueueItemView<Cell>::removeItems(const QSet<QUuid>& ids) {
  queue_.remove(ids);
  // Also ids the queue kept (the running item): they leave the selection.
  selection_.subtract(ids);
}

template <class Cell>
void QueueItemView<Cell>::dragChanged(const QUuid& id, Offset translation) {
  // While one item is being dragged, updates for any other id are ignored.
  if (drag_ && drag_->id != id) return;
  const int before = currentTarget();
  // The target and drawn offsets are captured before anything changes, so a new easing starts from
  // where the cells are drawn now.
  const QHash<QUuid, Offset> shown = shownOffsets();
  if (!drag_) {
    drag_ = Drag{id, Offset{}};
    dragBegan();
  }
  drag_->translation = translation;
  // Rebuilds the cells with the dodges for the new translation.
  refreshAll();
  // The cells making way ease when the target changes, not as the pointer moves.
  if (currentTarget() != before) animateFrom(shown);
}

template <class Cell>
void QueueItemView<Cell>::endDrag() {
  if (!drag_) return;
  const Drag d = *drag_;
  // The drag is cleared before refreshAll, so the cells are rebuilt without drag dodges.
  drag_.reset();
  // The item is found again by id: positions may have shifted meanwhile.
  const int from = model_.rowOf(d.id);
  QHash<QUuid, Offset> settle;
  if (from >= 0) {
    const int to = dropIndex(from, d.translation);
    // Forward moves add one. For example, A dragged from 0 to 5 calls move({0}, 6), and ABCDEFG
    // becomes BCDEFAG.
    if (to != from) queue_.move({from}, to > from ? to + 1 : to);
    // The dropped cell eases from where it was let go into its slot; the
    // others already stand in theirs.
    settle.insert(d.id, d.translation - slotDistance(from, to));
  }
  refreshAll();
  animateFrom(settle);
  dragEnded();
}

template <class Cell>
void QueueItemView<Cell>::wheelEvent(QWheelEvent* event) {
  // The view stands still while a cell is dragged.
  if (drag_) return event->accept();
  QAbstractScrollArea::wheelEvent(event);
}

template <class Cell>
void QueueItemView<Cell>::contextMenuEvent(QContextMenuEvent* event) {
  const int index = indexAt(event->pos());
  // A right click outside any cell opens no menu.
  if (index < 0) return;
  QueueContextMenu::popup(this, event->globalPos(), cells_.at(index).item, model_.items(),
                          selection_, queue_, actions_.openInWindow, actions_.reveal);
}

template <class Cell>
bool QueueItemView<Cell>::viewportEvent(QEvent* event) {
  switch (event->type()) {
    // Leaving the viewport clears the hover, which repaints the cell that had it.
    case QEvent::Leave: setHovered(std::nullopt, std::nullopt); break;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const int index = indexAt(help->pos());
      const QString tip = index >= 0 ? toolTipAt(index, help->pos()) : QString();
      // The event counts as handled even with no tip, and an empty tip hides any tip already
      // shown.
      if (tip.isEmpty())
        QToolTip::hideText();
      else
        QToolTip::showText(help->globalPos(), tip, viewport(), slotOf(index).toAlignedRect());
      return true;
    }
    default: break;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

template <class Cell>
void QueueItemView<Cell>::scrollContentsBy(int dx, int dy) {
  QAbstractScrollArea::scrollContentsBy(dx, dy);
  // Scrolling brings new cells into view, so their pictures are requested.
  requestVisible();
}

template <class Cell>
void QueueItemView<Cell>::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  // Cells become visible on show, so their pictures are requested then too.
  requestVisible();
}

// The template is instantiated here for the two cell types; the extern declarations in the header
// keep other files from instantiating it themselves.
template class QueueItemView<QueueRow>;
template class QueueItemView<GridTile>;

}  // namespace kestrune
