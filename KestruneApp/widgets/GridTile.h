// One tile of the queue grid, as a value: the grid computes everything a tile
// shows, compares it with what the tile showed last time and repaints only
// tiles that differ (a progress report repaints one). The tile paints itself,
// answers which of its buttons is under a point, and gives help texts.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <optional>
#include <utility>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/widgets/ThumbnailView.h"
#include "KestruneCore/queue/QueueItem.h"

class QPainter;
class QPalette;
class QWidget;

namespace kestrune {

class CompressionQueue;

struct GridTile {
  enum class Part { tile, eye, folder, trash, retry };

  static constexpr double kPadding = 4;
  static constexpr double kSpacing = 4;
  static constexpr double kBadgeSize = 14;

  GridTile() = default;
  // A default item would make a fresh id, reading random bytes, for nothing.
  explicit GridTile(QueueItem it) : item(std::move(it)) {}

  QueueItem item;
  bool isFirst = false;
  ThumbnailLook thumbnail;  // the picture (by identity), the store flag, the look, the badge
  QString detail;
  bool selected = false;
  bool showsTools = false;
  bool isDragging = false;
  QPointF dodge;
  bool canPreview = false;

  friend bool operator==(const GridTile&, const GridTile&) = default;

  // A tile `width` wide is this tall (all tiles of a grid are the same).
  static double height(double width, const QWidget* widget);
  // The clip summary under the name; a single space before the probe.
  static QString detailText(const CompressionQueue& queue, const QueueItem& item);

  // Within a tile drawn at `tile`.
  static QRectF thumbnailRect(const QRectF& tile);
  QRectF buttonRect(Part part, const QRectF& tile) const;
  bool enabled(Part part) const;
  Part hitTest(const QPointF& point, const QRectF& tile, const QWidget* widget) const;
  // Plain help text for the point (escaped for Qt's rich-text guess).
  QString toolTip(const QPointF& point, const QRectF& tile, const QWidget* widget) const;

  // `lift` is how far the tile is raised (0…1: scale and shadow); by default
  // all the way while isDragging, else not at all.
  void paint(QPainter& painter, const QRectF& tile, const QWidget* widget,
             std::optional<Part> hovered = std::nullopt,
             std::optional<double> lift = std::nullopt) const;

 private:
  // paint() in named steps, back to front.
  static void paintLift(QPainter& painter, const QRectF& tile, double raised);
  void paintBackground(QPainter& painter, const QRectF& tile, const QPalette& palette) const;
  void paintPicture(QPainter& painter, const QRectF& picture, const QWidget* widget,
                    const QPalette& palette, std::optional<Part> hovered) const;
  void paintTools(QPainter& painter, const QRectF& tile, std::optional<Part> hovered) const;
  void paintText(QPainter& painter, const QRectF& picture, const QWidget* widget,
                 const QPalette& palette) const;
};

}  // namespace kestrune
