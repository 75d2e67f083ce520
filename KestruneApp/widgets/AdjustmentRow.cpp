/*
 * Converts between real values and integer slider positions at kSubSteps per step, snaps slider
 * drags to whole steps and formats the value text. Values come in only through setValue, which
 * moves the slider with syncing_ set so the move is not echoed as an edit. User moves leave as the
 * edited signal, and the row shows nothing new until its owner calls setValue again. The editable
 * and as-shot flags decide the reset button and the label colour.
 */
#include "KestruneApp/widgets/AdjustmentRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "KestruneApp/input/ScrollWheelAdjust.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// Slider positions per step: fine enough that a drag lands between steps
// and the snapping decides.
constexpr int kSubSteps = 10;

}  // namespace

// Zero, negative or NaN steps return the position unchanged. 5537 at step 50: 110.74 rounds to
// 111, giving 5550; -12.4 at step 1 gives -12. Rounding to six decimals drops float noise such as
// 3 × 0.1 = 0.30000000000000004.
double AdjustmentRow::stepped(double position, double step) {
  if (!(step > 0)) return position;
  const double n = std::round(position / step);
  return std::round(step * n * 1'000'000.0) / 1'000'000.0;
}

QString AdjustmentRow::valueText(double value, const QString& format, const QString& unit) {
  // printf rules with "." whatever the locale; the format is ours, one real.
  QString text = QString::asprintf(format.toUtf8().constData(), value);
  if (!unit.isEmpty()) text += QLatin1Char(' ') + unit;
  return text;
}

AdjustmentRow::AdjustmentRow(QString title, ClosedRange range, double step, QString format,
                             QString unit, QWidget* parent)
    : QWidget(parent),
      range_(range),
      step_(step),
      format_(std::move(format)),
      unit_(std::move(unit)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* header = new QHBoxLayout;
  header->setSpacing(4);
  title_ = PlainText::setLabel(new QLabel(this), title);
  valueLabel_ = new QLabel(this);
  valueLabel_->setTextFormat(Qt::PlainText);
  reset_ = new QToolButton(this);
  reset_->setIcon(symbol("arrow.uturn.backward"));
  reset_->setAutoRaise(true);
  reset_->setFocusPolicy(Qt::NoFocus);
  reset_->setToolTip(PlainText::toolTip(kestrune::tr("develop.reset_item_help")));
  header->addWidget(title_);
  header->addStretch(1);
  header->addWidget(valueLabel_);
  header->addWidget(reset_);
  column->addLayout(header);

  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setFocusPolicy(Qt::NoFocus);
  // Each step spans 10 positions: 2000 to 10000 K at step 50 gives a range of 400 to 2000.
  slider_->setRange(sliderPosition(range_.lower), sliderPosition(range_.upper));
  column->addWidget(slider_);

  connect(slider_, &QSlider::valueChanged, this, [this](int position) {
    // Skips the echo of setValue's own slider move and any move while read-only.
    if (syncing_ || !editable_) return;
    moveSlider(positionValue(position));
  });
  connect(reset_, &QToolButton::clicked, this, [this] {
    if (editable_) Q_EMIT resetRequested();
  });
  // The wheel writes the plain value, not the slider's snapped one.
  wheel_ = ScrollWheelAdjust::install(
      slider_, [this] { return value_; }, [this](double v) { Q_EMIT edited(v); }, range_, step_);
  // Starts at the range's lower bound, marked as-shot, until the owner sets a value.
  setValue(range_.lower, true);
}

int AdjustmentRow::sliderPosition(double value) const {
  // 5600 K at step 50 gives 5600 / 50 × 10 = 1120. Results are clamped to ±1e9 so the int cast
  // cannot overflow, and NaN fails the first test and maps to the minimum.
  const double p = std::round(value / step_ * kSubSteps);
  if (!(p > -1e9)) return -1000000000;
  if (p > 1e9) return 1000000000;
  return static_cast<int>(p);
}

double AdjustmentRow::positionValue(int position) const {
  // Position 1123 at step 50 gives 5615, which moveSlider then snaps to 5600.
  return double(position) * step_ / kSubSteps;
}

void AdjustmentRow::moveSlider(double position) {
  if (!editable_) return;
  Q_EMIT edited(stepped(position, step_));
}

void AdjustmentRow::setValue(double value, bool isAsShot) {
  value_ = value;
  isAsShot_ = isAsShot;
  syncing_ = true;
  // While the user holds the slider it is not moved under the finger; only the text changes.
  if (!slider_->isSliderDown()) slider_->setValue(sliderPosition(value));
  syncing_ = false;
  valueLabel_->setText(valueText());
  updateLook();
}

void AdjustmentRow::setEditable(bool editable) {
  editable_ = editable;
  slider_->setEnabled(editable);
  wheel_->setEnabled(editable);
  updateLook();
}

void AdjustmentRow::setTitle(const QString& title) { PlainText::setLabel(title_, title); }

QString AdjustmentRow::valueText() const { return valueText(value_, format_, unit_); }

void AdjustmentRow::updateLook() {
  // Reset works only when editing is allowed and the value is not already the camera's.
  reset_->setEnabled(editable_ && !isAsShot_);
  QPalette p = palette();
  // The placeholder colour marks the as-shot value, the normal window text colour an edited one.
  const QColor text = isAsShot_ ? palette().color(QPalette::PlaceholderText)
                                : palette().color(QPalette::WindowText);
  p.setColor(QPalette::WindowText, text);
  title_->setPalette(p);
  valueLabel_->setPalette(p);
}

}  // namespace kestrune
