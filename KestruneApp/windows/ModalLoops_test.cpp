#include "KestruneApp/windows/ModalLoops.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <csignal>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/MainWindow.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/queue/OutputPlanner.h"
#include "KestruneCore/settings/SettingsStore.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

int loopLevel() { return QThread::currentThread()->loopLevel(); }

// Calls `inside` from the loop of the first message box that shows, as a
// signal or a timer of the application would: the box stands on its dialog,
// whose accept() is still on the stack below the box's exec().
class OnMessageBox {
 public:
  explicit OnMessageBox(std::function<void(QMessageBox*)> inside) : inside_(std::move(inside)) {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      timer_.stop();
      seen = true;
      levelInside = loopLevel();
      inside_(box);
    });
    timer_.start();
  }
  bool seen = false;
  int levelInside = -1;

 private:
  std::function<void(QMessageBox*)> inside_;
  QTimer timer_;
};

// Types a folder that does not exist into a chooser and presses Return:
// "Directory not found" shows over it, and this returns once that box's loop
// has ended.
void acceptMissingFolder(QFileDialog* chooser) {
  auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  name->setText(QStringLiteral("_n"));
  QTest::keyClick(name, Qt::Key_Return);
}

TEST(ModalLoops, NothingOpenRunsTheStepAtOnce) {
  QObject context;
  bool ran = false;
  ModalLoops::endThen(&context, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The step waits until the box's loop and the chooser's code under it have
// returned; the chooser, which deletes itself on close, lives until then.
TEST(ModalLoops, StepRunsOnlyOnceTheMessageBoxLoopHasReturned) {
  WindowRegistry registry;  // notes the level each dialog shows at
  QWidget window;
  window.show();
  QPointer<QFileDialog> chooser = new QFileDialog(&window);
  chooser->setOption(QFileDialog::DontUseNativeDialog);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setDirectory(QDir::tempPath());
  QSignalSpy finished(chooser.data(), &QDialog::finished);
  chooser->open();

  QObject context;
  int ranAtLevel = -1;
  bool chooserLivedInside = false;
  const int outside = loopLevel();
  OnMessageBox trigger([&](QMessageBox*) {
    ModalLoops::endThen(&context, [&] { ranAtLevel = loopLevel(); });
    EXPECT_EQ(ranAtLevel, -1) << "not inside the box's loop";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    chooserLivedInside = !chooser.isNull();
  });
  acceptMissingFolder(chooser);
  ASSERT_TRUE(trigger.seen);
  EXPECT_GT(trigger.levelInside, outside);
  EXPECT_TRUE(chooserLivedInside);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(finished.value(0).value(0).toInt(), int(QDialog::Rejected));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  ASSERT_TRUE(testing::waitFor([&] { return ranAtLevel >= 0; }));
  EXPECT_LE(ranAtLevel, outside + 1);
  ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull(); })) << "deleted after all";
}

// A box ends with the answer Escape gives: the button Escape would click.
// One that Escape leaves open ends as a refusal all the same: a button that
// says no, else none, never its default.
TEST(ModalLoops, MessageBoxEndsAsEscapeWouldAndNeverWithItsDefault) {
  using B = QMessageBox;
  const struct {
    const char* name;
    std::function<void(QMessageBox&)> make;
    bool escapes;      // Escape ends it
    QString answered;  // the button the quit clicks; empty: none
  } cases[] = {
      {"Yes, No; Yes default",
       [](B& b) {
         b.setStandardButtons(B::Yes | B::No);
         b.setDefaultButton(B::Yes);
       },
       true, "&No"},
      {"Save, Discard, Cancel",
       [](B& b) {
         b.setStandardButtons(B::Save | B::Discard | B::Cancel);
         b.setDefaultButton(B::Save);
       },
       true, "Cancel"},
      {"OK alone, with details",
       [](B& b) {
         b.setStandardButtons(B::Ok);
         b.setDetailedText(QStringLiteral("more"));
       },
       true, "OK"},
      {"escape button set",
       [](B& b) {
         b.setDefaultButton(b.addButton(QStringLiteral("Erase"), B::DestructiveRole));
         b.setEscapeButton(b.addButton(QStringLiteral("Leave"), B::ActionRole));
       },
       true, "Leave"},
      {"two that say no; Yes default",
       [](B& b) {
         b.setStandardButtons(B::Yes | B::No | B::NoToAll);
         b.setDefaultButton(B::Yes);
       },
       false, "&No"},
      {"none that refuses; Yes default",
       [](B& b) {
         b.setStandardButtons(B::Yes | B::Apply);
         b.setDefaultButton(B::Yes);
       },
       false, ""},
  };
  QWidget window;
  window.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What Escape does to the same box.
    QMessageBox pressed(&window);
    c.make(pressed);
    pressed.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pressed, testing::kWaitLimitMs));
    QTest::keyClick(&pressed, Qt::Key_Escape);
    EXPECT_EQ(!pressed.isVisible(), c.escapes);
    if (c.escapes) {
      ASSERT_NE(pressed.clickedButton(), nullptr);
      EXPECT_EQ(pressed.clickedButton()->text(), c.answered);
    }
    pressed.done(0);

    QMessageBox box(&window);
    c.make(box);
    QSignalSpy finished(&box, &QDialog::finished);
    box.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box, testing::kWaitLimitMs));
    QAbstractButton* byDefault = box.defaultButton();
    QObject context;
    bool ran = false;
    ModalLoops::endThen(&context, [&] { ran = true; });
    ASSERT_TRUE(testing::waitFor([&] { return ran; }));
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(box.clickedButton() ? box.clickedButton()->text() : QString(), c.answered);
    EXPECT_TRUE(!byDefault || box.clickedButton() != byDefault) << "answered with its default";
    EXPECT_TRUE(box.clickedButton() || box.result() == int(QDialog::Rejected));
  }
}

// A window's end takes the focus from an edit in progress, which commits it:
// a quit or a rebuild ends it first, as Escape would, reverted.
TEST(ModalLoops, EditInProgressEndsRevertedBeforeItsWindowGoes) {
  // Ends what is open as a quit does, then closes `window`.
  const auto endThenClose = [](QWidget& window) {
    QObject context;
    bool ran = false;
    ModalLoops::endThen(&context, [&] {
      ran = true;
      window.close();
    });
    EXPECT_TRUE(testing::waitFor([&] { return ran; }));
    testing::spinEventLoop(0);
  };
  const auto activate = [](QWidget& window) {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs);
  };
  // A list of names with its editor open and a name typed.
  const auto typeInList = [](QListView* view) {
    view->setFocus();
    view->edit(view->model()->index(0, 0));
    auto* editor = view->viewport()->findChild<QLineEdit*>();
    if (!editor) return false;
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("typed"));
    return true;
  };
  const struct {
    const char* name;
    std::function<void(QWidget& window)> run;
  } cases[] = {
      {"a list's name editor",
       [&](QWidget& window) {
         QStringListModel names({QStringLiteral("kept")});
         auto* view = new QListView(&window);
         view->setModel(&names);
         ASSERT_TRUE(activate(window));
         ASSERT_TRUE(typeInList(view));
         endThenClose(window);
         EXPECT_EQ(names.stringList(), QStringList{"kept"});
         delete view;
       }},
      {"a list's name editor in a dialog",
       [&](QWidget& window) {
         QStringListModel names({QStringLiteral("kept")});
         ASSERT_TRUE(activate(window));
         QDialog dialog(&window);
         dialog.setWindowModality(Qt::WindowModal);
         auto* view = new QListView(&dialog);
         view->setModel(&names);
         dialog.open();
         ASSERT_TRUE(activate(dialog));
         ASSERT_TRUE(typeInList(view));
         endThenClose(window);
         EXPECT_FALSE(dialog.isVisible());
         EXPECT_EQ(names.stringList(), QStringList{"kept"});
       }},
      {"a value typed into a spin box",
       [&](QWidget& window) {
         auto* box = new QSpinBox(&window);
         box->setKeyboardTracking(false);
         box->setValue(7);
         ASSERT_TRUE(activate(window));
         box->setFocus();
         box->selectAll();
         QSignalSpy changed(box, &QSpinBox::valueChanged);
         QTest::keyClicks(box, QStringLiteral("42"));
         endThenClose(window);
         EXPECT_EQ(box->value(), 7);
         EXPECT_EQ(changed.count(), 0);
         delete box;
       }},
      {"the settings bar's name format",
       [&](QWidget& window) {
         CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
         queue.setLocation(OutputLocation::sameFolder());
         queue.setNameFormat(FileNameFormat(QStringLiteral("%o_kept")));
         auto* bar = new SettingsBar(queue, &window);
         ASSERT_TRUE(activate(window));
         ASSERT_TRUE(testing::waitFor([&] { return bar->nameField()->isVisible(); }));
         bar->nameField()->setFocus();
         bar->nameField()->selectAll();
         QSignalSpy written(&queue, &CompressionQueue::nameFormatChanged);
         QTest::keyClicks(bar->nameField(), QStringLiteral("%o_typed"));
         endThenClose(window);
         EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_kept"));
         EXPECT_EQ(written.count(), 0);
         EXPECT_EQ(bar->nameField()->text(), QStringLiteral("%o_kept"));
         delete bar;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    window.resize(320, 240);
    c.run(window);
  }
}

// --- The application -------------------------------------------------------

struct App {
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  std::shared_ptr<KeyValueStore> store = std::make_shared<MemoryStore>();
  bool left = false;
  std::unique_ptr<KestruneApp> shell;

  App() {
    KestruneApp::Options options;
    options.locateEngines = false;
    options.engine = engine;
    options.previewEngine = std::make_shared<testing::GatedPreviewEngine>();
    options.singleInstance = false;
    options.handleSignals = true;
    options.watchFolders = false;
    options.store = store;
    options.exitEventLoop = [this] { left = true; };
    shell = std::make_unique<KestruneApp>(options);
  }

  MainWindow* mainWindow() const {
    return qobject_cast<MainWindow*>(shell->windows().window(QStringLiteral("main")));
  }
};

// The settings bar's Folder… chooser, open over the main window.
QFileDialog* openFolderChooser(MainWindow* window) {
  auto* bar = window->findChild<SettingsBar*>();
  if (!bar) return nullptr;
  bar->folderButton()->click();
  return bar->findChild<QFileDialog*>();
}

TEST(QuitWithDialogOpen, MessageBoxOnTheFolderChooserEndsBeforeAnyWindowGoes) {
  const struct {
    const char* name;
    std::function<void(App&)> inside;
    bool quits;
  } triggers[] = {
      {"SIGTERM", [](App&) { ::raise(SIGTERM); }, true},
      {"Quit (menu, tray, last window)", [](App& a) { a.shell->requestQuit(); }, true},
      {"language change", [](App&) { testing::useLanguage(AppLanguage::Choice::chinese); }, false},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    App a;
    ASSERT_EQ(a.shell->start(), KestruneApp::Start::run);
    CompressionQueue& queue = *a.shell->services().queue;
    const QUrl folder = QUrl::fromLocalFile(QDir::tempPath());
    queue.setLocation(OutputLocation::fixedFolder(folder));
    queue.setNameFormat(FileNameFormat(QStringLiteral("%o_kept")));
    MainWindow* window = a.mainWindow();
    ASSERT_NE(window, nullptr);
    QPointer<QWidget> content = window->content();
    testing::spinEventLoop(0);
    QPointer<QFileDialog> chooser = openFolderChooser(window);
    ASSERT_NE(chooser, nullptr);

    OnMessageBox trigger([&](QMessageBox*) { t.inside(a); });
    // Returns once the box's loop has run what the trigger started and ended.
    acceptMissingFolder(chooser);
    ASSERT_TRUE(trigger.seen) << "no message box stood on the chooser";
    EXPECT_FALSE(content.isNull()) << "destroyed under the chooser's accept()";
    EXPECT_FALSE(chooser.isNull()) << "destroyed under its own accept()";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(queue.location(), OutputLocation::fixedFolder(folder)) << "the chooser chose nothing";

    if (t.quits) {
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
      EXPECT_TRUE(content.isNull());
      EXPECT_TRUE(chooser.isNull());
      EXPECT_EQ(SettingsStore(a.store).load().nameFormat,
                FileNameFormat(QStringLiteral("%o_kept")));
    } else {
      // The content is built again in the new language, the chooser gone.
      ASSERT_TRUE(testing::waitFor([&] { return content.isNull() && chooser.isNull(); }));
      ASSERT_NE(a.mainWindow(), nullptr);
      EXPECT_NE(a.mainWindow()->content(), nullptr);
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
      testing::useLanguage(AppLanguage::Choice::english);
      a.shell->requestQuit();
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    }
  }
}

// Two loops deep: a chooser run with exec() and the box on it.
TEST(QuitWithDialogOpen, ChooserRunWithExecAndItsMessageBoxBothEnd) {
  App a;
  ASSERT_EQ(a.shell->start(), KestruneApp::Start::run);
  MainWindow* window = a.mainWindow();
  ASSERT_NE(window, nullptr);
  testing::spinEventLoop(0);
  QPointer<QFileDialog> chooser = new QFileDialog(window);
  chooser->setOption(QFileDialog::DontUseNativeDialog);
  chooser->setFileMode(QFileDialog::Directory);
  chooser->setDirectory(QDir::tempPath());
  OnMessageBox trigger([&](QMessageBox*) { a.shell->requestQuit(); });
  QTimer::singleShot(0, chooser, [&] { acceptMissingFolder(chooser); });
  const int result = chooser->exec();
  ASSERT_TRUE(trigger.seen);
  EXPECT_EQ(result, int(QDialog::Rejected));
  EXPECT_FALSE(chooser.isNull()) << "destroyed under its own exec()";
  ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
  EXPECT_TRUE(chooser.isNull());
}

// Qt's chooser asks "Are you sure you want to delete …?" (default No) and
// reads any answer but No as Yes. A quit or a rebuild with that question up
// answers it No: the entry stays.
TEST(QuitWithDialogOpen, ChoosersDeleteQuestionIsAnsweredNo) {
  const struct {
    const char* name;
    std::function<void(App&, QMessageBox*)> inside;
    bool quits;
  } triggers[] = {
      {"language change",
       [](App&, QMessageBox*) { testing::useLanguage(AppLanguage::Choice::chinese); }, false},
      {"SIGTERM", [](App&, QMessageBox*) { ::raise(SIGTERM); }, true},
      // The box's own Ctrl+Q, fired as its key would (no window manager
      // here to make the box active for a typed key).
      {"Ctrl+Q in the box",
       [](App&, QMessageBox* box) {
         QShortcut* quit = nullptr;
         for (QShortcut* shortcut : box->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly)) {
           if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_Q)) quit = shortcut;
         }
         ASSERT_NE(quit, nullptr);
         Q_EMIT quit->activated();
       },
       true},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    QTemporaryDir dir;
    const QString keep = dir.filePath(QStringLiteral("keep"));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
    ASSERT_TRUE(testing::writeFile(keep + QStringLiteral("/A001.CRM")));
    App a;
    ASSERT_EQ(a.shell->start(), KestruneApp::Start::run);
    MainWindow* window = a.mainWindow();
    ASSERT_NE(window, nullptr);
    testing::spinEventLoop(0);

    // Qt's own chooser as it comes, Delete and all.
    QPointer<QFileDialog> chooser = new QFileDialog(window);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    chooser->setDirectory(dir.path());
    chooser->open();
    chooser->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser, testing::kWaitLimitMs));
    auto* view = chooser->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    ASSERT_NE(view, nullptr);
    QModelIndex entry;
    ASSERT_TRUE(testing::waitFor([&] {
      for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
        if (index.data().toString() == u"keep") entry = index;
      }
      return entry.isValid();
    }));
    view->setFocus();
    view->setCurrentIndex(entry);

    OnMessageBox trigger([&](QMessageBox* box) { t.inside(a, box); });
    // Returns once the question's loop has ended.
    QTest::keyClick(view, Qt::Key_Delete);
    ASSERT_TRUE(trigger.seen) << "the chooser asked nothing";
    if (t.quits) {
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    } else {
      ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull(); }));
      testing::useLanguage(AppLanguage::Choice::english);
      a.shell->requestQuit();
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    }
    EXPECT_TRUE(chooser.isNull());
    EXPECT_TRUE(QFileInfo::exists(keep + QStringLiteral("/A001.CRM"))) << "deleted on a quit";
  }
}

// The Folder… chooser's New Folder with a name typed and no Return: a quit
// or a language change leaves the folder as New Folder made it, and renames
// nothing else.
TEST(QuitWithDialogOpen, NameBeingTypedInAChooserIsReverted) {
  // The chooser's own Ctrl+Q, fired as its key would.
  const auto chooserShortcut = [](QFileDialog* chooser) {
    for (QShortcut* shortcut : chooser->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly)) {
      if (shortcut->key() == QKeySequence(Qt::CTRL | Qt::Key_Q)) Q_EMIT shortcut->activated();
    }
  };
  const struct {
    const char* name;
    std::function<void(App&, QFileDialog*)> trigger;
    bool quits;
  } triggers[] = {
      {"SIGTERM", [](App&, QFileDialog*) { ::raise(SIGTERM); }, true},
      {"SIGINT", [](App&, QFileDialog*) { ::raise(SIGINT); }, true},
      {"SIGHUP", [](App&, QFileDialog*) { ::raise(SIGHUP); }, true},
      {"Ctrl+Q in the chooser", [&](App&, QFileDialog* c) { chooserShortcut(c); }, true},
      {"Quit (menu, tray, last window)", [](App& a, QFileDialog*) { a.shell->requestQuit(); },
       true},
      {"language change",
       [](App&, QFileDialog*) { testing::useLanguage(AppLanguage::Choice::chinese); }, false},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
    App a;
    ASSERT_EQ(a.shell->start(), KestruneApp::Start::run);
    a.shell->services().queue->setLocation(
        OutputLocation::fixedFolder(QUrl::fromLocalFile(dir.path())));
    MainWindow* window = a.mainWindow();
    ASSERT_NE(window, nullptr);
    testing::spinEventLoop(0);
    QPointer<QFileDialog> chooser = openFolderChooser(window);
    ASSERT_NE(chooser, nullptr);
    chooser->setViewMode(QFileDialog::Detail);
    chooser->setDirectory(dir.path());
    chooser->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser, testing::kWaitLimitMs));
    auto* view = chooser->findChild<QAbstractItemView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(testing::waitFor([&] { return view->model()->rowCount(view->rootIndex()) == 1; }));
    chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"))->click();
    QLineEdit* editor = nullptr;
    ASSERT_TRUE(testing::waitFor([&] {
      editor = view->viewport()->findChild<QLineEdit*>();
      return editor && editor->isVisible();
    }));
    const QString made = editor->text();
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("QUIT-RENAMED"));

    t.trigger(a, chooser);
    if (t.quits) {
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    } else {
      ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull(); }));
      testing::useLanguage(AppLanguage::Choice::english);
      a.shell->requestQuit();
      ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    }
    EXPECT_TRUE(chooser.isNull());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{made, QStringLiteral("keep")}));
  }
}

// A name format typed into the settings bar and not yet ended (Escape leaves
// it so) is not stored by a quit, nor by the rebuild of a language change.
TEST(QuitWithDialogOpen, NameFormatBeingTypedIsNotStored) {
  const struct {
    const char* name;
    std::function<void(App&)> trigger;
    bool quits;
  } triggers[] = {
      {"SIGTERM", [](App&) { ::raise(SIGTERM); }, true},
      {"language change", [](App&) { testing::useLanguage(AppLanguage::Choice::chinese); }, false},
  };
  for (const auto& t : triggers) {
    SCOPED_TRACE(t.name);
    App a;
    ASSERT_EQ(a.shell->start(), KestruneApp::Start::run);
    CompressionQueue& queue = *a.shell->services().queue;
    queue.setLocation(OutputLocation::sameFolder());
    queue.setNameFormat(FileNameFormat(QStringLiteral("%o_kept")));
    MainWindow* window = a.mainWindow();
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, testing::kWaitLimitMs));
    QPointer<QWidget> content = window->content();
    auto* bar = window->findChild<SettingsBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(testing::waitFor([&] { return bar->nameField()->isVisible(); }));
    bar->nameField()->setFocus();
    bar->nameField()->selectAll();
    QTest::keyClicks(bar->nameField(), QStringLiteral("%o_typed"));
    QTest::keyClick(bar->nameField(), Qt::Key_Escape);

    t.trigger(a);
    if (!t.quits) {
      ASSERT_TRUE(testing::waitFor([&] { return content.isNull(); }));
      EXPECT_EQ(queue.nameFormat().templateText(), QStringLiteral("%o_kept"));
      testing::useLanguage(AppLanguage::Choice::english);
      a.shell->requestQuit();
    }
    ASSERT_TRUE(testing::waitFor([&] { return a.left; }));
    EXPECT_EQ(SettingsStore(a.store).load().nameFormat.templateText(), QStringLiteral("%o_kept"));
  }
}

}  // namespace
}  // namespace kestrune
