#include "KestruneApp/widgets/DevelopCanvas.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <cmath>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/widgets/PreviewCanvas.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

QProgressBar* busyBar(QWidget* parent, QSize size) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedSize(size);
  return bar;
}

// A canvas or view size in device pixels, truncated.
qint64 devicePixels(int points, qreal ratio) {
  const double v = std::trunc(double(points) * ratio);
  return v > 0 ? static_cast<qint64>(v) : 0;
}

}  // namespace

DevelopCanvas::DevelopCanvas(DevelopPreviewModel* model, AdjustmentsBinding* adjustments,
                             bool embedded, QWidget* parent)
    : QWidget(parent), model_(model), adjustments_(adjustments) {
  setMinimumSize(480, embedded ? 180 : 270);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);

  badgeBox_ = new QWidget(this);
  auto* h = new QHBoxLayout(badgeBox_);
  h->setContentsMargins(8, 4, 8, 4);
  h->setSpacing(4);
  badge_ = new QLabel(badgeBox_);
  badge_->setTextFormat(Qt::PlainText);
  badge_->setStyleSheet(QStringLiteral("color: white;"));
  badgeSpinner_ = busyBar(badgeBox_, QSize(18, 6));
  h->addWidget(badge_);
  h->addWidget(badgeSpinner_);
  badgeBox_->setAttribute(Qt::WA_StyledBackground);
  badgeBox_->setStyleSheet(
      QStringLiteral("background-color: rgba(40, 40, 40, 200); border-radius: 6px;"));
  badgeBox_->setAttribute(Qt::WA_TransparentForMouseEvents);

  spinner_ = busyBar(this, QSize(64, 8));
  failure_ = new UnavailableView(symbol("exclamationmark.triangle"),
                                 kestrune::tr("preview.cannot_preview"), {}, this);
  failure_->setAttribute(Qt::WA_TransparentForMouseEvents);
  sync();
}

void DevelopCanvas::sync() {
  if (!model_) return;
  const bool failed = model_->errorMessage().has_value();
  failure_->setVisible(failed);
  if (failed) failure_->setDetail(*model_->errorMessage());
  spinner_->setVisible(!failed && model_->image().isNull());
  badgeSpinner_->setVisible(model_->isRendering());
  badgeBox_->adjustSize();
  placeOverlays();
  if (!model_->isPickingWhiteBalance()) unsetCursor();
  update();
}

void DevelopCanvas::placeOverlays() {
  badgeBox_->move(8, 8);
  badgeBox_->raise();
  spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  failure_->setGeometry(rect().adjusted(16, 16, -16, -16));
}

void DevelopCanvas::resizeEvent(QResizeEvent*) {
  placeOverlays();
  if (!model_) return;
  const qreal ratio = devicePixelRatioF();
  model_->setViewPixelSize(devicePixels(width(), ratio), devicePixels(height(), ratio));
}

QRectF DevelopCanvas::pictureRect() const {
  if (!model_ || model_->image().isNull()) return {};
  const QImage& image = model_->image();
  const double iw = image.width();
  const double ih = image.height();
  // Points per pixel of the picture.
  const double s = model_->displayScale() / devicePixelRatioF();
  double maxW = width();
  double maxH = height();
  if (!model_->zoom().isFit()) {
    maxW = std::min(maxW, s * iw);
    maxH = std::min(maxH, s * ih);
  }
  const double scale = std::min(maxW / iw, maxH / ih);
  const double w = iw * scale;
  const double h = ih * scale;
  return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
}

std::optional<QPointF> DevelopCanvas::framePoint(QPointF p) const {
  const QRectF r = pictureRect();
  if (!model_ || r.isEmpty() || !r.contains(p)) return std::nullopt;
  const PreviewCrop crop = model_->viewport().crop;
  const double w = r.width() <= 1 ? 1 : r.width();
  const double h = r.height() <= 1 ? 1 : r.height();
  return QPointF(crop.x + crop.width * (p.x() - r.x()) / w,
                 crop.y + crop.height * (p.y() - r.y()) / h);
}

void DevelopCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), underPageColor(palette()));
  if (!model_ || model_->errorMessage() || model_->image().isNull()) return;
  // Drawn without smoothing: pixels stay pixels when enlarged.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(pictureRect(), model_->image());
}

void DevelopCanvas::updateCursor(QPointF position) {
  if (model_ && model_->isPickingWhiteBalance() && pictureRect().contains(position))
    setCursor(Qt::CrossCursor);
  else
    unsetCursor();
}

void DevelopCanvas::leaveEvent(QEvent*) { unsetCursor(); }

void DevelopCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressAt_ = event->position();
  lastDrag_ = {};
  dragging_ = false;
}

void DevelopCanvas::mouseMoveEvent(QMouseEvent* event) {
  updateCursor(event->position());
  if (!pressAt_ || !model_) return;
  const QPointF t = event->position() - *pressAt_;
  if (!dragging_ && std::max(std::abs(t.x()), std::abs(t.y())) < 1) return;
  dragging_ = true;
  const qreal ratio = devicePixelRatioF();
  model_->pan((t.x() - lastDrag_.x()) * ratio, (t.y() - lastDrag_.y()) * ratio);
  lastDrag_ = t;
}

void DevelopCanvas::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressAt_ && !dragging_;
  pressAt_.reset();
  dragging_ = false;
  lastDrag_ = {};
  if (!click || !model_ || !adjustments_ || !model_->isPickingWhiteBalance()) return;
  const auto point = framePoint(event->position());
  if (!point) return;
  // The result goes to the clip shown now, even if another is shown by the
  // time it arrives.
  auto writer = adjustments_->pickTarget();
  model_->pickWhiteBalance(point->x(), point->y(), adjustments_->get(),
                           [writer](const WhiteBalanceResult& r) {
                             if (!writer) return;
                             writer([&](ClipAdjustments& a) {
                               a.kelvin = r.kelvin;
                               a.tint = r.tint;
                             });
                           });
}

}  // namespace kestrune
