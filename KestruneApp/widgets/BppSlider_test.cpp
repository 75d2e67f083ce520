#include "KestruneApp/widgets/BppSlider.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(BppSliderGeometry, PointerPositionsPickRoundedValues) {
  struct Case {
    double width, lower, maximum, x, expected;
  };
  const Case cases[] = {
      {216, 0.5, 3.0, 108, 1.8},                             // t = 0.5: 1.75 rounds up
      {216, 0.5, 3.0, 8, 0.5},                               // the first half knob is L
      {216, 0.5, 3.0, -20, 0.5}, {216, 0.5, 3.0, 208, 3.0},  // the last half knob is U
      {216, 0.5, 3.0, 500, 3.0}, {116, 0.5, 1.5, 33, 0.8},   // 0.75: halves away from zero
      {116, 0.5, 1.5, 32, 0.7},                              // 0.74
      {216, 0.5, 0.2, 60, 0.5},  // maximum below L + 0.1: the range is 0.5…0.6
      {216, 0.5, 0.2, 160, 0.6}, {216, 0.3, 2.0, 108, 1.2},  // σ: 0.3 + 0.5 × 1.7 = 1.15
      {10, 0.5, 3.0, 8.5, 1.8},                              // T = 1: half a unit in is half way
      {10, 0.5, 3.0, 0, 0.5},
  };
  for (const Case& c : cases) {
    const auto g = BppSliderGeometry::make(c.width, c.lower, c.maximum);
    EXPECT_DOUBLE_EQ(g.valueAt(c.x), c.expected)
        << "width " << c.width << " max " << c.maximum << " x " << c.x;
  }
}

TEST(BppSliderGeometry, RangeAndDrawing) {
  const auto g = BppSliderGeometry::make(216, 0.5, 3.0);
  EXPECT_EQ(g.usable(), 200);
  EXPECT_EQ(g.upper, 3.0);
  EXPECT_EQ(g.knobOffset(1.75), 100);
  EXPECT_EQ(g.fillWidth(1.75), 108);
  // Outside the range: clamped to the ends, the fill never shorter than the knob's half.
  EXPECT_EQ(g.knobOffset(9.0), 200);
  EXPECT_EQ(g.fillWidth(9.0), 208);
  EXPECT_EQ(g.knobOffset(0.1), 0);
  EXPECT_EQ(g.fillWidth(0.1), 8);

  EXPECT_DOUBLE_EQ(BppSliderGeometry::make(216, 0.5, 0.2).upper, 0.6);
  EXPECT_DOUBLE_EQ(BppSliderGeometry::make(216, 0.5, std::nan("")).upper, 0.6);

  // 16 units or less: T = 1, the knob at the leading edge or one unit in.
  for (double width : {0.0, 12.0, 16.0, 17.0}) {
    const auto narrow = BppSliderGeometry::make(width, 0.5, 3.0);
    EXPECT_EQ(narrow.usable(), 1) << width;
    EXPECT_EQ(narrow.knobOffset(0.5), 0);
    EXPECT_EQ(narrow.knobOffset(3.0), 1);
  }
  EXPECT_EQ(BppSliderGeometry::make(18, 0.5, 3.0).usable(), 2);
}

TEST(BppSliderGeometry, AdjustmentStepsATenthWithinTheRange) {
  const auto wide = BppSliderGeometry::make(216, 0.5, 3.0);
  EXPECT_DOUBLE_EQ(wide.stepped(std::nullopt, +1), 2.1);
  EXPECT_DOUBLE_EQ(wide.stepped(std::nullopt, -1), 1.9);
  EXPECT_DOUBLE_EQ(wide.stepped(3.0, +1), 3.0);
  EXPECT_DOUBLE_EQ(wide.stepped(0.5, -1), 0.5);
  EXPECT_DOUBLE_EQ(BppSliderGeometry::make(216, 0.5, 2.0).stepped(std::nullopt, +1), 2.0);
}

TEST(BppSlider, ClicksAndDragsReportValuesButTheKnobFollowsTheOwner) {
  BppSlider slider(AmountUnit::bitsPerPixel);
  slider.resize(216, 20);
  slider.setMaximum(3.0);
  QSignalSpy chosen(&slider, &BppSlider::valueChosen);

  EXPECT_FALSE(slider.value().has_value());
  EXPECT_EQ(slider.valueText(), QStringLiteral("Not set"));
  EXPECT_EQ(slider.accessibleName(), QStringLiteral("Manual bpp"));
  EXPECT_EQ(slider.toolTip(), QStringLiteral("Drag to use a manual bpp (0.5 to 3.0); click a "
                                             "preset on the left to go back to automatic"));

  // A click without a value sets one at the clicked place.
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(108, 10));
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_DOUBLE_EQ(chosen.at(0).at(0).toDouble(), 1.8);
  EXPECT_FALSE(slider.value().has_value());  // nothing drawn until the owner says so

  QTest::mouseMove(&slider, QPoint(208, 10));
  QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(208, 10));
  ASSERT_EQ(chosen.count(), 2);
  EXPECT_DOUBLE_EQ(chosen.at(1).at(0).toDouble(), 3.0);

  slider.setValue(2.5);
  EXPECT_EQ(slider.valueText(), QStringLiteral("2.5"));
  EXPECT_EQ(slider.accessibleDescription(), QStringLiteral("2.5"));
  slider.increment();
  EXPECT_DOUBLE_EQ(chosen.last().at(0).toDouble(), 2.6);

  // A disabled slider (a run) takes no clicks.
  slider.setEnabled(false);
  QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(50, 10));
  EXPECT_EQ(chosen.count(), 3);
}

TEST(BppSlider, IsOneAdjustableAccessibleElement) {
  BppSlider slider(AmountUnit::bitsPerPixel);
  slider.resize(216, 20);
  slider.setMaximum(3.0);
  QSignalSpy chosen(&slider, &BppSlider::valueChosen);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&slider);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->role(), QAccessible::Slider);
  EXPECT_EQ(element->text(QAccessible::Name), QStringLiteral("Manual bpp"));
  EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("Not set"));
  EXPECT_EQ(element->childCount(), 0);
  ASSERT_NE(element->actionInterface(), nullptr);
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_DOUBLE_EQ(chosen.last().at(0).toDouble(), 2.1);  // from 2.0 without a value
  slider.setValue(0.5);
  EXPECT_EQ(element->text(QAccessible::Value), QStringLiteral("0.5"));
  element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_DOUBLE_EQ(chosen.last().at(0).toDouble(), 0.5);  // clamped to L
}

TEST(BppSlider, SigmaUnitTexts) {
  BppSlider slider(AmountUnit::sigma);
  slider.setMaximum(2.0);
  EXPECT_EQ(slider.accessibleName(), QStringLiteral("Manual σ"));
  EXPECT_TRUE(slider.toolTip().contains(QStringLiteral("0.3 to 2.0")))
      << slider.toolTip().toStdString();
  AppLanguage::shared().setChoice(AppLanguage::Choice::chinese);
  BppSlider chinese(AmountUnit::bitsPerPixel);
  chinese.setMaximum(3.0);
  EXPECT_EQ(chinese.toolTip(),
            QStringLiteral("拉動就改用手動 bpp（0.5 至 3.0）；點左邊的強度回到自動"));
  AppLanguage::shared().setChoice(AppLanguage::Choice::english);
}

}  // namespace
}  // namespace kestrune
