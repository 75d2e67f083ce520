#include "KestruneApp/widgets/QueueGrid.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <cmath>

#include "KestruneApp/preview/ThumbnailStore.h"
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

int QueueGrid::target(int from, QPointF translation, int columns, double tileWidth,
                      double tileHeight, int count) {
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
  return position(index + step, columns, tileWidth, tileHeight) -
         position(index, columns, tileWidth, tileHeight);
}

QueueGrid::QueueGrid(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
                     ThumbnailStore* thumbnails, QWidget* parent)
    : QueueItemView(queue, model, selection, thumbnails, parent),
      spinner_(new QTimer(this)),
      lift_(new QVariantAnimation(this)) {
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
    for (int i = 0; i < cells_.size(); ++i) {
      const QRectF slot = slotRect(i);
      if (slot.bottom() < 0 || slot.top() > viewport()->height()) continue;
      if (ThumbnailView::content(cells_.at(i).thumbnail) == ThumbnailView::Content::spinner)
        viewport()->update(
            GridTile::thumbnailRect(slot.translated(shownOffset(cells_.at(i)))).toAlignedRect());
    }
  });
  verticalScrollBar()->setSingleStep(40);

  auto settings = [this] { refreshAll(); };
  connect(&queue_, &CompressionQueue::formatChanged, this, settings);
  connect(&queue_, &CompressionQueue::settingChanged, this, settings);
  connect(&queue_, &CompressionQueue::developChanged, this, settings);
  connect(&queue_, &CompressionQueue::locationChanged, this, settings);
  connect(&selection_, &QueueSelection::changed, this, settings);
  relayout();
  rowsReset();
}

QRectF QueueGrid::slotRect(int index) const {
  const QPointF at = position(index, geometry_.columns, geometry_.tile, tileHeight_);
  return QRectF(kGap + at.x(), kGap + at.y() - verticalScrollBar()->value(), geometry_.tile,
                tileHeight_);
}

double QueueGrid::liftOf(const GridTile& tile) const {
  if (!lifted_ || *lifted_ != tile.item.id) return 0;
  return lift_->state() == QAbstractAnimation::Running ? lift_->currentValue().toDouble()
                                                       : lift_->endValue().toDouble();
}

QRectF QueueGrid::paintedRect(const GridTile& tile, int index) const {
  QRectF r = slotRect(index).translated(shownOffset(tile));
  // The lifted tile is scaled and casts a shadow below it.
  if (tile.isDragging) r.adjust(-12, -12, 12, 24);
  return r;
}

QRect QueueGrid::repaintRect(const GridTile& tile, int index) const {
  return paintedRect(tile, index).toAlignedRect().adjusted(-2, -2, 2, 2);
}

int QueueGrid::dropIndex(int from, QPointF translation) const {
  return target(from, translation, geometry_.columns, geometry_.tile, tileHeight_,
                model_.rowCount());
}

QPointF QueueGrid::slotDistance(int from, int to) const {
  return position(to, geometry_.columns, geometry_.tile, tileHeight_) -
         position(from, geometry_.columns, geometry_.tile, tileHeight_);
}

GridTile QueueGrid::buildCell(int index) const {
  const QueueItem& it = model_.item(index);
  GridTile t(it);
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
      t.dodge = dodge(index, from, currentTarget(), drag_->translation, geometry_.columns,
                      geometry_.tile, tileHeight_);
    }
  }
  return t;
}

void QueueGrid::rowsReset() {
  const int count = model_.rowCount();
  cells_.resize(count);
  // The count decides whether the tiles need the scroll bar, and so the columns.
  relayout();
  for (int i = 0; i < count; ++i) cells_[i] = buildCell(i);
  updateScrollRange();
  hovered_.reset();
  hoveredPart_.reset();
  viewport()->update();
  requestVisible();
}

double QueueGrid::contentHeight(int count, int columns, double tileHeight) {
  const int rows = count == 0 ? 0 : (count + columns - 1) / columns;
  return rows == 0 ? 0 : kGap + rows * (tileHeight + kGap);
}

void QueueGrid::relayout() {
  // The scroll bar shows only when the tiles overflow the whole width. Decided
  // on that width alone, it cannot come and go with the columns it takes.
  // (Its coming or going resizes the viewport, which calls this again.)
  const QRect area = contentsRect();
  const Geometry whole = geometry(area.width());
  const bool bar = contentHeight(int(cells_.size()), whole.columns,
                                 GridTile::height(whole.tile, this)) > area.height();
  const Qt::ScrollBarPolicy policy = bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (policy != verticalScrollBarPolicy()) setVerticalScrollBarPolicy(policy);
  // The viewport follows the policy only once laid out (not while hidden):
  // the width is the one it will have.
  const bool overlays = style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this);
  const int width =
      bar && !overlays ? area.width() - verticalScrollBar()->sizeHint().width() : area.width();
  const Geometry next = geometry(width);
  const bool columnsChanged = next.columns != geometry_.columns;
  geometry_ = next;
  tileHeight_ = GridTile::height(geometry_.tile, this);
  updateScrollRange();
  if (columnsChanged) Q_EMIT this->columnsChanged(geometry_.columns);
}

void QueueGrid::updateScrollRange() {
  const double content = contentHeight(int(cells_.size()), geometry_.columns, tileHeight_);
  verticalScrollBar()->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

void QueueGrid::scrollToIndex(int index) {
  if (index < 0 || index >= cells_.size()) return;
  QScrollBar* bar = verticalScrollBar();
  const double top = kGap + position(index, geometry_.columns, geometry_.tile, tileHeight_).y();
  if (top - kGap < bar->value()) {
    bar->setValue(int(top - kGap));
  } else if (top + tileHeight_ + kGap > bar->value() + viewport()->height()) {
    bar->setValue(int(std::ceil(top + tileHeight_ + kGap - viewport()->height())));
  }
}

std::pair<int, int> QueueGrid::visibleRange() const {
  if (!shown_) return {0, -1};
  const int n = geometry_.columns;
  const double pitch = tileHeight_ + kGap;
  const int scroll = verticalScrollBar()->value();
  const int firstRow = std::max(0, int((scroll - kGap) / pitch));
  const int lastRow = int((scroll + viewport()->height()) / pitch);
  return {firstRow * n, (lastRow + 1) * n - 1};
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
  if (column >= geometry_.columns || x - column * pitchX > geometry_.tile ||
      y - row * pitchY > tileHeight_) {
    return -1;
  }
  const int index = row * geometry_.columns + column;
  return index < cells_.size() ? index : -1;
}

GridTile::Part QueueGrid::partAt(int index, const QPointF& p) const {
  return cells_.at(index).hitTest(p, slotRect(index), this);
}

QString QueueGrid::toolTipAt(int index, const QPointF& p) const {
  return cells_.at(index).toolTip(p, slotRect(index), this);
}

void QueueGrid::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), palette().color(QPalette::Base));
  if (cells_.isEmpty()) return;
  const int n = geometry_.columns;
  const double pitch = tileHeight_ + kGap;
  const int scroll = verticalScrollBar()->value();
  // One row more on each side: dodging tiles may come from there.
  const int firstRow = std::max(0, int((scroll - kGap) / pitch) - 1);
  const int lastRow = int((scroll + viewport()->height()) / pitch) + 1;
  const int last = std::min(int(cells_.size()) - 1, (lastRow + 1) * n - 1);
  int lifted = -1;
  for (int i = firstRow * n; i <= last; ++i) {
    const GridTile& tile = cells_.at(i);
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
      drawn.thumbnail.image =
          scaledPicture(tile.thumbnail.image, frame.size(), viewport()->devicePixelRatioF());
    }
    drawn.paint(painter, slotRect(i), this, hot ? hoveredPart_ : std::nullopt, liftOf(tile));
    if (ThumbnailView::content(tile.thumbnail) == ThumbnailView::Content::spinner &&
        !spinner_->isActive()) {
      spinner_->start();
    }
  }
  if (lifted < 0 && drag_) lifted = model_.rowOf(drag_->id);
  if (lifted >= 0 && lifted < cells_.size()) {
    cells_.at(lifted).paint(painter, slotRect(lifted), this, std::nullopt,
                            liftOf(cells_.at(lifted)));
  }
}

QImage QueueGrid::scaledPicture(const QImage& image, const QSizeF& frame, qreal dpr) {
  const QSize target =
      (QSizeF(image.size()).scaled(frame, Qt::KeepAspectRatioByExpanding) * dpr).toSize();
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
  // A scroll bar decided while hidden comes or goes only once laid out.
  setVerticalScrollBarPolicy(verticalScrollBarPolicy());
  relayout();
  if (!shown_) {
    shown_ = true;
    Q_EMIT columnsChanged(geometry_.columns);
  }
  QueueItemView::showEvent(event);
}

void QueueGrid::dragBegan() {
  lifted_ = drag_->id;
  lift_->stop();
  lift_->setStartValue(0.0);
  lift_->setEndValue(1.0);
  lift_->start();
}

void QueueGrid::dragEnded() {
  // The dropped tile settles back to the grid's level.
  lift_->stop();
  lift_->setStartValue(1.0);
  lift_->setEndValue(0.0);
  lift_->start();
}

void QueueGrid::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    relayout();
    refreshAll();
  }
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange)
    viewport()->update();
}

}  // namespace kestrune
