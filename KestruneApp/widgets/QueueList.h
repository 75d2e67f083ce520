// The queue as a list: a header of column titles over one painted row per
// item. Only the visible rows are drawn, and a row is repainted only when its
// value (QueueRow) differs from what it showed, so a progress report repaints
// one row even in a queue of thousands.
//
// Click selection (Shift range, Ctrl toggle), double click to preview, hover
// tools, a context menu, and drag to reorder. A drag is committed by the
// dragged item's id, looked up again when the drag ends: the queue may have
// changed meanwhile (a removal by key), and then a stale position would move
// a neighbour. If the item is gone, nothing moves.
#pragma once

#include <QAbstractScrollArea>
#include <QHash>
#include <QTimer>
#include <QVariantAnimation>
#include <QList>
#include <QUuid>
#include <functional>
#include <optional>

#include "KestruneApp/widgets/QueueContextMenu.h"
#include "KestruneApp/widgets/QueueRow.h"

namespace kestrune {

class CompressionQueue;
class QueueListModel;
class QueueSelection;
class ThumbnailStore;

class QueueList : public QAbstractScrollArea {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(const QueueItem&)> preview;       // absent without a preview engine
    std::function<void(const QueueItem&)> openInWindow;  // absent without a preview engine
    std::function<void(const QList<QUrl>&)> reveal;      // Show in File Manager
  };

  struct Drag {
    QUuid id;
    double translation = 0;  // pointer's vertical distance from where it began, downwards
  };

  static constexpr int kPitch = QueueRow::kHeight;
  static constexpr int kInset = 8;     // rows' container padding, left and right
  static constexpr int kTopInset = 4;  // and top and bottom

  QueueList(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
            QWidget* parent = nullptr);

  void setActions(Actions actions);
  // Rows show the store's pictures and ask for those in view; none: placeholders.
  void setThumbnails(ThumbnailStore* thumbnails);

  // --- Rules, pure -----------------------------------------------------
  // The selection after a click on `clicked` with these modifiers.
  struct Click {
    QSet<QUuid> selection;
    std::optional<QUuid> anchor;
  };
  static Click click(const QUuid& clicked, Qt::KeyboardModifiers modifiers, const QList<QUuid>& items,
                     const QSet<QUuid>& selection, const std::optional<QUuid>& anchor);
  // Where a drag from `from` ends: rows passed, halves away from zero, clamped.
  static int dragTarget(int from, double translation, int count);
  // The vertical offset of the row at `index` while a drag from `from` to `target` goes on.
  static double dodge(int index, int from, int target, double translation);

  // --- State, for the window and tests --------------------------------
  const std::optional<Drag>& drag() const { return drag_; }
  const std::optional<QUuid>& hovered() const { return hovered_; }
  const QList<QueueRow>& rows() const { return rows_; }
  bool compact() const;
  // Where a row sits in the viewport when nothing is dragged.
  QRect rowRect(int row) const;
  // Scrolls as little as needed to show the row.
  void scrollToRow(int row);
  // Asks the store for the pictures of the rows in view.
  void requestVisibleThumbnails();
  // Rows repainted since the last call (for the repaint-one-row rule).
  QList<int> takeRepaintedRows();

  // Where a row is drawn relative to its slot: its dodge, eased while rows
  // make way (0.2 s) and while a dropped row settles.
  double shownOffset(const QueueRow& row) const;
  bool isAnimating() const;

  // Drag steps, as the pointer gestures drive them.
  void dragChanged(const QUuid& id, double translation);
  void endDrag();
  void removeItems(const QSet<QUuid>& ids);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void showEvent(QShowEvent* event) override;

 private:
  class Header;

  QueueRow buildRow(int index) const;
  // Recomputes the rows in [first, last] and repaints those that changed.
  void refresh(int first, int last);
  void refreshAll();
  void rowsReset();
  void updateScrollRange();
  int rowAt(const QPoint& viewportPoint) const;
  QRect paintedRect(const QueueRow& row) const;
  void setHovered(const std::optional<QUuid>& id, std::optional<QueueRow::Part> part);
  void trigger(int row, QueueRow::Part part);
  // The current drag target, or -1 without a drag.
  int currentTarget() const;
  // Starts easing from the offsets shown now (`start`) to the rows' dodges:
  // 0.2 s when rows make way or are reordered, 0.25 s after a removal.
  void animateFrom(QHash<QUuid, double> start, int milliseconds = 200);
  QHash<QUuid, double> shownOffsets() const;

  CompressionQueue& queue_;
  QueueListModel& model_;
  ThumbnailStore* thumbnails_ = nullptr;
  QTimer* spinner_ = nullptr;  // repaints while a row waits for its picture
  QueueSelection& selection_;
  Actions actions_;
  Header* header_;

  QList<QueueRow> rows_;
  std::optional<QUuid> hovered_;
  std::optional<QueueRow::Part> hoveredPart_;
  std::optional<Drag> drag_;
  QList<int> repainted_;
  QVariantAnimation* motion_;
  QHash<QUuid, double> motionStart_;
  // Hover tools fade in on the row entered and out on the row left (0.15 s).
  QVariantAnimation* hoverFade_;
  std::optional<QUuid> hoverLeaving_;
  double toolsShown(const QueueRow& row) const;
  // The planned output of each item, while outputs go beside the originals.
  QHash<QUuid, QUrl> outputs_;
  QTimer* outputsTimer_;
  void planOutputs();

  // The pointer gesture in progress.
  struct Press {
    QUuid id;
    QPoint at;
    QueueRow::Part part;
  };
  std::optional<Press> press_;
};

}  // namespace kestrune
