/*
 * Table tests for stepping and text formatting, then widget tests that drive the real slider,
 * wheel events and reset button and record the edited and resetRequested signals with QSignalSpy.
 * None of them calls setValue after an edit, so every step is measured from the value set at the
 * start.
 */
#include "KestruneApp/widgets/AdjustmentRow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(AdjustmentRow, SteppingTable) {
  struct Row {
    double position, step, stored;
  };
  const Row rows[] = {
      {5537, 50, 5550},   {5525, 50, 5550},    {5524, 50, 5500}, {0.25, 0.1, 0.3},
      {-0.25, 0.1, -0.3}, {1.234, 0.01, 1.23}, {-12.4, 1, -12},  {0.3, 0.1, 0.3},
  };
  for (const Row& r : rows)
    EXPECT_EQ(AdjustmentRow::stepped(r.position, r.step), r.stored) << r.position;
}

TEST(AdjustmentRow, ValueTexts) {
  struct Row {
    double value;
    const char* format;
    const char* unit;
    const char* text;
  };
  const Row rows[] = {
      {5550, "%.0f", "K", "5550 K"}, {0.3, "%+.1f", "EV", "+0.3 EV"}, {0, "%+.1f", "EV", "+0.0 EV"},
      {-12, "%.0f", "", "-12"},      {1, "%.2f", "", "1.00"},         {1.23, "%.2f", "", "1.23"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(AdjustmentRow::valueText(r.value, r.format, r.unit), QString::fromUtf8(r.text));
}

TEST(AdjustmentRow, SliderWritesSteppedValuesAndResetFollowsAsShot) {
  AdjustmentRow row("Temperature", {2000, 10000}, 50, "%.0f", "K");
  row.setValue(5600, true);
  EXPECT_EQ(row.valueLabel()->text(), "5600 K");
  EXPECT_FALSE(row.resetButton()->isEnabled());
  // The as-shot colour, compared with the edited one later.
  const QColor secondary = row.valueLabel()->palette().color(QPalette::WindowText);

  QSignalSpy edits(&row, &AdjustmentRow::edited);
  row.moveSlider(5537);
  ASSERT_EQ(edits.size(), 1);
  EXPECT_EQ(edits[0][0].toDouble(), 5550);
  // A drag of the real slider snaps too.
  row.slider()->setValue(row.slider()->value() + 3);  // + 15 K
  ASSERT_EQ(edits.size(), 2);
  EXPECT_EQ(edits[1][0].toDouble(), 5600);

  row.setValue(5550, false);
  EXPECT_TRUE(row.resetButton()->isEnabled());
  EXPECT_NE(row.valueLabel()->palette().color(QPalette::WindowText), secondary);
  QSignalSpy resets(&row, &AdjustmentRow::resetRequested);
  row.resetButton()->click();
  EXPECT_EQ(resets.size(), 1);
}

TEST(AdjustmentRow, WheelMovesWholeStepsOfThePlainValue) {
  AdjustmentRow row("Exposure", {-8, 8}, 0.1, "%+.1f", "EV");
  // 0.26 lies between steps, and both wheel events below start from it, since edits do not change
  // the shown value.
  row.setValue(0.26, false);
  QSignalSpy edits(&row, &AdjustmentRow::edited);
  QWheelEvent up(QPointF(5, 5), QPointF(5, 5), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                 false);
  QApplication::sendEvent(row.slider(), &up);
  ASSERT_EQ(edits.size(), 1);
  EXPECT_EQ(edits[0][0].toDouble(), 0.4);
  QWheelEvent shifted(QPointF(5, 5), QPointF(5, 5), {}, {0, -120}, Qt::NoButton, Qt::ShiftModifier,
                      Qt::NoScrollPhase, false);
  QApplication::sendEvent(row.slider(), &shifted);
  EXPECT_EQ(edits[1][0].toDouble(), -0.7);
}

TEST(AdjustmentRow, ReadOnlyTakesNoEdit) {
  AdjustmentRow row("Tint", {-100, 100}, 1, "%.0f", "");
  row.setValue(12, false);
  row.setEditable(false);
  QSignalSpy edits(&row, &AdjustmentRow::edited);
  // Neither the direct move nor the wheel may emit while read-only.
  row.moveSlider(40);
  QWheelEvent up(QPointF(5, 5), QPointF(5, 5), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                 false);
  QApplication::sendEvent(row.slider(), &up);
  EXPECT_EQ(edits.size(), 0);
  EXPECT_FALSE(row.slider()->isEnabled());
  EXPECT_FALSE(row.resetButton()->isEnabled());
  // A read-only row still shows its value.
  EXPECT_EQ(row.valueLabel()->text(), "12");
}

}  // namespace
}  // namespace kestrune
