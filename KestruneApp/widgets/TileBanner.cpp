/*
 * Computes and paints the caption strip laid over the bottom of a tile picture. Callers get the
 * strip from rect, fill it with paintBackground, which returns the padded content area, then draw
 * into that area with paintText; font gives all three the same smaller font.
 */
#include "KestruneApp/widgets/TileBanner.h"

#include <QFontMetrics>
#include <QPainter>

namespace kestrune {

QFont TileBanner::font(const QFont& base) {
  QFont font = base;
  // A font sized in pixels reports a point size of -1, so it is kept as it is.
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() - 1);
  return font;
}

QRect TileBanner::rect(const QRect& picture, const QFont& base) {
  const int height = QFontMetrics(font(base)).height() + 2 * kPaddingY;
  // The strip ends on the picture's last row: a picture at y 0 that is 169 pixels high has
  // bottom() 168, so a 30-pixel strip spans rows 139 to 168.
  return QRect(picture.left(), picture.bottom() + 1 - height, picture.width(), height);
}

QRect TileBanner::paintBackground(QPainter& painter, const QRect& banner) {
  painter.fillRect(banner, QColor(0, 0, 0, int(255 * 0.6)));
  return banner.adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY);
}

void TileBanner::paintText(QPainter& painter, const QRect& content, const QString& text,
                           const QFont& base) {
  const QFont f = font(base);
  painter.save();
  painter.setFont(f);
  painter.setPen(Qt::white);
  const QString shown = QFontMetrics(f).elidedText(text, Qt::ElideRight, content.width());
  painter.drawText(content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  painter.restore();
}

}  // namespace kestrune
