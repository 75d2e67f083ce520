// What a user does without aiming at a control, in the main window with its
// menus: keys pressed, held and released, the wheel over the value controls,
// clicks on the content, the window left and activated again, a menu closed
// with Escape and a lone Alt. Whatever the state, nothing starts, stops or
// quits, no setting changes, no menu opens and no control keeps the focus,
// except what the user aimed at: Return is still Start, and a field being
// edited keeps its keys and stores its value when the edit ends. A key held
// belongs to where its first press went: when that press closed a dialog,
// nothing beneath sees the rest of it; when it ended an edit, no preview does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/widgets/PreviewCanvas.h"
#include "KestruneApp/widgets/DevelopSettingsRow.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/AddWatchFolderDialog.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneApp/windows/InlineDevelopPreview.h"
#include "KestruneApp/windows/InlinePreview.h"
#include "KestruneApp/windows/MainWindow.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/PreviewWindow.h"
#include "KestruneApp/windows/WatchFoldersWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/watch/WatchManager.h"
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
  returnShift,   // Return held, Shift tapped meanwhile, repeats as X11 pairs, released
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
                                          "Alt tap",
                                          "Return held across a Shift tap"};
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

// Keys as X11 sends them: each with its scan code and the server's time, to
// the focus of the window that has the keyboard (a popup, the modal dialog on
// top, else the active window). A held key repeats as flagged presses or
// as unflagged release/press pairs at one time.
struct ServerKeys {
  quint64 time = 3'000'000'000'000;

  void press(Qt::Key k) { send(QEvent::KeyPress, k, false, time += 40); }
  void repeat(Qt::Key k) { send(QEvent::KeyPress, k, true, time += 40); }
  void pair(Qt::Key k) {
    time += 40;
    send(QEvent::KeyRelease, k, false, time);
    send(QEvent::KeyPress, k, false, time);
  }
  void release(Qt::Key k) { send(QEvent::KeyRelease, k, false, time += 40); }

 private:
  static void send(QEvent::Type type, Qt::Key k, bool flagged, quint64 at) {
    QWidget* window = QApplication::activePopupWidget();
    if (!window) window = QApplication::activeModalWidget();
    if (!window) window = QApplication::activeWindow();
    if (!window) return;  // none of ours has the keyboard
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    const quint32 scan = k == Qt::Key_Shift ? 50 : k == Qt::Key_Return ? 36 : 104;
    // The modifiers held before the event, as X11 reports them.
    const Qt::KeyboardModifiers mods =
        k == Qt::Key_Shift && type == QEvent::KeyRelease ? Qt::ShiftModifier : Qt::NoModifier;
    const QString text = k == Qt::Key_Shift ? QString() : QStringLiteral("\r");
    auto deliver = [&](QEvent::Type t) {
      QKeyEvent event(t, k, mods, scan, 0, 0, text, flagged);
      event.setTimestamp(at);
      if (t == QEvent::ShortcutOverride) event.ignore();
      QSpontaneKeyEvent::setSpontaneous(&event);
      qApp->notify(target, &event);
    };
    if (type == QEvent::KeyPress) deliver(QEvent::ShortcutOverride);
    deliver(type);
  }
};

// The main window over a queue of two ready clips, in H.265 with a custom
// rate, so the bit-rate pop-up and the Mb/s field both show. With previews,
// the clips open in the inline preview, the player and preview windows.
struct StrayInputWindow {
  QTemporaryDir dir;
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  std::shared_ptr<testing::DevelopTestEngine> previewEngine;
  ViewSettings viewSettings{std::make_shared<MemoryStore>()};
  WindowRegistry registry;
  AppServices services;
  int quits = 0;
  std::unique_ptr<MainWindow> window;
  ContentView* view = nullptr;

  explicit StrayInputWindow(bool previews = false) {
    ProductConfig::override(ProductKind::vantoc);
    queue.setFormat(OutputFormat::hevc);
    DevelopSettingsRow::setBitrateMode(queue, DevelopSettingsRow::BitrateMode::custom);
    DevelopSettingsRow::setCustomMbps(queue, 20);
    services.queue = &queue;
    services.windows = &registry;
    services.language = &AppLanguage::shared();
    if (previews) {
      previewEngine = std::make_shared<testing::DevelopTestEngine>();
      services.previewEngine = previewEngine;
      services.viewSettings = &viewSettings;
      registry.setPreviewFactory(PreviewWindow::factory(services));
    }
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
    if (previewEngine) previewEngine->answerEverything();
    registry.closeAll();
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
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
      // A second key pressed meanwhile leaves Return's hold alone: a later
      // unflagged repeat is no fresh press.
      {I::returnShift, S::nothingFocused, {.running = true}},
      {I::returnShift, S::fieldEdited, {.fieldStored = true}},
      {I::returnShift, S::clipSelected, {}},
      {I::returnShift, S::runGoing, {.running = true}},
      {I::returnShift, S::deleteOriginals, {.running = true}},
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
      case I::returnShift: {
        ServerKeys keys;
        keys.press(Qt::Key_Return);
        keys.repeat(Qt::Key_Return);
        keys.press(Qt::Key_Shift);
        keys.release(Qt::Key_Shift);
        keys.pair(Qt::Key_Return);
        keys.pair(Qt::Key_Return);
        keys.release(Qt::Key_Return);
        break;
      }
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

void activeShown(QWidget* window) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, testing::kWaitLimitMs));
}

// A held Return whose first press closes a dialog: the chooser of Add Watch
// Folder, a confirmation standing on that dialog, the settings bar's folder
// chooser. The window manager then activates the window beneath, where the
// repeats (flagged, and X11's pairs after a Shift tap) and the release land:
// none of them presses its default button or starts a run.
TEST(StrayInput, AHeldReturnThatClosesADialogPressesNothingBeneath) {
  enum class Closer { watchChooser, confirmation, outputChooser };
  for (const Closer closer : {Closer::watchChooser, Closer::confirmation, Closer::outputChooser}) {
    SCOPED_TRACE(static_cast<int>(closer));
    StrayInputWindow w;
    auto store = std::make_shared<MemoryStore>();
    WatchManager watch{w.queue, WatchFolderStore(store), false};
    AppPreferences preferences{store};
    WatchFoldersWindow watchWindow{watch, w.queue, preferences, true};
    ASSERT_TRUE(QDir(w.dir.path()).mkpath(QStringLiteral("cards")));
    ASSERT_TRUE(QDir(w.dir.path()).mkpath(QStringLiteral("out")));
    const QUrl out = QUrl::fromLocalFile(w.dir.filePath(QStringLiteral("out")));
    activeShown(w.window.get());
    ASSERT_TRUE(testing::waitFor([&] { return w.ready(); }));

    QWidget* beneath = nullptr;
    QPointer<QWidget> dialog;
    AddWatchFolderDialog* add = nullptr;
    if (closer == Closer::outputChooser) {
      beneath = w.window.get();
      w.view->settingsBar()->chooseFolder();
      ASSERT_TRUE(testing::waitFor([] { return QApplication::activeModalWidget(); }));
      dialog = QApplication::activeModalWidget();
    } else {
      activeShown(&watchWindow);
      add = watchWindow.openAddDialog();
      ASSERT_NE(add, nullptr);
      activeShown(add);
      add->setFolder(QUrl::fromLocalFile(w.dir.filePath(QStringLiteral("cards"))));
      beneath = add;
      if (closer == Closer::watchChooser) {
        dialog = add->chooseFolder(true);
      } else {
        add->setOutputFolder(out);
        auto* box =
            new QMessageBox(QMessageBox::Question, QStringLiteral("Replace?"),
                            QStringLiteral("Replace?"), QMessageBox::Yes | QMessageBox::No, add);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setDefaultButton(QMessageBox::Yes);
        box->open();
        dialog = box;
      }
    }
    ASSERT_TRUE(dialog);
    if (auto* chooser = qobject_cast<QFileDialog*>(dialog.data())) {
      chooser->setDirectoryUrl(out);
      chooser->selectUrl(out);
    }
    activeShown(dialog);

    ServerKeys keys;
    keys.press(Qt::Key_Return);
    ASSERT_TRUE(!dialog || !dialog->isVisible()) << "the press closes the dialog";
    activeShown(beneath);
    keys.repeat(Qt::Key_Return);
    keys.pair(Qt::Key_Return);
    keys.press(Qt::Key_Shift);
    keys.release(Qt::Key_Shift);
    keys.pair(Qt::Key_Return);
    keys.repeat(Qt::Key_Return);
    keys.release(Qt::Key_Return);
    QCoreApplication::processEvents();

    EXPECT_TRUE(beneath->isVisible());
    EXPECT_TRUE(watch.folders().isEmpty()) << "no folder added";
    EXPECT_FALSE(w.queue.isRunning());
    EXPECT_EQ(w.engine->startedJobs(), 0);
    if (closer == Closer::watchChooser) {
      EXPECT_EQ(watchWindow.draft().outputFolder, std::optional(out)) << "the chooser's choice";
    }
    if (closer == Closer::outputChooser) {
      EXPECT_EQ(w.queue.location().kind, OutputLocation::Kind::fixedFolder);
    }
    // A new press is the window's again.
    keys.press(Qt::Key_Return);
    keys.release(Qt::Key_Return);
    if (add) {
      EXPECT_EQ(watch.folders().size(), 1) << "Return is Add";
    } else {
      EXPECT_TRUE(w.queue.isRunning()) << "Return is Start";
    }
    if (add && add->isVisible()) add->reject();
  }
}

// A key that ends an edit in the main window's fields is the field's alone,
// whichever preview shows: the value is stored, the preview stays, and
// neither the key's repeats nor its release reach the preview, the player or
// the queue. Return aimed at nothing is still the player's Apply.
TEST(StrayInput, AKeyThatEndsAnEditIsTheFieldsWhateverPreviewShows) {
  enum class Shown { rawInline, playerInline, rawWindow, playerWindow };
  enum class Field { name, rate };
  struct Ending {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
  };
  const Ending endings[] = {{Qt::Key_Return, {}},
                            {Qt::Key_Enter, Qt::KeypadModifier},
                            {Qt::Key_Tab, {}},
                            {Qt::Key_Escape, {}}};
  const char* shownNames[] = {"RAW inline preview", "inline player", "RAW preview window",
                              "player window"};
  for (const Shown shown :
       {Shown::rawInline, Shown::playerInline, Shown::rawWindow, Shown::playerWindow}) {
    const bool player = shown == Shown::playerInline || shown == Shown::playerWindow;
    const bool inWindow = shown == Shown::rawWindow || shown == Shown::playerWindow;
    for (const Field fieldKind : {Field::name, Field::rate}) {
      if (fieldKind == Field::rate && !player) continue;  // no rate in RAW
      for (const Ending& ending : endings) {
        SCOPED_TRACE(std::string(shownNames[static_cast<int>(shown)]) + ", " +
                     (fieldKind == Field::name ? "name format" : "Mb/s") + ", key " +
                     std::to_string(ending.key));
        StrayInputWindow w(true);
        w.queue.setLocation(OutputLocation::sameFolder());
        if (!player) {
          ASSERT_TRUE(w.queue.switchFormat(OutputFormat::raw));
        }
        activeShown(w.window.get());
        ASSERT_TRUE(testing::waitFor([&] { return w.ready(); }));
        ASSERT_TRUE(testing::waitFor([] { return QApplication::focusWidget() == nullptr; }));
        const QueueItem first = w.queue.items().first();
        ASSERT_TRUE(first.info.has_value());
        QPointer<QWidget> previewWindow;
        if (inWindow) {
          previewWindow = w.registry.showPreview(first.source);
          ASSERT_TRUE(previewWindow);
          activeShown(previewWindow);
          activeShown(w.window.get());
        } else {
          w.view->selection().set({first.id}, first.id, first.id);
          ASSERT_TRUE(w.view->handleQueueKey(QueueKey::enter));
        }
        auto previewShows = [&] {
          if (shown == Shown::rawInline)
            return w.view->inlinePreview() && w.view->inlinePreview()->isVisible();
          if (shown == Shown::playerInline)
            return w.view->inlinePlayer() && w.view->inlinePlayer()->isVisible();
          auto* window = qobject_cast<PreviewWindow*>(previewWindow.data());
          return window && window->isVisible() &&
                 (player ? window->player() != nullptr : window->view() != nullptr);
        };
        ASSERT_TRUE(previewShows());

        const QString formatBefore = w.queue.nameFormat().templateText();
        const HEVCBitrate bitrateBefore = w.queue.develop().bitrate;
        QWidget* field = fieldKind == Field::name
                             ? static_cast<QWidget*>(w.view->settingsBar()->nameField())
                             : w.rateField();
        ASSERT_TRUE(testing::waitFor([&] { return field->isVisible(); }))
            << int(w.queue.location().kind) << " bar " << w.view->settingsBar()->isVisible()
            << " hidden " << field->isHidden();
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(8, field->height() / 2));
        ASSERT_TRUE(field->hasFocus());
        w.click(Qt::Key_End);
        if (fieldKind == Field::name) {
          w.click(Qt::Key_Underscore);
          w.click(Qt::Key_N);
        } else {
          w.click(Qt::Key_Backspace);
          w.click(Qt::Key_Backspace);
          w.click(Qt::Key_4);
          w.click(Qt::Key_4);
        }
        // Held: the press, two repeats, the release.
        w.key(ending.key, true, false, ending.mods);
        w.key(ending.key, true, true, ending.mods);
        w.key(ending.key, true, true, ending.mods);
        w.key(ending.key, false, false, ending.mods);
        QCoreApplication::processEvents();

        EXPECT_TRUE(previewShows()) << "the preview stays";
        if (ending.key == Qt::Key_Escape) {
          // The fields do nothing with Escape: the edit goes on, unstored.
          EXPECT_TRUE(field->hasFocus());
          if (fieldKind == Field::name) {
            EXPECT_EQ(w.queue.nameFormat().templateText(), formatBefore);
          } else {
            EXPECT_EQ(w.queue.develop().bitrate, bitrateBefore);
          }
        } else if (fieldKind == Field::name) {
          EXPECT_EQ(w.queue.nameFormat().templateText(), formatBefore + QStringLiteral("_n"));
        } else {
          EXPECT_EQ(w.queue.develop().bitrate, HEVCBitrate::customFromMbps(44));
        }
        EXPECT_FALSE(w.queue.isRunning());
        EXPECT_EQ(w.engine->startedJobs(), 0);

        if (ending.key == Qt::Key_Escape) {
          // Escape aimed at an inline preview is its Back, once however long
          // it is held; a preview window has no Back and stays.
          QWidget* target = inWindow ? previewWindow.data() : w.window.get();
          QToolButton* back = nullptr;
          if (shown == Shown::rawInline) back = w.view->inlinePreview()->view()->backButton();
          if (shown == Shown::playerInline) back = w.view->inlinePlayer()->view()->backButton();
          EXPECT_EQ(back != nullptr, !inWindow);
          int closed = 0;
          if (back) QObject::connect(back, &QToolButton::clicked, [&closed] { ++closed; });
          activeShown(target);
          if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
          for (const bool repeat : {false, true, true})
            QTest::simulateEvent(target->windowHandle(), true, Qt::Key_Escape, {}, "\x1b", repeat);
          QTest::simulateEvent(target->windowHandle(), false, Qt::Key_Escape, {}, "\x1b", false);
          QCoreApplication::processEvents();
          EXPECT_EQ(closed, inWindow ? 0 : 1);
          EXPECT_EQ(previewShows(), inWindow) << "Escape aimed at the preview";
          EXPECT_FALSE(w.queue.isRunning());
          continue;
        }

        // Return aimed at the preview itself is its default action, once
        // however long it is held (the inline RAW preview has none).
        QPushButton* apply = nullptr;
        QWidget* target = w.window.get();
        auto* window = qobject_cast<PreviewWindow*>(previewWindow.data());
        if (shown == Shown::playerInline) {
          apply = w.view->inlinePlayer()->view()->panel()->applyButton();
        } else if (shown == Shown::rawWindow) {
          apply = window->view()->footer()->applyButton();
          target = window;
        } else if (shown == Shown::playerWindow) {
          apply = window->player()->view()->panel()->applyButton();
          target = window;
        }
        if (!apply) continue;
        ASSERT_TRUE(apply->isEnabled());
        int applied = 0;
        QObject::connect(apply, &QPushButton::clicked, [&applied] { ++applied; });
        activeShown(target);
        if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
        // (Apply closes a player window, which then takes no more keys.)
        const QPointer<QWidget> held(target);
        for (const bool repeat : {false, true}) {
          if (held)
            QTest::simulateEvent(held->windowHandle(), true, Qt::Key_Return, {}, "\r", repeat);
        }
        if (held)
          QTest::simulateEvent(held->windowHandle(), false, Qt::Key_Return, {}, "\r", false);
        QCoreApplication::processEvents();
        EXPECT_EQ(applied, 1) << "Return aimed at the preview presses its Apply";
        EXPECT_FALSE(w.queue.isRunning());
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
