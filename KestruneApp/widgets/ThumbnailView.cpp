/*
 * Draws a clip's 16:9 thumbnail frame holding the picture, a spinner or a film placeholder, with
 * an optional adjusted badge, and asks the caller for a picture at the right moments. content
 * picks what the frame shows, frame fits it into the bounds, and the static paint draws into any
 * painter, so rows can use it without a widget. paintEvent draws the view's own look and keeps
 * repainting while the spinner shows. setLook and showEvent call the request callback: first when
 * the view is first shown, and after that whenever the probed state or the wanted look changes.
 */
#include "KestruneApp/widgets/ThumbnailView.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QTimer>
#include <chrono>

#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/QueueRow.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

ThumbnailView::ThumbnailView(QWidget* parent) : QWidget(parent) {
  // The frame's rounded corners and the margins around it are left unpainted, so the parent's
  // background must show through.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ThumbnailView::setLook(const ThumbnailLook& look) {
  // Equal looks skip the repaint; pictures compare by cache key, so a new render still counts as a
  // change.
  if (look == look_) return;
  const bool infoChanged = look.hasInfo != look_.hasInfo;
  const bool wantedChanged = look.wanted != look_.wanted;
  look_ = look;
  setToolTip(look_.adjusted ? kestrune::tr("queue.adjusted_help") : QString());
  update();
  // Nothing is requested before the first show, so hidden views never ask; showEvent sends that
  // first request.
  if ((infoChanged || wantedChanged) && shown_ && request_) request_();
}

ThumbnailView::Content ThumbnailView::content(const ThumbnailLook& look) {
  if (!look.image.isNull()) return Content::picture;
  // The spinner shows only when the clip is probed, a picture can still come and the last render
  // did not fail; otherwise the placeholder shows.
  if (look.hasInfo && look.hasStore && !look.renderFailed) return Content::spinner;
  return Content::placeholder;
}

QRectF ThumbnailView::frame(const QRectF& bounds) {
  QSizeF size(bounds.width(), bounds.width() * 9.0 / 16.0);
  // Bounds 100×40: the width gives 100×56.25, too tall, so the height rules and the frame becomes
  // about 71.1×40.
  if (size.height() > bounds.height()) size = {bounds.height() * 16.0 / 9.0, bounds.height()};
  QRectF r(QPointF(), size);
  r.moveCenter(bounds.center());
  return r;
}

namespace {

// The empty frame with the spinner's ring at one of kSpinnerSteps angles,
// drawn once per size, colours and step: every row waiting for its picture
// turns its ring at each tick, and the rounded clip and the arc cost more
// than copying the frame.
constexpr int kSpinnerSteps = 24;

// The cache key holds every input that changes the pixels, so frames of other sizes, ratios,
// colours or steps never collide.
QPixmap spinnerFrame(QSizeF size, const QPalette& palette, qreal ratio, int step) {
  const QColor fill = QueueStyle::quaternary(palette);
  const QColor ring = QueueStyle::secondary(palette);
  const QString key = QStringLiteral("kestrune-spinner-%1x%2@%3-%4-%5-%6")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(ratio)
                          .arg(fill.rgba())
                          .arg(ring.rgba())
                          .arg(step);
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  // Allocated in device pixels; the ratio set next makes it draw at its logical size.
  pixmap = QPixmap((size * ratio).toSize());
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF f(QPointF(), size);
  QPainterPath clip;
  clip.addRoundedRect(f, 6, 6);
  p.setClipPath(clip);
  p.fillRect(f, fill);
  // The ring's diameter is 40% of the frame's shorter side.
  const qreal d = std::min(f.width(), f.height()) * 0.4;
  QRectF circle(0, 0, d, d);
  circle.moveCenter(f.center());
  p.setPen(QPen(ring, 2));
  const int turn = step * 1000 / kSpinnerSteps;  // of a thousand
  // drawArc angles are in sixteenths of a degree: the arc starts at twelve o'clock, moves
  // clockwise by the turn, and spans 270° clockwise. Step 6 gives turn 250 and start 1440 − 1440 =
  // 0, three o'clock.
  p.drawArc(circle, 90 * 16 - turn * 360 * 16 / 1000, -270 * 16);
  p.end();
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace

void ThumbnailView::paint(QPainter& painter, const QRectF& bounds, const ThumbnailLook& look,
                          const QPalette& palette) {
  const QRectF f = frame(bounds);
  if (content(look) == Content::spinner) {
    // One turn a second, from the steady clock.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // The position within the current second picks the step: 500 ms gives 500 × 24 / 1000 = 12, a
    // half turn.
    const int step = static_cast<int>(ms % 1000 * kSpinnerSteps / 1000);
    painter.drawPixmap(
        f.topLeft(), spinnerFrame(f.size(), palette, painter.device()->devicePixelRatioF(), step));
    // With a badge, drawing continues below to add only the badge, skipping the fill so the
    // spinner frame stays visible.
    if (!look.adjusted) return;
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(f, 6, 6);
  painter.setClipPath(clip);
  if (content(look) != Content::spinner) painter.fillRect(f, QueueStyle::quaternary(palette));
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
    case Content::spinner: break;  // drawn above
    case Content::placeholder: {
      // The film symbol takes half the frame's shorter side.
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
    // At size 9 the padding is 2.7, making a 14.4 px square inset 2.7 px from the frame's
    // top-right corner.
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
  // Each spinner paint schedules the next, so repainting stops by itself once the content is no
  // longer the spinner.
  if (content(look_) == Content::spinner)
    QTimer::singleShot(kSpinnerTick, this, qOverload<>(&QWidget::update));
}

void ThumbnailView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // shown_ is never cleared, so later show events do not request again.
  if (!shown_) {
    shown_ = true;
    if (request_) request_();
  }
}

}  // namespace kestrune
