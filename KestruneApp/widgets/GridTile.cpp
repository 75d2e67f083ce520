#include "KestruneApp/widgets/GridTile.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <limits>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/QueueContextMenu.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneApp/widgets/TileStatus.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

constexpr double kToolSymbol = 14;
constexpr double kToolPad = 6;
constexpr double kToolGap = 2;
constexpr double kToolInset = 4;

QFont captionFont(const QFont& base) {
  QFont font = base;
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() - 1.5);
  return font;
}

QFont baseFont(const QWidget* widget) { return widget ? widget->font() : QApplication::font(); }

}  // namespace

double GridTile::height(double width, const QWidget* widget) {
  const QFont base = baseFont(widget);
  const double picture = (width - 2 * kPadding) * 9.0 / 16.0;
  return kPadding + picture + kSpacing + QFontMetrics(base).height() + kSpacing +
         QFontMetrics(captionFont(base)).height() + kPadding;
}

QString GridTile::detailText(const CompressionQueue& queue, const QueueItem& item) {
  if (!item.info) return QStringLiteral(" ");
  const quint64 bytes =
      qMin<quint64>(item.info->fileBytes, quint64(std::numeric_limits<qint64>::max()));
  return kestrune::tr(QStringLiteral("queue.clip_detail"), displayName(item.info->codec),
                      QString::number(item.info->frames), Format::byteCount(bytes),
                      targetText(queue, item).value_or(QString()));
}

QRectF GridTile::thumbnailRect(const QRectF& tile) {
  const double width = tile.width() - 2 * kPadding;
  return QRectF(tile.left() + kPadding, tile.top() + kPadding, width, width * 9.0 / 16.0);
}

QRectF GridTile::buttonRect(Part part, const QRectF& tile) const {
  const QRectF picture = thumbnailRect(tile);
  const double button = kToolSymbol + 4;
  const double barWidth = 2 * kToolPad + 3 * button + 2 * kToolGap;
  const double left = picture.right() - kToolInset - barWidth + kToolPad;
  const double top = picture.top() + kToolInset + kToolPad;
  switch (part) {
    case Part::eye: return QRectF(left, top, button, button);
    case Part::folder: return QRectF(left + button + kToolGap, top, button, button);
    case Part::trash: return QRectF(left + 2 * (button + kToolGap), top, button, button);
    case Part::tile:
    case Part::retry: break;
  }
  return {};
}

bool GridTile::enabled(Part part) const {
  switch (part) {
    case Part::eye: return canPreview;
    case Part::trash: return !item.state.is(QueueItem::State::Kind::running);
    default: return true;
  }
}

GridTile::Part GridTile::hitTest(const QPointF& point, const QRectF& tile,
                                 const QWidget* widget) const {
  if (showsTools) {
    for (Part part : {Part::eye, Part::folder, Part::trash})
      if (buttonRect(part, tile).contains(point)) return part;
  }
  if (TileStatus::retryRect(thumbnailRect(tile).toAlignedRect(), item, widget)
          .contains(point.toPoint())) {
    return Part::retry;
  }
  return Part::tile;
}

QString GridTile::toolTip(const QPointF& point, const QRectF& tile, const QWidget* widget) const {
  switch (hitTest(point, tile, widget)) {
    case Part::eye: return PlainText::toolTip(kestrune::tr("queue.preview_button"));
    case Part::folder: return PlainText::toolTip(kestrune::tr("queue.show_finder"));
    case Part::trash: return PlainText::toolTip(kestrune::tr("queue.remove_button_help"));
    case Part::retry: return {};
    case Part::tile: break;
  }
  const QRectF picture = thumbnailRect(tile);
  const QString status =
      TileStatus::toolTip(point.toPoint(), picture.toAlignedRect(), item, widget);
  if (!status.isEmpty()) return PlainText::toolTip(status);
  if (picture.contains(point)) {
    return thumbnail.adjusted ? PlainText::toolTip(kestrune::tr("queue.adjusted_help")) : QString();
  }
  const double nameTop = picture.bottom() + kSpacing;
  const double nameBottom = nameTop + QFontMetrics(baseFont(widget)).height();
  if (point.y() >= nameTop && point.y() < nameBottom) {
    if (item.watch && point.x() < picture.left() + 18) {
      return PlainText::toolTip(kestrune::tr("watch.badge_help"));
    }
    return PlainText::toolTip(filepath::path(item.source));
  }
  return {};
}

void GridTile::paint(QPainter& painter, const QRectF& slot, const QWidget* widget,
                     std::optional<Part> hovered, std::optional<double> lift) const {
  const double raised = std::clamp(lift.value_or(isDragging ? 1.0 : 0.0), 0.0, 1.0);
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  const QRectF tile = slot.translated(dodge);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (raised > 0) paintLift(painter, tile, raised);
  paintBackground(painter, tile, palette);
  const QRectF picture = thumbnailRect(tile);
  paintPicture(painter, picture, widget, palette, hovered);
  if (showsTools) paintTools(painter, tile, hovered);
  paintText(painter, picture, widget, palette);
  painter.restore();
}

// Up to 3 % larger, with a soft shadow below; the painter stays scaled.
void GridTile::paintLift(QPainter& painter, const QRectF& tile, double raised) {
  const QPointF c = tile.center();
  const double scale = 1 + 0.03 * raised;
  painter.translate(c);
  painter.scale(scale, scale);
  painter.translate(-c);
  painter.setPen(Qt::NoPen);
  for (int i = 12; i > 0; i -= 3) {
    painter.setBrush(QColor(0, 0, 0, int(raised * 0.4 * 255 / 4 * (13 - i) / 12.0)));
    painter.drawRoundedRect(
        tile.translated(0, 6 * raised).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0), 10 + i / 2.0,
        10 + i / 2.0);
  }
}

void GridTile::paintBackground(QPainter& painter, const QRectF& tile,
                               const QPalette& palette) const {
  painter.setPen(Qt::NoPen);
  if (selected) {
    painter.setBrush(QueueStyle::selection(palette));
    painter.drawRoundedRect(tile, 10, 10);
  }
  if (isDragging) {
    painter.setBrush(palette.color(QPalette::Base));
    painter.drawRoundedRect(tile, 10, 10);
  }
}

// The thumbnail, the status over it, and the selection's outline.
void GridTile::paintPicture(QPainter& painter, const QRectF& picture, const QWidget* widget,
                            const QPalette& palette, std::optional<Part> hovered) const {
  ThumbnailView::paint(painter, picture, thumbnail, palette);
  painter.save();
  QPainterPath clip;
  clip.addRoundedRect(picture, 6, 6);
  painter.setClipPath(clip);
  TileStatus::paint(painter, picture.toAlignedRect(), item, widget, hovered == Part::retry);
  painter.restore();
  if (selected) {
    painter.setPen(QPen(palette.color(QPalette::Highlight), 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(picture.adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
  }
}

// The hover tools over the picture: preview, show in the file manager, remove.
void GridTile::paintTools(QPainter& painter, const QRectF& tile,
                          std::optional<Part> hovered) const {
  const qreal dpr = painter.device()->devicePixelRatioF();
  const QRectF first = buttonRect(Part::eye, tile);
  const QRectF last = buttonRect(Part::trash, tile);
  const QRectF bar = QRectF(first.topLeft(), last.bottomRight())
                         .adjusted(-kToolPad, -kToolPad, kToolPad, kToolPad);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, int(255 * 0.55)));
  painter.drawRoundedRect(bar, 6, 6);
  for (auto [part, name] : {std::pair{Part::eye, "eye"}, std::pair{Part::folder, "folder"},
                            std::pair{Part::trash, "trash"}}) {
    const QRectF b = buttonRect(part, tile);
    const bool on = enabled(part);
    if (on && hovered == part) {
      painter.setBrush(QColor(255, 255, 255, 50));
      painter.drawRoundedRect(b, 4, 4);
    }
    QRect icon(0, 0, int(kToolSymbol), int(kToolSymbol));
    icon.moveCenter(b.center().toPoint());
    const QColor color = on ? QColor(Qt::white) : QColor(255, 255, 255, 90);
    painter.drawPixmap(
        icon, QueueStyle::symbolPixmap(QString::fromLatin1(name), color, icon.size(), dpr));
  }
}

// The name line (with the watch badge), then the detail line.
void GridTile::paintText(QPainter& painter, const QRectF& picture, const QWidget* widget,
                         const QPalette& palette) const {
  const qreal dpr = painter.device()->devicePixelRatioF();
  const QFont base = baseFont(widget);
  const QFontMetricsF nameMetrics(base);
  QRectF name(picture.left(), picture.bottom() + kSpacing, picture.width(), nameMetrics.height());
  if (item.watch) {
    const QRect icon(int(name.left()), int(name.center().y() - 7), 14, 14);
    painter.drawPixmap(
        icon, QueueStyle::symbolPixmap("folder.badge.gearshape", QueueStyle::secondary(palette),
                                       icon.size(), dpr));
    name.setLeft(icon.right() + 1 + kSpacing);
  }
  painter.setFont(base);
  painter.setPen(palette.color(QPalette::Text));
  painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   nameMetrics.elidedText(QueueRow::nameText(item), Qt::ElideMiddle, name.width()));
  const QFont caption = captionFont(base);
  const QFontMetricsF detailMetrics(caption);
  const QRectF detailRect(picture.left(), name.bottom() + kSpacing, picture.width(),
                          detailMetrics.height());
  painter.setFont(caption);
  painter.setPen(QueueStyle::secondary(palette));
  painter.drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   detailMetrics.elidedText(detail, Qt::ElideRight, detailRect.width()));
}

}  // namespace kestrune
