#include "KestruneApp/input/KeyMonitor.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtTest/qtestspontaneevent.h>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// A window with a queue view, a button, and the text-taking controls.
struct QueueWindow {
  QWidget window;
  QWidget* view = new QWidget(&window);
  QPushButton* button = new QPushButton(QStringLiteral("Button"), view);
  QLineEdit* edit = new QLineEdit(&window);
  QSpinBox* spin = new QSpinBox(&window);
  QComboBox* editableCombo = new QComboBox(&window);
  QComboBox* plainCombo = new QComboBox(&window);
  QList<QueueKey> received;
  bool consume = true;

  explicit QueueWindow(bool clearsFocus = false) {
    auto* layout = new QVBoxLayout(&window);
    auto* viewLayout = new QVBoxLayout(view);
    viewLayout->addWidget(button);
    for (QWidget* w :
         {static_cast<QWidget*>(view), static_cast<QWidget*>(edit), static_cast<QWidget*>(spin),
          static_cast<QWidget*>(editableCombo), static_cast<QWidget*>(plainCombo)}) {
      layout->addWidget(w);
    }
    editableCombo->setEditable(true);
    plainCombo->addItems({QStringLiteral("a"), QStringLiteral("b")});
    auto handler = [this](QueueKey key) {
      received.append(key);
      return consume;
    };
    if (clearsFocus) {
      KeyMonitor::installQueueKeys(
          view, [handler](const QueueKeyEvent& key) { return handler(key.key); });
    } else {
      // The same filter without the focus clearing, so tests choose the focus.
      new KeyMonitor(
          view,
          [handler](const KeyStroke& stroke) {
            const auto key = queueKeyFrom(stroke);
            return key && handler(*key);
          },
          false);
    }
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
    // The focus Qt handed out at the activation is taken back.
    if (clearsFocus) {
      EXPECT_TRUE(testing::waitFor([&] { return window.focusWidget() == nullptr; }));
    }
  }
};

TEST(KeyMonitor, EachKeyReachesTheHandlerOnceFromAnyFocus) {
  for (const bool consume : {true, false}) {
    QueueWindow w;
    w.consume = consume;
    for (QWidget* focus : {static_cast<QWidget*>(w.button), static_cast<QWidget*>(w.plainCombo)}) {
      w.received.clear();
      focus->setFocus();
      QTest::keyClick(focus, Qt::Key_X);  // not a command: nothing offered
      QTest::keyClick(focus, Qt::Key_G);
      QTest::keyClick(focus, Qt::Key_Delete);
      EXPECT_EQ(w.received, (QList<QueueKey>{QueueKey::layoutGrid, QueueKey::delete_}))
          << "consume " << consume;
    }
  }
}

TEST(KeyMonitor, StandsAsideWhileTextIsTyped) {
  QueueWindow w;
  QWidget* focusTargets[] = {w.edit, w.spin, w.editableCombo};
  for (QWidget* target : focusTargets) {
    w.received.clear();
    target->setFocus();
    ASSERT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("gd"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_TRUE(w.received.isEmpty()) << target->metaObject()->className();
  }
  // The typing went where it belongs: "gd", then Backspace.
  EXPECT_EQ(w.edit->text(), QStringLiteral("g"));
}

TEST(KeyMonitor, ConsumedKeysBeatMenuShortcuts) {
  for (const bool consume : {true, false}) {
    QueueWindow w;
    w.consume = consume;
    QAction remove(QStringLiteral("Remove"));
    remove.setShortcut(QKeySequence(Qt::Key_Delete));
    w.window.addAction(&remove);
    int triggered = 0;
    QObject::connect(&remove, &QAction::triggered, [&] { ++triggered; });
    w.button->setFocus();
    QTest::keyClick(w.button, Qt::Key_Delete);
    EXPECT_EQ(w.received, QList<QueueKey>{QueueKey::delete_});
    EXPECT_EQ(triggered, consume ? 0 : 1);
  }
}

TEST(KeyMonitor, IgnoresOtherWindowsAndHiddenViews) {
  QueueWindow w;
  QWidget other;
  auto* otherButton = new QPushButton(QStringLiteral("Other"), &other);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
  otherButton->setFocus();
  QTest::keyClick(otherButton, Qt::Key_Down);
  EXPECT_TRUE(w.received.isEmpty());

  w.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window, testing::kWaitLimitMs));
  w.view->hide();
  w.plainCombo->setFocus();
  QTest::keyClick(w.plainCombo, Qt::Key_G);
  EXPECT_TRUE(w.received.isEmpty());
  w.view->show();
  QTest::keyClick(w.plainCombo, Qt::Key_G);
  EXPECT_EQ(w.received, QList<QueueKey>{QueueKey::layoutGrid});
}

TEST(KeyMonitor, StandsAsideWhileAPopupIsOpen) {
  QueueWindow w;
  QWidget popup(nullptr, Qt::Popup);
  popup.resize(50, 50);
  popup.show();
  ASSERT_TRUE(testing::waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(w.window.focusWidget() ? w.window.focusWidget() : &w.window, &press);
  EXPECT_TRUE(w.received.isEmpty());
}

TEST(KeyMonitor, HoldingSpaceGivesOneDownAndOneUp) {
  QWidget window;
  QList<PreviewKeyEvent> received;
  KeyMonitor::installPreviewKeys(&window, [&](const PreviewKeyEvent& e) {
    received.append(e);
    return true;
  });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  // What X11 sends while Space is held: release/press pairs marked repeated.
  const struct {
    QEvent::Type type;
    bool repeat;
  } events[] = {
      {QEvent::KeyPress, false},  {QEvent::KeyRelease, true}, {QEvent::KeyPress, true},
      {QEvent::KeyRelease, true}, {QEvent::KeyPress, true},   {QEvent::KeyRelease, false},
  };
  for (const auto& e : events) {
    QKeyEvent event(e.type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), e.repeat);
    QApplication::sendEvent(&window, &event);
  }
  EXPECT_EQ(received,
            (QList<PreviewKeyEvent>{{PreviewKey::spaceDown, false}, {PreviewKey::spaceUp, false}}));

  // Held arrows repeat, marked as repeats.
  received.clear();
  for (const bool repeat : {false, true, true}) {
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), repeat);
    QApplication::sendEvent(&window, &event);
  }
  EXPECT_EQ(received, (QList<PreviewKeyEvent>{{PreviewKey::stepForward, false},
                                              {PreviewKey::stepForward, true},
                                              {PreviewKey::stepForward, true}}));
}

// A view that its own key replaces (the player rebuilt for the next clip):
// the new view's monitor must not take the same key press again.
TEST(KeyMonitor, AViewRebuiltByAKeyDoesNotTakeThatKeyAgain) {
  for (const bool consume : {true, false}) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    int offers = 0;
    std::function<void()> build = [&] {
      auto* view = new QWidget;
      layout->addWidget(view);
      KeyMonitor::installPreviewKeys(view, [&, view](const PreviewKeyEvent&) {
        ++offers;
        view->hide();
        view->deleteLater();
        build();
        return consume;
      });
      view->show();
    };
    build();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Up}) {
      offers = 0;
      QTest::keyClick(&window, key);
      EXPECT_EQ(offers, 1) << "consume " << consume;
    }
    offers = 0;
    QTest::keyClick(&window, Qt::Key_BracketRight, Qt::ControlModifier);
    EXPECT_EQ(offers, 1) << "consume " << consume;
  }
}

TEST(KeyMonitor, QueueKeysClearTheInitialFocus) {
  QueueWindow w(true);
  ASSERT_TRUE(testing::waitFor([&] { return w.window.focusWidget() == nullptr; }));
  // With no focused control the keys still arrive, once.
  QTest::keyClick(&w.window, Qt::Key_Down);
  EXPECT_EQ(w.received, QList<QueueKey>{QueueKey::down});
  // Focus the user gives while the window stays active is the user's.
  w.button->setFocus();
  QTest::qWait(20);
  EXPECT_EQ(w.window.focusWidget(), w.button);
}

// A window left and activated again, as Qt does it: with nothing focused it
// hands the focus to the first control that takes Tab (the text field: the
// window's rules keep the check box from Tab). Space and Return are the
// queue's after every activation; only a text field the user was typing in
// before keeps its keys. The keys come as the window system sends them: to
// wherever the focus is when each one arrives.
TEST(KeyMonitor, EveryActivationGivesSpaceAndReturnToTheQueue) {
  struct Case {
    const char* name;
    int focusBefore;         // 0 none, 1 the check box, 2 the text field
    bool keyBeforeSettling;  // the key comes in the same turn as the activation
    bool fieldKeepsFocus;
  } cases[] = {
      {"nothing focused", 0, false, false},
      {"nothing focused, key at once", 0, true, false},
      {"check box focused by the user", 1, false, false},
      {"check box focused, key at once", 1, true, false},
      {"text field being edited", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* box = new QCheckBox(QStringLiteral("Delete Originals"));
    box->setFocusPolicy(Qt::TabFocus);
    auto* edit = new QLineEdit;
    auto* view = new QWidget;
    layout->addWidget(box);
    layout->addWidget(edit);
    layout->addWidget(view);
    QList<QueueKey> received;
    KeyMonitor::installQueueKeys(
        view, [&](const QueueKeyEvent& key) { return received.append(key.key), true; });
    QWidget other;
    window.show();
    other.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
    QTest::qWait(10);
    if (c.focusBefore == 1) box->setFocus(Qt::MouseFocusReason);
    if (c.focusBefore == 2) edit->setFocus(Qt::MouseFocusReason);
    QTest::qWait(10);

    for (int round = 0; round < 3; ++round) {
      received.clear();
      other.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
      if (c.keyBeforeSettling) {
        QApplication::setActiveWindow(&window);  // no event processing after it
      } else {
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
        QTest::qWait(10);
      }
      if (c.fieldKeepsFocus) {
        EXPECT_EQ(QApplication::focusWidget(), edit);
        QTest::keyClick(window.windowHandle(), Qt::Key_Space);
        EXPECT_EQ(edit->text().size(), round + 1);
        EXPECT_TRUE(received.isEmpty());
        continue;
      }
      QTest::keyClick(window.windowHandle(), Qt::Key_Space);
      QTest::keyClick(window.windowHandle(), Qt::Key_Return);
      EXPECT_FALSE(box->isChecked());
      EXPECT_EQ(received, QList<QueueKey>{QueueKey::enter});
      EXPECT_EQ(QApplication::focusWidget(), nullptr);
      EXPECT_TRUE(edit->text().isEmpty());
    }
  }
}

// Return or Enter that ends an edit is consumed by the field: the same event,
// passed on by the field to its parents, never reaches the queue's handler.
TEST(KeyMonitor, AKeyThatEndsAFieldEditGoesNoFurther) {
  QueueWindow w(true);
  bool windowGotReturn = false;
  struct WindowKeys : QObject {
    bool* seen;
    explicit WindowKeys(bool* s) : seen(s) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress) *seen = true;
      return false;
    }
  } windowKeys(&windowGotReturn);
  w.window.installEventFilter(&windowKeys);
  // Fields that let go of the focus when the edit ends, as the bar's do.
  QObject::connect(w.edit, &QLineEdit::returnPressed, w.edit, &QWidget::clearFocus);
  QObject::connect(w.spin, &QSpinBox::editingFinished, w.spin, &QWidget::clearFocus);
  for (QWidget* field : {static_cast<QWidget*>(w.edit), static_cast<QWidget*>(w.spin),
                         static_cast<QWidget*>(w.editableCombo)}) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
      SCOPED_TRACE(field->metaObject()->className());
      w.received.clear();
      windowGotReturn = false;
      field->setFocus(Qt::MouseFocusReason);
      ASSERT_TRUE(testing::waitFor([&] { return QApplication::focusWidget() != nullptr; }));
      QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("4"));
      QTest::keyClick(QApplication::focusWidget(), key);
      EXPECT_TRUE(w.received.isEmpty());
      EXPECT_FALSE(windowGotReturn);
      // The next Return, with no field in the way, is the queue's.
      if (QApplication::focusWidget()) QApplication::focusWidget()->clearFocus();
      QTest::keyClick(&w.window, Qt::Key_Return);
      EXPECT_EQ(w.received, QList<QueueKey>{QueueKey::enter});
    }
  }
}

// Holding Return after typing in a field: the press ends the edit, and its
// repeats, flagged by Qt or only known by their time (X11's release/press
// pairs), land on the window. They are the field's until the key is
// released: none reaches the queue. A key held in a field that keeps the
// focus repeats there.
TEST(KeyMonitor, AKeyWhosePressEndedAnEditIsTheFieldsUntilReleased) {
  QueueWindow w(true);
  QObject::connect(w.edit, &QLineEdit::returnPressed, w.edit, &QWidget::clearFocus);
  QObject::connect(w.spin, &QSpinBox::editingFinished, w.spin, &QWidget::clearFocus);
  QWindow* handle = w.window.windowHandle();
  quint64 serverTime = 2'000'000'000'000;
  for (QWidget* field : {static_cast<QWidget*>(w.edit), static_cast<QWidget*>(w.spin)}) {
    for (const bool flagged : {true, false}) {
      SCOPED_TRACE(std::string(field->metaObject()->className()) +
                   (flagged ? ", flagged repeats" : ", pairs at one time"));
      w.received.clear();
      QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(8, field->height() / 2));
      ASSERT_TRUE(field->hasFocus());
      QTest::keyClick(handle, Qt::Key_4);
      QTest::simulateEvent(handle, true, Qt::Key_Return, {}, QStringLiteral("\r"), false);
      ASSERT_EQ(QApplication::focusWidget(), nullptr) << "the edit ended";
      for (int i = 0; i < 3; ++i) {
        if (flagged) {
          QTest::simulateEvent(handle, true, Qt::Key_Return, {}, QStringLiteral("\r"), true);
          continue;
        }
        serverTime += 40;
        for (const QEvent::Type type :
             {QEvent::KeyRelease, QEvent::ShortcutOverride, QEvent::KeyPress}) {
          QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, 36, 0, 0, QStringLiteral("\r"));
          event.setTimestamp(serverTime);
          QSpontaneKeyEvent::setSpontaneous(&event);
          qApp->notify(&w.window, &event);
        }
      }
      QTest::simulateEvent(handle, false, Qt::Key_Return, {}, QStringLiteral("\r"), false);
      EXPECT_TRUE(w.received.isEmpty());
      // A new press is the queue's.
      QTest::keyClick(handle, Qt::Key_Return);
      EXPECT_EQ(w.received, QList<QueueKey>{QueueKey::enter});
    }
  }
  // Backspace held in a field that keeps the focus deletes on every repeat.
  QTest::mouseClick(w.edit, Qt::LeftButton, {}, QPoint(8, w.edit->height() / 2));
  w.edit->setText(QStringLiteral("123"));
  w.received.clear();
  QTest::simulateEvent(handle, true, Qt::Key_Backspace, {}, QString(), false);
  for (int i = 0; i < 2; ++i)
    QTest::simulateEvent(handle, true, Qt::Key_Backspace, {}, QString(), true);
  QTest::simulateEvent(handle, false, Qt::Key_Backspace, {}, QString(), false);
  EXPECT_EQ(w.edit->text(), QString());
  EXPECT_TRUE(w.received.isEmpty());
}

// Tab and clicks still move between fields, which take the focus (buttons
// and pop-ups take none); only where nothing would take it does the edit
// end with no focus at all.
TEST(KeyMonitor, TabAndClicksEndAnEditOnlyWhereNothingElseTakesTheFocus) {
  QueueWindow w(true);
  w.edit->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(testing::waitFor([&] { return w.edit->hasFocus(); }));
  QTest::keyClick(w.edit, Qt::Key_Tab);
  EXPECT_TRUE(w.spin->hasFocus());
  QTest::mouseClick(w.editableCombo, Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_TRUE(w.editableCombo->hasFocus());
  EXPECT_EQ(w.button->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(w.plainCombo->focusPolicy(), Qt::NoFocus);

  // The same window with one field left that takes the focus.
  w.edit->hide();
  w.editableCombo->hide();
  for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
    w.spin->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(testing::waitFor([&] { return w.spin->hasFocus(); }));
    QTest::keyClick(QApplication::focusWidget(), key);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
  }
  // A click on the field's own arrows keeps the edit; one beside it ends it.
  w.spin->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(testing::waitFor([&] { return w.spin->hasFocus(); }));
  QTest::mouseClick(w.spin, Qt::LeftButton, {}, QPoint(w.spin->width() - 4, 4));
  EXPECT_TRUE(w.spin->hasFocus());
  QTest::mouseClick(w.button, Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

TEST(KeyMonitor, ARebuiltViewClearsTheFocusInAnActiveWindow) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* old = new QPushButton(QStringLiteral("Old"));
  layout->addWidget(old);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  old->setFocus();
  ASSERT_EQ(window.focusWidget(), old);
  // The language rebuild: new content in the window that stays active.
  auto* view = new QWidget;
  auto* button = new QPushButton(QStringLiteral("New"), view);
  KeyMonitor::installQueueKeys(view, [](const QueueKeyEvent&) { return true; });
  layout->addWidget(view);
  delete old;
  button->setFocus();
  ASSERT_TRUE(testing::waitFor([&] { return window.focusWidget() == nullptr; }));
}

TEST(KeyMonitor, EndsWithItsView) {
  QWidget window;
  auto* view = new QWidget(&window);
  int calls = 0;
  KeyMonitor::installQueueKeys(view, [&](const QueueKeyEvent&) { return ++calls, true; });
  window.show();
  delete view;
  QTest::keyClick(&window, Qt::Key_Down);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kestrune
