/*
 * Drives SegmentedControl through programmatic calls and real mouse clicks, counting both signals
 * with QSignalSpy. The tests show that clearing to -1 unchecks every button, that setSelectedIndex
 * never counts as a click, and that segments refuse keyboard focus.
 */
#include "KestruneApp/widgets/SegmentedControl.h"

#include <QSignalSpy>
#include <QToolButton>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(SegmentedControl, NothingSelectedIsARealState) {
  SegmentedControl control;
  for (const char* name : {"Lossless", "Light", "Medium", "Strong"}) {
    control.addSegment(QString::fromLatin1(name));
  }
  control.show();
  QSignalSpy clicked(&control, &SegmentedControl::segmentClicked);
  QSignalSpy changed(&control, &SegmentedControl::selectedIndexChanged);
  EXPECT_EQ(control.selectedIndex(), -1);

  control.setSelectedIndex(1);
  EXPECT_EQ(control.selectedIndex(), 1);
  control.setSelectedIndex(-1);  // a manual amount: no preset
  EXPECT_EQ(control.selectedIndex(), -1);
  for (int i = 0; i < control.count(); ++i) EXPECT_FALSE(control.button(i)->isChecked());
  // Two changes: to 1, then to nothing.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(clicked.count(), 0);  // programmatic changes are no clicks

  // From nothing, a click selects; clicking the selected one keeps it.
  QTest::mouseClick(control.button(2), Qt::LeftButton);
  EXPECT_EQ(control.selectedIndex(), 2);
  QTest::mouseClick(control.button(2), Qt::LeftButton);
  EXPECT_EQ(control.selectedIndex(), 2);
  // Two clicks on segment 2 but only one more change, from nothing to 2, making three in all.
  EXPECT_EQ(clicked.count(), 2);
  EXPECT_EQ(changed.count(), 3);
  QTest::mouseClick(control.button(0), Qt::LeftButton);
  EXPECT_EQ(control.selectedIndex(), 0);
  EXPECT_FALSE(control.button(2)->isChecked());

  // Clearing again, then selecting the same index as before.
  control.setSelectedIndex(-1);
  // After clearing, the last announced index is -1 again, so selecting 0 is a real change.
  control.setSelectedIndex(0);
  EXPECT_EQ(control.selectedIndex(), 0);
}

TEST(SegmentedControl, SegmentsTakeNoFocus) {
  SegmentedControl control;
  control.addSegment(QStringLiteral("RAW"));
  control.addSegment(QStringLiteral("H.265"));
  for (int i = 0; i < control.count(); ++i) {
    EXPECT_EQ(control.button(i)->focusPolicy(), Qt::NoFocus);
  }
  // An index one past the end yields null.
  EXPECT_EQ(control.button(2), nullptr);
  control.setSegmentEnabled(1, false);
  EXPECT_FALSE(control.button(1)->isEnabled());
}

}  // namespace
}  // namespace kestrune
