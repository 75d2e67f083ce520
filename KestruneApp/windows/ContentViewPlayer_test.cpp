// The H.265 player inside the main window's content.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/BottomBar.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/windows/InlineDevelopPreview.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class MainWindowPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = testing::probedClip("A.CRM");
    b = testing::probedClip("B.CRM");
    queue.setItems_testonly({a, b});
    ASSERT_TRUE(queue.switchFormat(OutputFormat::hevc));
    services.queue = &queue;
    services.previewEngine = engine;
    view = std::make_unique<ContentView>(services);
    view->resize(1360, 800);
    view->show();
  }
  void TearDown() override {
    engine->answerEverything();
    view.reset();
    testing::settle();
  }
  void select(const QueueItem& item) { view->selection().set({item.id}, item.id, item.id); }

  std::shared_ptr<testing::DevelopTestEngine> engine =
      std::make_shared<testing::DevelopTestEngine>();
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  AppServices services;
  std::unique_ptr<ContentView> view;
  QueueItem a, b;
};

TEST_F(MainWindowPlayerTest, ReturnOpensThePlayerWhichTakesTheKeysAndBackCloses) {
  select(a);
  EXPECT_TRUE(view->handleQueueKey(QueueKey::enter));
  ASSERT_TRUE(view->inlinePlayer());
  EXPECT_TRUE(view->inlinePlayer()->isVisible());
  EXPECT_EQ(view->previewedItem()->id, a.id);
  // The queue's keys stand aside while the player is shown.
  EXPECT_FALSE(view->handleQueueKey(QueueKey::down));
  EXPECT_FALSE(view->handleQueueKey(QueueKey::player));
  // Return is the player's Apply, not the window's Start.
  EXPECT_FALSE(view->handleQueueKey(QueueKey::enter));
  EXPECT_FALSE(queue.isRunning());
  ASSERT_TRUE(view->inlinePlayer()->view()->backButton());
  view->inlinePlayer()->view()->backButton()->click();
  testing::settle();
  EXPECT_EQ(view->inlinePlayer(), nullptr);
  EXPECT_FALSE(view->previewedItem());
}

TEST_F(MainWindowPlayerTest, NextClipKeepsTheHostAndCarriesTheView) {
  select(a);
  view->handleQueueKey(QueueKey::enter);
  InlineDevelopPreview* host = view->inlinePlayer();
  ASSERT_TRUE(host && host->model());
  host->model()->setZoom(PreviewZoom::percent(100));
  QPointer<DevelopPreviewModel> first = host->model();
  EXPECT_TRUE(host->view()->handleKey(PreviewKey::nextClip));
  testing::settle();
  ASSERT_EQ(view->inlinePlayer(), host);
  EXPECT_EQ(host->model()->clip(), b.source);
  EXPECT_EQ(host->model()->zoom(), PreviewZoom::percent(100));
  if (first) {
    EXPECT_TRUE(first->isDetached());
  }
}

// Keys as the user types them: each clip change rebuilds the player's view
// (and its key monitor) inside the handling of the key.
TEST_F(MainWindowPlayerTest, EachClipKeyStepsOneClipAndNewWindowOpensTheClipShown) {
  const QueueItem c = testing::probedClip("C.CRM");
  queue.setItems_testonly({a, b, c});
  WindowRegistry registry;
  registry.setPreviewFactory([](const QUrl&) -> QWidget* { return new QWidget; });
  services.windows = &registry;
  view = std::make_unique<ContentView>(services);
  view->resize(1360, 800);
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
  select(a);
  ASSERT_TRUE(view->handleQueueKey(QueueKey::enter));
  ASSERT_TRUE(view->inlinePlayer());
  testing::settle();

  testing::stepClipsByKeys(view.get(),
                           {
                               {Qt::Key_Down, Qt::NoModifier, &b},
                               {Qt::Key_Down, Qt::NoModifier, &c},
                               {Qt::Key_Up, Qt::NoModifier, &b},
                               {Qt::Key_Up, Qt::NoModifier, &a},
                               {Qt::Key_BracketRight, Qt::ControlModifier, &b},
                               {Qt::Key_BracketRight, Qt::ControlModifier, &c},
                               {Qt::Key_BracketLeft, Qt::ControlModifier, &b},
                           },
                           [&](const QueueItem& shown, const std::string& key) {
                             ASSERT_TRUE(view->inlinePlayer() && view->inlinePlayer()->model());
                             EXPECT_EQ(view->inlinePlayer()->model()->clip(), shown.source) << key;
                           });
  ASSERT_FALSE(HasFatalFailure());
  // On B now: New Window opens B, not A where the player started.
  ASSERT_TRUE(view->inlinePlayer()->view()->newWindowButton());
  view->inlinePlayer()->view()->newWindowButton()->click();
  EXPECT_TRUE(registry.previewWindow(b.source));
  EXPECT_FALSE(registry.previewWindow(a.source));
  // After a click on › the button follows again.
  view->inlinePlayer()->view()->nextButton()->click();
  testing::settle();
  view->inlinePlayer()->view()->newWindowButton()->click();
  EXPECT_TRUE(registry.previewWindow(c.source));
  engine->answerEverything();
  view.reset();
  registry.closeAll();
  testing::settle();
}

TEST_F(MainWindowPlayerTest, CompressorKeySwitchesTheFormatAndClosesThePlayer) {
  select(a);
  view->handleQueueKey(QueueKey::enter);
  ASSERT_TRUE(view->inlinePlayer());
  QPointer<DevelopPreviewModel> model = view->inlinePlayer()->model();
  EXPECT_TRUE(view->inlinePlayer()->view()->handleKey(PreviewKey::showCompressor));
  EXPECT_EQ(queue.format(), OutputFormat::raw);
  EXPECT_EQ(view->inlinePlayer(), nullptr);
  if (model) {
    EXPECT_TRUE(model->isDetached());
  }
  testing::settle();
  EXPECT_FALSE(view->inlinePlayer());
}

TEST_F(MainWindowPlayerTest, ClosesWhenTheClipLeavesTheQueue) {
  select(b);
  view->handleQueueKey(QueueKey::enter);
  ASSERT_TRUE(view->inlinePlayer());
  queue.remove({b.id});
  EXPECT_EQ(view->inlinePlayer(), nullptr);
}

TEST_F(MainWindowPlayerTest, ApplyReturnsToTheList) {
  select(a);
  view->handleQueueKey(QueueKey::enter);
  ASSERT_TRUE(view->inlinePlayer());
  ASSERT_TRUE(
      testing::waitUntil([&] { return view->inlinePlayer()->model()->asShot().has_value(); }));
  testing::settle();
  auto* panel = view->inlinePlayer()->view()->panel();
  ASSERT_TRUE(panel->applyButton());
  panel->applyButton()->click();
  testing::settle();
  EXPECT_EQ(view->inlinePlayer(), nullptr);
}

}  // namespace
}  // namespace kestrune
