// The queue as a grid of thumbnail tiles in rows that fill the width. Only
// visible tiles are drawn, and a tile is repainted only when its value
// (GridTile) differs from what it showed, so a progress report repaints one
// tile. Selection, hover tools, the context menu and the drag to reorder
// follow the list's rules, in two dimensions; the drag is committed by the
// dragged item's id, looked up again at the drop. The grid reports its
// column count so the arrow keys can step by a row.
#pragma once

#include <QAbstractScrollArea>
#include <QTimer>
#include <QVariantAnimation>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QUuid>
#include <optional>

#include "KestruneApp/widgets/GridTile.h"
#include "KestruneApp/widgets/QueueList.h"

namespace kestrune {

class CompressionQueue;
class QueueListModel;
class QueueSelection;
class ThumbnailStore;

class QueueGrid : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr double kGap = 16;        // between tiles and rows, and around them
  static constexpr double kMinTile = 200;
  static constexpr double kMaxTile = 320;

  struct Geometry {
    double usable = 0;  // w
    int columns = 1;    // n
    double tile = 0;    // t
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };

  struct Drag {
    QUuid id;
    QPointF translation;  // the pointer's offset from where the drag began
  };

  QueueGrid(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
            ThumbnailStore* thumbnails, QWidget* parent = nullptr);

  void setActions(QueueList::Actions actions);

  // --- Rules, pure -----------------------------------------------------
  static Geometry geometry(double width);
  // The drop index of a drag from `from`: whole slots passed in each
  // direction (halves away from zero), a row being `columns` slots, clamped.
  static int target(int from, QPointF translation, int columns, double tileWidth, double tileHeight,
                    int count);
  // The offset of slot `index` from slot 0.
  static QPointF position(int index, int columns, double tileWidth, double tileHeight);
  // Where tile `index` is drawn relative to its slot while a drag from
  // `from` to `target` goes on.
  static QPointF dodge(int index, int from, int target, QPointF translation, int columns,
                       double tileWidth, double tileHeight);

  // --- State, for the window and tests --------------------------------
  int columns() const { return geometry_.columns; }
  const Geometry& currentGeometry() const { return geometry_; }
  double tileHeight() const { return tileHeight_; }
  const QList<GridTile>& tiles() const { return tiles_; }
  const std::optional<Drag>& drag() const { return drag_; }
  const std::optional<QUuid>& hovered() const { return hovered_; }
  // Where a tile's slot sits in the viewport.
  QRectF slotRect(int index) const;
  void scrollToIndex(int index);
  // Tiles repainted since the last call (for the repaint-one-tile rule).
  QList<int> takeRepaintedTiles();

  // Drag steps, as the pointer gestures drive them.
  // Where a tile is drawn relative to its slot: its dodge, eased over 0.2 s
  // when the drop target changes, and while a dropped tile settles.
  QPointF shownOffset(const GridTile& tile) const;
  bool isAnimating() const;
  // How far a tile is lifted (0…1): up while it is dragged, back down over
  // 0.15 s after the drop.
  double liftOf(const GridTile& tile) const;

  void dragChanged(const QUuid& id, QPointF translation);
  void endDrag();
  void removeItems(const QSet<QUuid>& ids);

 Q_SIGNALS:
  void columnsChanged(int columns);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  GridTile buildTile(int index) const;
  void refresh(int first, int last);
  void refreshAll();
  void rowsReset();
  void relayout();
  void updateScrollRange();
  // Asks the store for the pictures of the tiles in view.
  void requestVisible();
  int indexAt(const QPointF& viewportPoint) const;
  QRectF paintedRect(const GridTile& tile, int index) const;
  void setHovered(const std::optional<QUuid>& id, std::optional<GridTile::Part> part);
  void trigger(int index, GridTile::Part part);
  int currentTarget() const;
  void imageChanged(const QUrl& clip);
  // The tile's picture scaled once to the size it is drawn at: scrolling
  // then only copies pixels.
  QImage scaledPicture(const QImage& image, const QSizeF& frame, qreal dpr);

  CompressionQueue& queue_;
  QueueListModel& model_;
  QueueSelection& selection_;
  ThumbnailStore* thumbnails_;
  QueueList::Actions actions_;

  Geometry geometry_;
  double tileHeight_ = 160;
  QList<GridTile> tiles_;
  std::optional<QUuid> hovered_;
  std::optional<GridTile::Part> hoveredPart_;
  std::optional<Drag> drag_;
  QList<int> repainted_;
  bool shown_ = false;
  void animateFrom(QHash<QUuid, QPointF> start);
  QHash<QUuid, QPointF> shownOffsets() const;
  QVariantAnimation* motion_;
  QTimer* spinner_;  // repaints the tiles waiting for a picture
  // The lift of the dragged tile, and its settling after the drop (0.15 s).
  QVariantAnimation* lift_;
  std::optional<QUuid> lifted_;
  QHash<QUuid, QPointF> motionStart_;
  QHash<qint64, QImage> scaled_;  // by the store picture's cache key
  QSize scaledFor_;

  struct Press {
    QUuid id;
    QPointF at;
    GridTile::Part part;
  };
  std::optional<Press> press_;
};

}  // namespace kestrune
