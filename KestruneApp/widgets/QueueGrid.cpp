#include "KestruneApp/widgets/QueueGrid.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QToolTip>
#include <cmath>

#include "KestruneApp/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/widgets/QueueContextMenu.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {

using Part = GridTile::Part;

QueueGrid::Geometry QueueGrid::geometry(double width) {
  Geometry g;
  g.usable = std::max(width - 2 * kGap, kMinTile);
  g.columns = std::max(1, int((g.usable + kGap) / (kMinTile + kGap)));
  g.tile = std::min((g.usable - kGap * (g.columns - 1)) / g.columns, kMaxTile);
  return g;
}

int QueueGrid::target(int from, QPointF translation, int columns, double tileWidth, double tileHeight,
                      int count) {
  const long dc = std::lround(translation.x() / (tileWidth + kGap));
  const long dr = std::lround(translation.y() / (tileHeight + kGap));
  long t = from + long(columns) * dr + dc;
  t = std::max(0L, t);
  return int(std::min<long>(t, count - 1));
}

QPointF QueueGrid::position(int index, int columns, double tileWidth, double tileHeight) {
  return QPointF((tileWidth + kGap) * (index % columns), (tileHeight + kGap) * (index / columns));
}

QPointF QueueGrid::dodge(int index, int from, int target, QPointF translation, int columns,
                         double tileWidth, double tileHeight) {
  if (index == from) return translation;
  int step = 0;
  if (target <= index && index < from) step = 1;
  if (from < index && index <= target) step = -1;
  if (step == 0) return {};
  return position(index + step, columns, tileWidth, tileHeight) - position(index, columns, tileWidth, tileHeight);
}

QueueGrid::QueueGrid(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
                     ThumbnailStore* thumbnails, QWidget* parent)
    : QAbstractScrollArea(parent), queue_(queue), model_(model), selection_(selection), thumbnails_(thumbnails),
      motion_(new QVariantAnimation(this)), spinner_(new QTimer(this)), lift_(new QVariantAnimation(this)) {
  lift_->setDuration(150);
  lift_->setEasingCurve(QEasingCurve::OutQuad);
  connect(lift_, &QVariantAnimation::valueChanged, viewport(), qOverload<>(&QWidget::update));
  connect(lift_, &QVariantAnimation::finished, this, [this] {
    if (lift_->endValue().toDouble() == 0) lifted_.reset();
    viewport()->update();
  });
  spinner_->setSingleShot(true);
  spinner_->setInterval(ThumbnailView::kSpinnerTick);
  connect(spinner_, &QTimer::timeout, this, [this] {
    for (int i = 0; i < tiles_.size(); ++i) {
      const QRectF slot = slotRect(i);
      if (slot.bottom() < 0 || slot.top() > viewport()->height()) continue;
      if (ThumbnailView::content(tiles_.at(i).thumbnail) == ThumbnailView::Content::spinner)
        viewport()->update(GridTile::thumbnailRect(slot.translated(shownOffset(tiles_.at(i)))).toAlignedRect());
    }
  });
  motion_->setStartValue(0.0);
  motion_->setEndValue(1.0);
  motion_->setDuration(200);
  motion_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(motion_, &QVariantAnimation::valueChanged, viewport(), qOverload<>(&QWidget::update));
  connect(motion_, &QVariantAnimation::finished, this, [this] {
    motionStart_.clear();
    viewport()->update();
  });
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(40);

  auto structural = [this] { rowsReset(); };
  connect(&model_, &QAbstractItemModel::rowsInserted, this, structural);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, structural);
  connect(&model_, &QAbstractItemModel::rowsMoved, this, structural);
  connect(&model_, &QAbstractItemModel::modelReset, this, structural);
  connect(&model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& first, const QModelIndex& last) { refresh(first.row(), last.row()); });
  auto settings = [this] { refreshAll(); };
  connect(&queue_, &CompressionQueue::formatChanged, this, settings);
  connect(&queue_, &CompressionQueue::settingChanged, this, settings);
  connect(&queue_, &CompressionQueue::developChanged, this, settings);
  connect(&queue_, &CompressionQueue::locationChanged, this, settings);
  connect(&selection_, &QueueSelection::changed, this, settings);
  if (thumbnails_) connect(thumbnails_, &ThumbnailStore::imageChanged, this, &QueueGrid::imageChanged);
  relayout();
  rowsReset();
}

void QueueGrid::setActions(QueueList::Actions actions) {
  actions_ = std::move(actions);
  refreshAll();
}

QRectF QueueGrid::slotRect(int index) const {
  const QPointF at = position(index, geometry_.columns, geometry_.tile, tileHeight_);
  return QRectF(kGap + at.x(), kGap + at.y() - verticalScrollBar()->value(), geometry_.tile, tileHeight_);
}

bool QueueGrid::isAnimating() const { return motion_->state() == QAbstractAnimation::Running; }

QPointF QueueGrid::shownOffset(const GridTile& tile) const {
  // The dragged tile follows the pointer without delay.
  if (tile.isDragging || !isAnimating()) return tile.dodge;
  const double p = motion_->currentValue().toDouble();
  return motionStart_.value(tile.item.id) * (1.0 - p) + tile.dodge * p;
}

double QueueGrid::liftOf(const GridTile& tile) const {
  if (!lifted_ || *lifted_ != tile.item.id) return 0;
  return lift_->state() == QAbstractAnimation::Running ? lift_->currentValue().toDouble()
                                                       : lift_->endValue().toDouble();
}

QHash<QUuid, QPointF> QueueGrid::shownOffsets() const {
  QHash<QUuid, QPointF> out;
  for (const GridTile& tile : tiles_) {
    const QPointF shown = shownOffset(tile);
    if (!shown.isNull()) out.insert(tile.item.id, shown);
  }
  return out;
}

void QueueGrid::animateFrom(QHash<QUuid, QPointF> start) {
  motionStart_ = std::move(start);
  motion_->stop();
  const bool moves = !motionStart_.isEmpty() ||
                     std::any_of(tiles_.begin(), tiles_.end(),
                                 [](const GridTile& t) { return !t.dodge.isNull() && !t.isDragging; });
  if (moves) motion_->start();
  viewport()->update();
}

QRectF QueueGrid::paintedRect(const GridTile& tile, int index) const {
  QRectF r = slotRect(index).translated(shownOffset(tile));
  // The lifted tile is scaled and casts a shadow below it.
  if (tile.isDragging) r.adjust(-12, -12, 12, 24);
  return r;
}

QList<int> QueueGrid::takeRepaintedTiles() {
  QList<int> out;
  std::swap(out, repainted_);
  return out;
}

int QueueGrid::currentTarget() const {
  if (!drag_) return -1;
  const int from = model_.rowOf(drag_->id);
  if (from < 0) return -1;
  return target(from, drag_->translation, geometry_.columns, geometry_.tile, tileHeight_, model_.rowCount());
}

GridTile QueueGrid::buildTile(int index) const {
  const QueueItem& it = model_.item(index);
  GridTile t;
  t.item = it;
  t.isFirst = index == 0;
  t.thumbnail.hasInfo = it.info.has_value();
  t.thumbnail.hasStore = thumbnails_ != nullptr;
  if (thumbnails_) {
    t.thumbnail.image = thumbnails_->image(it.source);
    t.thumbnail.renderFailed = thumbnails_->hasFailed(it.source);
  }
  t.thumbnail.adjusted = queue_.format() == OutputFormat::hevc && !it.adjustments.isAsShot();
  t.thumbnail.badgeSize = GridTile::kBadgeSize;
  t.thumbnail.wanted = thumbnailLook(queue_, it);
  t.detail = GridTile::detailText(queue_, it);
  t.selected = selection_.contains(it.id);
  t.isDragging = drag_ && drag_->id == it.id;
  t.showsTools = (hovered_ && *hovered_ == it.id) || t.isDragging;
  t.canPreview = actions_.preview && it.info.has_value();
  if (drag_) {
    const int from = model_.rowOf(drag_->id);
    if (from >= 0) {
      t.dodge = dodge(index, from, currentTarget(), drag_->translation, geometry_.columns, geometry_.tile,
                      tileHeight_);
    }
  }
  return t;
}

void QueueGrid::refresh(int first, int last) {
  if (first < 0 || last >= tiles_.size()) return refreshAll();
  for (int i = first; i <= last; ++i) {
    GridTile next = buildTile(i);
    if (next == tiles_.at(i)) continue;
    viewport()->update((paintedRect(tiles_.at(i), i) | paintedRect(next, i)).toAlignedRect().adjusted(-2, -2, 2, 2));
    repainted_.append(i);
    tiles_[i] = std::move(next);
  }
  requestVisible();
}

void QueueGrid::refreshAll() {
  if (tiles_.size() != model_.rowCount()) return rowsReset();
  if (!tiles_.isEmpty()) refresh(0, int(tiles_.size()) - 1);
}

void QueueGrid::rowsReset() {
  const int count = model_.rowCount();
  tiles_.resize(count);
  for (int i = 0; i < count; ++i) tiles_[i] = buildTile(i);
  updateScrollRange();
  hovered_.reset();
  hoveredPart_.reset();
  viewport()->update();
  requestVisible();
}

void QueueGrid::relayout() {
  const Geometry next = geometry(viewport()->width());
  const bool columnsChanged = next.columns != geometry_.columns;
  geometry_ = next;
  tileHeight_ = GridTile::height(geometry_.tile, this);
  updateScrollRange();
  if (columnsChanged) Q_EMIT this->columnsChanged(geometry_.columns);
}

void QueueGrid::updateScrollRange() {
  const int count = int(tiles_.size());
  const int rows = count == 0 ? 0 : (count + geometry_.columns - 1) / geometry_.columns;
  const double content = rows == 0 ? 0 : kGap + rows * (tileHeight_ + kGap);
  verticalScrollBar()->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

void QueueGrid::scrollToIndex(int index) {
  if (index < 0 || index >= tiles_.size()) return;
  QScrollBar* bar = verticalScrollBar();
  const double top = kGap + position(index, geometry_.columns, geometry_.tile, tileHeight_).y();
  if (top - kGap < bar->value()) {
    bar->setValue(int(top - kGap));
  } else if (top + tileHeight_ + kGap > bar->value() + viewport()->height()) {
    bar->setValue(int(std::ceil(top + tileHeight_ + kGap - viewport()->height())));
  }
}

void QueueGrid::requestVisible() {
  if (!thumbnails_ || !shown_ || tiles_.isEmpty()) return;
  const int n = geometry_.columns;
  const double pitch = tileHeight_ + kGap;
  const int scroll = verticalScrollBar()->value();
  const int firstRow = std::max(0, int((scroll - kGap) / pitch));
  const int lastRow = int((scroll + viewport()->height()) / pitch);
  const int last = std::min(int(tiles_.size()) - 1, (lastRow + 1) * n - 1);
  for (int i = firstRow * n; i <= last; ++i) {
    const GridTile& tile = tiles_.at(i);
    if (tile.thumbnail.wanted) thumbnails_->request(tile.item, *tile.thumbnail.wanted);
  }
}

void QueueGrid::imageChanged(const QUrl& clip) {
  for (int i = 0; i < tiles_.size(); ++i)
    if (tiles_.at(i).item.source == clip) refresh(i, i);
}

int QueueGrid::indexAt(const QPointF& p) const {
  const double x = p.x() - kGap;
  const double y = p.y() + verticalScrollBar()->value() - kGap;
  if (x < 0 || y < 0) return -1;
  const double pitchX = geometry_.tile + kGap;
  const double pitchY = tileHeight_ + kGap;
  const int column = int(x / pitchX);
  const int row = int(y / pitchY);
  // The gaps between tiles belong to no tile.
  if (column >= geometry_.columns || x - column * pitchX > geometry_.tile || y - row * pitchY > tileHeight_) {
    return -1;
  }
  const int index = row * geometry_.columns + column;
  return index < tiles_.size() ? index : -1;
}

void QueueGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), palette().color(QPalette::Base));
  if (tiles_.isEmpty()) return;
  const int n = geometry_.columns;
  const double pitch = tileHeight_ + kGap;
  const int scroll = verticalScrollBar()->value();
  // One row more on each side: dodging tiles may come from there.
  const int firstRow = std::max(0, int((scroll - kGap) / pitch) - 1);
  const int lastRow = int((scroll + viewport()->height()) / pitch) + 1;
  const int last = std::min(int(tiles_.size()) - 1, (lastRow + 1) * n - 1);
  int lifted = -1;
  for (int i = firstRow * n; i <= last; ++i) {
    const GridTile& tile = tiles_.at(i);
    if (tile.isDragging) {
      lifted = i;
      continue;
    }
    if (!paintedRect(tile, i).toAlignedRect().intersects(event->rect())) continue;
    const bool hot = hovered_ && *hovered_ == tile.item.id;
    GridTile drawn = tile;
    drawn.dodge = shownOffset(tile);
    if (!tile.thumbnail.image.isNull()) {
      const QRectF frame = ThumbnailView::frame(GridTile::thumbnailRect(slotRect(i)));
      drawn.thumbnail.image = scaledPicture(tile.thumbnail.image, frame.size(), viewport()->devicePixelRatioF());
    }
    drawn.paint(painter, slotRect(i), this, hot ? hoveredPart_ : std::nullopt, liftOf(tile));
    if (ThumbnailView::content(tile.thumbnail) == ThumbnailView::Content::spinner && !spinner_->isActive()) {
      spinner_->start();
    }
  }
  if (lifted < 0 && drag_) lifted = model_.rowOf(drag_->id);
  if (lifted >= 0 && lifted < tiles_.size()) {
    tiles_.at(lifted).paint(painter, slotRect(lifted), this, std::nullopt, liftOf(tiles_.at(lifted)));
  }
}

QImage QueueGrid::scaledPicture(const QImage& image, const QSizeF& frame, qreal dpr) {
  const QSize target = (QSizeF(image.size()).scaled(frame, Qt::KeepAspectRatioByExpanding) * dpr).toSize();
  if (target != scaledFor_ || scaled_.size() > 512) {
    scaled_.clear();
    scaledFor_ = target;
  }
  const auto found = scaled_.constFind(image.cacheKey());
  if (found != scaled_.cend()) return *found;
  QImage scaled = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(dpr);
  scaled_.insert(image.cacheKey(), scaled);
  return scaled;
}

void QueueGrid::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  relayout();
  refreshAll();
  viewport()->update();
}

void QueueGrid::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  if (!shown_) {
    shown_ = true;
    Q_EMIT columnsChanged(geometry_.columns);
  }
  requestVisible();
}

void QueueGrid::scrollContentsBy(int, int) {
  viewport()->update();
  requestVisible();
}

void QueueGrid::setHovered(const std::optional<QUuid>& id, std::optional<Part> part) {
  if (id == hovered_ && part == hoveredPart_) return;
  const std::optional<QUuid> old = hovered_;
  hovered_ = id;
  hoveredPart_ = part;
  for (const auto& which : {old, id}) {
    if (!which) continue;
    const int index = model_.rowOf(*which);
    if (index >= 0 && index < tiles_.size()) {
      refresh(index, index);
      viewport()->update(paintedRect(tiles_.at(index), index).toAlignedRect());
    }
  }
}

void QueueGrid::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  const int index = indexAt(event->position());
  if (index < 0) return;
  const GridTile& t = tiles_.at(index);
  press_ = Press{t.item.id, event->position(), t.hitTest(event->position(), slotRect(index), this)};
}

void QueueGrid::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (press_ && (event->buttons() & Qt::LeftButton)) {
    if (press_->part != Part::tile) return;
    const QPointF moved = pos - press_->at;
    if (drag_ || std::hypot(moved.x(), moved.y()) >= 2) dragChanged(press_->id, moved);
    return;
  }
  const int index = indexAt(pos);
  if (index < 0) return setHovered(std::nullopt, std::nullopt);
  setHovered(tiles_.at(index).item.id, tiles_.at(index).hitTest(pos, slotRect(index), this));
}

void QueueGrid::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  if (drag_) {
    press_.reset();
    return endDrag();
  }
  if (!press_) return;
  const Press press = *press_;
  press_.reset();
  const int index = indexAt(event->position());
  if (index < 0 || tiles_.at(index).item.id != press.id) return;
  const Part part = tiles_.at(index).hitTest(event->position(), slotRect(index), this);
  if (part != press.part) return;
  if (part != Part::tile) return trigger(index, part);
  QList<QUuid> ids;
  ids.reserve(tiles_.size());
  for (const QueueItem& it : model_.items()) ids.append(it.id);
  const QueueList::Click c =
      QueueList::click(press.id, event->modifiers(), ids, selection_.ids(), selection_.anchor());
  selection_.set(c.selection, c.anchor);
}

void QueueGrid::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int index = indexAt(event->position());
  if (index < 0) return;
  const GridTile& t = tiles_.at(index);
  if (t.hitTest(event->position(), slotRect(index), this) != Part::tile) return mousePressEvent(event);
  if (t.canPreview && actions_.preview) actions_.preview(t.item);
}

void QueueGrid::trigger(int index, Part part) {
  const GridTile t = tiles_.at(index);
  if (!t.enabled(part)) return;
  switch (part) {
    case Part::eye:
      if (actions_.preview) actions_.preview(t.item);
      break;
    case Part::folder:
      if (actions_.reveal) actions_.reveal(QueueContextMenu::revealedFiles({t.item}));
      break;
    case Part::trash: removeItems({t.item.id}); break;
    case Part::retry: queue_.retry(t.item.id); break;
    case Part::tile: break;
  }
}

void QueueGrid::removeItems(const QSet<QUuid>& ids) {
  queue_.remove(ids);
  selection_.subtract(ids);
}

void QueueGrid::dragChanged(const QUuid& id, QPointF translation) {
  if (drag_ && drag_->id != id) return;
  const int before = currentTarget();
  const QHash<QUuid, QPointF> shown = shownOffsets();
  if (!drag_) {
    drag_ = Drag{id, {}};
    lifted_ = id;
    lift_->stop();
    lift_->setStartValue(0.0);
    lift_->setEndValue(1.0);
    lift_->start();
  }
  drag_->translation = translation;
  refreshAll();
  // The tiles making way ease when the target changes, not as the pointer moves.
  if (currentTarget() != before) animateFrom(shown);
}

void QueueGrid::endDrag() {
  if (!drag_) return;
  const Drag d = *drag_;
  drag_.reset();
  // The item is found again by id: the queue may have changed since the
  // drag began (a removal by key), and a stale index would move a neighbour.
  const int from = model_.rowOf(d.id);
  QHash<QUuid, QPointF> settle;
  if (from >= 0) {
    const int to = target(from, d.translation, geometry_.columns, geometry_.tile, tileHeight_, model_.rowCount());
    if (to != from) queue_.move({from}, to > from ? to + 1 : to);
    // The dropped tile eases from where it was let go into its slot; the
    // others already stand in theirs.
    const QPointF moved = position(to, geometry_.columns, geometry_.tile, tileHeight_) -
                          position(from, geometry_.columns, geometry_.tile, tileHeight_);
    settle.insert(d.id, d.translation - moved);
  }
  refreshAll();
  animateFrom(settle);
  // The dropped tile settles back to the grid's level.
  lift_->stop();
  lift_->setStartValue(1.0);
  lift_->setEndValue(0.0);
  lift_->start();
}

void QueueGrid::wheelEvent(QWheelEvent* event) {
  // The grid stands still while a tile is dragged.
  if (drag_) return event->accept();
  QAbstractScrollArea::wheelEvent(event);
}

void QueueGrid::contextMenuEvent(QContextMenuEvent* event) {
  const int index = indexAt(event->pos());
  if (index < 0) return;
  QueueContextMenu::popup(this, event->globalPos(), tiles_.at(index).item, model_.items(), selection_, queue_,
                          actions_.openInWindow, actions_.reveal);
}

bool QueueGrid::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::Leave:
      setHovered(std::nullopt, std::nullopt);
      break;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const int index = indexAt(help->pos());
      const QString tip = index >= 0 ? tiles_.at(index).toolTip(help->pos(), slotRect(index), this) : QString();
      if (tip.isEmpty()) {
        QToolTip::hideText();
      } else {
        QToolTip::showText(help->globalPos(), tip, viewport(), slotRect(index).toAlignedRect());
      }
      return true;
    }
    default:
      break;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void QueueGrid::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    relayout();
    refreshAll();
  }
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) viewport()->update();
}

}  // namespace kestrune
