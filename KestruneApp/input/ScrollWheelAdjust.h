// Moving a numeric slider with the scroll wheel: while the pointer is over
// the slider, vertical scrolling moves its value by whole steps — one per
// wheel notch (120 angle units) or per 10 pixels of precise (touchpad)
// scrolling, ten at a time with Shift. Every scroll event over the slider is
// taken, whether or not it made a whole step, so a scrolling panel around the
// slider never scrolls at the same time. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "KestruneCore/settings/ProductConfig.h"

class QWheelEvent;

namespace kestrune {

namespace ScrollWheelAdjustMath {

// `value` moved by `steps` whole steps: snapped to the grid of multiples of
// `step` (anchored at 0), rounded to six decimals so no binary residue
// remains, then kept inside `range`.
double applied(double value, double steps, ClosedRange range, double step);

// The fraction of a step carried between scroll events.
class Accumulator {
 public:
  // One scroll event: `delta` in steps (already divided down), positive to
  // raise the value. A new touchpad gesture or momentum phase starts from 0.
  // Returns the whole steps to apply now (Shift: ten times as many), 0 when
  // none is complete yet.
  double add(double delta, bool shift, bool gestureBegins);
  double carried() const { return accumulated_; }

 private:
  double accumulated_ = 0;
};

}  // namespace ScrollWheelAdjustMath

class ScrollWheelAdjust : public QObject {
  Q_OBJECT
 public:
  using Getter = std::function<double()>;
  using Setter = std::function<void(double)>;

  // Catches the scroll events of `slider` (an event filter; clicks and drags
  // are left to the slider). It is a child of `slider` and ends with it.
  static ScrollWheelAdjust* install(QWidget* slider, Getter get, Setter set, ClosedRange range,
                                    double step);

  // New binding, range or step; the carried fraction stays.
  void update(Getter get, Setter set, ClosedRange range, double step);
  // While disabled, events over the slider are still taken but change nothing.
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // The steps one wheel event stands for before accumulation (Qt's angle
  // units or pixels, with natural scrolling undone).
  static double stepsOf(const QWheelEvent& event);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ScrollWheelAdjust(QWidget* slider, Getter get, Setter set, ClosedRange range, double step);

  QPointer<QWidget> slider_;
  Getter get_;
  Setter set_;
  ClosedRange range_;
  double step_;
  bool enabled_ = true;
  Qt::ScrollPhase lastPhase_ = Qt::NoScrollPhase;
  ScrollWheelAdjustMath::Accumulator accumulator_;
};

}  // namespace kestrune
