#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/SettingsBar.h"
#include "KestruneApp/windows/AddClipsDialog.h"
#include "KestruneApp/windows/AddWatchFolderDialog.h"
#include "KestruneCore/queue/CompressionQueue.h"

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
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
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

}  // namespace
}  // namespace kestrune
