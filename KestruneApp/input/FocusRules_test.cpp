#include "KestruneApp/input/FocusRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Buttons, switches, pop-ups, sliders and tabs take no focus, also those a
// window gets after the rules were applied (a row added to a list); text and
// number fields take it from a click or Tab.
TEST(FocusRules, SwitchesTakeNoFocusFieldsTakeItFromClickAndTab) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("Add Folder…"));
  auto* box = new QCheckBox;
  auto* combo = new QComboBox;
  auto* slider = new QSlider(Qt::Horizontal);
  auto* tabs = new QTabWidget;
  tabs->addTab(new QWidget, QStringLiteral("General"));
  auto* spin = new QSpinBox;
  auto* edit = new QLineEdit;
  for (QWidget* w : std::initializer_list<QWidget*>{button, box, combo, slider, tabs, spin, edit})
    layout->addWidget(w);
  FocusRules::apply(&window);
  window.show();
  // A row made on its own, then put into the window.
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  auto* rowSwitch = new QCheckBox;
  auto* rowField = new QSpinBox;
  rowLayout->addWidget(rowSwitch);
  rowLayout->addWidget(rowField);
  (void)row->sizeHint();
  layout->addWidget(row);
  ASSERT_TRUE(testing::waitFor([&] { return rowSwitch->isVisible(); }));

  for (QWidget* w : std::initializer_list<QWidget*>{button, box, combo, slider, tabs,
                                                    tabs->findChild<QTabBar*>(), rowSwitch}) {
    EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->metaObject()->className();
  }
  for (QWidget* w : std::initializer_list<QWidget*>{spin, edit, rowField}) {
    EXPECT_EQ(w->focusPolicy() & Qt::StrongFocus, Qt::StrongFocus) << w->metaObject()->className();
  }
}

// After an activation nothing Qt handed the focus to keeps it; what the user
// had before (a field being edited) does, and so does what a click gives.
TEST(FocusRules, OnlyTheFocusTheUserGaveOutlivesAnActivation) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* edit = new QLineEdit;
  auto* spin = new QSpinBox;
  layout->addWidget(edit);
  layout->addWidget(spin);
  FocusRules::apply(&window);
  QWidget other;
  window.show();
  other.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  // Qt handed the first field the focus; the rules take it back.
  ASSERT_TRUE(testing::waitFor([&] { return window.focusWidget() == nullptr; }));

  QTest::mouseClick(spin, Qt::LeftButton, {}, QPoint(8, spin->height() / 2));
  EXPECT_TRUE(spin->hasFocus());
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  QTest::keyClick(window.windowHandle(), Qt::Key_7);  // settles, then types
  EXPECT_TRUE(spin->hasFocus());
  EXPECT_TRUE(spin->text().contains(u'7'));
}

// After Escape closed a menu, or a lone Alt, the menu bar holds the keyboard:
// a click on the window's content gives it back.
TEST(FocusRules, AClickOnTheContentEndsTheMenuBarsKeyboardMode) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* bar = new QMenuBar;
  bar->addMenu(QStringLiteral("&File"))->addAction(QStringLiteral("Add…"));
  layout->setMenuBar(bar);
  auto* content = new QWidget;
  content->setMinimumSize(200, 200);
  layout->addWidget(content);
  FocusRules::apply(&window);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  // A lone Alt, as X11 reports it: the modifiers held before each event.
  QTest::simulateEvent(window.windowHandle(), true, Qt::Key_Alt, {}, QString(), false);
  QTest::simulateEvent(window.windowHandle(), false, Qt::Key_Alt, Qt::AltModifier, QString(),
                       false);
  ASSERT_TRUE(bar->hasFocus());
  QTest::mouseClick(content, Qt::LeftButton, {}, QPoint(100, 100));
  EXPECT_FALSE(bar->hasFocus());
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  QTest::keyClick(window.windowHandle(), Qt::Key_Space);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
}  // namespace kestrune
