#include "KestruneApp/windows/PreviewWindow.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QToolButton>

#include "KestruneApp/AppServices.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/PreviewTestSupport_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include "KestruneApp/windows/InlinePreview.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/AppLanguage.h"

namespace kestrune {
namespace {

using testing::GatedPreviewEngine;

KESTRUNE_WIDGET_TESTS();

class PreviewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    engine->setOpen(true);
    // Five probed clips and a sixth still probing.
    QList<QueueItem> items;
    for (int i = 1; i <= 6; ++i) {
      const QString path = folder.filePath(QString("A00%1_<i>clip<i>.CRM").arg(i));
      ASSERT_TRUE(testing::writeFile(path, QByteArray(64, 'x')));
      QueueItem item = QueueItem::manual(QUrl::fromLocalFile(path));
      if (i <= 5) {
        item.info = testing::clipInfoOf(40 + i * 20);
        item.state = QueueItem::State::ready();
      }
      items.append(item);
      clips.append(item.source);
    }
    queue.setItems_testonly(items);
  }
  void TearDown() override {
    queue.stop();
    engine->setOpen(true);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }

  bool idle(PreviewModel* model) {
    return testing::waitFor([&] { return model && !model->isRendering(); });
  }

  QTemporaryDir folder;
  std::shared_ptr<testing::FakeCompressionEngine> compressor =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{compressor};
  std::shared_ptr<GatedPreviewEngine> engine = std::make_shared<GatedPreviewEngine>();
  ViewSettings settings{std::make_shared<MemoryStore>()};
  QList<QUrl> clips;
};

// --- Preview window -------------------------------------------------------------

TEST_F(PreviewHostTest, WindowNavigatesOverTheProbedClips) {
  struct Case {
    int clip;
    int position;
    bool previous;
    bool next;
  };
  for (const Case& c : {Case{2, 3, true, true}, Case{0, 1, false, true}, Case{4, 5, true, false}}) {
    SCOPED_TRACE(c.clip);
    PreviewWindow window(clips[c.clip], &queue, engine, &settings);
    const auto navigation = window.navigation();
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->position, c.position);
    EXPECT_EQ(navigation->count, 5);
    EXPECT_EQ(bool(navigation->previous), c.previous);
    EXPECT_EQ(bool(navigation->next), c.next);
  }
  PreviewWindow probing(clips[5], &queue, engine, &settings);
  EXPECT_FALSE(probing.navigation());
}

TEST_F(PreviewHostTest, NextKeepsTheWindowsAmountAndZoomAndRetitles) {
  PreviewWindow window(clips[2], &queue, engine, &settings);
  EXPECT_EQ(window.size(), QSize(1100, 760));
  EXPECT_EQ(window.windowTitle(), QString("A003_<i>clip<i>.CRM"));
  ASSERT_NE(window.model(), nullptr);
  window.model()->setAmount(CompressionAmount::preset(Preset::strong));
  window.model()->setZoom(PreviewZoom::percent(200));
  window.model()->setViewPixelSize(1000, 600);
  QPointer<PreviewModel> old = window.model();

  QSignalSpy moved(&window, &PreviewWindow::clipChanged);
  window.navigation()->next();
  EXPECT_EQ(window.clip(), clips[3]);
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(window.windowTitle(), QString("A004_<i>clip<i>.CRM"));
  PreviewModel* model = window.model();
  EXPECT_EQ(model->clip(), clips[3]);
  EXPECT_EQ(model->amount(), CompressionAmount::preset(Preset::strong));  // not the main window's
  EXPECT_EQ(queue.setting().amount, CompressionAmount::preset(Preset::light));
  EXPECT_EQ(model->zoom(), PreviewZoom::percent(200));
  EXPECT_EQ(model->frame(), 120 / 2);
  EXPECT_EQ(window.view()->model(), model);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->isDetached());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old);
}

TEST_F(PreviewHostTest, ApplySetsOnlyTheAmountAndCloses) {
  CompressionSetting main = queue.setting();
  main.resolution = OutputResolution::uhd4K;
  queue.setSetting(main);
  auto* window = new PreviewWindow(clips[0], &queue, engine, &settings);
  QPointer<PreviewWindow> alive(window);
  window->show();
  QPushButton* apply = window->view()->footer()->applyButton();
  ASSERT_TRUE(apply->isEnabled());
  window->model()->setAmount(CompressionAmount::preset(Preset::strong));
  apply->click();
  EXPECT_EQ(queue.setting().amount, CompressionAmount::preset(Preset::strong));
  EXPECT_EQ(queue.setting().resolution, OutputResolution::uhd4K);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(alive);  // closed and gone
}

TEST_F(PreviewHostTest, NoApplyDuringARun) {
  PreviewWindow window(clips[0], &queue, engine, &settings);
  QPushButton* apply = window.view()->footer()->applyButton();
  queue.start();
  ASSERT_TRUE(queue.isRunning());
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ(apply->toolTip(),
            QString("The main window is compressing; settings can change after it finishes"));
  window.model()->setAmount(CompressionAmount::preset(Preset::strong));
  apply->click();
  EXPECT_EQ(queue.setting().amount, CompressionAmount::preset(Preset::light));
  EXPECT_TRUE(window.isVisible() || !window.testAttribute(Qt::WA_WState_ExplicitShowHide));
  queue.stop();
  ASSERT_TRUE(testing::waitFor([&] { return !queue.isRunning(); }));
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(apply->toolTip(),
            QString("Set the main window's compression to the one chosen here and close this "
                    "window (Return)"));
}

TEST_F(PreviewHostTest, AClipNotQueuedShowsThatItIsGoneAndARemovedOneKeepsItsPreview) {
  PreviewWindow stranger(QUrl::fromLocalFile("/elsewhere/B001.CRM"), &queue, engine, &settings);
  EXPECT_EQ(stranger.windowTitle(), QString("B001.CRM"));
  auto* stack = stranger.findChild<QStackedLayout*>();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->currentWidget(), stranger.unavailableView());
  EXPECT_EQ(stranger.unavailableView()->title(), QString("This clip is no longer in the queue"));

  PreviewWindow window(clips[1], &queue, engine, &settings);
  QList<QueueItem> rest = queue.items();
  rest.removeAt(1);
  queue.setItems_testonly(rest);
  EXPECT_NE(window.model(), nullptr);
  EXPECT_EQ(window.findChild<QStackedLayout*>()->currentWidget(), window.view());
  EXPECT_TRUE(window.view()->navigationControls()->isHidden());
}

TEST_F(PreviewHostTest, ALanguageChangeStartsTheWindowOverWithTheMainAmount) {
  engine->setOpen(false);
  PreviewWindow window(clips[2], &queue, engine, &settings, &AppLanguage::shared());
  window.resize(1100, 760);
  window.show();
  ASSERT_TRUE(testing::waitForRenders(*engine, 1));  // a render in flight for the old model
  QPointer<PreviewModel> old = window.model();
  old->setAmount(CompressionAmount::preset(Preset::strong));
  QPointer<PreviewView> oldView = window.view();

  testing::useLanguage(AppLanguage::Choice::chinese);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old);
  EXPECT_FALSE(oldView);
  ASSERT_NE(window.model(), nullptr);
  EXPECT_EQ(window.model()->amount(), CompressionAmount::preset(Preset::light));
  EXPECT_EQ(window.view()->frameLabel()->toolTip().left(3), QString("第幾幀"));
  testing::useLanguage(AppLanguage::Choice::english);

  engine->setOpen(true);  // the old render answers into nothing
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);
  EXPECT_EQ(window.view()->model(), window.model());
}

TEST_F(PreviewHostTest, AWindowClosedWhileItsClipRenders) {
  engine->setOpen(false);
  auto* window = new PreviewWindow(clips[0], &queue, engine, &settings);
  QPointer<PreviewWindow> alive(window);
  window->show();
  ASSERT_TRUE(testing::waitForRenders(*engine, 1));
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(alive);
  engine->setOpen(true);  // the answer comes back to nothing
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);
}

TEST_F(PreviewHostTest, TitlesShowNamesAsPlainText) {
  const QString path = folder.filePath("Take [*] & <b>1<b>.CRM");
  PreviewWindow window(QUrl::fromLocalFile(path), &queue, engine, &settings);
  EXPECT_EQ(window.windowTitle(), QString("Take [*][*] & <b>1<b>.CRM"));
}

TEST_F(PreviewHostTest, FactoryMakesAWindowForTheClip) {
  AppServices services;
  services.queue = &queue;
  services.previewEngine = engine;
  services.viewSettings = &settings;
  std::unique_ptr<QWidget> made(PreviewWindow::factory(services)(clips[0]));
  auto* window = qobject_cast<PreviewWindow*>(made.get());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->clip(), clips[0]);
}

TEST_F(PreviewHostTest, OpeningAClipAgainRaisesTheWindowThatShowsIt) {
  AppServices services;
  services.queue = &queue;
  services.previewEngine = engine;
  services.viewSettings = &settings;
  WindowRegistry registry;
  registry.setPreviewFactory(PreviewWindow::factory(services));
  auto* first = qobject_cast<PreviewWindow*>(registry.showPreview(clips[0]));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(registry.showPreview(clips[0]), first);
  first->navigation()->next();  // the window moves on to the second clip
  EXPECT_EQ(registry.showPreview(clips[1]), first);
  QWidget* again = registry.showPreview(clips[0]);
  EXPECT_NE(again, first);
  EXPECT_EQ(registry.openWindows().size(), 2);
  registry.closeAll();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(registry.openWindows().isEmpty());
}

// --- Inline preview -------------------------------------------------------------

TEST_F(PreviewHostTest, InlineStepsToTheNextClipWithTheSameView) {
  InlinePreview host(&queue, engine, &settings);
  QSignalSpy navigate(&host, &InlinePreview::navigateRequested);
  host.showClip(clips[0]);
  ASSERT_NE(host.model(), nullptr);
  PreviewModel* first = host.model();
  first->setViewPixelSize(1000, 500);
  first->setMode(PreviewModel::Mode::sigma);
  first->setSplitPosition(0.3);
  first->setZoom(PreviewZoom::percent(200));
  first->pan(300, 100);
  EXPECT_EQ(host.view()->footer()->applyButton(), nullptr);

  ASSERT_TRUE(host.view()->handleKey({PreviewKey::nextClip, false}));
  QCoreApplication::processEvents();
  ASSERT_EQ(navigate.count(), 1);
  EXPECT_EQ(navigate.at(0).at(0).toUrl(), clips[1]);
  host.showClip(clips[1]);
  PreviewModel* second = host.model();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->mode(), PreviewModel::Mode::sigma);
  EXPECT_DOUBLE_EQ(second->splitPosition(), 0.3);
  EXPECT_EQ(second->zoom(), PreviewZoom::percent(200));
  EXPECT_EQ(second->centerX(), 0.5);
  EXPECT_EQ(second->frame(), 80 / 2);
  EXPECT_EQ(host.navigation()->position, 2);

  second->step(3);
  host.showClip(clips[1]);  // the same clip again keeps the model and its frame
  EXPECT_EQ(host.model(), second);
  EXPECT_EQ(second->frame(), 43);
  host.showClip(clips[5]);  // still probing: what is shown stays
  EXPECT_EQ(host.model(), second);
}

TEST_F(PreviewHostTest, InlineFollowsTheQueuesAmountOnly) {
  InlinePreview host(&queue, engine, &settings);
  host.showClip(clips[0]);
  CompressionSetting setting = queue.setting();
  setting.amount = CompressionAmount::preset(Preset::medium);
  queue.setSetting(setting);
  EXPECT_EQ(host.model()->amount(), CompressionAmount::preset(Preset::medium));
  setting.resolution = OutputResolution::uhd4K;  // RAW previews stay at the original size
  queue.setSetting(setting);
  EXPECT_EQ(host.model()->resolution(), OutputResolution::original);
  QSignalSpy requests(host.model(), &PreviewModel::requestChanged);
  DevelopSetting develop = queue.develop();
  develop.constantBitrate = !develop.constantBitrate;
  queue.setDevelop(develop);
  EXPECT_EQ(requests.count(), 0);
}

TEST_F(PreviewHostTest, InlineSignalsCloseAndNewWindow) {
  WindowRegistry registry;
  int made = 0;
  registry.setPreviewFactory([&](const QUrl&) -> QWidget* {
    ++made;
    return new QWidget;
  });
  InlinePreview host(&queue, engine, &settings, &registry);
  host.showClip(clips[2]);
  QSignalSpy closed(&host, &InlinePreview::closeRequested);
  QSignalSpy opened(&host, &InlinePreview::openInWindowRequested);
  ASSERT_NE(host.view()->backButton(), nullptr);
  host.view()->backButton()->click();
  ASSERT_NE(host.view()->newWindowButton(), nullptr);
  host.view()->newWindowButton()->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0).at(0).toUrl(), clips[2]);
  EXPECT_EQ(made, 1);
  EXPECT_NE(registry.previewWindow(clips[2]), nullptr);

  QSignalSpy switched(&host, &InlinePreview::switchModeRequested);
  ASSERT_TRUE(host.view()->handleKey({PreviewKey::showPlayer, false}));
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  EXPECT_EQ(switched.count(), 1);
  registry.closeAll();
  settings.setLayout(QueueLayout::grid);  // the Back icon follows the layout; no crash
}

// The old clip's late picture never shows under the new clip's name, and
// freeing the host or the old model mid-render touches nothing freed.
TEST_F(PreviewHostTest, ALateResultOfTheOldClipLandsNowhere) {
  auto host = std::make_unique<InlinePreview>(&queue, engine, &settings);
  host->resize(1000, 700);
  host->showClip(clips[0]);  // hidden: no size yet, so no render; the timecode load passes
  ASSERT_TRUE(testing::waitFor(
      [&] { return engine->calls().count(GatedPreviewEngine::Call::developInfo) == 1; }));
  engine->setOpen(false);
  host->show();
  ASSERT_TRUE(testing::waitForRenders(*engine, 1));  // the oldest ticket at the gate
  EXPECT_EQ(engine->renderRequests().at(0).clip, clips[0]);

  host->showClip(clips[1]);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the old model is freed
  PreviewModel* now = host->model();
  EXPECT_EQ(host->view()->clipNameLabel()->fileName(), clips[1].fileName());
  ASSERT_TRUE(testing::waitForRenders(*engine, 2));
  EXPECT_EQ(engine->renderRequests().at(1).clip, clips[1]);

  testing::replyWith(*engine, testing::resultOf(40, 20));  // clip 0's late answer
  QTest::qWait(50);
  EXPECT_TRUE(now->after().isNull());
  EXPECT_EQ(now->sourceFrameBytes(), 0u);
  EXPECT_EQ(host->view()->canvas()->shown().content, PreviewCanvas::Shown::Content::spinner);

  host.reset();  // the window closes while clip 1 renders
  engine->setOpen(true);
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);
}

// Clips changed faster than the engine answers, the host freed mid-render:
// every late answer must find nothing (run under the sanitizers too).
TEST_F(PreviewHostTest, RapidClipChangesAndAFreedHost) {
  engine->setOpen(true);
  auto host = std::make_unique<InlinePreview>(&queue, engine, &settings);
  host->resize(900, 600);
  host->show();
  for (int round = 0; round < 60; ++round) {
    host->showClip(clips[round % 5]);
    host->model()->step(round % 3);
    if (round % 4 == 0) QCoreApplication::processEvents();
    if (round % 7 == 0) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  PreviewModel* last = host->model();
  ASSERT_TRUE(testing::waitFor([&] { return last->lastRendered() == last->request(); }));
  EXPECT_EQ(last->clip(), clips[59 % 5]);
  EXPECT_EQ(engine->renderRequests().back().clip, clips[59 % 5]);
  host->showClip(clips[0]);
  host.reset();
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);
}

}  // namespace
}  // namespace kestrune
