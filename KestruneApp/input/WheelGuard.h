// The scroll wheel changes a value only where the keyboard is: over a
// pop-up, spin box, combo box or slider that does not have the focus, it
// scrolls the area around the control (or does nothing), so scrolling a
// list of rows never changes the rows it passes. The wheel never gives the
// focus either: a control that would take it from the wheel takes it from a
// click or Tab instead. A slider with its own wheel adjustment
// (ScrollWheelAdjust) keeps it. Application-wide, main thread only.
#pragma once

#include <QObject>

class QWidget;

namespace kestrune {

class WheelGuard : public QObject {
  Q_OBJECT
 public:
  // Once for the application: no widget takes the focus from the wheel.
  static void install();

  // The value control `widget` is (or is part of), else null.
  static QWidget* valueControlAt(QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
};

}  // namespace kestrune
