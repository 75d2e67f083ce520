#include "KestruneApp/widgets/QueueList.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <algorithm>
#include <QCursor>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <cmath>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/widgets/QueueContextMenu.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

using Column = QueueRow::Column;
using Part = QueueRow::Part;

// The column titles, lined up with the rows' columns.
class QueueList::Header : public QWidget {
 public:
  explicit Header(QueueList* list) : QWidget(list), list_(list) {}

  int heightFor() const { return QFontMetrics(titleFont()).height() + 8 + 1; }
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
    : QueueItemView(queue, model, selection, nullptr, parent),
      header_(new Header(this)),
      hoverFade_(new QVariantAnimation(this)),
      outputsTimer_(new QTimer(this)) {
  hoverFade_->setStartValue(0.0);
  hoverFade_->setEndValue(1.0);
  hoverFade_->setDuration(150);
  hoverFade_->setEasingCurve(QEasingCurve::OutQuad);
  connect(hoverFade_, &QVariantAnimation::valueChanged, this, [this] {
    for (const auto& id : {hovered_, hoverLeaving_}) {
      const int row = id ? model_.rowOf(*id) : -1;
      if (row >= 0 && row < cells_.size()) viewport()->update(paintedRect(cells_.at(row)));
    }
  });
  connect(hoverFade_, &QVariantAnimation::finished, this, [this] { hoverLeaving_.reset(); });
  verticalScrollBar()->setSingleStep(kPitch / 2);
  setViewportMargins(0, header_->heightFor(), 0, 0);

  // Planning every output checks the disk for each clip. A change of the
  // items (a probe, an item done; progress changes no name) plans them again
  // a while later, once for all the operations made meanwhile, and repaints
  // only the names that moved: the items' own cells follow their rows. A
  // change of the settings plans them at once.
  outputsTimer_->setSingleShot(true);
  outputsTimer_->setInterval(kReplanMs);
  connect(outputsTimer_, &QTimer::timeout, this, [this] { planOutputs(false); });
  // Where the changes begin, so that a plan compares only the rows from there.
  connect(&queue_, &CompressionQueue::itemChanged, this,
          [this](const QUuid&, qsizetype row, CompressionQueue::ItemChanges made) {
            if (CompressionQueue::beyondProgress(made)) noteChangedRow(row);
          });
  connect(&queue_, &CompressionQueue::itemsInserted, this,
          [this](qsizetype first, qsizetype) { noteChangedRow(first); });
  connect(&queue_, &CompressionQueue::itemsRemoved, this,
          [this](const QList<CompressionQueue::Rows>& runs) {
            for (const CompressionQueue::Rows& run : runs) noteChangedRow(run.first);
          });
  connect(&queue_, &CompressionQueue::itemMoved, this,
          [this](qsizetype from, qsizetype to) { noteChangedRow(std::min(from, to)); });
  connect(&queue_, &CompressionQueue::itemsChanged, this,
          [this](CompressionQueue::ItemChanges made) {
            if (CompressionQueue::beyondProgress(made) &&
                queue_.location().kind == OutputLocation::Kind::sameFolder &&
                !outputsTimer_->isActive())
              outputsTimer_->start();
          });
  auto settings = [this] {
    planOutputs(true);
    header_->update();
  };
  connect(&queue_, &CompressionQueue::formatChanged, this, settings);
  connect(&queue_, &CompressionQueue::settingChanged, this, settings);
  connect(&queue_, &CompressionQueue::developChanged, this, settings);
  connect(&queue_, &CompressionQueue::locationChanged, this, settings);
  connect(&queue_, &CompressionQueue::nameFormatChanged, this, settings);
  connect(&selection_, &QueueSelection::changed, this, [this] { refreshAll(); });
  planOutputs(true);
  rowsReset();
}

void QueueList::noteChangedRow(qsizetype row) {
  replanFrom_ = static_cast<int>(std::min<qsizetype>(replanFrom_, row));
}

void QueueList::planOutputs(bool everyCell) {
  outputsTimer_->stop();
  const int from = std::max(replanFrom_, 0);
  replanFrom_ = INT_MAX;
  QElapsedTimer spent;
  spent.start();
  QHash<QUuid, QUrl> planned = queue_.location().kind == OutputLocation::Kind::sameFolder
                                   ? queue_.plannedOutputs()
                                   : QHash<QUuid, QUrl>();
  // However slow the disk (a network share), planning after changes of the
  // items takes at most a fifth of the main thread.
  outputsTimer_->setInterval(
      static_cast<int>(std::clamp<qint64>(4 * spent.elapsed(), kReplanMs, 60'000)));
  // The queue hands back the same outputs when none moved (a probe seldom
  // moves a name): nothing to compare.
  const bool unchanged = planned.isSharedWith(outputs_);
  std::swap(outputs_, planned);
  if (everyCell || cells_.size() != model_.rowCount()) return refreshAll();
  if (unchanged) return;
  // Rebuilding every cell of thousands costs more than the plan: only the
  // rows whose name moved, in runs, looked for from the first row changed.
  const auto moved = [&](int row) {
    const QUuid& id = model_.item(row).id;
    const auto now = outputs_.constFind(id);
    const auto before = std::as_const(planned).constFind(id);
    const bool hadOne = before != planned.cend();
    if (now == outputs_.cend()) return hadOne;
    return !hadOne || *now != *before;
  };
  const int count = static_cast<int>(cells_.size());
  for (int i = from; i < count;) {
    if (!moved(i)) {
      ++i;
      continue;
    }
    int last = i;
    while (last + 1 < count && moved(last + 1)) ++last;
    refresh(i, last);
    i = last + 1;
  }
}

void QueueList::setNameDraft(std::optional<FileNameFormat> draft) {
  if (draft == nameDraft_) return;
  nameDraft_ = std::move(draft);
  if (queue_.location().kind == OutputLocation::Kind::sameFolder) refreshVisible();
}

std::optional<QUrl> QueueList::draftOutput(const QueueItem& item, int index) const {
  using K = QueueItem::State::Kind;
  // Done items keep their real output, failed ones have none, and watch
  // folders name their own.
  if (item.watch || item.state.is(K::done) || item.state.is(K::failed)) {
    const auto planned = outputs_.constFind(item.id);
    return planned != outputs_.constEnd() ? std::optional(*planned) : std::nullopt;
  }
  // The dates were read when the queue was planned.
  return OutputPlanner::outputURL(item.source, queue_.outputProfile(item), queue_.location(),
                                  *nameDraft_, index + 1, queue_.sourceDate(item.source),
                                  [](const QUrl&) { return false; });
}

QRect QueueList::changedRect(const QueueRow& before, const QueueRow& after, int index) const {
  QueueRow outputOnly = before;
  outputOnly.output = after.output;
  // A name that follows the typing repaints its own cell.
  if (outputOnly == after) return after.cellRect(Column::outputName, paintedRect(after));
  return QueueItemView::changedRect(before, after, index);
}

void QueueList::refreshVisible() {
  if (cells_.size() != model_.rowCount()) return rowsReset();
  const auto [first, last] = visibleRange();
  const int end = std::min(last, static_cast<int>(cells_.size()) - 1);
  if (first <= end) refresh(first, end);
}

void QueueList::scrollContentsBy(int dx, int dy) {
  QueueItemView::scrollContentsBy(dx, dy);
  // Rows scrolled into view show the format being typed too.
  if (nameDraft_ && queue_.location().kind == OutputLocation::Kind::sameFolder) refreshVisible();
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

// The list's own width, its scroll bar included: a scroll bar coming or going
// must not switch the columns.
bool QueueList::compact() const { return contentsRect().width() < QueueRow::kCompactBelow; }

QRect QueueList::rowRect(int row) const {
  return QRect(kInset, kTopInset + row * kPitch - verticalScrollBar()->value(),
               viewport()->width() - 2 * kInset, kPitch);
}

int QueueList::dropIndex(int from, double translation) const {
  return dragTarget(from, translation, model_.rowCount());
}

QRect QueueList::paintedRect(const QueueRow& row) const {
  QRect r = rowRect(row.index).translated(0, static_cast<int>(std::lround(shownOffset(row))));
  // The lifted row is scaled and casts a shadow below it.
  if (row.isDragging) r.adjust(-kInset, -4, kInset, 16);
  return r;
}

QueueRow QueueList::buildCell(int index) const {
  const QueueItem& it = model_.item(index);
  QueueRow r(it);
  r.index = index;
  r.renames = queue_.location().kind == OutputLocation::Kind::sameFolder;
  r.compact = compact();
  r.thumbnail.hasInfo = it.info.has_value();
  r.thumbnail.hasStore = thumbnails_ != nullptr;
  if (thumbnails_) {
    r.thumbnail.image = thumbnails_->image(it.source);
    r.thumbnail.renderFailed = thumbnails_->hasFailed(it.source);
  }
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
    if (nameDraft_) {
      const auto [first, last] = visibleRange();
      if (first <= index && index <= last) r.output = draftOutput(it, index);
    }
  }
  if (drag_) {
    const int from = model_.rowOf(drag_->id);
    if (from >= 0)
      r.dodge = dodge(index, from, dragTarget(from, drag_->translation, model_.rowCount()),
                      drag_->translation);
  }
  return r;
}

void QueueList::rowsReset() {
  const int count = model_.rowCount();
  // Where each row stands now, so that rows shifted by a removal or a move
  // slide to their new places instead of jumping.
  QHash<QUuid, double> before;
  bool removed = false;
  if (!cells_.isEmpty() && count <= cells_.size() + 64) {
    before.reserve(cells_.size());
    for (const QueueRow& row : cells_)
      if (row.index >= 0) before.insert(row.item.id, row.index * double(kPitch) + shownOffset(row));
    removed = count < cells_.size();
  }
  cells_.resize(count);
  for (int i = 0; i < count; ++i) cells_[i] = buildCell(i);
  QHash<QUuid, double> start;
  for (const QueueRow& row : cells_) {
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
    const int row = indexAt(pointer);
    if (row >= 0) {
      hovered_ = cells_.at(row).item.id;
      hoveredPart_ = cells_.at(row).hitTest(pointer, rowRect(row), this);
      refresh(row, row);
    }
  }
  viewport()->update();
  requestVisibleThumbnails();
}

void QueueList::updateScrollRange() {
  const int content = static_cast<int>(cells_.size()) * kPitch + 2 * kTopInset;
  verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
  verticalScrollBar()->setPageStep(viewport()->height());
}

void QueueList::scrollToRow(int row) {
  if (row < 0 || row >= cells_.size()) return;
  QScrollBar* bar = verticalScrollBar();
  const int top = kTopInset + row * kPitch;
  if (top < bar->value())
    bar->setValue(top - kTopInset);
  else if (top + kPitch > bar->value() + viewport()->height())
    bar->setValue(top + kPitch + kTopInset - viewport()->height());
}

int QueueList::indexAt(const QPointF& p) const {
  const int y = p.toPoint().y() + verticalScrollBar()->value() - kTopInset;
  if (y < 0) return -1;
  const int row = y / kPitch;
  return row < cells_.size() ? row : -1;
}

QueueRow::Part QueueList::partAt(int index, const QPointF& p) const {
  return cells_.at(index).hitTest(p.toPoint(), rowRect(index), this);
}

QString QueueList::toolTipAt(int index, const QPointF& p) const {
  return cells_.at(index).toolTip(p.toPoint(), rowRect(index), this);
}

std::pair<int, int> QueueList::visibleRange() const {
  if (!isVisible()) return {0, -1};
  const int scroll = verticalScrollBar()->value();
  return {std::max(0, (scroll - kTopInset) / kPitch), (scroll + viewport()->height()) / kPitch};
}

void QueueList::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  // Rows skip the cells outside it.
  painter.setClipRegion(event->region());
  painter.fillRect(event->rect(), palette().color(QPalette::Base));
  const int scroll = verticalScrollBar()->value();
  const int first = std::max(0, (scroll - kTopInset) / kPitch - 1);
  const int last =
      std::min(static_cast<int>(cells_.size()) - 1, (scroll + viewport()->height()) / kPitch + 1);
  const QueueRow* lifted = nullptr;
  for (int i = first; i <= last; ++i) {
    const QueueRow& row = cells_.at(i);
    if (row.isDragging) {
      lifted = &row;
      continue;
    }
    const QRect r = paintedRect(row);
    // Each row within its own part of the region: a row whose picture alone
    // turns draws its picture, not its texts.
    const QRegion exposed = event->region().intersected(r);
    if (exposed.isEmpty()) continue;
    painter.setClipRegion(exposed);
    const bool hot = hovered_ && *hovered_ == row.item.id;
    row.paint(painter, r, this, hot ? hoveredPart_ : std::nullopt, toolsShown(row));
    if (ThumbnailView::content(row.thumbnail) == ThumbnailView::Content::spinner) {
      if (!spinner_) {
        spinner_ = new QTimer(this);
        spinner_->setSingleShot(true);
        spinner_->setInterval(ThumbnailView::kSpinnerTick);
        // Only the turning pictures: a whole list of rows costs a frame of
        // text each tick.
        connect(spinner_, &QTimer::timeout, this, [this] {
          const auto [first, last] = visibleRange();
          const int end = std::min(last, static_cast<int>(cells_.size()) - 1);
          for (int i = std::max(0, first); i <= end; ++i) {
            const QueueRow& row = cells_.at(i);
            if (ThumbnailView::content(row.thumbnail) == ThumbnailView::Content::spinner)
              viewport()->update(row.cellRect(Column::thumbnail, paintedRect(row)));
          }
        });
      }
      if (!spinner_->isActive()) spinner_->start();
    }
  }
  painter.setClipRegion(event->region());
  if (lifted)
    lifted->paint(painter, rowRect(lifted->index).translated(0, std::lround(lifted->dodge)), this);
  // Rows still easing into place are drawn where they are now; nothing else
  // needs to repaint for it.
}

void QueueList::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  const QRect contents = contentsRect();
  header_->setGeometry(contents.left(), contents.top(), contents.width(), header_->heightFor());
  // Also when only the viewport changed (a scroll bar came or went): the
  // titles follow the rows' columns.
  header_->update();
  updateScrollRange();
  refreshAll();
}

double QueueList::toolsShown(const QueueRow& row) const {
  if (row.isDragging || hoverFade_->state() != QAbstractAnimation::Running)
    return row.showsTools ? 1.0 : 0.0;
  const double p = hoverFade_->currentValue().toDouble();
  if (hovered_ && *hovered_ == row.item.id) return p;
  if (hoverLeaving_ && *hoverLeaving_ == row.item.id) return 1.0 - p;
  return row.showsTools ? 1.0 : 0.0;
}

void QueueList::hoverMoved(const std::optional<QUuid>& from, const std::optional<QUuid>&) {
  hoverLeaving_ = from;
  hoverFade_->stop();
  hoverFade_->start();
}

void QueueList::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
    setViewportMargins(0, header_->heightFor(), 0, 0);
    viewport()->update();
  }
}

}  // namespace kestrune
