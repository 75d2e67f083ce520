#include "KestruneApp/widgets/BottomBar.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using State = QueueItem::State;

QueueItem item(State state, quint64 in = 0, quint64 out = 0) {
  QueueItem it = QueueItem::manual(QUrl::fromLocalFile("/clips/A.CRM"));
  it.state = state.is(State::Kind::done) ? State::done({in, out, 1, 1, 1, "x"}) : std::move(state);
  return it;
}

TEST(BottomBarTexts, Describe) {
  EXPECT_EQ(BottomBar::describe({0.12, 1, 3, 20}),
            QStringLiteral("1 of 3 · 12% · about 20 s left"));
  EXPECT_EQ(BottomBar::describe({0.37, 3, 10, 252}),
            QStringLiteral("3 of 10 · 37% · about 4 min 12 s left"));
  EXPECT_EQ(BottomBar::describe({0, 1, 2, std::nullopt}), QStringLiteral("1 of 2 · 0%"));
  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_EQ(BottomBar::describe({0.5, 2, 4, std::nullopt}), QString::fromUtf8("第 2／4 個 · 50%"));
  testing::useLanguage(AppLanguage::Choice::english);
}

TEST(BottomBarTexts, Summary) {
  auto engine = std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue(engine);
  struct Case {
    const char* name;
    QList<QueueItem> items;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"three pending",
       {item(State::ready()), item(State::ready()), item(State::ready())},
       "3 clips pending"},
      {"probing ones do not count",
       {item(State::ready()), item(State::probing())},
       "1 clips pending"},
      {"all failed", {item(State::failed("x")), item(State::failed("y"))}, "0 clips pending"},
      {"finished",
       {item(State::done({}), 6'000'000'000, 4'500'000'000),
        item(State::done({}), 4'000'000'000, 3'000'000'000)},
       "Finished 10 GB → 7.5 GB, saved 2.5 GB"},
      {"grew",
       {item(State::done({}), 1'000'000, 1'200'000)},
       "Finished 1 MB → 1.2 MB, saved Zero KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.setItems_testonly(c.items);
    EXPECT_EQ(BottomBar::summary(queue), QString::fromUtf8(c.want));
  }
}

class BottomBarTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  QTemporaryDir dir;
};

TEST_F(BottomBarTest, ButtonsFollowTheQueue) {
  BottomBar bar(queue);
  EXPECT_EQ(bar.statusText(), QString());
  EXPECT_FALSE(bar.clearButton()->isEnabled());
  EXPECT_FALSE(bar.runButton()->isEnabled());
  EXPECT_EQ(bar.runButton()->text(), QStringLiteral("Start Compressing"));
  queue.setFormat(OutputFormat::hevc);
  EXPECT_EQ(bar.runButton()->text(), QStringLiteral("Start Converting"));
  queue.setItems_testonly({item(State::failed("x"))});
  EXPECT_FALSE(bar.runButton()->isEnabled());
  // Met another writer of its output: a new run tries it again.
  queue.setItems_testonly({item(State::failed("x", true))});
  EXPECT_TRUE(bar.runButton()->isEnabled());
  queue.setItems_testonly({item(State::ready()), item(State::failed("x"))});
  EXPECT_TRUE(bar.runButton()->isEnabled());
  EXPECT_TRUE(bar.clearButton()->isEnabled());
  EXPECT_EQ(bar.statusText(), QStringLiteral("1 clips pending"));
  EXPECT_EQ(bar.runButton()->focusPolicy(), Qt::NoFocus);
}

TEST_F(BottomBarTest, StartRunsAndCtrlPeriodStops) {
  const QString clip = dir.filePath("A001.CRM");
  QFile(clip).open(QIODevice::WriteOnly);
  QueueItem it = QueueItem::manual(QUrl::fromLocalFile(clip));
  it.info = testing::FakeCompressionEngine::defaultClip();
  it.state = State::ready();
  queue.setItems_testonly({it, item(State::done({}), 10, 5)});

  QWidget window;
  auto* bar = new BottomBar(queue, {}, &window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  ASSERT_TRUE(bar->startIfEnabled());
  ASSERT_TRUE(engine->waitForBlockedJobs(1) ||
              testing::waitFor([&] { return engine->blockedJobs() == 1; }));
  EXPECT_EQ(bar->runButton()->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(bar->clearButton()->isEnabled());  // even with a finished item
  EXPECT_FALSE(bar->startIfEnabled());
  EXPECT_TRUE(bar->statusText().startsWith(QStringLiteral("1 of ")));

  QTest::keyClick(&window, Qt::Key_Period, Qt::ControlModifier);
  ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning(); }));
  EXPECT_TRUE(queue.items().first().state.is(State::Kind::ready));
  EXPECT_EQ(bar->runButton()->text(), QStringLiteral("Start Compressing"));
}

TEST_F(BottomBarTest, NoticeTakesTheSummarysPlaceAndActionsHide) {
  BottomBar bar(queue);
  bar.show();
  QFile(dir.filePath("notes.txt")).open(QIODevice::WriteOnly);
  queue.add({QUrl::fromLocalFile(dir.filePath("notes.txt"))});
  ASSERT_TRUE(testing::waitFor([&] { return queue.notice().has_value(); }));
  EXPECT_EQ(bar.statusText(), *queue.notice());
  bar.setShowsActions(false);
  EXPECT_FALSE(bar.runButton()->isVisible());
}

TEST_F(BottomBarTest, FeedbackAndWatchButtonsOpenTheirWindows) {
  QStringList opened;
  BottomBar bar(queue, [&](const QString& id) { opened << id; });
  EXPECT_EQ(bar.feedbackButton()->text(), QStringLiteral("Send Feedback…"));
  EXPECT_EQ(bar.watchButton()->text(), QStringLiteral("Watch Folders…"));
  bar.feedbackButton()->click();
  bar.watchButton()->click();
  EXPECT_EQ(opened, (QStringList{"feedback", "watch"}));
  BottomBar withoutWindows(queue);
  EXPECT_TRUE(withoutWindows.feedbackButton()->isHidden());
  EXPECT_TRUE(withoutWindows.watchButton()->isHidden());
}

TEST_F(BottomBarTest, AWindowNoticeShowsUntilTheQueueHasNews) {
  BottomBar bar(queue);
  bar.show();
  bar.showNotice(QStringLiteral("No file manager is available to show this item"));
  EXPECT_EQ(bar.statusText(), QStringLiteral("No file manager is available to show this item"));
  QFile(dir.filePath("notes.txt")).open(QIODevice::WriteOnly);
  queue.add({QUrl::fromLocalFile(dir.filePath("notes.txt"))});
  ASSERT_TRUE(testing::waitFor([&] { return queue.notice().has_value(); }));
  EXPECT_EQ(bar.statusText(), *queue.notice());
}

// Add… opens a dialog for files and folders alike, named for what it does,
// in the folder used last time.
TEST_F(BottomBarTest, AddOpensAFilesAndFoldersDialogWhereTheLastOneWas) {
  BottomBar bar(queue);
  bar.show();
  QDir(dir.path()).mkdir(QStringLiteral("clips"));
  const QString folder = dir.filePath(QStringLiteral("clips"));
  for (int round = 0; round < 2; ++round) {
    bar.addButton()->click();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(testing::waitFor([&] {
      dialog = bar.window()->findChild<QFileDialog*>();
      return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Add"));
    EXPECT_NE(dialog->windowTitle(), QStringLiteral("Find Directory"));
    for (const char* hidden : {"fileTypeCombo", "fileTypeLabel"}) {
      if (auto* w = dialog->findChild<QWidget*>(QLatin1String(hidden))) {
        EXPECT_FALSE(w->isVisible()) << hidden;
      }
    }
    if (round == 0) {
      dialog->setDirectory(folder);
      QMetaObject::invokeMethod(dialog, &QDialog::accept);
    } else {
      EXPECT_EQ(dialog->directory().absolutePath(), QDir(folder).absolutePath());
      dialog->reject();
    }
    QTest::qWait(10);
  }
}

}  // namespace
}  // namespace kestrune
