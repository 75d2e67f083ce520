#include "KestruneApp/widgets/QueueList.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <algorithm>
#include <QCursor>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <cmath>

#include "KestruneApp/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

using Column = QueueRow::Column;
using Part = QueueRow::Part;

// The column titles, lined up with the rows' columns.
class QueueList::Header : public QWidget {
 public:
  explicit Header(QueueList* list) : QWidget(list), list_(list) {}

  int heightFor() const {
    return QFontMetrics(titleFont()).height() + 8 + 1;
  }
  QFont titleFont() const {
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    return f;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    p.setFont(titleFont());
    p.setPen(QueueStyle::secondary(palette()));
    const bool renames = list_->queue_.location().kind == OutputLocation::Kind::sameFolder;
    const int width = list_->viewport()->width() - 2 * kInset;
    const QFontMetrics fm(titleFont());
    for (const QueueRow::Cell& c : QueueRow::cells(width, renames, list_->compact())) {
      const QString title = [&]() -> QString {
        switch (c.column) {
          case Column::name: return kestrune::tr("queue.name");
          case Column::outputName: return kestrune::tr("queue.output_name");
          case Column::format: return kestrune::tr("queue.format");
          case Column::size: return kestrune::tr("queue.size");
          case Column::frames: return kestrune::tr("queue.frames_column");
          case Column::fileSize: return kestrune::tr("queue.file_size");
          case Column::bpp: return QStringLiteral("bpp");
          case Column::target: return kestrune::tr("queue.target");
          case Column::status: return kestrune::tr("queue.status");
          default: return {};
        }
      }();
      const QRect r(kInset + c.x, 0, c.width, height() - 1);
      p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 fm.elidedText(title, Qt::ElideRight, r.width()));
    }
    p.fillRect(QRect(0, height() - 1, this->width(), 1), QueueStyle::quaternary(palette()));
  }

 private:
  QueueList* list_;
};

QueueList::QueueList(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
                     QWidget* parent)
    : QAbstractScrollArea(parent), queue_(queue), model_(model), selection_(selection),
      header_(new Header(this)), motion_(new QVariantAnimation(this)),
      hoverFade_(new QVariantAnimation(this)), outputsTimer_(new QTimer(this)) {
  hoverFade_->setStartValue(0.0);
  hoverFade_->setEndValue(1.0);
  hoverFade_->setDuration(150);
  hoverFade_->setEasingCurve(QEasingCurve::OutQuad);
  connect(hoverFade_, &QVariantAnimation::valueChanged, this, [this] {
    for (const auto& id : {hovered_, hoverLeaving_}) {
      const int row = id ? model_.rowOf(*id) : -1;
      if (row >= 0 && row < rows_.size()) viewport()->update(paintedRect(rows_.at(row)));
    }
  });
  connect(hoverFade_, &QVariantAnimation::finished, this, [this] { hoverLeaving_.reset(); });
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
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(kPitch / 2);
  setViewportMargins(0, header_->heightFor(), 0, 0);

  auto structural = [this] { rowsReset(); };
  connect(&model_, &QAbstractItemModel::rowsInserted, this, structural);
  connect(&model_, &QAbstractItemModel::rowsRemoved, this, structural);
  connect(&model_, &QAbstractItemModel::rowsMoved, this, structural);
  connect(&model_, &QAbstractItemModel::modelReset, this, structural);
  connect(&model_, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& first, const QModelIndex& last) { refresh(first.row(), last.row()); });
  // Planning every output checks the disk for each clip: while items change
  // (probes, progress) the names are planned again at most every 200 ms.
  outputsTimer_->setSingleShot(true);
  outputsTimer_->setInterval(200);
  connect(outputsTimer_, &QTimer::timeout, this, &QueueList::planOutputs);
  auto replan = [this] {
    if (queue_.location().kind == OutputLocation::Kind::sameFolder && !outputsTimer_->isActive())
      outputsTimer_->start();
  };
  connect(&queue_, &CompressionQueue::itemsInserted, this, replan);
  connect(&queue_, &CompressionQueue::itemsRemoved, this, replan);
  connect(&queue_, &CompressionQueue::itemMoved, this, replan);
  // Progress changes no planned name.
  connect(&queue_, &CompressionQueue::itemChanged, this,
          [replan](const QUuid&, qsizetype, CompressionQueue::ItemChanges changes) {
            if (changes != CompressionQueue::ItemChange::progress) replan();
          });
  auto settings = [this] {
    planOutputs();
    header_->update();
  };
  connect(&queue_, &CompressionQueue::formatChanged, this, settings);
  connect(&queue_, &CompressionQueue::settingChanged, this, settings);
  connect(&queue_, &CompressionQueue::developChanged, this, settings);
  connect(&queue_, &CompressionQueue::locationChanged, this, settings);
  connect(&queue_, &CompressionQueue::nameFormatChanged, this, settings);
  connect(&selection_, &QueueSelection::changed, this, [this] { refreshAll(); });
  planOutputs();
  rowsReset();
}

void QueueList::planOutputs() {
  outputsTimer_->stop();
  outputs_ = queue_.location().kind == OutputLocation::Kind::sameFolder ? queue_.plannedOutputs()
                                                                          : QHash<QUuid, QUrl>();
  refreshAll();
}

void QueueList::setActions(Actions actions) {
  actions_ = std::move(actions);
  refreshAll();
}

QueueList::Click QueueList::click(const QUuid& clicked, Qt::KeyboardModifiers modifiers,
                                  const QList<QUuid>& items, const QSet<QUuid>& selection,
                                  const std::optional<QUuid>& anchor) {
  if (modifiers & Qt::ShiftModifier) {
    const qsizetype a = anchor ? items.indexOf(*anchor) : -1;
    const qsizetype c = items.indexOf(clicked);
    if (a >= 0 && c >= 0) {
      QSet<QUuid> range;
      for (qsizetype i = std::min(a, c); i <= std::max(a, c); ++i) range.insert(items.at(i));
      return {range, anchor};
    }
  }
  if (modifiers & Qt::ControlModifier) {
    QSet<QUuid> toggled = selection;
    if (!toggled.remove(clicked)) toggled.insert(clicked);
    return {toggled, clicked};
  }
  return {{clicked}, clicked};
}

int QueueList::dragTarget(int from, double translation, int count) {
  const int rows = static_cast<int>(std::lround(translation / kPitch));
  return std::min(count - 1, std::max(0, from + rows));
}

double QueueList::dodge(int index, int from, int target, double translation) {
  if (index == from) return translation;
  if (from < index && index <= target) return -kPitch;
  if (target <= index && index < from) return kPitch;
  return 0;
}

bool QueueList::compact() const { return viewport()->width() < QueueRow::kCompactBelow; }

QRect QueueList::rowRect(int row) const {
  return QRect(kInset, kTopInset + row * kPitch - verticalScrollBar()->value(),
               viewport()->width() - 2 * kInset, kPitch);
}

bool QueueList::isAnimating() const { return motion_->state() == QAbstractAnimation::Running; }

double QueueList::shownOffset(const QueueRow& row) const {
  // The dragged row follows the pointer without delay.
  if (row.isDragging || !isAnimating()) return row.dodge;
  const double p = motion_->currentValue().toDouble();
  return motionStart_.value(row.item.id, 0.0) * (1.0 - p) + row.dodge * p;
}

QHash<QUuid, double> QueueList::shownOffsets() const {
  QHash<QUuid, double> out;
  for (const QueueRow& row : rows_) {
    const double shown = shownOffset(row);
    if (shown != 0) out.insert(row.item.id, shown);
  }
  return out;
}

void QueueList::animateFrom(QHash<QUuid, double> start, int milliseconds) {
  motionStart_ = std::move(start);
  motion_->stop();
  motion_->setDuration(milliseconds);
  if (motionStart_.isEmpty() && std::none_of(rows_.begin(), rows_.end(), [](const QueueRow& r) {
        return r.dodge != 0 && !r.isDragging;
      }))
    return viewport()->update();
  motion_->start();
}

int QueueList::currentTarget() const {
  if (!drag_) return -1;
  const int from = model_.rowOf(drag_->id);
  return from < 0 ? -1 : dragTarget(from, drag_->translation, model_.rowCount());
}

QRect QueueList::paintedRect(const QueueRow& row) const {
  QRect r = rowRect(row.index).translated(0, static_cast<int>(std::lround(shownOffset(row))));
  // The lifted row is scaled and casts a shadow below it.
  if (row.isDragging) r.adjust(-kInset, -4, kInset, 16);
  return r;
}

QList<int> QueueList::takeRepaintedRows() {
  QList<int> out;
  std::swap(out, repainted_);
  return out;
}

QueueRow QueueList::buildRow(int index) const {
  const QueueItem& it = model_.item(index);
  QueueRow r;
  r.item = it;
  r.index = index;
  r.renames = queue_.location().kind == OutputLocation::Kind::sameFolder;
  r.compact = compact();
  r.thumbnail.hasInfo = it.info.has_value();
  r.thumbnail.hasStore = thumbnails_ != nullptr;
  if (thumbnails_) r.thumbnail.image = thumbnails_->image(it.source);
  r.thumbnail.wanted = thumbnailLook(queue_, it);
  r.thumbnail.adjusted = queue_.format() == OutputFormat::hevc && !it.adjustments.isAsShot();
  r.thumbnail.badgeSize = 9;
  r.targetText = kestrune::targetText(queue_, it);
  r.selected = selection_.contains(it.id);
  r.isDragging = drag_ && drag_->id == it.id;
  r.showsTools = (hovered_ && *hovered_ == it.id) || r.isDragging;
  r.canPreview = actions_.preview && it.info.has_value();
  if (r.renames) {
    const auto planned = outputs_.constFind(it.id);
    if (planned != outputs_.constEnd()) r.output = *planned;
  }
  if (drag_) {
    const int from = model_.rowOf(drag_->id);
    if (from >= 0)
      r.dodge = dodge(index, from, dragTarget(from, drag_->translation, model_.rowCount()), drag_->translation);
  }
  return r;
}

void QueueList::refresh(int first, int last) {
  if (first < 0 || last >= rows_.size()) return refreshAll();
  for (int i = first; i <= last; ++i) {
    QueueRow next = buildRow(i);
    if (next == rows_.at(i)) continue;
    viewport()->update(paintedRect(rows_.at(i)) | paintedRect(next));
    repainted_.append(i);
    rows_[i] = std::move(next);
  }
  requestVisibleThumbnails();
}

void QueueList::refreshAll() {
  if (rows_.size() != model_.rowCount()) return rowsReset();
  if (!rows_.isEmpty()) refresh(0, static_cast<int>(rows_.size()) - 1);
}

void QueueList::rowsReset() {
  const int count = model_.rowCount();
  // Where each row stands now, so that rows shifted by a removal or a move
  // slide to their new places instead of jumping.
  QHash<QUuid, double> before;
  bool removed = false;
  if (!rows_.isEmpty() && count <= rows_.size() + 64) {
    before.reserve(rows_.size());
    for (const QueueRow& row : rows_)
      if (row.index >= 0) before.insert(row.item.id, row.index * double(kPitch) + shownOffset(row));
    removed = count < rows_.size();
  }
  rows_.resize(count);
  for (int i = 0; i < count; ++i) rows_[i] = buildRow(i);
  QHash<QUuid, double> start;
  for (const QueueRow& row : rows_) {
    const auto it = before.constFind(row.item.id);
    if (it == before.constEnd() || row.isDragging) continue;
    const double from = *it - row.index * double(kPitch);
    if (std::abs(from - row.dodge) > 0.5) start.insert(row.item.id, from);
  }
  if (!start.isEmpty()) animateFrom(std::move(start), removed ? 250 : 200);
  updateScrollRange();
  // Rows moved under a still pointer: the hover follows the pointer, not the item.
  hovered_.reset();
  hoveredPart_.reset();
  const QPoint pointer = viewport()->mapFromGlobal(QCursor::pos());
  if (viewport()->underMouse() && viewport()->rect().contains(pointer)) {
    const int row = rowAt(pointer);
    if (row >= 0) {
      hovered_ = rows_.at(row).item.id;
      hoveredPart_ = rows_.at(row).hitTest(pointer, rowRect(row), this);
      refresh(row, row);
    }
  }
  viewport()->update();
  requestVisibleThumbnails();
}

void QueueList::updateScrollRange() {
  const int content = static_cast<int>(rows_.size()) * kPitch + 2 * kTopInset;
  verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

void QueueList::scrollToRow(int row) {
  if (row < 0 || row >= rows_.size()) return;
  QScrollBar* bar = verticalScrollBar();
  const int top = kTopInset + row * kPitch;
  if (top < bar->value())
    bar->setValue(top - kTopInset);
  else if (top + kPitch > bar->value() + viewport()->height())
    bar->setValue(top + kPitch + kTopInset - viewport()->height());
}

int QueueList::rowAt(const QPoint& p) const {
  const int y = p.y() + verticalScrollBar()->value() - kTopInset;
  if (y < 0) return -1;
  const int row = y / kPitch;
  return row < rows_.size() ? row : -1;
}

void QueueList::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  painter.fillRect(event->rect(), palette().color(QPalette::Base));
  const int scroll = verticalScrollBar()->value();
  const int first = std::max(0, (scroll - kTopInset) / kPitch - 1);
  const int last = std::min(static_cast<int>(rows_.size()) - 1,
                            (scroll + viewport()->height()) / kPitch + 1);
  const QueueRow* lifted = nullptr;
  for (int i = first; i <= last; ++i) {
    const QueueRow& row = rows_.at(i);
    if (row.isDragging) {
      lifted = &row;
      continue;
    }
    const QRect r = paintedRect(row);
    if (!r.intersects(event->rect())) continue;
    const bool hot = hovered_ && *hovered_ == row.item.id;
    row.paint(painter, r, this, hot ? hoveredPart_ : std::nullopt, toolsShown(row));
    if (ThumbnailView::content(row.thumbnail) == ThumbnailView::Content::spinner) {
      if (!spinner_) {
        spinner_ = new QTimer(this);
        spinner_->setSingleShot(true);
        spinner_->setInterval(ThumbnailView::kSpinnerTick);
        connect(spinner_, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
      }
      if (!spinner_->isActive()) spinner_->start();
    }
  }
  if (lifted) lifted->paint(painter, rowRect(lifted->index).translated(0, std::lround(lifted->dodge)), this);
  // Rows still easing into place are drawn where they are now; nothing else
  // needs to repaint for it.
}

void QueueList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  const QRect contents = contentsRect();
  header_->setGeometry(contents.left(), contents.top(), contents.width(), header_->heightFor());
  updateScrollRange();
  refreshAll();
}

double QueueList::toolsShown(const QueueRow& row) const {
  if (row.isDragging || hoverFade_->state() != QAbstractAnimation::Running) return row.showsTools ? 1.0 : 0.0;
  const double p = hoverFade_->currentValue().toDouble();
  if (hovered_ && *hovered_ == row.item.id) return p;
  if (hoverLeaving_ && *hoverLeaving_ == row.item.id) return 1.0 - p;
  return row.showsTools ? 1.0 : 0.0;
}

void QueueList::setHovered(const std::optional<QUuid>& id, std::optional<Part> part) {
  if (id == hovered_ && part == hoveredPart_) return;
  const std::optional<QUuid> old = hovered_;
  hovered_ = id;
  hoveredPart_ = part;
  if (old != id) {
    hoverLeaving_ = old;
    hoverFade_->stop();
    hoverFade_->start();
  }
  for (const auto& which : {old, id}) {
    if (!which) continue;
    const int row = model_.rowOf(*which);
    if (row >= 0) {
      refresh(row, row);
      viewport()->update(paintedRect(rows_.at(row)));
    }
  }
}

void QueueList::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
  const int row = rowAt(event->position().toPoint());
  if (row < 0) return;
  const QueueRow& r = rows_.at(row);
  press_ = Press{r.item.id, event->position().toPoint(), r.hitTest(event->position().toPoint(), rowRect(row), this)};
}

void QueueList::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (press_ && (event->buttons() & Qt::LeftButton)) {
    if (press_->part != Part::row) return;
    const QPoint moved = pos - press_->at;
    if (drag_ || std::hypot(moved.x(), moved.y()) >= 2) dragChanged(press_->id, moved.y());
    return;
  }
  const int row = rowAt(pos);
  if (row < 0) return setHovered(std::nullopt, std::nullopt);
  setHovered(rows_.at(row).item.id, rows_.at(row).hitTest(pos, rowRect(row), this));
}

void QueueList::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mouseReleaseEvent(event);
  if (drag_) {
    press_.reset();
    return endDrag();
  }
  if (!press_) return;
  const Press press = *press_;
  press_.reset();
  const int row = rowAt(event->position().toPoint());
  if (row < 0 || rows_.at(row).item.id != press.id) return;
  const Part part = rows_.at(row).hitTest(event->position().toPoint(), rowRect(row), this);
  if (part != press.part) return;
  if (part != Part::row) return trigger(row, part);
  QList<QUuid> ids;
  ids.reserve(rows_.size());
  for (const QueueItem& it : model_.items()) ids.append(it.id);
  const Click c = click(press.id, event->modifiers(), ids, selection_.ids(), selection_.anchor());
  selection_.set(c.selection, c.anchor);
}

void QueueList::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int row = rowAt(event->position().toPoint());
  if (row < 0) return;
  const QueueRow& r = rows_.at(row);
  if (r.hitTest(event->position().toPoint(), rowRect(row), this) != Part::row) {
    // A quick second click on a button counts as another click on it.
    return mousePressEvent(event);
  }
  if (r.canPreview && actions_.preview) actions_.preview(r.item);
}

void QueueList::trigger(int row, Part part) {
  const QueueRow r = rows_.at(row);
  if (!r.enabled(part) && part != Part::retry) return;
  switch (part) {
    case Part::eye:
      if (actions_.preview) actions_.preview(r.item);
      break;
    case Part::folder:
      if (actions_.reveal) actions_.reveal(QueueContextMenu::revealedFiles({r.item}));
      break;
    case Part::trash: removeItems({r.item.id}); break;
    case Part::retry: queue_.retry(r.item.id); break;
    case Part::row: break;
  }
}

void QueueList::removeItems(const QSet<QUuid>& ids) {
  queue_.remove(ids);
  // Also ids the queue kept (the running item): they leave the selection.
  selection_.subtract(ids);
}

void QueueList::dragChanged(const QUuid& id, double translation) {
  if (drag_ && drag_->id != id) return;
  const int before = currentTarget();
  const QHash<QUuid, double> shown = shownOffsets();
  if (!drag_) drag_ = Drag{id, 0};
  drag_->translation = translation;
  refreshAll();
  // The rows making way ease when the target changes, not as the pointer moves.
  if (currentTarget() != before) animateFrom(shown);
}

void QueueList::endDrag() {
  if (!drag_) return;
  const Drag d = *drag_;
  drag_.reset();
  // The item is found again by id: positions may have shifted meanwhile.
  const int from = model_.rowOf(d.id);
  QHash<QUuid, double> settle;
  if (from >= 0) {
    const int target = dragTarget(from, d.translation, model_.rowCount());
    if (target != from) queue_.move({from}, target > from ? target + 1 : target);
    // The dropped row eases from where it was let go into its slot; the
    // others already stand in theirs.
    settle.insert(d.id, d.translation - (target - from) * kPitch);
  }
  refreshAll();
  animateFrom(settle);
}

void QueueList::wheelEvent(QWheelEvent* event) {
  // The list stands still while a row is dragged.
  if (drag_) return event->accept();
  QAbstractScrollArea::wheelEvent(event);
}

void QueueList::contextMenuEvent(QContextMenuEvent* event) {
  const int row = rowAt(event->pos());
  if (row < 0) return;
  QueueContextMenu::popup(this, event->globalPos(), rows_.at(row).item, model_.items(), selection_, queue_,
                          actions_.openInWindow, actions_.reveal);
}

bool QueueList::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::Leave:
      setHovered(std::nullopt, std::nullopt);
      break;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const int row = rowAt(help->pos());
      const QString tip = row >= 0 ? rows_.at(row).toolTip(help->pos(), rowRect(row), this) : QString();
      if (tip.isEmpty())
        QToolTip::hideText();
      else
        QToolTip::showText(help->globalPos(), tip, viewport(), rowRect(row));
      return true;
    }
    default:
      break;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

void QueueList::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
    setViewportMargins(0, header_->heightFor(), 0, 0);
    viewport()->update();
  }
}

void QueueList::setThumbnails(ThumbnailStore* thumbnails) {
  if (thumbnails_) disconnect(thumbnails_, nullptr, this, nullptr);
  thumbnails_ = thumbnails;
  if (thumbnails_) {
    connect(thumbnails_, &ThumbnailStore::imageChanged, this, [this](const QUrl& clip) {
      for (int i = 0; i < rows_.size(); ++i)
        if (rows_.at(i).item.source == clip) refresh(i, i);
    });
  }
  refreshAll();
}

void QueueList::requestVisibleThumbnails() {
  if (!thumbnails_ || !isVisible() || rows_.isEmpty()) return;
  // Cheap for a look already wanted: one lookup per row in view.
  const int scroll = verticalScrollBar()->value();
  const int first = std::max(0, (scroll - kTopInset) / kPitch);
  const int last = std::min(static_cast<int>(rows_.size()) - 1, (scroll + viewport()->height()) / kPitch);
  for (int i = first; i <= last; ++i) {
    const QueueRow& row = rows_.at(i);
    if (row.thumbnail.wanted) thumbnails_->request(row.item, *row.thumbnail.wanted);
  }
}

void QueueList::scrollContentsBy(int dx, int dy) {
  QAbstractScrollArea::scrollContentsBy(dx, dy);
  requestVisibleThumbnails();
}

void QueueList::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  requestVisibleThumbnails();
}

}  // namespace kestrune
