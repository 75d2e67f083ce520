// One slider row of the develop adjustments: title, the value as text and a
// button back to the as-shot value, above a slider that snaps to the row's
// step. The scroll wheel over the slider moves the value by whole steps. The
// row holds no value of its own: it shows what it is given and reports edits.
#pragma once

#include <QString>
#include <QWidget>

#include "KestruneCore/settings/ProductConfig.h"

class QLabel;
class QSlider;
class QToolButton;

namespace kestrune {

class ScrollWheelAdjust;

class AdjustmentRow : public QWidget {
  Q_OBJECT
 public:
  // `format` formats one real printf-style ("%.0f", "%+.1f", "%.2f"); `unit`
  // follows after a space when not empty.
  AdjustmentRow(QString title, ClosedRange range, double step, QString format, QString unit,
                QWidget* parent = nullptr);

  // What the row shows; while `isAsShot` it is the camera's value, drawn in
  // the secondary colour, and the reset button is off.
  void setValue(double value, bool isAsShot);
  double value() const { return value_; }
  bool isAsShot() const { return isAsShot_; }
  // Off: shows the value but takes no edit (slider, wheel and reset).
  void setEditable(bool editable);
  void setTitle(const QString& title);

  // A slider moved to `position`: the stepped value is reported.
  void moveSlider(double position);

  QString valueText() const;
  QSlider* slider() const { return slider_; }
  QToolButton* resetButton() const { return reset_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* valueLabel() const { return valueLabel_; }

  // The value a slider position stores: the nearest multiple of `step`
  // (halves away from zero), rounded to six decimals.
  static double stepped(double position, double step);
  static QString valueText(double value, const QString& format, const QString& unit);

 Q_SIGNALS:
  // A new value from the slider or the wheel.
  void edited(double value);
  // Back to the as-shot value.
  void resetRequested();

 private:
  int sliderPosition(double value) const;
  double positionValue(int position) const;
  void updateLook();

  ClosedRange range_;
  double step_;
  QString format_;
  QString unit_;
  double value_ = 0;
  bool isAsShot_ = true;
  bool editable_ = true;
  bool syncing_ = false;
  QLabel* title_;
  QLabel* valueLabel_;
  QToolButton* reset_;
  QSlider* slider_;
  ScrollWheelAdjust* wheel_;
};

}  // namespace kestrune
