#include "KestruneApp/widgets/HoldLabel.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace kestrune {

HoldLabel::HoldLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setContentsMargins(8, 4, 8, 4);
  setCursor(Qt::PointingHandCursor);
}

void HoldLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  down_ = true;
  pressedAt_ = event->position();
  Q_EMIT held(true);
}

void HoldLabel::mouseMoveEvent(QMouseEvent* event) {
  if (!down_) return;
  const QPointF d = event->position() - pressedAt_;
  if (std::hypot(d.x(), d.y()) > 10) {
    down_ = false;
    Q_EMIT held(false);
  }
}

void HoldLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !down_) return;
  down_ = false;
  Q_EMIT held(false);
}

void HoldLabel::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(down_ ? 0.22 : 0.1);
    painter.fillPath(path, fill);
  }
  QLabel::paintEvent(event);
}

}  // namespace kestrune
