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
#include "KestruneApp/windows/PreviewWindow.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

const bool kApp = testing::installWidgetApplication();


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

}  // namespace
}  // namespace kestrune
