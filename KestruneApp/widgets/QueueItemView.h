// What the queue's list and grid share: click selection, hover, the drag to
// reorder, removal, the context menu, tool tips, the thumbnails in view and
// the easing of cells that make way. Each view keeps its geometry and its
// painting, and answers the questions below about them.
//
// `Cell` is the value one item is painted from (QueueRow, GridTile): a cell
// is repainted only when its value differs from what it showed, so a
// progress report repaints one cell even in a queue of thousands.
//
// A drag is committed by the dragged item's id, looked up again when the
// drag ends: the queue may have changed meanwhile (a removal by key), and
// then a stale position would move a neighbour. If the item is gone, nothing
// moves.
#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <QVariantAnimation>
#include <functional>
#include <optional>
#include <utility>

#include "KestruneApp/widgets/GridTile.h"
#include "KestruneApp/widgets/QueueRow.h"

namespace kestrune {

class CompressionQueue;
class QueueListModel;
class QueueSelection;
class ThumbnailStore;

// What the views' buttons and menus call out to.
struct QueueViewActions {
  std::function<void(const QueueItem&)> preview;       // absent without a preview engine
  std::function<void(const QueueItem&)> openInWindow;  // absent without a preview engine
  std::function<void(const QList<QUrl>&)> reveal;      // Show in File Manager
};

// The selection after a click on `clicked` with these modifiers (Shift:
// range from the anchor, Ctrl: toggle, else only the clicked item).
struct QueueClick {
  QSet<QUuid> selection;
  std::optional<QUuid> anchor;

  static QueueClick resolve(const QUuid& clicked, Qt::KeyboardModifiers modifiers,
                            const QList<QUuid>& items, const QSet<QUuid>& selection,
                            const std::optional<QUuid>& anchor);
};

// How far a cell is drawn from its slot, and the part of a cell that is the
// cell itself rather than one of its buttons.
template <class Cell>
struct QueueCellTraits;
template <>
struct QueueCellTraits<QueueRow> {
  using Offset = double;
  static constexpr QueueRow::Part body = QueueRow::Part::row;
};
template <>
struct QueueCellTraits<GridTile> {
  using Offset = QPointF;
  static constexpr GridTile::Part body = GridTile::Part::tile;
};

template <class Cell>
class QueueItemView : public QAbstractScrollArea {
 public:
  using Part = typename Cell::Part;
  using Offset = typename QueueCellTraits<Cell>::Offset;
  using Actions = QueueViewActions;
  using Click = QueueClick;

  struct Drag {
    QUuid id;
    Offset translation{};  // the pointer's distance from where the drag began
  };

  static Click click(const QUuid& clicked, Qt::KeyboardModifiers modifiers,
                     const QList<QUuid>& items, const QSet<QUuid>& selection,
                     const std::optional<QUuid>& anchor) {
    return QueueClick::resolve(clicked, modifiers, items, selection, anchor);
  }

  void setActions(Actions actions);
  // Cells show the store's pictures and ask for those in view; none: placeholders.
  void setThumbnails(ThumbnailStore* thumbnails);

  const std::optional<Drag>& drag() const { return drag_; }
  const std::optional<QUuid>& hovered() const { return hovered_; }

  // Where a cell is drawn relative to its slot: its dodge, eased while cells
  // make way and while a dropped cell settles.
  Offset shownOffset(const Cell& cell) const;
  bool isAnimating() const;

  // Drag steps, as the pointer gestures drive them.
  void dragChanged(const QUuid& id, Offset translation);
  void endDrag();
  void removeItems(const QSet<QUuid>& ids);

 protected:
  QueueItemView(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
                ThumbnailStore* thumbnails, QWidget* parent);

  // --- The view's geometry and cells ------------------------------------
  virtual Cell buildCell(int index) const = 0;
  // The cell's slot in the viewport, when nothing is dragged.
  virtual QRectF slotOf(int index) const = 0;
  virtual int indexAt(const QPointF& viewportPoint) const = 0;
  virtual Part partAt(int index, const QPointF& viewportPoint) const = 0;
  virtual QString toolTipAt(int index, const QPointF& viewportPoint) const = 0;
  // What to repaint for a cell as drawn now (its lift and shadow included).
  virtual QRect repaintRect(const Cell& cell, int index) const = 0;
  // What to repaint when a cell's value changes from `before` to `after`.
  virtual QRect changedRect(const Cell& before, const Cell& after, int index) const {
    return repaintRect(before, index) | repaintRect(after, index);
  }
  // Where a drag from `from` moved this far would drop.
  virtual int dropIndex(int from, Offset translation) const = 0;
  // The distance from slot `from` to slot `to`.
  virtual Offset slotDistance(int from, int to) const = 0;
  // The drag's translation for a pointer moved this far.
  virtual Offset dragOffset(QPointF moved) const = 0;
  // The cells whose pictures to ask for, or an empty range.
  virtual std::pair<int, int> visibleRange() const = 0;
  // Rebuilds every cell (the model's rows were inserted, removed, moved).
  virtual void rowsReset() = 0;

  // Hooks for the view's own animations.
  virtual void hoverMoved(const std::optional<QUuid>& from, const std::optional<QUuid>& to) {}
  virtual void dragBegan() {}
  virtual void dragEnded() {}

  // Recomputes the cells in [first, last] and repaints those that changed.
  void refresh(int first, int last);
  void refreshAll();
  // Asks the store for the pictures of the cells in view.
  void requestVisible();
  void setHovered(const std::optional<QUuid>& id, std::optional<Part> part);
  // The current drag target, or -1 without a drag.
  int currentTarget() const;
  // Starts easing from the offsets shown now (`start`) to the cells' dodges.
  void animateFrom(QHash<QUuid, Offset> start, int milliseconds = 200);
  QHash<QUuid, Offset> shownOffsets() const;
  QList<int> takeRepainted();

  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void showEvent(QShowEvent* event) override;

  CompressionQueue& queue_;
  QueueListModel& model_;
  QueueSelection& selection_;
  ThumbnailStore* thumbnails_ = nullptr;
  Actions actions_;

  QList<Cell> cells_;
  std::optional<QUuid> hovered_;
  std::optional<Part> hoveredPart_;
  std::optional<Drag> drag_;
  QVariantAnimation* motion_;
  QHash<QUuid, Offset> motionStart_;

 private:
  void trigger(int index, Part part);
  void setThumbnailStore(ThumbnailStore* thumbnails);

  QList<int> repainted_;
  // The pointer gesture in progress.
  struct Press {
    QUuid id;
    QPointF at;
    Part part;
  };
  std::optional<Press> press_;
};

extern template class QueueItemView<QueueRow>;
extern template class QueueItemView<GridTile>;

}  // namespace kestrune
