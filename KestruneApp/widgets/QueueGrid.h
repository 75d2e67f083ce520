// The queue as a grid of thumbnail tiles in rows that fill the width, only
// the visible tiles drawn. Selection, hover tools, the context menu and the
// drag to reorder are the queue views' shared rules (QueueItemView), here in
// two dimensions. The grid reports its column count so the arrow keys can
// step by a row.
#pragma once

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QTimer>
#include <QUuid>
#include <QVariantAnimation>
#include <optional>

#include "KestruneApp/widgets/GridTile.h"
#include "KestruneApp/widgets/QueueItemView.h"

namespace kestrune {

class QueueGrid : public QueueItemView<GridTile> {
  Q_OBJECT

 public:
  static constexpr double kGap = 16;  // between tiles and rows, and around them
  static constexpr double kMinTile = 200;
  static constexpr double kMaxTile = 320;

  struct Geometry {
    double usable = 0;  // w
    int columns = 1;    // n
    double tile = 0;    // t
    friend bool operator==(const Geometry&, const Geometry&) = default;
  };

  QueueGrid(CompressionQueue& queue, QueueListModel& model, QueueSelection& selection,
            ThumbnailStore* thumbnails, QWidget* parent = nullptr);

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
  const QList<GridTile>& tiles() const { return cells_; }
  // Where a tile's slot sits in the viewport.
  QRectF slotRect(int index) const;
  void scrollToIndex(int index);
  // Tiles repainted since the last call (for the repaint-one-tile rule).
  QList<int> takeRepaintedTiles() { return takeRepainted(); }

  // How far a tile is lifted (0…1): up while it is dragged, back down over
  // 0.15 s after the drop.
  double liftOf(const GridTile& tile) const;

 Q_SIGNALS:
  void columnsChanged(int columns);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

  GridTile buildCell(int index) const override;
  QRectF slotOf(int index) const override { return slotRect(index); }
  int indexAt(const QPointF& viewportPoint) const override;
  Part partAt(int index, const QPointF& viewportPoint) const override;
  QString toolTipAt(int index, const QPointF& viewportPoint) const override;
  QRect repaintRect(const GridTile& tile, int index) const override;
  int dropIndex(int from, QPointF translation) const override;
  QPointF slotDistance(int from, int to) const override;
  QPointF dragOffset(QPointF moved) const override { return moved; }
  std::pair<int, int> visibleRange() const override;
  void rowsReset() override;
  void dragBegan() override;
  void dragEnded() override;

 private:
  // The scroll bar, the columns and the tile size for the area's size and
  // the number of tiles.
  void relayout();
  void updateScrollRange();
  static double contentHeight(int count, int columns, double tileHeight);
  QRectF paintedRect(const GridTile& tile, int index) const;
  // The tile's picture scaled once to the size it is drawn at: scrolling
  // then only copies pixels.
  QImage scaledPicture(const QImage& image, const QSizeF& frame, qreal dpr);

  Geometry geometry_;
  double tileHeight_ = 160;
  bool shown_ = false;
  QTimer* spinner_;  // repaints the tiles waiting for a picture
  // The lift of the dragged tile, and its settling after the drop (0.15 s).
  QVariantAnimation* lift_;
  std::optional<QUuid> lifted_;
  QHash<qint64, QImage> scaled_;  // by the store picture's cache key
  QSize scaledFor_;
};

}  // namespace kestrune
