#include "KestruneApp/input/ScrollWheelAdjust.h"

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

using ScrollWheelAdjustMath::Accumulator;
using ScrollWheelAdjustMath::applied;

TEST(ScrollWheelAdjust, StepArithmetic) {
  struct Row {
    double value, steps, lower, upper, step, result;
  };
  const Row rows[] = {
      {1.0, -1, -8, 8, 0.1, 0.9},       {1.0, -10, -8, 8, 0.1, 0.0},  // Shift: ten steps
      {1.0, -10, 0.5, 8, 0.1, 0.5},  // … or the lower bound when that is higher
      {0.26, 1, -8, 8, 0.1, 0.4},    // off the grid: 0.36 / 0.1 rounds to 4
      {7.95, 1, -8, 8, 0.1, 8.0},    // clamped
      {8.0, 1, -8, 8, 0.1, 8.0},     // further at the bound writes the bound again
      {-8.0, -10, -8, 8, 0.1, -8.0},    {5600, 1, 2000, 10000, 50, 5650},
      {5537, 0, 2000, 10000, 50, 5550}, {1.0, -3, 0, 2, 0.01, 0.97},
  };
  for (const Row& r : rows)
    EXPECT_EQ(applied(r.value, r.steps, {r.lower, r.upper}, r.step), r.result)
        << r.value << " " << r.steps;
  // Three single steps from 0 give exactly 0.3.
  double v = 0;
  for (int i = 0; i < 3; ++i) v = applied(v, 1, {-8, 8}, 0.1);
  EXPECT_EQ(v, 0.3);
}

TEST(ScrollWheelAdjust, AccumulatesFractionsOfAStep) {
  Accumulator a;
  // Precise deltas of 0.3 px are 0.03 steps: 34 of them make one step.
  int events = 0;
  double steps = 0;
  while (steps == 0 && events < 100) {
    steps = a.add(0.03, false, events == 0);
    ++events;
  }
  EXPECT_EQ(events, 34);
  EXPECT_EQ(steps, 1);
  EXPECT_NEAR(a.carried(), 0.02, 1e-9);
  // A new gesture starts from nothing.
  EXPECT_EQ(a.add(0.5, false, true), 0);
  EXPECT_NEAR(a.carried(), 0.5, 1e-12);
  // Shift multiplies whole steps only; the sign stays with the leftover.
  EXPECT_EQ(a.add(-2.0, true, false), -10);
  EXPECT_NEAR(a.carried(), -0.5, 1e-12);
  EXPECT_EQ(a.add(NAN, false, false), 0);
}

QWheelEvent wheel(QWidget* w, QPoint angle, QPoint pixels = {}, Qt::KeyboardModifiers mods = {},
                  Qt::ScrollPhase phase = Qt::NoScrollPhase) {
  const QPointF pos(w->width() / 2.0, w->height() / 2.0);
  return QWheelEvent(pos, w->mapToGlobal(pos), pixels, angle, Qt::NoButton, mods, phase, false);
}

TEST(ScrollWheelAdjust, WheelOverTheSliderMovesTheValueAndNeverScrollsThePanel) {
  QScrollArea area;
  auto* content = new QWidget;
  content->setMinimumHeight(2000);
  auto* layout = new QVBoxLayout(content);
  auto* slider = new QSlider(Qt::Horizontal);
  layout->addWidget(slider);
  area.setWidget(content);
  area.resize(300, 200);
  area.show();

  double value = 1.0;
  std::vector<double> writes;
  auto* catcher = ScrollWheelAdjust::install(
      slider, [&] { return value; },
      [&](double v) {
        value = v;
        writes.push_back(v);
      },
      {-8, 8}, 0.1);

  auto send = [&](QWheelEvent e) {
    e.setAccepted(false);
    QApplication::sendEvent(slider, &e);
    return e.isAccepted();
  };
  EXPECT_TRUE(send(wheel(slider, {0, 120})));
  EXPECT_EQ(value, 1.1);
  EXPECT_TRUE(send(wheel(slider, {0, -120}, {}, Qt::ShiftModifier)));
  EXPECT_EQ(value, 0.1);
  // Half a notch: no step yet, and still taken.
  EXPECT_TRUE(send(wheel(slider, {0, 60})));
  EXPECT_EQ(writes.size(), 2u);
  EXPECT_TRUE(send(wheel(slider, {0, 60})));
  EXPECT_EQ(value, 0.2);
  // Precise deltas: 10 px a step.
  EXPECT_TRUE(send(wheel(slider, {0, 0}, {0, 25})));
  EXPECT_EQ(value, 0.4);
  // A Shift-wheel that arrives horizontal still counts.
  EXPECT_TRUE(send(wheel(slider, {120, 0}, {}, Qt::ShiftModifier)));
  EXPECT_EQ(value, 1.4);
  EXPECT_EQ(area.verticalScrollBar()->value(), 0);
  EXPECT_EQ(slider->value(), 0);  // the slider itself never moved

  // Disabled (a read-only row): taken, nothing written.
  catcher->setEnabled(false);
  EXPECT_TRUE(send(wheel(slider, {0, 240})));
  EXPECT_EQ(value, 1.4);
}

}  // namespace
}  // namespace kestrune
