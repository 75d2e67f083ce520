// One row of the queue list, as a value: the list computes everything a row
// shows, compares it with what the row showed last time and repaints only
// rows that differ (a progress report repaints one row). The row paints
// itself, answers which of its buttons is under a point, and gives help texts.
#pragma once

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QUrl>
#include <optional>
#include <utility>

#include "KestruneApp/widgets/ThumbnailView.h"
#include "KestruneCore/queue/QueueItem.h"

class QPainter;
class QPalette;
class QWidget;

namespace kestrune {

// Colours and symbols shared by the queue's painted views.
namespace QueueStyle {
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor quaternary(const QPalette& palette);
QColor green();
QColor red();
QColor selection(const QPalette& palette);  // the accent at 22 %
// A symbol drawn once per name, colour and size, then reused.
QPixmap symbolPixmap(const QString& name, const QColor& color, const QSize& size, qreal dpr);
}  // namespace QueueStyle

struct QueueRow {
  enum class Column {
    handle,
    thumbnail,
    name,
    outputName,
    format,
    size,
    frames,
    fileSize,
    bpp,
    target,
    status,
    actions,
  };
  struct Cell {
    Column column;
    int x;  // from the row's left edge
    int width;
  };
  // What a point of the row falls on.
  enum class Part { row, eye, folder, trash, retry };

  static constexpr int kHeight = 48;
  static constexpr int kPadding = 8;
  static constexpr int kSpacing = 8;
  static constexpr int kCompactBelow = 1150;

  QueueRow() = default;
  // A default item would make a fresh id, reading random bytes, for nothing.
  explicit QueueRow(QueueItem it) : item(std::move(it)) {}

  QueueItem item;
  int index = 0;
  std::optional<QUrl> output;
  bool renames = false;
  bool compact = false;
  ThumbnailLook thumbnail;
  std::optional<QString> targetText;
  bool selected = false;
  bool showsTools = false;
  bool isDragging = false;
  double dodge = 0;
  bool canPreview = false;

  friend bool operator==(const QueueRow&, const QueueRow&) = default;

  // The columns of a row (and of the header) `width` wide.
  static QList<Cell> cells(int width, bool renames, bool compact);
  QRect cellRect(Column column, const QRect& row) const;

  // The texts of the cells; an em dash where a value is missing.
  static QString nameText(const QueueItem& item);
  static QString outputNameText(const std::optional<QUrl>& output);
  static QString formatText(const QueueItem& item);
  static QString sizeText(const QueueItem& item);
  static QString framesText(const QueueItem& item);
  static QString fileSizeText(const QueueItem& item);
  static QString bppText(const QueueItem& item);

  // Buttons in the actions column, left to right: eye, folder, trash.
  QRect buttonRect(Part part, const QRect& row) const;
  bool enabled(Part part) const;
  Part hitTest(const QPoint& point, const QRect& row, const QWidget* widget) const;
  // Plain help text for the point (escaped for Qt's rich-text guess).
  QString toolTip(const QPoint& point, const QRect& row, const QWidget* widget) const;

  // `tools` is how far the hover tools have faded in (0…1); by default all
  // the way while showsTools, else not at all.
  void paint(QPainter& painter, const QRect& row, const QWidget* widget,
             std::optional<Part> hovered = std::nullopt,
             std::optional<double> tools = std::nullopt) const;
};

}  // namespace kestrune
