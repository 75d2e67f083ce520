#include "KestruneApp/widgets/ProgressRing.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "KestruneApp/resources/Symbols.h"

namespace kestrune {

double ProgressRing::arcFraction() const {
  if (!(fraction > 0)) return 0;
  return fraction < 1 ? fraction : 1;
}

void ProgressRing::paint(QPainter& painter, const QPointF& center) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double radius = (kSize - kLineWidth) / 2;
  const QRectF circle(center.x() - radius, center.y() - radius, 2 * radius, 2 * radius);
  // The shadow: a soft dark halo under the whole ring.
  for (int spread = 2; spread >= 1; --spread) {
    painter.setPen(QPen(QColor(0, 0, 0, int(255 * 0.6 / (spread + 1))), kLineWidth + 2 * spread));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);
  }
  QPen track(QColor(255, 255, 255, int(255 * 0.3)), kLineWidth);
  track.setCapStyle(Qt::FlatCap);
  painter.setPen(track);
  painter.drawEllipse(circle);
  const double share = arcFraction();
  if (share > 0) {
    QPen arc(isDone ? QColor(0x34, 0xc7, 0x59) : QColor(Qt::white), kLineWidth);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    // Qt's angles run counter-clockwise from three o'clock in 1/16 degrees:
    // start at twelve and go clockwise.
    painter.drawArc(circle, 90 * 16, -int(std::lround(share * 360 * 16)));
  }
  if (isDone) {
    const QSize glyph(18, 18);
    const QIcon check = tintedSymbol(QStringLiteral("checkmark"), Qt::white);
    check.paint(&painter, QRect((center - QPointF(9, 9)).toPoint(), glyph));
  }
  painter.restore();
}

}  // namespace kestrune
