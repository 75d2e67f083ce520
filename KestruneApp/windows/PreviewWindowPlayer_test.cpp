// The H.265 player in a clip's own preview window.
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/windows/InlineDevelopPreview.h"
#include "KestruneApp/windows/PreviewView.h"
#include "KestruneApp/windows/PreviewWindow.h"
#include <QToolButton>
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(PreviewWindowPlayer, ShowsThePlayerWhileTheOutputIsHevcAndApplyClosesTheWindow) {
  auto engine = std::make_shared<testing::DevelopTestEngine>();
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  const QueueItem a = testing::probedClip("A.CRM");
  const QueueItem b = testing::probedClip("B.CRM");
  queue.setItems_testonly({a, b});
  ASSERT_TRUE(queue.switchFormat(OutputFormat::hevc));
  QPointer<PreviewWindow> window = new PreviewWindow(a.source, &queue, engine, nullptr);
  window->show();
  ASSERT_TRUE(window->player());
  InlineDevelopPreview* host = window->player();
  ASSERT_TRUE(host->view());
  // No back and no new-window button in a window of its own.
  EXPECT_EQ(host->view()->backButton(), nullptr);
  EXPECT_EQ(host->view()->newWindowButton(), nullptr);
  EXPECT_TRUE(host->view()->compressorButton());

  // Next clip: the same host, a new model on B.
  EXPECT_TRUE(host->view()->handleKey(PreviewKey::nextClip));
  testing::settle();
  EXPECT_EQ(window->player(), host);
  EXPECT_EQ(host->model()->clip(), b.source);

  // The compressor key switches the format; the window shows the compression preview.
  EXPECT_TRUE(host->view()->handleKey(PreviewKey::showCompressor));
  EXPECT_EQ(queue.format(), OutputFormat::raw);
  EXPECT_EQ(window->player(), nullptr);
  ASSERT_TRUE(queue.switchFormat(OutputFormat::hevc));
  ASSERT_TRUE(window->player());

  ASSERT_TRUE(testing::waitUntil([&] { return window->player()->model()->asShot().has_value(); }));
  testing::settle();
  ASSERT_TRUE(window->player()->view()->panel()->applyButton());
  window->player()->view()->panel()->applyButton()->click();
  testing::settle();
  EXPECT_TRUE(!window || !window->isVisible());
  engine->answerEverything();
  delete window.data();
  testing::settle();
}

// Each clip key steps one clip although the player's view is rebuilt for
// every clip inside the key's handling.
TEST(PreviewWindowPlayer, EachClipKeyStepsOneClip) {
  auto engine = std::make_shared<testing::DevelopTestEngine>();
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  const QueueItem a = testing::probedClip("A.CRM");
  const QueueItem b = testing::probedClip("B.CRM");
  const QueueItem c = testing::probedClip("C.CRM");
  queue.setItems_testonly({a, b, c});
  ASSERT_TRUE(queue.switchFormat(OutputFormat::hevc));
  auto window = std::make_unique<PreviewWindow>(a.source, &queue, engine, nullptr);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), testing::kWaitLimitMs));
  ASSERT_TRUE(window->player());
  testing::settle();
  testing::stepClipsByKeys(window.get(),
                           {
                               {Qt::Key_Down, Qt::NoModifier, &b},
                               {Qt::Key_Down, Qt::NoModifier, &c},
                               {Qt::Key_Up, Qt::NoModifier, &b},
                               {Qt::Key_BracketLeft, Qt::ControlModifier, &a},
                               {Qt::Key_BracketRight, Qt::ControlModifier, &b},
                           },
                           [&](const QueueItem& shown, const std::string& key) {
                             ASSERT_TRUE(window->player() && window->player()->model());
                             EXPECT_EQ(window->player()->model()->clip(), shown.source) << key;
                             EXPECT_EQ(window->clip(), shown.source) << key;
                           });
  ASSERT_FALSE(HasFatalFailure());
  engine->answerEverything();
  window.reset();
  testing::settle();
}

// The window's compression preview switches to the player and back, by the
// Player button and by the P and C keys.
TEST(PreviewWindowPlayer, CompressionPreviewSwitchesToThePlayerAndBack) {
  auto engine = std::make_shared<testing::DevelopTestEngine>();
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  const QueueItem a = testing::probedClip("A.CRM");
  queue.setItems_testonly({a});
  ASSERT_EQ(queue.format(), OutputFormat::raw);
  auto window = std::make_unique<PreviewWindow>(a.source, &queue, engine, nullptr);
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), testing::kWaitLimitMs));
  ASSERT_TRUE(window->view());
  ASSERT_TRUE(window->view()->playerButton());
  EXPECT_EQ(window->player(), nullptr);

  window->view()->playerButton()->click();
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  ASSERT_TRUE(window->player());
  testing::settle();
  auto key = [&](Qt::Key k) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window.get();
    QTest::keyClick(target, k);
    testing::settle();
  };
  key(Qt::Key_C);
  EXPECT_EQ(queue.format(), OutputFormat::raw);
  EXPECT_EQ(window->player(), nullptr);
  key(Qt::Key_P);
  EXPECT_EQ(queue.format(), OutputFormat::hevc);
  EXPECT_TRUE(window->player());
  key(Qt::Key_C);
  EXPECT_EQ(queue.format(), OutputFormat::raw);
  EXPECT_TRUE(window->view()->isVisible());
  engine->answerEverything();
  window.reset();
  testing::settle();
}

}  // namespace
}  // namespace kestrune
