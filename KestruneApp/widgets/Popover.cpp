#include "KestruneApp/widgets/Popover.h"

#include <QScreen>
#include <QVBoxLayout>

namespace kestrune {

Popover::Popover(QWidget* parent) : QFrame(parent, Qt::Popup) {
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
}

void Popover::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

void Popover::showBelow(QWidget* anchor) {
  adjustSize();
  QPoint pos = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height() + 2)) : QPoint();
  if (anchor) {
    // Centred under the anchor, then pulled back inside the screen.
    pos.rx() += anchor->width() / 2 - width() / 2;
    if (const QScreen* screen = anchor->screen()) {
      const QRect area = screen->availableGeometry();
      pos.setX(qBound(area.left(), pos.x(), qMax(area.left(), area.right() - width())));
      if (pos.y() + height() > area.bottom()) {
        pos.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height() - 2);
      }
      pos.setY(qMax(area.top(), pos.y()));
    }
  }
  move(pos);
  show();
}

void Popover::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  Q_EMIT closed();
}

}  // namespace kestrune
