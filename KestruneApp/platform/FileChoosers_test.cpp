#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWindow>
#include <cerrno>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/text/Format.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/AddClipsDialog.h"
#include "KestruneApp/windows/AddWatchFolderDialog.h"
#include "KestruneApp/windows/ModalLoops.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Whatever a chooser needs to be opened from where the application opens it.
struct Hosts {
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  QWidget parent;
  WatchDraft draft;
  std::unique_ptr<AddWatchFolderDialog> addWatch;
  std::unique_ptr<SettingsBar> bar;
  std::shared_ptr<testing::DevelopTestEngine> engine =
      std::make_shared<testing::DevelopTestEngine>();
  ValueAdjustmentsBinding binding;
  std::unique_ptr<DevelopPreviewModel> model;
  std::unique_ptr<AdjustmentsPanel> panel;

  Hosts() { parent.show(); }
  ~Hosts() {
    engine->answerEverything();
    panel.reset();
    model.reset();
    testing::settle();
  }

  QFileDialog* watchChooser(bool forOutput) {
    addWatch = std::make_unique<AddWatchFolderDialog>(draft, queue, nullptr, &parent);
    addWatch->show();
    return addWatch->chooseFolder(forOutput);
  }
  QFileDialog* outputFolderChooser() {
    bar = std::make_unique<SettingsBar>(queue, &parent);
    bar->show();
    bar->folderButton()->click();
    return bar->findChild<QFileDialog*>();
  }
  QFileDialog* lookChooser() {
    ClipInfo info;
    info.width = 1920;
    info.height = 1080;
    info.frames = 96;
    info.fps = 24;
    info.codec = ClipCodec::nraw;
    engine->setAsShot(DevelopInfo{});
    model = std::make_unique<DevelopPreviewModel>(QUrl::fromLocalFile("/c/A.NEV"), info, engine);
    panel = std::make_unique<AdjustmentsPanel>(model.get(), &binding, nullptr);
    panel->show();
    if (!testing::waitUntil([&] { return model->asShot().has_value(); })) return nullptr;
    panel->lutButton()->click();
    return panel->findChild<QFileDialog*>();
  }

  // The output folder the host took from its chooser, if any.
  QString storedOutput() const {
    if (addWatch) return draft.outputFolder ? draft.outputFolder->toLocalFile() : QString();
    if (bar && queue.location().kind == OutputLocation::Kind::fixedFolder)
      return queue.location().folder.toLocalFile();
    return {};
  }
};

// Notes every message box that shows (the chooser's "Delete?") and answers
// it No, so a fault shows as a failed test, not a hang or a lost folder.
class BoxWatch {
 public:
  BoxWatch() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      questions.append(box->text());
      box->button(QMessageBox::No) ? box->button(QMessageBox::No)->click() : box->reject();
    });
    timer_.start();
  }
  QStringList questions;

 private:
  QTimer timer_;
};

// The shown entry named `name` in the chooser's visible view.
QModelIndex entry(QAbstractItemView* view, const QString& name) {
  const QAbstractItemModel* model = view->model();
  for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
    const QModelIndex index = model->index(row, 0, view->rootIndex());
    if (index.data().toString() == name) return index;
  }
  return {};
}

// Whether an entry's name editor is open in the view.
bool renaming(QAbstractItemView* view) {
  for (QLineEdit* editor : view->viewport()->findChildren<QLineEdit*>()) {
    if (editor->isVisible()) return true;
  }
  return false;
}

QAbstractItemView* shownView(QFileDialog* chooser) {
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    if (view && view->isVisible()) return view;
  }
  return nullptr;
}

// The chooser's context menu on `index`, as shown: its visible, enabled
// actions.
QList<QAction*> contextMenu(QAbstractItemView* view, const QModelIndex& index) {
  QList<QAction*> offered;
  bool seen = false;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    poll.stop();
    for (QAction* action : menu->actions()) {
      if (action->isVisible() && action->isEnabled() && !action->isSeparator())
        offered.append(action);
    }
    seen = true;
    menu->close();
  });
  poll.start();
  Q_EMIT view->customContextMenuRequested(view->visualRect(index).center());
  EXPECT_TRUE(testing::waitFor([&] { return seen; })) << "no context menu";
  return offered;
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

using Opener = std::function<QFileDialog*(Hosts&)>;
struct Chooser {
  const char* name;
  bool output;
  Opener open;
};
const Chooser kChoosers[] = {
    {"Add clips", false, [](Hosts& h) { return AddClipsDialog::open(&h.parent, h.queue); }},
    {"folder to watch", false, [](Hosts& h) { return h.watchChooser(false); }},
    {"look", false, [](Hosts& h) { return h.lookChooser(); }},
    {"watch output", true, [](Hosts& h) { return h.watchChooser(true); }},
    {"output Folder…", true, [](Hosts& h) { return h.outputFolderChooser(); }},
};

// Opens `chooser` on `folder`, active, in `mode`; returns its shown view once
// it lists `waitFor`, or null.
QAbstractItemView* openOn(QFileDialog* chooser, const QString& folder, QFileDialog::ViewMode mode,
                          const QString& waitFor) {
  if (!chooser) return nullptr;
  chooser->setViewMode(mode);
  chooser->setDirectory(folder);
  chooser->activateWindow();
  if (!QTest::qWaitForWindowActive(chooser, testing::kWaitLimitMs)) return nullptr;
  QAbstractItemView* view = shownView(chooser);
  if (!view || !testing::waitFor([&] { return entry(view, waitFor).isValid(); })) return nullptr;
  view->setFocus();
  return view;
}

// The open name editor in `view`, if any.
QLineEdit* openEditor(QAbstractItemView* view) {
  for (QLineEdit* editor : view->viewport()->findChildren<QLineEdit*>()) {
    if (editor->isVisible()) return editor;
  }
  return nullptr;
}

// Clicks New Folder and returns its name editor.
QLineEdit* newFolder(QFileDialog* chooser, QAbstractItemView* view) {
  auto* button = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
  if (!button || !button->isVisible()) return nullptr;
  button->click();
  QLineEdit* editor = nullptr;
  return testing::waitFor([&] { return (editor = openEditor(view)) != nullptr; }) ? editor
                                                                                  : nullptr;
}

// Delete, F2 and the context menu change nothing in any chooser; only the
// output choosers make a new folder, and name it.
TEST(FileChoosers, NoneDeletesOrRenamesAndOnlyOutputsMakeFolders) {
  const struct {
    const char* name;
    bool output;
    std::function<QFileDialog*(Hosts&)> open;
  } choosers[] = {
      {"Add clips", false, [](Hosts& h) { return AddClipsDialog::open(&h.parent, h.queue); }},
      {"folder to watch", false, [](Hosts& h) { return h.watchChooser(false); }},
      {"look", false, [](Hosts& h) { return h.lookChooser(); }},
      {"watch output", true, [](Hosts& h) { return h.watchChooser(true); }},
      {"output Folder…", true, [](Hosts& h) { return h.outputFolderChooser(); }},
  };
  for (const auto& c : choosers) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
    ASSERT_TRUE(testing::writeFile(dir.filePath(QStringLiteral("keep/A001.CRM"))));
    Hosts hosts;
    QPointer<QFileDialog> chooser = c.open(hosts);
    ASSERT_NE(chooser, nullptr);
    chooser->setDirectory(dir.path());
    chooser->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser, testing::kWaitLimitMs));
    QAbstractItemView* view = shownView(chooser);
    ASSERT_NE(view, nullptr);
    QModelIndex keep;
    ASSERT_TRUE(testing::waitFor([&] {
      keep = entry(view, QStringLiteral("keep"));
      return keep.isValid();
    }));
    view->setFocus();
    view->setCurrentIndex(keep);
    view->selectionModel()->select(keep,
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);

    BoxWatch boxes;
    QTest::keyClick(view, Qt::Key_Delete);
    QTest::keyClick(view, Qt::Key_F2);
    EXPECT_FALSE(renaming(view)) << "F2 renames";

    const QList<QAction*> offered = contextMenu(view, keep);
    auto* rename = chooser->findChild<QAction*>(QStringLiteral("qt_rename_action"));
    auto* remove = chooser->findChild<QAction*>(QStringLiteral("qt_delete_action"));
    auto* make = chooser->findChild<QAction*>(QStringLiteral("qt_new_folder_action"));
    ASSERT_TRUE(rename && remove && make);
    EXPECT_FALSE(offered.contains(rename));
    EXPECT_FALSE(offered.contains(remove));
    EXPECT_EQ(offered.contains(make), c.output);
    // Nor do they act when triggered some other way.
    view->setCurrentIndex(keep);
    remove->trigger();
    rename->trigger();
    EXPECT_FALSE(renaming(view)) << "Rename renames";
    EXPECT_EQ(boxes.questions, QStringList()) << "asked to delete";
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("keep")});
    EXPECT_EQ(entries(dir.filePath(QStringLiteral("keep"))), QStringList{"A001.CRM"});

    auto* newFolder = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
    ASSERT_NE(newFolder, nullptr);
    if (!c.output) {
      EXPECT_FALSE(newFolder->isVisibleTo(chooser) && newFolder->isEnabled());
      make->trigger();
      EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("keep")}) << "made a folder";
    } else {
      // The new folder is named as it is made.
      ASSERT_TRUE(newFolder->isVisible() && newFolder->isEnabled());
      newFolder->click();
      QLineEdit* editor = nullptr;
      ASSERT_TRUE(testing::waitFor([&] {
        editor = view->viewport()->findChild<QLineEdit*>();
        return editor && editor->isVisible();
      }));
      editor->setText(QStringLiteral("made"));
      QTest::keyClick(editor, Qt::Key_Return);  // committed from the event loop
      EXPECT_TRUE(testing::waitFor([&] { return !renaming(view); }));
      EXPECT_EQ(entries(dir.path()), (QStringList{QStringLiteral("keep"), QStringLiteral("made")}));
    }
    chooser->reject();
  }
}

// Tab and Shift+Tab end New Folder's edit and move on to the neighbouring
// entry, whose name editor Qt opens whatever the edit triggers say: the model
// must let no editor rename anything but the folder just made.
TEST(FileChoosers, NameEditorNamesOnlyTheFolderJustMade) {
  const struct {
    const char* name;
    QFileDialog::ViewMode mode;
    Qt::Key key;
  } ways[] = {
      {"detail view, Tab", QFileDialog::Detail, Qt::Key_Tab},
      {"detail view, Shift+Tab", QFileDialog::Detail, Qt::Key_Backtab},
      {"list view, Tab", QFileDialog::List, Qt::Key_Tab},
      {"list view, Shift+Tab", QFileDialog::List, Qt::Key_Backtab},
  };
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      QTemporaryDir dir;
      for (const char* name : {"a-keep", "z-keep"}) {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QString::fromLatin1(name)));
        ASSERT_TRUE(testing::writeFile(dir.filePath(QString::fromLatin1(name) + "/A001.CRM")));
      }
      Hosts hosts;
      QPointer<QFileDialog> chooser = c.open(hosts);
      QAbstractItemView* view = openOn(chooser, dir.path(), w.mode, QStringLiteral("z-keep"));
      ASSERT_NE(view, nullptr);
      QLineEdit* editor = newFolder(chooser, view);
      ASSERT_NE(editor, nullptr);
      editor->selectAll();
      QTest::keyClicks(editor, QStringLiteral("made"));
      QTest::keyClick(editor, w.key);
      testing::spinEventLoop();
      // Whatever editor is open now, and wherever, gets a name typed.
      if (QLineEdit* next = openEditor(view)) {
        next->selectAll();
        QTest::keyClicks(next, QStringLiteral("RENAMED"));
        QTest::keyClick(next, Qt::Key_Return);
        testing::spinEventLoop();
      }
      EXPECT_FALSE(renaming(view));
      EXPECT_EQ(entries(dir.path()), (QStringList{"a-keep", "made", "z-keep"}));
      chooser->reject();
    }
  }
}

// The views' model refuses whatever would change an existing entry, in
// every chooser, however it is asked.
TEST(FileChoosers, ModelRefusesChangesToExistingEntries) {
  for (const Chooser& c : kChoosers) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("into")));
    ASSERT_TRUE(testing::writeFile(dir.filePath(QStringLiteral("keep/A001.CRM"))));
    Hosts hosts;
    QPointer<QFileDialog> chooser = c.open(hosts);
    QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "keep");
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* model = view->model();
    const QModelIndex keep = entry(view, QStringLiteral("keep"));
    const QModelIndex into = entry(view, QStringLiteral("into"));
    ASSERT_TRUE(keep.isValid() && into.isValid());

    EXPECT_FALSE(model->flags(keep) & Qt::ItemIsEditable);
    EXPECT_FALSE(model->flags(into) & Qt::ItemIsDropEnabled);
    view->edit(keep);  // as Tab from a neighbour's editor does
    EXPECT_FALSE(renaming(view));
    EXPECT_FALSE(model->setData(keep, QStringLiteral("RENAMED")));
    EXPECT_FALSE(model->setItemData(keep, {{Qt::EditRole, QStringLiteral("RENAMED")}}));
    EXPECT_FALSE(model->clearItemData(keep));
    EXPECT_FALSE(model->removeRows(keep.row(), 1, view->rootIndex()));
    std::unique_ptr<QMimeData> dragged(model->mimeData({keep}));
    ASSERT_NE(dragged, nullptr);
    EXPECT_FALSE(model->canDropMimeData(dragged.get(), Qt::MoveAction, -1, -1, into));
    EXPECT_FALSE(model->dropMimeData(dragged.get(), Qt::MoveAction, -1, -1, into));
    testing::spinEventLoop();
    EXPECT_EQ(entries(dir.path()), (QStringList{"into", "keep"}));
    EXPECT_EQ(entries(dir.filePath(QStringLiteral("keep"))), QStringList{"A001.CRM"});
    chooser->reject();
  }
}

// The chooser's box saying why a name was not taken, once it shows.
QMessageBox* refusalShown(QFileDialog* chooser) {
  QMessageBox* shown = nullptr;
  return testing::waitFor([&] {
    for (QMessageBox* box : chooser->findChildren<QMessageBox*>()) {
      if (box->isVisible()) shown = box;
    }
    return shown != nullptr;
  })
             ? shown
             : nullptr;
}

// A name editor open in `view` other than `before`, once one is.
QLineEdit* anotherEditor(QAbstractItemView* view, const QLineEdit* before) {
  QLineEdit* found = nullptr;
  return testing::waitFor([&] {
    for (QLineEdit* editor : view->viewport()->findChildren<QLineEdit*>()) {
      if (editor != before && editor->isVisible()) found = editor;
    }
    return found != nullptr;
  })
             ? found
             : nullptr;
}

// A name that cannot be taken renames and replaces nothing (renaming onto an
// empty folder would), and is never dropped silently: the chooser says why,
// then opens the editor again with what was typed. Clicking New Folder ends
// the edit as Return does; a quit ends the box as Escape would.
TEST(FileChoosers, ANameNotTakenIsSaidAndReplacesNothing) {
  enum class End { returnKey, newFolder };
  enum class Then { answer, quit };
  const struct {
    const char* typed;
    const char* says;
    End end;
    Then then;
  } cases[] = {
      {"empty", "chooser.name_taken", End::returnKey, Then::answer},
      {"link", "chooser.name_taken", End::returnKey, Then::answer},  // a link to nowhere
      {"..", "chooser.name_invalid", End::returnKey, Then::answer},
      {"empty", "chooser.name_taken", End::newFolder, Then::answer},
      {"empty", "chooser.name_taken", End::returnKey, Then::quit},
  };
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.typed +
                   (k.end == End::newFolder ? ", New Folder" : "") +
                   (k.then == Then::quit ? ", quit" : ""));
      QTemporaryDir dir;
      ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("empty")));
      ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("gone")), dir.filePath("link")));
      Hosts hosts;
      QPointer<QFileDialog> chooser = c.open(hosts);
      QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "empty");
      ASSERT_NE(view, nullptr);
      QLineEdit* editor = newFolder(chooser, view);
      ASSERT_NE(editor, nullptr);
      const QString made = editor->text();
      const QString typed = QString::fromLatin1(k.typed);
      editor->selectAll();
      QTest::keyClicks(editor, typed);
      if (k.end == End::returnKey) {
        QTest::keyClick(editor, Qt::Key_Return);
      } else {
        chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"))->click();
      }
      QPointer<QMessageBox> box = refusalShown(chooser);
      ASSERT_NE(box, nullptr) << "refused without a word";
      EXPECT_EQ(box->text(), kestrune::tr(QString::fromLatin1(k.says), typed, made));
      const QStringList before{made, "empty", "link"};
      EXPECT_EQ(entries(dir.path()), before);
      EXPECT_TRUE(QFileInfo(dir.filePath("link")).isSymLink());
      if (k.then == Then::quit) {
        QObject context;
        bool ended = false;
        ModalLoops::endThen(&context, [&] { ended = true; });
        ASSERT_TRUE(testing::waitFor([&] { return ended; }));
        EXPECT_TRUE(box.isNull() || !box->isVisible());
        EXPECT_TRUE(chooser.isNull() || !chooser->isVisible());
        testing::spinEventLoop();
        EXPECT_EQ(entries(dir.path()), before);
        continue;
      }
      box->button(QMessageBox::Ok)->click();
      // The editor again, holding what was typed, names the folder.
      QLineEdit* again = anotherEditor(view, nullptr);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->text(), typed);
      again->selectAll();
      QTest::keyClicks(again, QStringLiteral("named"));
      QTest::keyClick(again, Qt::Key_Return);
      EXPECT_TRUE(testing::waitFor([&] { return !renaming(view); }));
      testing::spinEventLoop();
      EXPECT_EQ(entries(dir.path()), (QStringList{"empty", "link", "named"}));
      chooser->reject();
    }
  }
}

// Return or Escape held in a name editor: the first press ends the edit,
// and its repeats and its release are the editor's, reaching nothing else of
// the chooser (Escape would close it, Return enter the folder). A new press
// is the chooser's again.
TEST(FileChoosers, AHeldKeyThatEndedANameEditReachesNothingElse) {
  const struct {
    const char* name;
    Qt::Key key;
    const char* text;
    bool named;
  } keys[] = {
      {"Return", Qt::Key_Return, "\r", true},
      {"Escape", Qt::Key_Escape, "\x1b", false},
  };
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const auto mode : {QFileDialog::Detail, QFileDialog::List}) {
      for (const auto& k : keys) {
        SCOPED_TRACE(std::string(c.name) +
                     (mode == QFileDialog::Detail ? ", detail, " : ", list, ") + k.name);
        QTemporaryDir dir;
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
        Hosts hosts;
        QPointer<QFileDialog> chooser = c.open(hosts);
        QAbstractItemView* view = openOn(chooser, dir.path(), mode, "keep");
        ASSERT_NE(view, nullptr);
        QLineEdit* editor = newFolder(chooser, view);
        ASSERT_NE(editor, nullptr);
        const QString made = editor->text();
        editor->selectAll();
        QTest::keyClicks(editor, QStringLiteral("held"));
        QWindow* window = chooser->windowHandle();
        ASSERT_NE(window, nullptr);
        const QString text = QString::fromLatin1(k.text);
        QTest::simulateEvent(window, true, k.key, {}, text, false);
        ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
        testing::spinEventLoop();
        for (int i = 0; i < 3; ++i) QTest::simulateEvent(window, true, k.key, {}, text, true);
        QTest::simulateEvent(window, false, k.key, {}, text, false);
        testing::spinEventLoop();
        ASSERT_FALSE(chooser.isNull());
        EXPECT_TRUE(chooser->isVisible());
        EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
        EXPECT_EQ(entries(dir.path()),
                  (QStringList{k.named ? QStringLiteral("held") : made, "keep"}));
        // Escape pressed again closes the chooser.
        const QPointer<QWindow> handle(window);
        QTest::simulateEvent(window, true, Qt::Key_Escape, {}, QStringLiteral("\x1b"), false);
        if (handle)
          QTest::simulateEvent(window, false, Qt::Key_Escape, {}, QStringLiteral("\x1b"), false);
        EXPECT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
      }
    }
  }
}

// A quit or a rebuild ends the chooser as Escape would, its name editor
// first: the editor would commit as it loses the focus.
TEST(FileChoosers, EndingWithANameEditorOpenRenamesNothing) {
  for (const Chooser& c : kChoosers) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
    Hosts hosts;
    QPointer<QFileDialog> chooser = c.open(hosts);
    QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "keep");
    ASSERT_NE(view, nullptr);
    QString made;
    if (c.output) {
      QLineEdit* editor = newFolder(chooser, view);
      ASSERT_NE(editor, nullptr);
      made = editor->text();
      editor->selectAll();
      QTest::keyClicks(editor, QStringLiteral("QUIT-RENAMED"));
    } else {
      view->edit(entry(view, QStringLiteral("keep")));
    }
    QObject context;
    bool ended = false;
    ModalLoops::endThen(&context, [&] { ended = true; });
    ASSERT_TRUE(testing::waitFor([&] { return ended; }));
    EXPECT_TRUE(chooser.isNull() || !chooser->isVisible());
    testing::spinEventLoop();
    QStringList expected{QStringLiteral("keep")};
    if (c.output) expected.prepend(made);
    EXPECT_EQ(entries(dir.path()), expected);
  }
}

// The language for a scope, English again after it.
class LanguageScope {
 public:
  explicit LanguageScope(AppLanguage::Choice choice) { testing::useLanguage(choice); }
  ~LanguageScope() { testing::useLanguage(AppLanguage::Choice::english); }
  LanguageScope(const LanguageScope&) = delete;
  LanguageScope& operator=(const LanguageScope&) = delete;
};

// The application's font at `points` for a scope, as it was after it.
class FontScope {
 public:
  explicit FontScope(int points) {
    QFont font = was_;
    font.setPointSize(points);
    QApplication::setFont(font);
  }
  ~FontScope() { QApplication::setFont(was_); }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  const QFont was_ = QApplication::font();
};

// The chooser's Choose (or Add, Watch) button.
QPushButton* chooseButton(QFileDialog* chooser) {
  auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  if (!buttons) return nullptr;
  for (QAbstractButton* button : buttons->buttons()) {
    if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
      return qobject_cast<QPushButton*>(button);
  }
  return nullptr;
}

// A click as the pointer makes it: the button takes the focus on the press,
// which ends an open name edit before the click lands.
void pointerClick(QWidget* widget) {
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// Answers the refusal once it is the active window, as a user does.
void answer(QMessageBox* box) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(box, testing::kWaitLimitMs));
  box->button(QMessageBox::Ok)->click();
}

// An output chooser open on a folder holding "keep", with New Folder's name
// editor open on the folder it made; what the chooser chooses is noted.
struct NamingNewFolder {
  QTemporaryDir dir;
  Hosts hosts;
  QPointer<QFileDialog> chooser;
  QAbstractItemView* view = nullptr;
  QPushButton* choose = nullptr;
  QLineEdit* field = nullptr;   // Directory
  QLineEdit* editor = nullptr;  // New Folder's
  QString made;                 // the name New Folder gave
  QStringList chosen;

  // False where a step failed.
  bool open(const Chooser& c, QFileDialog::ViewMode mode) {
    if (!QDir(dir.path()).mkpath(QStringLiteral("keep"))) return false;
    chooser = c.open(hosts);
    view = openOn(chooser, dir.path(), mode, "keep");
    if (!view) return false;
    QObject::connect(chooser, &QFileDialog::fileSelected,
                     [this](const QString& path) { chosen.append(path); });
    choose = chooseButton(chooser);
    field = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    editor = newFolder(chooser, view);
    if (!choose || !field || !editor) return false;
    made = editor->text();
    return true;
  }

  // Types `name` over what the editor holds.
  void type(const QString& name) const {
    editor->selectAll();
    QTest::keyClicks(editor, name);
  }
};

// Runs `run(way, n)` for each output chooser and each of `ways` (a name and
// a language each, a view mode where not the detail view), in the way's
// language, New Folder's editor open.
template <typename Ways, typename Run>
void eachNewFolder(const Ways& ways, const Run& run) {
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      const LanguageScope language(w.language);
      QFileDialog::ViewMode mode = QFileDialog::Detail;
      if constexpr (requires { w.mode; }) mode = w.mode;
      NamingNewFolder n;
      ASSERT_TRUE(n.open(c, mode));
      run(w, n);
    }
  }
}

// Choose clicked, Return in the Directory field or a double click on another
// entry while New Folder's editor holds a name the folder refuses: the
// refusal is said, the chooser stays with the editor open again on what was
// typed, and the folder is never chosen under the name it kept. Named at
// last, it is chosen by its new name.
TEST(FileChoosers, AcceptedWithARefusedNameSaysItAndChoosesNothing) {
  enum class Accept { chooseClicked, returnInField, doubleClick };
  const struct {
    const char* name;
    Accept how;
    QFileDialog::ViewMode mode;
    AppLanguage::Choice language;
  } ways[] = {
      {"Choose clicked, detail", Accept::chooseClicked, QFileDialog::Detail,
       AppLanguage::Choice::english},
      {"Choose clicked, list, Chinese", Accept::chooseClicked, QFileDialog::List,
       AppLanguage::Choice::chinese},
      {"Return in the field, detail, Chinese", Accept::returnInField, QFileDialog::Detail,
       AppLanguage::Choice::chinese},
      {"Return in the field, list", Accept::returnInField, QFileDialog::List,
       AppLanguage::Choice::english},
      {"double click, detail", Accept::doubleClick, QFileDialog::Detail,
       AppLanguage::Choice::english},
      {"double click, list, Chinese", Accept::doubleClick, QFileDialog::List,
       AppLanguage::Choice::chinese},
  };
  eachNewFolder(ways, [](const auto& w, NamingNewFolder& n) {
    n.type(QStringLiteral("keep"));
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    switch (w.how) {
      case Accept::chooseClicked: pointerClick(choose); break;
      case Accept::returnInField: QTest::keyClick(field, Qt::Key_Return); break;
      case Accept::doubleClick: {
        const QRect keep = view->visualRect(entry(view, QStringLiteral("keep")));
        ASSERT_TRUE(keep.isValid());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, keep.center());
        // As a pointer's double click ends.
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, keep.center());
        break;
      }
    }
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr) << "closed or refused without a word";
    EXPECT_EQ(box->text(), kestrune::tr(QStringLiteral("chooser.name_taken"), "keep", made));
    ASSERT_FALSE(chooser.isNull());
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(chosen, QStringList());
    EXPECT_EQ(entries(dir.path()), (QStringList{made, "keep"}));
    answer(box);
    QLineEdit* again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr) << "the editor did not open again";
    EXPECT_EQ(again->text(), QStringLiteral("keep"));
    EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());

    // Accepted once more with the refused name still there: said again.
    pointerClick(choose);
    box = refusalShown(chooser);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(chosen, QStringList());
    answer(box);
    again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr);

    again->selectAll();
    QTest::keyClicks(again, QStringLiteral("named"));
    pointerClick(choose);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
    EXPECT_EQ(entries(dir.path()), (QStringList{"keep", "named"}));
    EXPECT_EQ(chosen, QStringList{dir.filePath(QStringLiteral("named"))});
  });
}

// New Folder clicked while the folder made before is being named names that
// folder first, with what was typed, as a click elsewhere does. The new
// folder's editor holds its whole name selected, so typing replaces it, also
// once the file system model looks at the folder again; the selection stays
// on it, and the folder named last is the one chosen and stored.
TEST(FileChoosers, NewFolderAgainKeepsTheNameTypedForTheFirst) {
  const struct {
    const char* name;
    bool selectAll;  // Ctrl+A before the second name
    bool returnKey;  // the second name ended by Return before Choose
    QFileDialog::ViewMode mode;
    AppLanguage::Choice language;
  } ways[] = {
      {"typed over, Return, detail", false, true, QFileDialog::Detail,
       AppLanguage::Choice::english},
      {"Ctrl+A, Return, list, Chinese", true, true, QFileDialog::List,
       AppLanguage::Choice::chinese},
      {"typed over, Choose, list, Chinese", false, false, QFileDialog::List,
       AppLanguage::Choice::chinese},
      {"Ctrl+A, Choose, detail", true, false, QFileDialog::Detail, AppLanguage::Choice::english},
  };
  eachNewFolder(ways, [](const auto& w, NamingNewFolder& n) {
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    BoxWatch boxes;
    n.type(QStringLiteral("first"));
    chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"))->click();
    QLineEdit* second = anotherEditor(view, editor);
    ASSERT_NE(second, nullptr);
    // As the file system model tells of the new folder looked at.
    const QModelIndex shown = view->indexAt(second->geometry().center());
    ASSERT_TRUE(shown.isValid());
    Q_EMIT view->model()->dataChanged(shown, shown);
    EXPECT_FALSE(second->text().isEmpty());
    EXPECT_EQ(second->selectedText(), second->text()) << "typing would not replace the name";
    if (w.selectAll) QTest::keyClick(second, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(second, QStringLiteral("second"));
    if (w.returnKey) {
      QTest::keyClick(second, Qt::Key_Return);
      ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
      EXPECT_TRUE(testing::waitFor([&] {
        return chooser->selectedFiles() == QStringList{dir.filePath(QStringLiteral("second"))};
      })) << chooser->selectedFiles().join(u' ').toStdString();
    }
    pointerClick(choose);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
    EXPECT_EQ(entries(dir.path()), (QStringList{"first", "keep", "second"}));
    EXPECT_EQ(chosen, QStringList{dir.filePath(QStringLiteral("second"))});
    EXPECT_EQ(hosts.storedOutput(), dir.filePath(QStringLiteral("second")));
    EXPECT_EQ(boxes.questions, QStringList());
  });
}

// Whatever ends the edit of a name the new folder refused (Tab, Shift+Tab,
// the box's OK, a second New Folder), the folder stays refused until it is
// named: choosing it, or a path typed below it, says the refusal again and
// the chooser stays. Named at last, it is chosen by its new name.
TEST(FileChoosers, ARefusedFolderStaysRefusedHoweverItsEditEnds) {
  enum class End { tab, backtab, boxOk, newFolderAgain };
  const struct {
    const char* name;
    End end;
    QFileDialog::ViewMode mode;
    AppLanguage::Choice language;
  } ways[] = {
      {"Tab, detail", End::tab, QFileDialog::Detail, AppLanguage::Choice::english},
      {"Tab, list, Chinese", End::tab, QFileDialog::List, AppLanguage::Choice::chinese},
      {"Shift+Tab, detail, Chinese", End::backtab, QFileDialog::Detail,
       AppLanguage::Choice::chinese},
      {"the box's OK, list", End::boxOk, QFileDialog::List, AppLanguage::Choice::english},
      {"New Folder again, detail, Chinese", End::newFolderAgain, QFileDialog::Detail,
       AppLanguage::Choice::chinese},
  };
  eachNewFolder(ways, [](const auto& w, NamingNewFolder& n) {
    n.type(QStringLiteral("keep"));
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    const QString refusal = kestrune::tr(QStringLiteral("chooser.name_taken"), "keep", made);
    const Qt::Key key = w.end == End::tab       ? Qt::Key_Tab
                        : w.end == End::backtab ? Qt::Key_Backtab
                                                : Qt::Key_Return;
    QTest::keyClick(editor, key);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr) << "refused without a word";
    EXPECT_EQ(box->text(), refusal);
    answer(box);
    // The editor opens again on what was typed; Escape leaves the folder
    // as it is.
    QLineEdit* again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr) << "the editor did not open again";
    EXPECT_EQ(again->text(), QStringLiteral("keep"));
    QTest::keyClick(again, Qt::Key_Escape);
    ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
    if (w.end == End::newFolderAgain) {
      QLineEdit* second = newFolder(chooser, view);
      ASSERT_NE(second, nullptr);
      QTest::keyClick(second, Qt::Key_Escape);
      ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
    }

    // Chosen as it is, from inside it, then by a path typed below it: said
    // again each time, and named again where it is.
    enum class Accept { itself, inside, typedBelow };
    for (const Accept accept : {Accept::itself, Accept::inside, Accept::typedBelow}) {
      SCOPED_TRACE(accept == Accept::itself   ? "itself"
                   : accept == Accept::inside ? "from inside it"
                                              : "a path typed below it");
      if (accept == Accept::itself) {
        const QModelIndex unnamed = entry(view, made);
        ASSERT_TRUE(unnamed.isValid());
        view->selectionModel()->setCurrentIndex(
            unnamed, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        pointerClick(choose);
      } else if (accept == Accept::inside) {
        chooser->setDirectory(dir.filePath(made));
        field->clear();  // the folder shown is the choice
        ASSERT_TRUE(testing::waitFor([&] { return choose->isEnabled(); }));
        pointerClick(choose);
      } else {
        field->setText(made + QStringLiteral("/inner2"));
        QTest::keyClick(field, Qt::Key_Return);
      }
      box = refusalShown(chooser);
      ASSERT_NE(box, nullptr) << "chosen without a word";
      EXPECT_EQ(box->text(), refusal);
      ASSERT_FALSE(chooser.isNull());
      EXPECT_TRUE(chooser->isVisible());
      EXPECT_EQ(chosen, QStringList());
      answer(box);
      again = anotherEditor(view, nullptr);
      ASSERT_NE(again, nullptr);
      // As the file system model tells of the folder looked at again.
      const QModelIndex unnamed = entry(view, made);
      Q_EMIT view->model()->dataChanged(unnamed, unnamed);
      EXPECT_EQ(again->text(), QStringLiteral("keep"));
      EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
      if (accept != Accept::typedBelow) {
        QTest::keyClick(again, Qt::Key_Escape);
        ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
      }
    }

    again->selectAll();
    QTest::keyClicks(again, QStringLiteral("named"));
    QTest::keyClick(again, Qt::Key_Return);
    ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
    pointerClick(choose);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
    EXPECT_EQ(chosen, QStringList{dir.filePath(QStringLiteral("named"))});
  });
}

// Refuses "keep" for the folder whose name editor is `editor`: typed and
// ended with Return, the refusal answered, the editor that opens again closed
// with Escape.
void refuseKeep(NamingNewFolder& n, QLineEdit* editor) {
  editor->selectAll();
  QTest::keyClicks(editor, QStringLiteral("keep"));
  QTest::keyClick(editor, Qt::Key_Return);
  QPointer<QMessageBox> box = refusalShown(n.chooser);
  ASSERT_NE(box, nullptr);
  answer(box);
  QLineEdit* again = anotherEditor(n.view, nullptr);
  ASSERT_NE(again, nullptr);
  QTest::keyClick(again, Qt::Key_Escape);
  ASSERT_TRUE(testing::waitFor([&] { return !renaming(n.view); }));
}

// Selects the entry `name` and clicks Choose.
void chooseEntry(NamingNewFolder& n, const QString& name) {
  const QModelIndex shown = entry(n.view, name);
  ASSERT_TRUE(shown.isValid()) << name.toStdString();
  n.view->selectionModel()->setCurrentIndex(
      shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  pointerClick(n.choose);
}

// Two folders whose names were refused: the reopened editor of one, ended by
// Tab or Shift+Tab, names it and opens on the other, which Return names too.
// The chooser stays where it was (it would enter the row Return left
// current, which still has the old name), with the folder named last
// selected, and Choose returns it.
TEST(FileChoosers, TabOntoAnotherRefusedFolderThenReturnStaysWithItSelected) {
  const struct {
    const char* name;
    bool fromFirst;  // the editor reopened on the first folder, else the second
    Qt::Key key;
    QFileDialog::ViewMode mode;
    AppLanguage::Choice language;
  } ways[] = {
      {"Tab, detail", true, Qt::Key_Tab, QFileDialog::Detail, AppLanguage::Choice::english},
      {"Shift+Tab, list, Chinese", false, Qt::Key_Backtab, QFileDialog::List,
       AppLanguage::Choice::chinese},
  };
  eachNewFolder(ways, [](const auto& w, NamingNewFolder& n) {
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    refuseKeep(n, editor);
    QLineEdit* second = newFolder(chooser, view);
    ASSERT_NE(second, nullptr);
    const QString made2 = second->text();
    refuseKeep(n, second);
    const QString from = w.fromFirst ? made : made2;
    const QString other = w.fromFirst ? made2 : made;
    // Choose on it reopens its editor.
    chooseEntry(n, from);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr);
    answer(box);
    QLineEdit* again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr);
    again->selectAll();
    QTest::keyClicks(again, QStringLiteral("x1"));
    QTest::keyClick(again, w.key);
    QLineEdit* next = anotherEditor(view, again);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->text(), other);
    // Once the file system model has learnt of the first name (the row of
    // the old one removed, which ends the view's editing state).
    ASSERT_TRUE(testing::waitFor([&] {
      return entry(view, QStringLiteral("x1")).isValid() && !entry(view, from).isValid();
    }));
    ASSERT_EQ(openEditor(view), next);
    next->selectAll();
    QTest::keyClicks(next, QStringLiteral("x2"));
    QTest::keyClick(next, Qt::Key_Return);
    ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
    EXPECT_TRUE(testing::waitFor([&] {
      return chooser->selectedFiles() == QStringList{dir.filePath(QStringLiteral("x2"))};
    })) << chooser->selectedFiles().join(u' ').toStdString();
    EXPECT_EQ(QDir(chooser->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
    EXPECT_EQ(entries(dir.path()), (QStringList{"keep", "x1", "x2"}));
    pointerClick(choose);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
    EXPECT_EQ(chosen, QStringList{dir.filePath(QStringLiteral("x2"))});
  });
}

// A taken name freed outside the chooser: the next accept says what holds
// now, that the folder still has no name of its own, and the editor opens
// again on what was typed, which now names it.
TEST(FileChoosers, ATakenNameFreedOutsideIsNotSaidAsTaken) {
  const struct {
    const char* name;
    QFileDialog::ViewMode mode;
    AppLanguage::Choice language;
  } ways[] = {
      {"detail", QFileDialog::Detail, AppLanguage::Choice::english},
      {"list, Chinese", QFileDialog::List, AppLanguage::Choice::chinese},
  };
  eachNewFolder(ways, [](const auto&, NamingNewFolder& n) {
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    refuseKeep(n, editor);
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("keep")));
    chooseEntry(n, made);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr) << "chosen without a word";
    EXPECT_EQ(box->text(), kestrune::tr(QStringLiteral("chooser.still_unnamed"), made));
    ASSERT_FALSE(chooser.isNull());
    EXPECT_TRUE(chooser->isVisible());
    EXPECT_EQ(chosen, QStringList());
    answer(box);
    QLineEdit* again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), QStringLiteral("keep"));
    pointerClick(choose);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
    EXPECT_EQ(chosen, QStringList{dir.filePath(QStringLiteral("keep"))});
    EXPECT_EQ(hosts.storedOutput(), dir.filePath(QStringLiteral("keep")));
  });
}

// The refused folder removed outside while the refusal is shown: once
// answered, the chooser is active again, with no editor to open.
TEST(FileChoosers, ARefusalAnsweredAfterItsFolderWentGivesTheChooserBack) {
  const struct {
    const char* name;
    AppLanguage::Choice language;
  } ways[] = {{"detail", AppLanguage::Choice::english}};
  eachNewFolder(ways, [](const auto&, NamingNewFolder& n) {
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    n.type(QStringLiteral("keep"));
    QTest::keyClick(editor, Qt::Key_Return);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(QDir(dir.path()).rmdir(made));
    ASSERT_TRUE(testing::waitFor([&] { return !entry(view, made).isValid(); }));
    answer(box);
    EXPECT_TRUE(QTest::qWaitForWindowActive(chooser, testing::kWaitLimitMs));
    EXPECT_FALSE(renaming(view));
    EXPECT_EQ(entries(dir.path()), QStringList{"keep"});
  });
}

// Once an output chooser closes, however, the window that opened it is
// active again: with no window manager nothing else hands it back.
TEST(FileChoosers, TheOpenerIsActiveAgainOnceAnOutputChooserCloses) {
  enum class Close { choose, cancel, escape };
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const Close close : {Close::choose, Close::cancel, Close::escape}) {
      SCOPED_TRACE(std::string(c.name) + (close == Close::choose   ? ", Choose"
                                          : close == Close::cancel ? ", Cancel"
                                                                   : ", Escape"));
      QTemporaryDir dir;
      ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
      Hosts hosts;
      QPointer<QFileDialog> chooser = c.open(hosts);
      QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "keep");
      ASSERT_NE(view, nullptr);
      QPointer<QWidget> opener = chooser->parentWidget()->window();
      auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
      ASSERT_NE(buttons, nullptr);
      switch (close) {
        case Close::choose: pointerClick(chooseButton(chooser)); break;
        case Close::cancel: pointerClick(buttons->button(QDialogButtonBox::Cancel)); break;
        case Close::escape: QTest::keyClick(view, Qt::Key_Escape); break;
      }
      ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }));
      ASSERT_FALSE(opener.isNull());
      EXPECT_TRUE(QTest::qWaitForWindowActive(opener, testing::kWaitLimitMs));
      EXPECT_EQ(QApplication::activeWindow(), opener.data());
    }
  }
}

// Cancel pressed while the reopened editor holds a refused name: the press
// ends the edit, which is refused again, yet the click still cancels (a box
// shown before the release would take it), and nothing is chosen.
TEST(FileChoosers, CancelWithARefusedNameChoosesNothing) {
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    SCOPED_TRACE(c.name);
    NamingNewFolder n;
    ASSERT_TRUE(n.open(c, QFileDialog::Detail));
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("keep"));
    QTest::keyClick(editor, Qt::Key_Return);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr);
    answer(box);
    ASSERT_NE(anotherEditor(view, nullptr), nullptr);

    auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* cancel = buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
    ASSERT_NE(cancel, nullptr);
    QSignalSpy finished(chooser.data(), &QDialog::finished);
    // Through the window, as the pointer's press and release come.
    const QPointer<QWindow> window(chooser->windowHandle());
    const QPoint at = cancel->mapTo(chooser, cancel->rect().center());
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    QCoreApplication::sendPostedEvents();  // what the press set off
    if (window) QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    ASSERT_TRUE(testing::waitFor([&] { return chooser.isNull() || !chooser->isVisible(); }))
        << "Cancel did not cancel";
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().first().toInt(), QDialog::Rejected);
    EXPECT_EQ(chosen, QStringList());
    EXPECT_EQ(entries(dir.path()), (QStringList{made, "keep"}));
  }
}

// A name the file system refuses is said with that rename's own reason in
// the application's language, the name shortened so the box stays a
// readable width. Where the disk takes no flags on a rename (FUSE mounts say
// EINVAL to them), the plain rename that follows gives the reason; nothing
// is renamed a second time to learn it. Named at last, there too.
TEST(FileChoosers, ARenameTheFileSystemRefusesSaysWhyInAReadableBox) {
  const struct {
    const char* name;
    QString typed;
    AppLanguage::Choice language;
    const char* reason;
    // What renames to the typed name answer, 0 and 0 for the disk's own;
    // renames to any other name are those of a disk that takes no flags.
    int flagged;
    int plain;
  } cases[] = {
      {"300 letters", QString(300, u'a'), AppLanguage::Choice::english,
       "the name is too long for this disk", 0, 0},
      {"100 Chinese characters", QString(100, u'資'), AppLanguage::Choice::chinese,
       "名稱對這個磁碟來說太長", 0, 0},
      {"a full disk that takes no flags", QString(200, u'b'), AppLanguage::Choice::chinese,
       "磁碟已滿", EINVAL, ENOSPC},
      {"a read-only disk", QString(150, u'c'), AppLanguage::Choice::english,
       "the disk is read-only", EROFS, 0},
  };
  eachNewFolder(cases, [](const auto& k, NamingNewFolder& n) {
    auto& [dir, hosts, chooser, view, choose, field, editor, made, chosen] = n;
    QStringList renames;
    const bool faked = k.flagged != 0;
    if (faked) {
      FileChoosers::FolderCalls calls;
      calls.rename = [&](const char* from, const char* to, unsigned flags) {
        const QString name = QFileInfo(QFile::decodeName(to)).fileName();
        renames.append(QFileInfo(QFile::decodeName(from)).fileName() + u'>' + name +
                       (flags != 0 ? QStringLiteral(" flags") : QString()));
        errno = name != k.typed ? EINVAL : flags != 0 ? k.flagged : k.plain;
        if (flags == 0 && name != k.typed) return ::rename(from, to);
        return -1;
      };
      FileChoosers::setFolderCalls(chooser, calls);
    }
    editor->setText(k.typed);
    QTest::keyClick(editor, Qt::Key_Return);
    QPointer<QMessageBox> box = refusalShown(chooser);
    ASSERT_NE(box, nullptr);
    const QString text = box->text();
    EXPECT_TRUE(text.contains(QString::fromUtf8(k.reason))) << text.toStdString();
    EXPECT_TRUE(text.contains(made)) << text.toStdString();
    EXPECT_FALSE(text.contains(k.typed)) << "the whole name is shown";
    const int letter = box->fontMetrics().averageCharWidth();
    EXPECT_LT(box->width(), 80 * letter) << box->width() << " px wide";
    EXPECT_EQ(entries(dir.path()), (QStringList{made, "keep"}));
    if (faked) {
      QStringList tried{made + u'>' + k.typed + QStringLiteral(" flags")};
      if (k.plain != 0) tried.append(made + u'>' + k.typed);
      EXPECT_EQ(renames, tried);
      renames.clear();
    }
    answer(box);
    QLineEdit* again = anotherEditor(view, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), k.typed);
    again->setText(QStringLiteral("named"));
    QTest::keyClick(again, Qt::Key_Return);
    ASSERT_TRUE(testing::waitFor([&] { return !renaming(view); }));
    EXPECT_EQ(entries(dir.path()), (QStringList{"keep", "named"}));
    if (faked) {
      EXPECT_EQ(renames, (QStringList{made + ">named flags", made + ">named"}));
    }
    chooser->reject();
  });
}

// New Folder where no folder can be made says why, and makes nothing.
TEST(FileChoosers, NewFolderThatCannotBeMadeSaysWhy) {
  const struct {
    int error;
    AppLanguage::Choice language;
    const char* reason;
  } cases[] = {
      {EROFS, AppLanguage::Choice::english, "chooser.reason_read_only"},
      {EACCES, AppLanguage::Choice::chinese, "chooser.reason_not_permitted"},
  };
  for (const Chooser& c : kChoosers) {
    if (!c.output) continue;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.reason);
      const LanguageScope language(k.language);
      QTemporaryDir dir;
      ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
      Hosts hosts;
      QPointer<QFileDialog> chooser = c.open(hosts);
      QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "keep");
      ASSERT_NE(view, nullptr);
      FileChoosers::FolderCalls calls;
      calls.makeFolder = [&](const char*) {
        errno = k.error;
        return -1;
      };
      FileChoosers::setFolderCalls(chooser, calls);
      chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"))->click();
      QPointer<QMessageBox> box = refusalShown(chooser);
      ASSERT_NE(box, nullptr) << "nothing said";
      EXPECT_EQ(box->text(), kestrune::tr(QStringLiteral("chooser.make_failed"),
                                          QFileInfo(dir.path()).fileName(),
                                          kestrune::tr(QString::fromLatin1(k.reason))));
      answer(box);
      EXPECT_FALSE(renaming(view));
      EXPECT_EQ(entries(dir.path()), QStringList{"keep"});
      chooser->reject();
    }
  }
}

// The detail view's Type, Size and Date Modified columns speak the
// application's language in every chooser, whatever the system's (Qt's own
// Chinese translation lacks the type words; it takes sizes and dates from
// the system's locale), and the whole date shows at the chooser's first
// size.
TEST(FileChoosers, DetailColumnsFollowTheLanguage) {
  const struct {
    const char* entry;
    const char* zh;
    const char* en;
  } types[] = {
      {"keep", "資料夾", "Folder"},
      {"A001.CRM", "CRM 檔案", "CRM File"},
      {"notes", "檔案", "File"},
  };
  static const QRegularExpression numericDate(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"));
  for (const Chooser& c : kChoosers) {
    for (const auto language : {AppLanguage::Choice::chinese, AppLanguage::Choice::english}) {
      const bool chinese = language == AppLanguage::Choice::chinese;
      SCOPED_TRACE(std::string(c.name) + (chinese ? ", Chinese" : ", English"));
      const LanguageScope scope(language);
      // Larger than the font Qt sized the columns for.
      const FontScope font(14);
      QTemporaryDir dir;
      ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("keep")));
      ASSERT_TRUE(testing::writeFile(dir.filePath(QStringLiteral("A001.CRM")), "clip"));
      ASSERT_TRUE(testing::writeFile(dir.filePath(QStringLiteral("notes"))));
      Hosts hosts;
      QPointer<QFileDialog> chooser = c.open(hosts);
      QAbstractItemView* view = openOn(chooser, dir.path(), QFileDialog::Detail, "keep");
      ASSERT_NE(view, nullptr);
      int seen = 0;
      for (const auto& t : types) {
        const QString name = QString::fromLatin1(t.entry);
        const QModelIndex shown = entry(view, name);
        if (!shown.isValid()) continue;  // not listed by this chooser
        ++seen;
        SCOPED_TRACE(t.entry);
        const auto text = [&](int column) {
          QString found;
          EXPECT_TRUE(testing::waitFor([&] {
            found = shown.siblingAtColumn(column).data().toString();
            return !found.isEmpty();
          }));
          return found;
        };
        EXPECT_EQ(text(2), QString::fromUtf8(chinese ? t.zh : t.en));
        EXPECT_TRUE(numericDate.match(text(3)).hasMatch()) << text(3).toStdString();
        const QFileInfo info(dir.filePath(name));
        if (info.isFile()) {
          EXPECT_EQ(text(1), Format::byteCount(static_cast<quint64>(info.size())));
        }
      }
      EXPECT_GE(seen, 1);
      // At the chooser's first size the whole date shows.
      auto* tree = qobject_cast<QTreeView*>(view);
      ASSERT_NE(tree, nullptr);
      EXPECT_GE(tree->columnWidth(3), view->sizeHintForColumn(3));
      EXPECT_LE(tree->header()->sectionViewportPosition(3) + tree->columnWidth(3),
                tree->viewport()->width())
          << "past the view's edge";
      chooser->reject();
    }
  }
}

}  // namespace
}  // namespace kestrune
