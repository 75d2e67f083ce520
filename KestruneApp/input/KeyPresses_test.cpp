#include "KestruneApp/input/KeyPresses.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QShortcut>
#include <QVBoxLayout>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

enum class Seen { first, samePress, repeat, newPress, release };

// One key event as the record sees it: where it arrives, when (the server
// time), whether Qt flagged it as a repeat, and whether it came from the
// window system (with a scan code) or from a program.
struct Step {
  QEvent::Type type;
  quint64 time;
  Seen seen;
  bool flagged = false;
  bool fromServer = true;
  bool atParent = false;
};

TEST(KeyPresses, RepeatsAreKnownByTheirFlagOrByAReleaseAtTheSameTime) {
  constexpr QEvent::Type press = QEvent::KeyPress;
  constexpr QEvent::Type release = QEvent::KeyRelease;
  constexpr QEvent::Type override_ = QEvent::ShortcutOverride;
  struct Case {
    const char* name;
    QList<Step> steps;
  } cases[] = {
      {"Qt flags the pair",
       {{override_, 10, Seen::first},
        {press, 10, Seen::samePress},
        {release, 670, Seen::release, true},
        {override_, 670, Seen::repeat, true},
        {press, 670, Seen::samePress, true}}},
      // X11 sends a held key as release/press pairs at one time; Qt flags
      // only some of them.
      {"an unflagged pair at one time",
       {{press, 10, Seen::first},
        {release, 670, Seen::release},
        {override_, 670, Seen::repeat},
        {press, 670, Seen::samePress},
        {release, 710, Seen::release},
        {press, 710, Seen::repeat}}},
      {"released, then pressed again later",
       {{press, 10, Seen::first}, {release, 90, Seen::release}, {press, 200, Seen::newPress}}},
      // A program's events carry no scan code and often one time: a click
      // after a click is a new press.
      {"a program's clicks at one time",
       {{press, 0, Seen::first, false, false},
        {release, 0, Seen::release, false, false},
        {press, 0, Seen::newPress, false, false}}},
      {"passed on to a parent",
       {{press, 10, Seen::first}, {press, 10, Seen::samePress, false, true, true}}},
  };
  QWidget parent;
  auto* child = new QLineEdit(&parent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (qsizetype i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      QKeyEvent event(s.type, Qt::Key_Return, Qt::NoModifier, s.fromServer ? 36 : 0, 0, 0,
                      QString(), s.flagged);
      event.setTimestamp(s.time);
      KeyPresses::Press* p = KeyPresses::observe(s.atParent ? &parent : child, &event);
      ASSERT_NE(p, nullptr);
      switch (s.seen) {
        case Seen::first:
          EXPECT_FALSE(p->repeat);
          p->offered = true;  // as a key monitor marks it
          break;
        case Seen::samePress: EXPECT_TRUE(p->offered) << "the same press keeps its mark"; break;
        case Seen::repeat:
          EXPECT_TRUE(p->repeat);
          EXPECT_FALSE(p->offered) << "each repeat is offered anew";
          p->offered = true;
          break;
        case Seen::newPress:
          EXPECT_FALSE(p->repeat);
          EXPECT_FALSE(p->offered);
          break;
        case Seen::release: break;
      }
    }
    // Another key, so the next case starts with a press of its own.
    QKeyEvent other(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
    KeyPresses::observe(child, &other);
  }
}

// Holding a key bound to a command runs it once: the repeats, flagged or
// not, never reach the shortcut.
TEST(KeyPresses, NoShortcutFiresOnARepeatedPress) {
  QWidget window;
  auto* edit = new QLineEdit(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(edit);
  KeyPresses::install();
  int fired = 0;
  auto* shortcut = new QShortcut(QKeySequence(Qt::Key_F5), &window);
  QObject::connect(shortcut, &QShortcut::activated, [&] { ++fired; });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));

  QTest::keyClick(window.windowHandle(), Qt::Key_F5);
  EXPECT_EQ(fired, 1);
  QTest::keyPress(window.windowHandle(), Qt::Key_F5);
  EXPECT_EQ(fired, 2);
  QTest::simulateEvent(window.windowHandle(), true, Qt::Key_F5, {}, QString(), true);
  EXPECT_EQ(fired, 2);

  // The unflagged pair: a release and an override at one server time.
  for (const QEvent::Type type : {QEvent::KeyRelease, QEvent::ShortcutOverride}) {
    QKeyEvent event(type, Qt::Key_F5, Qt::NoModifier, 71, 0, 0);
    event.setTimestamp(1'000'000'000'000);
    if (type == QEvent::ShortcutOverride) event.ignore();
    QApplication::sendEvent(&window, &event);
    if (type == QEvent::ShortcutOverride) {
      EXPECT_TRUE(event.isAccepted()) << "no shortcut";
    }
  }
  QTest::keyRelease(window.windowHandle(), Qt::Key_F5);
  QTest::keyClick(window.windowHandle(), Qt::Key_F5);
  EXPECT_EQ(fired, 3);
}

}  // namespace
}  // namespace kestrune
