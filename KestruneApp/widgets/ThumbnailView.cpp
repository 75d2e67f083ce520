#include "KestruneApp/widgets/ThumbnailView.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <chrono>

#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

ThumbnailView::ThumbnailView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ThumbnailView::setLook(const ThumbnailLook& look) {
  if (look == look_) return;
  const bool infoChanged = look.hasInfo != look_.hasInfo;
  const bool wantedChanged = look.wanted != look_.wanted;
  look_ = look;
  setToolTip(look_.adjusted ? kestrune::tr("queue.adjusted_help") : QString());
  update();
  if ((infoChanged || wantedChanged) && shown_ && request_) request_();
}

ThumbnailView::Content ThumbnailView::content(const ThumbnailLook& look) {
  if (!look.image.isNull()) return Content::picture;
  if (look.hasInfo && look.hasStore && !look.renderFailed) return Content::spinner;
  return Content::placeholder;
}

QRectF ThumbnailView::frame(const QRectF& bounds) {
  QSizeF size(bounds.width(), bounds.width() * 9.0 / 16.0);
  if (size.height() > bounds.height()) size = {bounds.height() * 16.0 / 9.0, bounds.height()};
  QRectF r(QPointF(), size);
  r.moveCenter(bounds.center());
  return r;
}

void ThumbnailView::paint(QPainter& painter, const QRectF& bounds, const ThumbnailLook& look,
                          const QPalette& palette) {
  const QRectF f = frame(bounds);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(f, 6, 6);
  painter.setClipPath(clip);
  painter.fillRect(f, QueueStyle::quaternary(palette));
  switch (content(look)) {
    case Content::picture: {
      // Fill the frame, cropping what overflows; never letterboxed.
      const QSizeF scaled =
          QSizeF(look.image.size()).scaled(f.size(), Qt::KeepAspectRatioByExpanding);
      QRectF target(QPointF(), scaled);
      target.moveCenter(f.center());
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(target, look.image);
      break;
    }
    case Content::spinner: {
      const qreal d = std::min(f.width(), f.height()) * 0.4;
      QRectF ring(0, 0, d, d);
      ring.moveCenter(f.center());
      painter.setPen(QPen(QueueStyle::secondary(palette), 2));
      // One turn a second, from the steady clock.
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const int turn =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000);
      painter.drawArc(ring, 90 * 16 - turn * 360 * 16 / 1000, -270 * 16);
      break;
    }
    case Content::placeholder: {
      const qreal d = std::min(f.width(), f.height()) * 0.5;
      QRectF icon(0, 0, d, d);
      icon.moveCenter(f.center());
      painter.drawPixmap(icon.toAlignedRect(),
                         QueueStyle::symbolPixmap("film", QueueStyle::tertiary(palette),
                                                  icon.toAlignedRect().size(),
                                                  painter.device()->devicePixelRatioF()));
      break;
    }
  }
  if (look.adjusted) {
    const qreal s = look.badgeSize;
    const qreal pad = 0.3 * s;
    QRectF badge(0, 0, s + 2 * pad, s + 2 * pad);
    badge.moveTopRight(f.topRight() + QPointF(-pad, pad));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 140));
    painter.drawRoundedRect(badge, pad, pad);
    const QRect glyph = badge.adjusted(pad, pad, -pad, -pad).toAlignedRect();
    painter.drawPixmap(glyph,
                       QueueStyle::symbolPixmap("slider.horizontal.3", Qt::white, glyph.size(),
                                                painter.device()->devicePixelRatioF()));
  }
  painter.restore();
}

void ThumbnailView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), look_, palette());
  if (content(look_) == Content::spinner)
    QTimer::singleShot(kSpinnerTick, this, qOverload<>(&QWidget::update));
}

void ThumbnailView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!shown_) {
    shown_ = true;
    if (request_) request_();
  }
}

}  // namespace kestrune
