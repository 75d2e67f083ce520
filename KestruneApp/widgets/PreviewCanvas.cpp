#include "KestruneApp/widgets/PreviewCanvas.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

constexpr double kDividerGrab = 12;  // half the divider's 24 pt hit area
constexpr double kLabelInset = 8;

QColor materialColor(const QPalette& palette) {
  QColor c = palette.color(QPalette::Window);
  c.setAlphaF(0.82);
  return c;
}

// A text on a rounded "material" plate; returns the plate's rectangle.
QRectF plateRect(const QFontMetricsF& metrics, const QString& text, QPointF topLeft,
                 double extra = 0) {
  return {topLeft, QSizeF(metrics.horizontalAdvance(text) + 16 + extra, metrics.height() + 8)};
}

void paintPlate(QPainter& painter, const QRectF& rect, const QString& text,
                const QPalette& palette) {
  QPainterPath path;
  path.addRoundedRect(rect, 6, 6);
  painter.fillPath(path, materialColor(palette));
  painter.setPen(palette.color(QPalette::WindowText));
  painter.drawText(rect.adjusted(8, 4, -8, -4), Qt::AlignLeft | Qt::AlignVCenter, text);
}

}  // namespace

QColor underPageColor(const QPalette& palette) {
  return palette.color(QPalette::Window).darker(112);
}

// --- Canvas ---------------------------------------------------------------------

PreviewCanvas::PreviewCanvas(PreviewModel* model, bool embedded, QWidget* parent)
    : QWidget(parent),
      embedded_(embedded),
      error_(new UnavailableView(symbol("exclamationmark.triangle"),
                                 kestrune::tr("preview.cannot_preview"), {}, this)),
      spinnerTimer_(new QTimer(this)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMouseTracking(true);
  error_->hide();
  spinnerTimer_->setInterval(80);
  connect(spinnerTimer_, &QTimer::timeout, this, [this] {
    spinnerPhase_ = (spinnerPhase_ + 1) % 12;
    update();
  });
  setModel(model);
}

void PreviewCanvas::setModel(PreviewModel* model) {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  model_ = model;
  drawables_.clear();
  drag_ = Drag::none;
  if (model_) {
    for (auto signal : {&PreviewModel::resultChanged, &PreviewModel::modeChanged,
                        &PreviewModel::splitPositionChanged, &PreviewModel::zoomChanged,
                        &PreviewModel::showsOriginalChanged, &PreviewModel::displayScaleChanged,
                        &PreviewModel::isRenderingChanged, &PreviewModel::errorMessageChanged}) {
      connections_.append(connect(model_, signal, this, &PreviewCanvas::modelChanged));
    }
    if (isVisible()) reportSize();
  }
  modelChanged();
}

void PreviewCanvas::modelChanged() {
  const bool error = model_ && model_->errorMessage();
  if (error) error_->setDetail(*model_->errorMessage());
  error_->setVisible(error);
  updateSpinnerTimer();
  update();
}

void PreviewCanvas::updateSpinnerTimer() {
  const Shown s = shown();
  const bool spinning = isVisible() && (s.content == Shown::Content::spinner || s.badgeSpinner);
  if (spinning && !spinnerTimer_->isActive()) spinnerTimer_->start();
  if (!spinning) spinnerTimer_->stop();
}

const QImage* PreviewCanvas::shownImage() const {
  if (!model_) return nullptr;
  const auto present = [](const QImage& image) { return image.isNull() ? nullptr : &image; };
  if (model_->showsOriginal()) return present(model_->before());
  const bool difference = model_->mode() == PreviewModel::Mode::sigma;
  if (difference && !model_->afterGray().isNull()) return &model_->afterGray();
  return present(model_->after());
}

PreviewCanvas::Shown PreviewCanvas::shown() const {
  Shown s;
  if (!model_) return s;
  const bool difference = model_->mode() == PreviewModel::Mode::sigma && !model_->showsOriginal();
  const bool split = model_->mode() == PreviewModel::Mode::split && !model_->showsOriginal() &&
                     !model_->before().isNull();
  if (model_->showsOriginal()) {
    s.badge = kestrune::tr("preview.original_badge");
  } else if (split) {
    s.badge = kestrune::tr("preview.split");
  } else {
    s.badge = kestrune::tr("preview.compressed_difference");
  }
  s.badgeSpinner = model_->isRendering();

  if (model_->errorMessage()) {
    s.content = Shown::Content::error;
    return s;
  }
  const QImage* image = shownImage();
  if (!image) {
    s.content = Shown::Content::spinner;
    return s;
  }
  s.content = Shown::Content::picture;
  s.picture = image == &model_->before()      ? Shown::Picture::before
              : image == &model_->afterGray() ? Shown::Picture::afterGray
                                              : Shown::Picture::after;
  s.split = split;
  s.overlay = difference && !model_->overlay().isNull();
  return s;
}

QRectF PreviewCanvas::pictureRect() const {
  const QImage* image = shownImage();
  if (!model_ || !image || image->isNull()) return {};
  const QSizeF area = size();
  QSizeF bound = area;
  if (!model_->zoom().isFit()) {
    // A fixed zoom shows each rendered pixel as displayScale device pixels.
    const double s = model_->displayScale() / devicePixelRatioF();
    bound = bound.boundedTo(QSizeF(image->width() * s, image->height() * s));
  }
  const QSizeF fitted = QSizeF(image->size()).scaled(bound, Qt::KeepAspectRatio);
  return {QPointF((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
          fitted};
}

double PreviewCanvas::dividerX() const {
  const QRectF picture = pictureRect();
  return picture.left() + picture.width() * (model_ ? model_->splitPosition() : 0.5);
}

bool PreviewCanvas::onDivider(const QPointF& point) const {
  if (!shown().split) return false;
  const QRectF picture = pictureRect();
  return std::abs(point.x() - dividerX()) <= kDividerGrab && point.y() >= picture.top() &&
         point.y() <= picture.bottom();
}

QSize PreviewCanvas::minimumSizeHint() const { return {480, embedded_ ? 180 : 270}; }

QSize PreviewCanvas::sizeHint() const { return {960, 540}; }

const QImage& PreviewCanvas::drawable(const QImage& image) {
  // Converted once per result; the raster engine then blits without
  // converting every repaint.
  auto it = drawables_.find(image.cacheKey());
  if (it != drawables_.end()) return *it;
  if (drawables_.size() > 8) drawables_.clear();
  const QImage::Format format =
      image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
  return *drawables_.insert(image.cacheKey(), image.convertToFormat(format));
}

void PreviewCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), underPageColor(palette()));
  const Shown s = shown();
  if (s.content == Shown::Content::picture) {
    paintPicture(painter, s);
  } else if (s.content == Shown::Content::spinner) {
    paintSpinner(painter, QRectF(rect()).center(), 14);
  }
  paintBadge(painter, s);
}

void PreviewCanvas::paintPicture(QPainter& painter, const Shown& s) {
  const QImage* image = shownImage();
  const QRectF target = pictureRect();
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  if (s.split) {
    painter.drawImage(target, drawable(model_->before()));
    // The compressed picture right of the divider: the same source rectangle
    // share, so both halves line up pixel for pixel.
    const double p = model_->splitPosition();
    const QRectF right(target.left() + target.width() * p, target.top(), target.width() * (1 - p),
                       target.height());
    painter.setClipRect(right);
    painter.drawImage(target, drawable(*image));
    painter.setClipping(false);
    paintDivider(painter, target);
  } else {
    painter.drawImage(target, drawable(*image));
    if (s.overlay) painter.drawImage(target, drawable(model_->overlay()));
  }
  painter.restore();
}

void PreviewCanvas::paintDivider(QPainter& painter, const QRectF& picture) {
  painter.setRenderHint(QPainter::Antialiasing, true);
  const double x = dividerX();
  const QColor shadow(0, 0, 0, 153);
  // The line: white, 2 pt, in a soft dark edge.
  painter.fillRect(QRectF(x - 2.5, picture.top(), 5, picture.height()), QColor(0, 0, 0, 60));
  painter.fillRect(QRectF(x - 1, picture.top(), 2, picture.height()), Qt::white);
  // The handle: a white disc with the two-way arrow.
  const QPointF centre(x, picture.center().y());
  painter.setPen(Qt::NoPen);
  painter.setBrush(shadow);
  painter.drawEllipse(centre, 15.5, 15.5);
  painter.setBrush(Qt::white);
  painter.drawEllipse(centre, 14, 14);
  const QIcon arrows = tintedSymbol("arrow.left.and.right", Qt::black);
  arrows.paint(&painter, QRect(int(centre.x()) - 8, int(centre.y()) - 8, 16, 16));

  // "Original" | "Compressed", 8 pt either side of the line.
  const QFontMetricsF metrics(font());
  const QString left = kestrune::tr("preview.original_badge");
  const QString right = kestrune::tr("preview.compressed");
  const double top = picture.top() + kLabelInset;
  QRectF leftPlate = plateRect(metrics, left, {0, top});
  leftPlate.moveRight(x - kLabelInset);
  const QRectF rightPlate = plateRect(metrics, right, {x + kLabelInset, top});
  // A label that does not fit its side of the picture is left out rather
  // than drawn over the edge (and under the badge).
  if (leftPlate.left() >= picture.left()) paintPlate(painter, leftPlate, left, palette());
  if (rightPlate.right() <= picture.right()) paintPlate(painter, rightPlate, right, palette());
}

void PreviewCanvas::paintBadge(QPainter& painter, const Shown& s) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QFontMetricsF metrics(font());
  const double spinner = s.badgeSpinner ? metrics.height() + 4 : 0;
  const QRectF plate = plateRect(metrics, s.badge, {8, 8}, spinner);
  paintPlate(painter, plate, s.badge, palette());
  if (s.badgeSpinner) {
    paintSpinner(painter, QPointF(plate.right() - 8 - metrics.height() / 2, plate.center().y()),
                 metrics.height() / 2 - 1);
  }
  painter.restore();
}

void PreviewCanvas::paintSpinner(QPainter& painter, const QPointF& centre, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QColor base = palette().color(QPalette::WindowText);
  for (int i = 0; i < 12; ++i) {
    QColor c = base;
    c.setAlphaF(0.15 + 0.85 * ((i + 12 - spinnerPhase_) % 12) / 11.0);
    QPen pen(c, std::max(radius / 6, 1.5), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const double angle = (i * 30.0) * M_PI / 180.0;
    const QPointF dir(std::sin(angle), -std::cos(angle));
    painter.drawLine(centre + dir * radius * 0.5, centre + dir * radius);
  }
  painter.restore();
}

void PreviewCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  error_->setGeometry(rect());
  reportSize();
}

void PreviewCanvas::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reportSize();
  updateSpinnerTimer();
}

void PreviewCanvas::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ScreenChangeInternal) reportSize();
}

void PreviewCanvas::reportSize() {
  if (!model_) return;
  // Whole device pixels; the model ignores a size it already has.
  const double dpr = devicePixelRatioF();
  model_->setViewPixelSize(static_cast<qint64>(std::floor(width() * dpr)),
                           static_cast<qint64>(std::floor(height() * dpr)));
}

void PreviewCanvas::mousePressEvent(QMouseEvent* event) {
  if (!model_ || event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPointF at = event->position();
  if (onDivider(at)) {
    drag_ = Drag::divider;
    dragStartX_ = at.x();
    dragStartSplit_ = model_->splitPosition();
  } else {
    drag_ = Drag::pan;
    lastDrag_ = at;
  }
  event->accept();
}

void PreviewCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (!model_) return;
  if (drag_ == Drag::divider) {
    double w = pictureRect().width();
    if (w <= 1) w = 1;
    model_->setSplitPosition(dragStartSplit_ + (at.x() - dragStartX_) / w);
  } else if (drag_ == Drag::pan) {
    // Only the movement since the last event, in device pixels.
    const QPointF delta = (at - lastDrag_) * devicePixelRatioF();
    lastDrag_ = at;
    if (!delta.isNull()) model_->pan(delta.x(), delta.y());
  } else {
    setCursor(onDivider(at)            ? Qt::SplitHCursor
              : model_->zoom().isFit() ? Qt::ArrowCursor
                                       : Qt::OpenHandCursor);
  }
}

void PreviewCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) drag_ = Drag::none;
  QWidget::mouseReleaseEvent(event);
}

// --- Legend --------------------------------------------------------------------

SigmaLegend::SigmaLegend(QWidget* parent) : QWidget(parent) {
  const ClosedRange range = SigmaOverlay::range(SigmaOverlay::displayGain);
  setToolTip(kestrune::tr("preview.sigma_legend_help", QString::asprintf("%g", range.lower)));
  QFont small = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  small.setPointSizeF(font().pointSizeF() * 0.85);
  setFont(small);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString SigmaLegend::lowText() const {
  return QString::asprintf("%g", SigmaOverlay::range(SigmaOverlay::displayGain).lower) +
         QStringLiteral("σ");
}

QString SigmaLegend::highText() const {
  return QString::asprintf("%g", SigmaOverlay::range(SigmaOverlay::displayGain).upper) +
         QStringLiteral("σ");
}

QSize SigmaLegend::sizeHint() const {
  const QFontMetrics metrics(font());
  return {
      metrics.horizontalAdvance(lowText()) + 4 + 120 + 4 + metrics.horizontalAdvance(highText()),
      std::max(metrics.height(), 10)};
}

void SigmaLegend::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QFontMetrics metrics(font());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  const int lowWidth = metrics.horizontalAdvance(lowText());
  painter.drawText(QRect(0, 0, lowWidth, height()), Qt::AlignVCenter, lowText());
  const QRectF bar(lowWidth + 4, (height() - 10) / 2.0, 120, 10);
  QLinearGradient gradient(bar.topLeft(), bar.topRight());
  const auto& stops = SigmaOverlay::stops;
  for (size_t i = 0; i < stops.size(); ++i) {
    QColor c(stops[i].red, stops[i].green, stops[i].blue);
    c.setAlphaF(stops[i].opacity);
    gradient.setColorAt(double(i) / double(stops.size() - 1), c);
  }
  QPainterPath path;
  path.addRoundedRect(bar, 2, 2);
  painter.fillPath(path, gradient);
  painter.drawText(QRect(int(bar.right()) + 4, 0, width() - int(bar.right()) - 4, height()),
                   Qt::AlignVCenter, highText());
}

// --- Footer --------------------------------------------------------------------

PreviewFooter::PreviewFooter(PreviewModel* model, bool embedded, QWidget* parent)
    : QWidget(parent),
      sizes_(new QLabel(this)),
      legend_(new SigmaLegend(this)),
      reason_(new QLabel(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 8);
  layout->setSpacing(16);
  sizes_->setTextFormat(Qt::PlainText);
  QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  digits.setPointSizeF(font().pointSizeF());
  sizes_->setFont(digits);
  sizes_->setForegroundRole(QPalette::PlaceholderText);
  reason_->setTextFormat(Qt::PlainText);
  reason_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(sizes_);
  layout->addWidget(legend_);
  layout->addWidget(reason_);
  layout->addStretch(1);
  if (!embedded) {
    apply_ = new QPushButton(kestrune::tr("preview.use_compression"), this);
    apply_->setFocusPolicy(Qt::NoFocus);
    apply_->setDefault(true);
    layout->addWidget(apply_);
    connect(apply_, &QPushButton::clicked, this, [this] {
      if (applyAmount_ && model_) applyAmount_(model_->amount());
    });
    // Return presses it too: the preview's key monitor.
    setApplyAmount({});
  }
  setModel(model);
}

void PreviewFooter::setModel(PreviewModel* model) {
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  model_ = model;
  if (model_) {
    for (auto signal : {&PreviewModel::resultChanged, &PreviewModel::modeChanged}) {
      connections_.append(connect(model_, signal, this, &PreviewFooter::update));
    }
  }
  update();
}

void PreviewFooter::setApplyAmount(ApplyAmount apply) {
  applyAmount_ = std::move(apply);
  if (!apply_) return;
  apply_->setEnabled(bool(applyAmount_));
  apply_->setToolTip(applyAmount_ ? kestrune::tr("preview.apply_amount_help")
                                  : kestrune::tr("preview.apply_amount_disabled_help"));
}

void PreviewFooter::update() {
  if (!model_) {
    sizes_->setText(QStringLiteral(" "));
    legend_->hide();
    reason_->hide();
    return;
  }
  sizes_->setText(frameSizeText(model_->sourceFrameBytes(), model_->outputFrameBytes()));
  const bool difference = model_->mode() == PreviewModel::Mode::sigma;
  const bool hasOverlay = !model_->overlay().isNull();
  legend_->setVisible(difference && hasOverlay);
  const auto& reason = model_->sigmaUnavailableReason();
  reason_->setVisible(difference && !hasOverlay && reason.has_value());
  reason_->setText(reason.value_or(QString()));
}

QString PreviewFooter::frameSizeText(quint64 sourceBytes, quint64 outputBytes) {
  if (sourceBytes == 0) return QStringLiteral(" ");
  return Format::byteCount(sourceBytes) + QStringLiteral(" \u2192 ") +
         Format::byteCount(outputBytes) + QStringLiteral("\uFF08") +
         changeText(sourceBytes, outputBytes) + QStringLiteral("\uFF09");
}

QString PreviewFooter::changeText(quint64 sourceBytes, quint64 outputBytes) {
  if (sourceBytes == 0) return QStringLiteral("\u2014");
  const double change =
      (static_cast<double>(outputBytes) / static_cast<double>(sourceBytes) - 1) * 100;
  // asprintf formats in the C locale whatever the user's locale.
  QString text = QString::asprintf("%+.1f%%", change);
  text.replace(QLatin1Char('-'), QChar(0x2212));
  return text;
}

}  // namespace kestrune
