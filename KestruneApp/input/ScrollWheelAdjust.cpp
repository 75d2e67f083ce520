#include "KestruneApp/input/ScrollWheelAdjust.h"

#include <QEvent>
#include <QWheelEvent>
#include <cmath>

namespace kestrune {

namespace ScrollWheelAdjustMath {

double applied(double value, double steps, ClosedRange range, double step) {
  if (!(step > 0)) return value;
  const double q = std::round((value + steps * step) / step);
  double r = std::round(step * q * 1'000'000.0) / 1'000'000.0;
  if (!(r > range.lower)) r = range.lower;  // NaN lands on the lower bound too
  if (range.upper < r) r = range.upper;
  return r;
}

double Accumulator::add(double delta, bool shift, bool gestureBegins) {
  if (gestureBegins) accumulated_ = 0;
  if (!std::isfinite(delta)) return 0;
  accumulated_ += delta;
  const double n = std::trunc(accumulated_);
  if (n == 0) return 0;
  accumulated_ -= n;  // the leftover keeps its sign
  return n * (shift ? 10 : 1);
}

}  // namespace ScrollWheelAdjustMath

ScrollWheelAdjust::ScrollWheelAdjust(QWidget* slider, Getter get, Setter set, ClosedRange range,
                                     double step)
    : QObject(slider),
      slider_(slider),
      get_(std::move(get)),
      set_(std::move(set)),
      range_(range),
      step_(step) {
  slider->installEventFilter(this);
}

ScrollWheelAdjust* ScrollWheelAdjust::install(QWidget* slider, Getter get, Setter set,
                                              ClosedRange range, double step) {
  return new ScrollWheelAdjust(slider, std::move(get), std::move(set), range, step);
}

void ScrollWheelAdjust::update(Getter get, Setter set, ClosedRange range, double step) {
  get_ = std::move(get);
  set_ = std::move(set);
  range_ = range;
  step_ = step;
}

double ScrollWheelAdjust::stepsOf(const QWheelEvent& event) {
  double steps;
  if (!event.pixelDelta().isNull()) {
    const QPoint p = event.pixelDelta();
    steps = (p.y() != 0 ? p.y() : p.x()) / 10.0;
  } else {
    // Some systems turn Shift + wheel into horizontal scrolling.
    const QPoint a = event.angleDelta();
    steps = (a.y() != 0 ? a.y() : a.x()) / 120.0;
  }
  // Wheel away from the user raises the value, as on every Qt slider.
  return event.inverted() ? -steps : steps;
}

bool ScrollWheelAdjust::eventFilter(QObject* watched, QEvent* event) {
  if (watched != slider_ || event->type() != QEvent::Wheel) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  const Qt::ScrollPhase phase = wheel->phase();
  const bool begins =
      phase == Qt::ScrollBegin || (phase == Qt::ScrollMomentum && lastPhase_ != Qt::ScrollMomentum);
  lastPhase_ = phase;
  const double steps =
      accumulator_.add(stepsOf(*wheel), wheel->modifiers() & Qt::ShiftModifier, begins);
  if (steps != 0 && enabled_ && get_ && set_)
    set_(ScrollWheelAdjustMath::applied(get_(), steps, range_, step_));
  wheel->accept();
  return true;
}

}  // namespace kestrune
