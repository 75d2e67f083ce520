// What a user does without aiming at a control, in the main window with its
// menus: keys pressed, held and released, the wheel over the value controls,
// clicks on the content, the window left and activated again, a menu closed
// with Escape and a lone Alt. Whatever the state, nothing starts, stops or
// quits, no setting changes, no menu opens and no control keeps the focus,
// except what the user aimed at: Return is still Start, and a field being
// edited keeps its keys and stores its value when the edit ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/widgets/DevelopSettingsRow.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneApp/windows/MainWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

enum class State { nothingFocused, fieldEdited, clipSelected, runGoing, deleteOriginals };
enum class Input {
  space,         // pressed and released
  returnHeld,    // pressed, repeated three times, released
  releases,      // Return and Space released with no press
  wheelPopUp,    // one notch up over the bit-rate pop-up (Custom would become High)
  wheelField,    // one notch down over the Mb/s field
  clickContent,  // a click on the empty part of the list
  activation,    // another window, then this one again
  menuEscape,    // File opened with a click and closed with Escape; Space, Up, Return
  menuClick,     // the same with a click on the first clip before Space
  altTap,        // a lone Alt; Space, Up, Return
};

const char* name(State s) {
  static constexpr const char* names[] = {"nothing focused", "a field being edited",
                                          "a clip selected", "a run going",
                                          "Delete Originals ticked"};
  return names[static_cast<int>(s)];
}

const char* name(Input i) {
  static constexpr const char* names[] = {"Space",
                                          "Return held",
                                          "releases alone",
                                          "wheel over the pop-up",
                                          "wheel over Mb/s",
                                          "click on content",
                                          "activation",
                                          "menu closed by Escape",
                                          "menu closed by Escape, a click on a clip",
                                          "Alt tap"};
  return names[static_cast<int>(i)];
}

// The settings a stray input could change.
struct Settings {
  OutputFormat format;
  CompressionSetting setting;
  DevelopSetting develop;
  OutputLocation::Kind location;
  QString nameFormat;
  bool trashOriginals;
  friend bool operator==(const Settings&, const Settings&) = default;
};

Settings settingsOf(const CompressionQueue& q) {
  return {
      q.format(),        q.setting(), q.develop(), q.location().kind, q.nameFormat().templateText(),
      q.trashOriginals()};
}

// The main window over a queue of two ready clips, in H.265 with a custom
// rate, so the bit-rate pop-up and the Mb/s field both show.
struct StrayInputWindow {
  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  WindowRegistry registry;
  AppServices services;
  int quits = 0;
  std::unique_ptr<MainWindow> window;
  ContentView* view = nullptr;

  StrayInputWindow() {
    ProductConfig::override(ProductKind::vantoc);
    queue.setFormat(OutputFormat::hevc);
    DevelopSettingsRow::setBitrateMode(queue, DevelopSettingsRow::BitrateMode::custom);
    DevelopSettingsRow::setCustomMbps(queue, 20);
    services.queue = &queue;
    services.windows = &registry;
    services.language = &AppLanguage::shared();
    window = std::make_unique<MainWindow>(
        services,
        [](const AppServices& s, QWidget* parent) -> QWidget* {
          return new ContentView(s, parent);
        },
        MainWindow::Commands{.quit = [this] { ++quits; }});
    view = static_cast<ContentView*>(window->content());
    QList<QUrl> clips;
    for (const char* file : {"A001.CRM", "A002.CRM"}) {
      QFile clip(dir.filePath(QString::fromLatin1(file)));
      clip.open(QIODevice::WriteOnly);
      clips.append(QUrl::fromLocalFile(clip.fileName()));
    }
    queue.add(clips);
  }
  ~StrayInputWindow() {
    queue.stop();
    EXPECT_TRUE(testing::waitFor([&] { return !queue.isRunning(); })) << "the run did not stop";
    window.reset();
    ProductConfig::override(std::nullopt);
  }

  bool ready() const {
    return queue.items().size() == 2 &&
           std::all_of(queue.items().begin(), queue.items().end(), [](const QueueItem& it) {
             return it.state.is(QueueItem::State::Kind::ready);
           });
  }
  QSpinBox* rateField() const { return view->settingsBar()->developRow()->customField(); }
  QComboBox* bitratePicker() const { return view->settingsBar()->developRow()->bitratePicker(); }

  // Keys come as the window system sends them: each to where the focus is.
  void key(Qt::Key k, bool press, bool repeat = false, Qt::KeyboardModifiers mods = {}) {
    const char ascii = QTest::keyToAscii(k);
    QTest::simulateEvent(window->windowHandle(), press, k, mods,
                         ascii ? QString(QChar(ascii)) : QString(), repeat);
  }
  void click(Qt::Key k) {
    key(k, true);
    key(k, false);
  }
};

struct Expect {
  bool running = false;      // a run is going afterwards
  bool fieldKeeps = false;   // the field being edited still has the focus
  bool fieldStored = false;  // the typed rate (44 Mb/s) was stored
  bool rateWheeled = false;  // the wheel changed the rate of the field being edited
};

struct Case {
  Input input;
  State state;
  Expect expect;
};

TEST(StrayInput, NothingStartsQuitsChangesOrKeepsTheFocusUnlessAimedAt) {
  using I = Input;
  using S = State;
  // What each input does in each state; unnamed outcomes: nothing at all.
  const Case cases[] = {
      {I::space, S::nothingFocused, {}},
      {I::space, S::fieldEdited, {.fieldKeeps = true}},
      {I::space, S::clipSelected, {}},
      {I::space, S::runGoing, {.running = true}},
      {I::space, S::deleteOriginals, {}},
      // Return is Start (once, however long it is held) where nothing else takes it.
      {I::returnHeld, S::nothingFocused, {.running = true}},
      {I::returnHeld, S::fieldEdited, {.fieldStored = true}},
      {I::returnHeld, S::clipSelected, {}},
      {I::returnHeld, S::runGoing, {.running = true}},
      {I::returnHeld, S::deleteOriginals, {.running = true}},
      {I::releases, S::nothingFocused, {}},
      {I::releases, S::fieldEdited, {.fieldKeeps = true}},
      {I::releases, S::clipSelected, {}},
      {I::releases, S::runGoing, {.running = true}},
      {I::releases, S::deleteOriginals, {}},
      {I::wheelPopUp, S::nothingFocused, {}},
      {I::wheelPopUp, S::fieldEdited, {.fieldKeeps = true}},
      {I::wheelPopUp, S::clipSelected, {}},
      {I::wheelPopUp, S::runGoing, {.running = true}},
      {I::wheelPopUp, S::deleteOriginals, {}},
      {I::wheelField, S::nothingFocused, {}},
      {I::wheelField, S::fieldEdited, {.fieldKeeps = true, .rateWheeled = true}},
      {I::wheelField, S::clipSelected, {}},
      {I::wheelField, S::runGoing, {.running = true}},
      {I::wheelField, S::deleteOriginals, {}},
      {I::clickContent, S::nothingFocused, {}},
      {I::clickContent, S::fieldEdited, {.fieldStored = true}},
      {I::clickContent, S::clipSelected, {}},
      {I::clickContent, S::runGoing, {.running = true}},
      {I::clickContent, S::deleteOriginals, {}},
      {I::activation, S::nothingFocused, {}},
      // Leaving the window stores the typed value; coming back, the field
      // still has the keys.
      {I::activation, S::fieldEdited, {.fieldKeeps = true, .fieldStored = true}},
      {I::activation, S::clipSelected, {}},
      {I::activation, S::runGoing, {.running = true}},
      {I::activation, S::deleteOriginals, {}},
      // The menu bar takes the keyboard from the field: the edit ends.
      {I::menuEscape, S::nothingFocused, {}},
      {I::menuEscape, S::fieldEdited, {.fieldStored = true}},
      {I::menuEscape, S::clipSelected, {}},
      {I::menuEscape, S::runGoing, {.running = true}},
      {I::menuEscape, S::deleteOriginals, {}},
      {I::menuClick, S::nothingFocused, {}},
      {I::menuClick, S::fieldEdited, {.fieldStored = true}},
      {I::menuClick, S::clipSelected, {}},
      {I::menuClick, S::runGoing, {.running = true}},
      {I::menuClick, S::deleteOriginals, {}},
      {I::altTap, S::nothingFocused, {}},
      {I::altTap, S::fieldEdited, {.fieldStored = true}},
      {I::altTap, S::clipSelected, {}},
      {I::altTap, S::runGoing, {.running = true}},
      {I::altTap, S::deleteOriginals, {}},
  };
  QWidget other;
  other.resize(200, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.input)) + ", " + name(c.state));
    StrayInputWindow w;
    w.window->show();
    w.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get(), testing::kWaitLimitMs));
    ASSERT_TRUE(testing::waitFor([&] { return w.ready(); }));
    ASSERT_TRUE(testing::waitFor([] { return QApplication::focusWidget() == nullptr; }));

    QSpinBox* field = w.rateField();
    switch (c.state) {
      case S::nothingFocused: break;
      case S::fieldEdited:
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(8, field->height() / 2));
        ASSERT_TRUE(field->hasFocus());
        w.click(Qt::Key_End);
        w.click(Qt::Key_Backspace);
        w.click(Qt::Key_Backspace);
        w.click(Qt::Key_4);
        w.click(Qt::Key_4);
        ASSERT_EQ(field->text(), QStringLiteral("44"));
        break;
      case S::clipSelected: {
        const QUuid first = w.queue.items().first().id;
        w.view->selection().set({first}, first, first);
        break;
      }
      case S::runGoing:
        w.view->bottomBar()->runButton()->click();
        ASSERT_TRUE(w.engine->waitForBlockedJobs(1, 60000));
        break;
      case S::deleteOriginals: {
        QCheckBox* trash = w.view->settingsBar()->deleteOriginalsSwitch();
        QTest::mouseClick(trash, Qt::LeftButton, {}, QPoint(8, trash->height() / 2));
        ASSERT_TRUE(w.queue.trashOriginals());
        break;
      }
    }
    const Settings before = settingsOf(w.queue);
    const int jobsBefore = w.engine->startedJobs();
    QMenuBar* bar = w.window->menuBar();

    switch (c.input) {
      case I::space: w.click(Qt::Key_Space); break;
      case I::returnHeld:
        w.key(Qt::Key_Return, true);
        for (int i = 0; i < 3; ++i) w.key(Qt::Key_Return, true, true);
        w.key(Qt::Key_Return, false);
        break;
      case I::releases:
        w.key(Qt::Key_Return, false);
        w.key(Qt::Key_Space, false);
        break;
      case I::wheelPopUp: testing::wheelOver(w.bitratePicker(), 120); break;
      case I::wheelField: testing::wheelOver(field); break;
      case I::clickContent: {
        QWidget* list = w.view->list()->viewport();
        QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(list->width() / 2, list->height() - 8));
        break;
      }
      case I::activation:
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other, testing::kWaitLimitMs));
        w.window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get(), testing::kWaitLimitMs));
        ASSERT_TRUE(testing::waitFor([&] {
          return QApplication::focusWidget() == (c.expect.fieldKeeps ? field : nullptr);
        }));
        break;
      case I::menuEscape:
      case I::menuClick:
      case I::altTap:
        if (c.input != I::altTap) {
          QTest::mouseClick(bar, Qt::LeftButton, {},
                            bar->actionGeometry(bar->actions().first()).center());
          ASSERT_TRUE(testing::waitFor([] { return QApplication::activePopupWidget(); }));
          QTest::keyClick(QApplication::activePopupWidget()->windowHandle(), Qt::Key_Escape);
          ASSERT_TRUE(testing::waitFor([] { return !QApplication::activePopupWidget(); }));
          // This platform made the menu the active window; X11 keeps the main one.
          w.window->activateWindow();
          ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get(), testing::kWaitLimitMs));
        } else {
          // As X11 reports it: the modifiers held before each event.
          w.key(Qt::Key_Alt, true);
          w.key(Qt::Key_Alt, false, false, Qt::AltModifier);
        }
        ASSERT_TRUE(testing::waitFor([&] { return bar->hasFocus(); }))
            << "the menu bar holds the keyboard";
        if (c.input == I::menuClick) {
          QWidget* list = w.view->list()->viewport();
          QTest::mouseClick(list, Qt::LeftButton, {}, QPoint(list->width() / 2, 20));
        }
        w.click(Qt::Key_Space);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        w.click(Qt::Key_Up);
        w.click(Qt::Key_Return);
        break;
    }
    QCoreApplication::processEvents();  // what an input queued has run

    EXPECT_EQ(w.quits, 0);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // No menu, dialog or other window opened.
      if (top != w.window.get() && top != &other) {
        EXPECT_FALSE(top->isVisible()) << top->metaObject()->className();
      }
    }
    EXPECT_EQ(w.queue.isRunning(), c.expect.running);
    if (c.expect.running && c.state != S::runGoing) {
      ASSERT_TRUE(w.engine->waitForBlockedJobs(1, 60000));
      EXPECT_EQ(w.engine->startedJobs(), 1);
    } else {
      EXPECT_EQ(w.engine->startedJobs(), jobsBefore);
    }
    EXPECT_EQ(w.engine->cancelledJobs(), 0);

    Settings expected = before;
    if (c.expect.fieldStored) expected.develop.bitrate = HEVCBitrate::customFromMbps(44);
    const Settings after = settingsOf(w.queue);
    if (c.expect.rateWheeled) {
      EXPECT_NE(after.develop.bitrate, before.develop.bitrate);
      expected.develop.bitrate = after.develop.bitrate;
    }
    EXPECT_TRUE(after == expected);

    QWidget* focus = QApplication::focusWidget();
    if (c.expect.fieldKeeps) {
      EXPECT_EQ(focus, field);
    } else {
      EXPECT_EQ(focus, nullptr) << (focus ? focus->metaObject()->className() : "");
    }
  }
}

}  // namespace
}  // namespace kestrune
