#include "KestruneApp/widgets/BppSlider.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

namespace {
constexpr int kHeight = 20;
constexpr double kTrackHeight = 4;

// The slider is one accessible element: a slider with a value text and the
// increase and decrease actions.
class AccessibleBppSlider : public QAccessibleWidget {
 public:
  explicit AccessibleBppSlider(BppSlider* slider) : QAccessibleWidget(slider, QAccessible::Slider) {
    addControllingSignal(QStringLiteral("valueChosen(double)"));
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return slider()->valueText();
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
  void doAction(const QString& name) override {
    if (name == increaseAction()) slider()->increment();
    if (name == decreaseAction()) slider()->decrement();
  }

 private:
  BppSlider* slider() const { return static_cast<BppSlider*>(widget()); }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("kestrune::BppSlider") && object && object->isWidgetType()) {
    return new AccessibleBppSlider(static_cast<BppSlider*>(object));
  }
  return nullptr;
}

}  // namespace

BppSliderGeometry BppSliderGeometry::make(double width, double lower, double maximum) {
  // NaN compares false, so a NaN maximum gives the shortest range.
  const double upper = maximum > lower + 0.1 ? maximum : lower + 0.1;
  return {width, lower, upper};
}

double BppSliderGeometry::usable() const {
  const double t = width - knob;
  return t <= 1 ? 1 : t;
}

double BppSliderGeometry::fraction(double value) const {
  const double f = (value - lower) / (upper - lower);
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.0, 1.0);
}

double BppSliderGeometry::valueAt(double x) const {
  double t = (x - halfKnob) / usable();
  t = std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0);
  const double v = lower + t * (upper - lower);
  return std::round(v * 10) / 10;  // std::round takes halves away from zero
}

double BppSliderGeometry::stepped(std::optional<double> value, int direction) const {
  const double start = value.value_or(2.0);
  return std::clamp(start + (direction >= 0 ? 0.1 : -0.1), lower, upper);
}

BppSlider::BppSlider(AmountUnit unit, QWidget* parent) : QWidget(parent), unit_(unit) {
  setFixedHeight(kHeight);
  setMinimumWidth(80);
  setMaximumWidth(320);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Arrow keys belong to the queue; the slider is worked with the pointer.
  setFocusPolicy(Qt::NoFocus);
  static const bool accessibleInstalled = (QAccessible::installFactory(accessibleFactory), true);
  Q_UNUSED(accessibleInstalled);
  refreshTexts();
}

void BppSlider::setValue(std::optional<double> value) {
  if (value == value_) return;
  value_ = value;
  refreshTexts();
  update();
}

void BppSlider::setMaximum(double maximum) {
  if (maximum == maximum_) return;
  maximum_ = maximum;
  refreshTexts();
  update();
}

BppSliderGeometry BppSlider::geometry() const {
  return BppSliderGeometry::make(width(), range(unit_).lower, maximum_);
}

QString BppSlider::helpText() const {
  const BppSliderGeometry g = geometry();
  return kestrune::tr(unit_ == AmountUnit::sigma ? QStringLiteral("queue.slider_help_sigma")
                                                 : QStringLiteral("queue.slider_help"),
                      fixedText(g.lower, 1), fixedText(g.upper, 1));
}

QString BppSlider::valueText() const {
  return value_ ? fixedText(*value_, 1) : kestrune::tr(QStringLiteral("queue.not_set"));
}

void BppSlider::increment() { Q_EMIT valueChosen(geometry().stepped(value_, +1)); }
void BppSlider::decrement() { Q_EMIT valueChosen(geometry().stepped(value_, -1)); }

QSize BppSlider::sizeHint() const { return {220, kHeight}; }
QSize BppSlider::minimumSizeHint() const { return {80, kHeight}; }

void BppSlider::refreshTexts() {
  setToolTip(helpText());
  setAccessibleName(kestrune::tr(unit_ == AmountUnit::sigma ? QStringLiteral("queue.manual_sigma")
                                                            : QStringLiteral("queue.manual_bpp")));
  setAccessibleDescription(valueText());
}

void BppSlider::pick(double x) { Q_EMIT valueChosen(geometry().valueAt(x)); }

void BppSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // A plain click sets a value too: it reports at the first touch.
  dragging_ = true;
  pick(event->position().x());
  event->accept();
}

void BppSlider::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_ || !(event->buttons() & Qt::LeftButton)) {
    dragging_ = false;
    QWidget::mouseMoveEvent(event);
    return;
  }
  pick(event->position().x());
  event->accept();
}

void BppSlider::changeEvent(QEvent* event) {
  // A run disables the bar mid-drag: the drag ends there.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) dragging_ = false;
  QWidget::changeEvent(event);
}

void BppSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const BppSliderGeometry g = geometry();
  const double midY = height() / 2.0;
  const auto capsule = [&](double w) {
    return QRectF(0, midY - kTrackHeight / 2, w, kTrackHeight);
  };

  QColor track = palette().color(QPalette::WindowText);
  track.setAlphaF(0.12);
  p.setBrush(track);
  p.drawRoundedRect(capsule(width()), kTrackHeight / 2, kTrackHeight / 2);
  if (!value_) return;

  QColor accent = palette().color(QPalette::Highlight);
  if (!isEnabled()) accent.setAlphaF(0.4);
  p.setBrush(accent);
  p.drawRoundedRect(capsule(g.fillWidth(*value_)), kTrackHeight / 2, kTrackHeight / 2);

  const double offset = g.knobOffset(*value_);
  const QRectF knob(offset, midY - BppSliderGeometry::halfKnob, BppSliderGeometry::knob,
                    BppSliderGeometry::knob);
  p.setBrush(QColor(0, 0, 0, 77));  // the shadow: 30 % black, half a unit down
  p.drawEllipse(knob.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
  p.setBrush(isEnabled() ? QColor(Qt::white) : QColor(245, 245, 245));
  p.drawEllipse(knob);
}

}  // namespace kestrune
