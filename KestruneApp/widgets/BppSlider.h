// The manual amount slider: a track, a fill and a knob drawn from plain
// shapes. It holds no value of its own: it draws the value its owner gives
// (possibly none: track only) and reports each value the user picks, so the
// knob moves only when the owner passes the new value back.
#pragma once

#include <QWidget>
#include <optional>

#include "KestruneCore/settings/ProductConfig.h"

namespace kestrune {

// Where a value sits on a slider of a given width and which value a pointer
// position picks. The first and last 8 units are half a knob each.
struct BppSliderGeometry {
  static constexpr double knob = 16;
  static constexpr double halfKnob = knob / 2;

  double width = 0;
  double lower = 0;  // L
  double upper = 0;  // U, at least L + 0.1

  // U is the larger of `maximum` and L + 0.1, so the range is never empty.
  static BppSliderGeometry make(double width, double lower, double maximum);

  // T: the width less a knob, at least 1.
  double usable() const;
  // Of a value, clamped to 0…1.
  double fraction(double value) const;
  // The knob's distance from the leading edge (its centre lies 8 further).
  double knobOffset(double value) const { return usable() * fraction(value); }
  // The fill runs from the leading edge to the knob's centre.
  double fillWidth(double value) const { return knobOffset(value) + halfKnob; }
  // The value at pointer position x, rounded to tenths (halves away from zero).
  double valueAt(double x) const;
  // The accessibility step: from `value` (2.0 without one), ±0.1 clamped to
  // the range, not rounded.
  double stepped(std::optional<double> value, int direction) const;
};

class BppSlider : public QWidget {
  Q_OBJECT

 public:
  explicit BppSlider(AmountUnit unit, QWidget* parent = nullptr);

  std::optional<double> value() const { return value_; }
  void setValue(std::optional<double> value);
  double maximum() const { return maximum_; }
  void setMaximum(double maximum);

  BppSliderGeometry geometry() const;
  // "Drag to use a manual bpp (0.5 to 3.0)…", in the edition's unit.
  QString helpText() const;
  // The accessible value: the value as "%.1f", or "not set".
  QString valueText() const;

  // The adjustable action: one tenth up or down.
  void increment();
  void decrement();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  // A value the user picked (click, drag or an adjustment).
  void valueChosen(double value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refreshTexts();
  void pick(double x);

  AmountUnit unit_;
  std::optional<double> value_;
  double maximum_ = 0;
  bool dragging_ = false;
};

}  // namespace kestrune
