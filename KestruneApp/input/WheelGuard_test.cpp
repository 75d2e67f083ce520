#include "KestruneApp/input/WheelGuard.h"

#include <QComboBox>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include "KestruneApp/input/ScrollWheelAdjust.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// A list of rows holding value controls, taller than its scroll area.
struct RowsWindow {
  QWidget window;
  QScrollArea* area = new QScrollArea(&window);
  QWidget* rows = new QWidget;
  QComboBox* combo = new QComboBox;
  QSpinBox* spin = new QSpinBox;
  QSlider* slider = new QSlider(Qt::Horizontal);
  QSlider* adjusted = new QSlider(Qt::Horizontal);  // with its own wheel adjustment
  QLineEdit* edit = new QLineEdit;
  double adjustedValue = 1.0;

  RowsWindow() {
    WheelGuard::install();
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(area);
    auto* column = new QVBoxLayout(rows);
    combo->addItems({QStringLiteral("Standard"), QStringLiteral("High"), QStringLiteral("Custom")});
    spin->setRange(0, 100);
    spin->setValue(50);
    slider->setRange(0, 100);
    slider->setValue(50);
    ScrollWheelAdjust::install(
        adjusted, [this] { return adjustedValue; }, [this](double v) { adjustedValue = v; },
        ClosedRange{0, 2}, 0.1);
    for (QWidget* w :
         {static_cast<QWidget*>(combo), static_cast<QWidget*>(spin), static_cast<QWidget*>(slider),
          static_cast<QWidget*>(adjusted), static_cast<QWidget*>(edit)}) {
      column->addWidget(w);
    }
    column->addSpacing(2000);
    area->setWidget(rows);
    area->setWidgetResizable(true);
    window.resize(300, 300);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  }
  int scrolled() const { return area->verticalScrollBar()->value(); }
};

TEST(WheelGuard, AWheelChangesAValueOnlyWhereTheKeyboardIs) {
  struct Case {
    const char* name;
    bool focused;  // the control has the keyboard focus
  } cases[] = {{"not focused: the list scrolls", false}, {"focused: the value moves", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowsWindow w;
    const struct {
      QWidget* control;
      std::function<int()> value;
    } controls[] = {
        {w.combo, [&] { return w.combo->currentIndex(); }},
        {w.spin, [&] { return w.spin->value(); }},
        {w.slider, [&] { return w.slider->value(); }},
    };
    for (const auto& control : controls) {
      SCOPED_TRACE(control.control->metaObject()->className());
      if (c.focused) {
        control.control->setFocus(Qt::MouseFocusReason);
      } else if (QApplication::focusWidget()) {
        QApplication::focusWidget()->clearFocus();
      }
      const int value = control.value();
      const int scrolled = w.scrolled();
      testing::wheelOver(control.control);
      EXPECT_EQ(control.value() != value, c.focused);
      EXPECT_EQ(w.scrolled() != scrolled, !c.focused);
      EXPECT_EQ(QApplication::focusWidget() == control.control, c.focused)
          << "no focus from the wheel";
      w.area->verticalScrollBar()->setValue(0);
    }
  }
}

// A slider with its own wheel adjustment takes the wheel as it always did,
// and a wheel over the scroll bar scrolls.
TEST(WheelGuard, WheelAdjustmentsAndScrollBarsKeepTheWheel) {
  RowsWindow w;
  testing::wheelOver(w.adjusted);
  EXPECT_DOUBLE_EQ(w.adjustedValue, 0.9);
  EXPECT_EQ(w.scrolled(), 0);
  testing::wheelOver(w.area->verticalScrollBar());
  EXPECT_GT(w.scrolled(), 0);
}

TEST(WheelGuard, NoWidgetTakesTheFocusFromTheWheel) {
  RowsWindow w;
  QWidget later;
  auto* spin = new QSpinBox(&later);  // made after the guard, shown later
  later.show();
  for (QWidget* field : {static_cast<QWidget*>(w.spin), static_cast<QWidget*>(w.combo),
                         static_cast<QWidget*>(spin)}) {
    EXPECT_EQ(field->focusPolicy(), Qt::StrongFocus) << field->metaObject()->className();
  }
}

}  // namespace
}  // namespace kestrune
