#include "KestruneApp/windows/MainWindow.h"

#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QMenuBar>
#include <QPointer>
#include <QRegularExpression>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/windows/MissingEngineView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

struct Fixture {
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  WindowRegistry registry;
  AppServices services;
  QStringList shown;
  int contentsMade = 0;
  int quits = 0;

  Fixture() {
    testing::useLanguage(AppLanguage::Choice::english);
    services.queue = &queue;
    services.previewEngine = std::make_shared<testing::GatedPreviewEngine>();
    services.windows = &registry;
    services.language = &AppLanguage::shared();
    registry.registerFactory("settings", [this] {
      shown.append("settings");
      return new QWidget;
    });
  }
  std::unique_ptr<MainWindow> make() {
    return std::make_unique<MainWindow>(
        services,
        [this](const AppServices&, QWidget* parent) {
          ++contentsMade;
          auto* content = new QWidget(parent);
          content->setObjectName("content");
          return content;
        },
        MainWindow::Commands{.quit = [this] { ++quits; }});
  }
};

// The titles as shown, without their Alt+letter marks ("&File", "檔案(&F)").
QStringList menuTitles(QMainWindow& window) {
  static const QRegularExpression mark(QStringLiteral("\\(&.\\)|&"));
  QStringList titles;
  for (QAction* a : window.menuBar()->actions()) {
    if (a->isVisible()) titles.append(a->text().remove(mark));
  }
  return titles;
}

QAction* findAction(QMainWindow& window, const QKeySequence& shortcut) {
  for (QAction* a : window.menuBar()->findChildren<QAction*>()) {
    if (a->shortcut() == shortcut) return a;
  }
  return nullptr;
}

TEST(MainWindow, TitleSizesAndMenus) {
  Fixture f;
  auto window = f.make();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantoc"));
  EXPECT_EQ(window->size(), QSize(1360, 760));
  EXPECT_EQ(window->content()->minimumSize(), QSize(980, 520));
  EXPECT_EQ(menuTitles(*window), (QStringList{"File", "Edit", "Language", "Window"}));

  const struct {
    QKeySequence shortcut;
    const char* text;
  } commands[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_O), "Add…"},
      {QKeySequence(Qt::CTRL | Qt::Key_W), "Close Window"},
      {QKeySequence(Qt::CTRL | Qt::Key_Q), "Quit Vantoc"},
      {QKeySequence(Qt::CTRL | Qt::Key_Comma), "Settings…"},
  };
  for (const auto& c : commands) {
    QAction* action = findAction(*window, c.shortcut);
    ASSERT_NE(action, nullptr) << c.text;
    EXPECT_EQ(action->text(), QString::fromUtf8(c.text));
  }
  findAction(*window, QKeySequence(Qt::CTRL | Qt::Key_Comma))->trigger();
  EXPECT_EQ(f.shown, QStringList{"settings"});
  findAction(*window, QKeySequence(Qt::CTRL | Qt::Key_Q))->trigger();
  EXPECT_EQ(f.quits, 1);
}

TEST(MainWindow, MinimumHeightWithoutPreviewEngine) {
  Fixture f;
  f.services.previewEngine.reset();
  EXPECT_EQ(f.make()->content()->minimumSize(), QSize(980, 360));
  f.services.queue = nullptr;
  auto window = f.make();
  EXPECT_NE(qobject_cast<MissingEngineView*>(window->content()), nullptr);
  EXPECT_EQ(window->content()->minimumSize(), QSize(980, 360));
}

TEST(MainWindow, LanguageMenuRebuildsContentAndKeepsTheQueue) {
  Fixture f;
  auto window = f.make();
  window->show();
  QPointer<QWidget> before = window->content();
  auto* dialog = new QDialog(window.get());
  dialog->show();
  QPointer<QDialog> openDialog(dialog);
  bool dialogClosedWhileContentLived = false;
  QObject::connect(dialog, &QDialog::rejected,
                   [&] { dialogClosedWhileContentLived = !before.isNull(); });

  QMenu* language = nullptr;
  for (QMenu* m : window->menuBar()->findChildren<QMenu*>()) {
    if (m->title() == "&Language") language = m;
  }
  ASSERT_NE(language, nullptr);
  QStringList rows;
  QAction* chinese = nullptr;
  for (QAction* a : language->actions()) {
    rows.append(a->text());
    if (a->text() == QStringLiteral("中文")) chinese = a;
  }
  EXPECT_EQ(rows, (QStringList{"Auto", "中文", "English"}));
  EXPECT_TRUE(language->actions()[2]->isChecked());

  chinese->trigger();
  ASSERT_TRUE(testing::waitFor([&] { return before.isNull(); }));
  EXPECT_TRUE(dialogClosedWhileContentLived);
  EXPECT_FALSE(openDialog && openDialog->isVisible());
  EXPECT_EQ(f.contentsMade, 2);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vantoc"));
  EXPECT_EQ(menuTitles(*window), (QStringList{"檔案", "編輯", "語言", "視窗"}));
  EXPECT_EQ(AppLanguage::shared().choice(), AppLanguage::Choice::chinese);
  testing::useLanguage(AppLanguage::Choice::english);
  ASSERT_TRUE(testing::waitFor([&] { return menuTitles(*window).first() == "File"; }));
}

// One Add command (Ctrl+O), with the one Add dialog: a clip or a folder
// alike, titled for what it does.
TEST(MainWindow, AddPassesWhatWasChosenToTheQueue) {
  const struct { bool folder; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Fixture f;
    QTemporaryDir dir;
    const QString clip = dir.filePath("A001_C001.CRM");
    ASSERT_TRUE(testing::writeFile(clip, "clip"));
    auto window = f.make();
    window->show();
    EXPECT_EQ(findAction(*window, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O)), nullptr);
    QAction* add = findAction(*window, QKeySequence(Qt::CTRL | Qt::Key_O));
    ASSERT_NE(add, nullptr);
    add->trigger();
    auto* dialog = window->findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add"));
    if (auto* types = dialog->findChild<QWidget*>(QStringLiteral("fileTypeCombo"))) {
      EXPECT_TRUE(types->isHidden());
    }
    dialog->selectFile(c.folder ? dir.path() : clip);
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(testing::waitFor([&] { return !f.queue.items().isEmpty(); })) << c.folder;
    EXPECT_EQ(f.queue.items().first().source, QUrl::fromLocalFile(clip));
  }
}

TEST(MainWindow, OptionalCommandsAppearWithTheirWindows) {
  Fixture f;
  f.registry.registerFactory("about", [] { return new QWidget; });
  f.registry.registerFactory("watch", [] { return new QWidget; });
  auto window = f.make();
  EXPECT_EQ(menuTitles(*window), (QStringList{"File", "Edit", "Language", "Window", "Help"}));
  QAction* about = nullptr;
  for (QAction* a : window->menuBar()->findChildren<QAction*>()) {
    if (a->text() == QStringLiteral("About Vantoc")) about = a;
  }
  ASSERT_NE(about, nullptr);
  // Without a watch manager the Watch Folders command is there but disabled.
  QAction* watch = findAction(*window, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_W));
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(watch->isEnabled());
}

TEST(MainWindow, WatchFoldersIsThereDisabledWithoutAnEngine) {
  Fixture f;  // no watch window can be made: no engine, no watch manager
  auto window = f.make();
  QAction* watch = findAction(*window, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_W));
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->text(), QStringLiteral("Watch Folders…"));
  EXPECT_FALSE(watch->isEnabled());
}

}  // namespace
}  // namespace kestrune
