#include "KestruneApp/input/KeyPresses.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QShortcut>
#include <QTest>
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
      // The server stamps each half as it makes it: under load they may
      // fall a few milliseconds apart.
      {"an unflagged pair split across milliseconds",
       {{press, 10, Seen::first},
        {release, 670, Seen::release},
        {press, 672, Seen::repeat},
        {release, 710, Seen::release},
        {press, 715, Seen::repeat}}},
      {"released, then pressed again later",
       {{press, 10, Seen::first}, {release, 90, Seen::release}, {press, 200, Seen::newPress}}},
      {"released, then pressed again quickly",
       {{press, 10, Seen::first}, {release, 90, Seen::release}, {press, 120, Seen::newPress}}},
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

// Each key held has a record of its own, known by its scan code: a second
// key pressed and released meanwhile leaves the first one's hold alone, and
// a key whose Qt key changes with a modifier is still the same key.
TEST(KeyPresses, EachHeldKeyKeepsItsOwnRecord) {
  QWidget window;
  auto* edit = new QLineEdit(&window);
  auto observe = [&](QEvent::Type type, Qt::Key key, quint32 scan, quint64 time,
                     bool flagged = false) {
    QKeyEvent event(type, key, Qt::NoModifier, scan, 0, 0, QString(), flagged);
    event.setTimestamp(time);
    return KeyPresses::observe(edit, &event);
  };
  constexpr auto press = QEvent::KeyPress;
  constexpr auto release = QEvent::KeyRelease;
  struct Case {
    const char* name;
    Qt::Key second;      // pressed and released while the first is held
    Qt::Key repeatedAs;  // the first key's Qt key in its repeats
  } cases[] = {
      {"Return held, Shift tapped", Qt::Key_Shift, Qt::Key_Return},
      {"1 held, Shift tapped: the repeats say !", Qt::Key_Shift, Qt::Key_Exclam},
      {"Return held, A tapped", Qt::Key_A, Qt::Key_Return},
  };
  quint64 t = 4'000'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Qt::Key first = c.repeatedAs == Qt::Key_Exclam ? Qt::Key_1 : Qt::Key_Return;
    KeyPresses::Press* held = observe(press, first, 36, t += 1000);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->repeat);
    held->offered = true;
    KeyPresses::Press* other = observe(press, c.second, 50, t += 40);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, held);
    EXPECT_TRUE(held->offered) << "the second key leaves the first one's record";
    EXPECT_EQ(observe(release, c.second, 50, t += 40), other);
    // The first key's X11 pair, unflagged, and a flagged repeat.
    t += 40;
    EXPECT_EQ(observe(release, c.repeatedAs, 36, t), held);
    EXPECT_EQ(observe(press, c.repeatedAs, 36, t), held);
    EXPECT_TRUE(held->repeat) << "still the hold, not a fresh press";
    EXPECT_FALSE(held->offered);
    EXPECT_EQ(observe(press, c.repeatedAs, 36, t += 40, true), held);
    EXPECT_TRUE(held->repeat);
    EXPECT_EQ(observe(release, c.repeatedAs, 36, t += 40), held);
    EXPECT_EQ(held->releasedAt, std::optional(t));
    // Pressed again later: a new press.
    EXPECT_EQ(observe(press, first, 36, t += 300), held);
    EXPECT_FALSE(held->repeat);
    observe(release, first, 36, t += 40);
  }
}

// Where a press went is where its repeats and release belong: when the press
// hid that window, or they land in another one, they go nowhere. A popup
// that hands its keys to a field (a completer's list) is part of that
// field's window, shown or gone.
TEST(KeyPresses, RepeatsAndReleaseGoNowhereOnceTheirWindowIsGone) {
  KeyPresses::install();
  struct Window : QWidget {
    int seen = 0;  // key events after the first press
    bool hideOnPress = false;
    void keyPressEvent(QKeyEvent*) override {
      ++seen;
      if (hideOnPress) hide();
    }
    void keyReleaseEvent(QKeyEvent*) override { ++seen; }
  };
  enum class At { window, another, completer };
  const struct Case {
    const char* name;
    At pressAt;
    bool pressHides;  // the press hides where it went
    At thenAt;        // where the repeats and the release land
    int reaching;     // of those four events
  } cases[] = {
      {"the window stays", At::window, false, At::window, 4},
      {"the press hid it", At::window, true, At::another, 0},
      {"another window has the keys", At::window, false, At::another, 0},
      {"its field's completer list has the keys", At::window, false, At::completer, 4},
      {"the press closed its field's completer list", At::completer, true, At::window, 4},
  };
  quint64 t = 5'000'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window, another, completer;
    auto* field = new QLineEdit(&window);
    completer.setWindowFlags(Qt::Popup);
    completer.setFocusProxy(field);
    auto at = [&](At a) -> Window* {
      return a == At::window ? &window : a == At::another ? &another : &completer;
    };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing::kWaitLimitMs));
    auto send = [](QWidget* to, QEvent::Type type, quint64 time, bool flagged) {
      QKeyEvent event(type, Qt::Key_F6, Qt::NoModifier, 72, 0, 0, QString(), flagged);
      event.setTimestamp(time);
      QSpontaneKeyEvent::setSpontaneous(&event);
      qApp->notify(to, &event);
    };
    Window* first = at(c.pressAt);
    first->show();
    send(first, QEvent::ShortcutOverride, t += 1000, false);
    first->hideOnPress = c.pressHides;
    send(first, QEvent::KeyPress, t, false);
    first->hideOnPress = false;
    first->seen = 0;
    Window* next = at(c.thenAt);
    next->show();
    send(next, QEvent::KeyPress, t += 40, true);  // flagged
    send(next, QEvent::KeyRelease, t += 40, false);
    send(next, QEvent::KeyPress, t, false);  // the press of an X11 pair
    send(next, QEvent::KeyRelease, t += 40, false);
    EXPECT_EQ(next->seen, c.reaching);
    if (next != first) {
      EXPECT_EQ(first->seen, 0);
    }
  }
}

// A key that reaches a field is the field's, whether or not its window is
// the active one (X hands keys to a window no window manager re-activated):
// its repeats and release outside the field, once the press ended the edit,
// have left it; typed into the field they have not.
TEST(KeyPresses, AKeyPressedInAFieldIsTheFieldsInAWindowNotActive) {
  KeyPresses::install();
  quint64 t = 6'000'000'000'000;
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "not active");
    QWidget other;
    QWidget window;
    auto* field = new QLineEdit(&window);
    auto* beside = new QLineEdit(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, testing::kWaitLimitMs));
    if (!active) {
      other.show();
      other.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
    } else {
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
    }
    field->setFocus();
    ASSERT_EQ(window.focusWidget(), field);
    auto event = [&](QEvent::Type type, bool flagged) {
      return QKeyEvent(type, Qt::Key_F7, Qt::NoModifier, 73, 0, 0, QString(), flagged);
    };
    QKeyEvent press = event(QEvent::KeyPress, false);
    press.setTimestamp(t += 1000);
    const KeyPresses::Press* record = KeyPresses::observe(field, &press);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->inField);
    QKeyEvent repeat = event(QEvent::KeyPress, true);
    repeat.setTimestamp(t += 40);
    record = KeyPresses::observe(field, &repeat);
    EXPECT_FALSE(KeyPresses::leftItsField(*record, field, repeat));
    EXPECT_TRUE(KeyPresses::leftItsField(*record, beside, repeat));
    QKeyEvent release = event(QEvent::KeyRelease, false);
    release.setTimestamp(t += 40);
    record = KeyPresses::observe(&window, &release);
    EXPECT_TRUE(KeyPresses::leftItsField(*record, &window, release));
  }
}

}  // namespace
}  // namespace kestrune
