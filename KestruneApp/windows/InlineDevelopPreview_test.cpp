#include "KestruneApp/windows/InlineDevelopPreview.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/AdjustmentRow.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using testing::DevelopTestEngine;
using testing::settle;
using testing::waitUntil;

QueueItem readyItem(const QString& name, quint32 frames = 96) {
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile("/clips/" + name));
  ClipInfo info;
  info.width = 1920;
  info.height = 1080;
  info.frames = frames;
  info.fps = 24;
  info.codec = ClipCodec::crm;
  item.info = info;
  item.state = QueueItem::State::ready();
  return item;
}

class InlinePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = readyItem("A.CRM");
    b = readyItem("B.CRM", 40);
    queue.setItems_testonly({a, b});
  }
  void TearDown() override {
    engine->answerEverything();
    host.reset();
    settle();
  }
  void open(const QueueItem& item) {
    InlineDevelopPreview::Inputs inputs;
    inputs.queue = &queue;
    inputs.engine = engine;
    inputs.item = item;
    inputs.onClose = [this] { ++closed; };
    host = std::make_unique<InlineDevelopPreview>(inputs);
    host->resize(1200, 700);
    host->show();
    settle();
  }
  const QueueItem& inQueue(const QUuid& id) {
    for (const QueueItem& i : queue.items())
      if (i.id == id) return i;
    static QueueItem none;
    return none;
  }

  std::shared_ptr<DevelopTestEngine> engine = std::make_shared<DevelopTestEngine>();
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  QueueItem a, b;
  std::unique_ptr<InlineDevelopPreview> host;
  int closed = 0;
};

TEST_F(InlinePlayerTest, BuildsOnFirstShowAndAgainOnlyForANewSource) {
  open(a);
  ASSERT_TRUE(host->model());
  DevelopPreviewModel* first = host->model();
  first->setZoom(PreviewZoom::percent(200));
  first->setFrame(10);
  host->setItem(a, std::nullopt);
  EXPECT_EQ(host->model(), first);
  EXPECT_EQ(first->frame(), 10);

  QPointer<DevelopPreviewModel> old = first;
  host->setItem(b, std::nullopt);
  ASSERT_NE(host->model(), first);
  EXPECT_EQ(host->model()->clip(), b.source);
  EXPECT_EQ(host->model()->zoom(), PreviewZoom::percent(200));
  EXPECT_EQ(host->model()->frame(), 20);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->isDetached());
}

TEST_F(InlinePlayerTest, NoModelWithoutClipInformation) {
  QueueItem probing = QueueItem::manual(QUrl::fromLocalFile("/clips/C.CRM"));
  open(probing);
  EXPECT_EQ(host->model(), nullptr);
}

TEST_F(InlinePlayerTest, AdjustmentsAreTheQueueItemsReadByIdAndWrittenThroughTheQueue) {
  open(a);
  auto* binding = host->adjustments();
  ClipAdjustments edit;
  edit.exposure = 0.5;
  binding->set(edit);
  EXPECT_EQ(inQueue(a.id).adjustments, edit);
  EXPECT_TRUE(inQueue(b.id).adjustments.isAsShot());
  host->view()->panel()->temperatureRow()->moveSlider(6012);
  EXPECT_EQ(inQueue(a.id).adjustments.kelvin, 6000);
  EXPECT_EQ(binding->get().kelvin, 6000);
  // Once the item is gone, reads fall back to the item as given; writes do nothing.
  queue.remove({a.id});
  EXPECT_EQ(binding->get(), a.adjustments);
  binding->set(edit);
  EXPECT_EQ(queue.items().size(), 1u);
}

TEST_F(InlinePlayerTest, WhiteBalanceGoesToTheItemItWasAskedForReadFreshAtReplyTime) {
  open(a);
  auto writer = host->adjustments()->pickTarget();
  // Meanwhile another edit lands on A.
  ClipAdjustments meanwhile;
  meanwhile.exposure = -1;
  queue.setAdjustments(meanwhile, a.id);
  writer([](ClipAdjustments& x) {
    x.kelvin = 4100;
    x.tint = 5;
  });
  EXPECT_EQ(inQueue(a.id).adjustments.kelvin, 4100);
  EXPECT_EQ(inQueue(a.id).adjustments.exposure, -1);
  EXPECT_TRUE(inQueue(b.id).adjustments.isAsShot());
}

TEST_F(InlinePlayerTest, WhiteBalanceForAnItemGoneOrWithAnotherSourceIsDropped) {
  open(a);
  auto writer = host->adjustments()->pickTarget();
  QueueItem changed = inQueue(a.id);
  changed.source = QUrl::fromLocalFile("/clips/Other.CRM");
  queue.setItems_testonly({changed, b});
  writer([](ClipAdjustments& x) { x.kelvin = 4100; });
  EXPECT_EQ(inQueue(a.id).adjustments.kelvin, std::nullopt);
  EXPECT_EQ(inQueue(b.id).adjustments.kelvin, std::nullopt);
  queue.setItems_testonly({b});
  writer([](ClipAdjustments& x) { x.kelvin = 4100; });
  EXPECT_EQ(inQueue(b.id).adjustments.kelvin, std::nullopt);
}

TEST_F(InlinePlayerTest, SteppingToAnotherClipBeforeTheReplyNeverChangesThatClip) {
  open(a);
  DevelopPreviewModel* onA = host->model();
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() >= 1; }));
  engine->answerDevelop();
  ASSERT_TRUE(waitUntil([&] { return !onA->image().isNull(); }));
  settle();
  onA->setPickingWhiteBalance(true);
  const QPointF centre = host->view()->canvas()->pictureRect().center();
  QTest::mouseClick(host->view()->canvas(), Qt::LeftButton, {}, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 1; }));
  host->setItem(inQueue(b.id), std::nullopt);
  engine->answerWhiteBalance(WhiteBalanceResult{3300, 9, 0, 0});
  settle(50);
  EXPECT_TRUE(inQueue(b.id).adjustments.isAsShot());
  EXPECT_FALSE(host->model()->isMeasuringWhiteBalance());
}

TEST_F(InlinePlayerTest, DroppedPlayerIsSilencedAndLeavesTheHelperAlone) {
  open(a);
  DevelopPreviewModel* onA = host->model();
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  engine->answerDevelop();
  ASSERT_TRUE(waitUntil([&] { return !onA->image().isNull(); }));
  onA->setPlaybackRate(8);
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  const size_t sent = engine->developCount();
  const qint64 frame = onA->frame();
  QPointer<DevelopPreviewModel> old = onA;

  host->setItem(inQueue(b.id), std::nullopt);  // a clip change drops A's player
  ASSERT_TRUE(old);
  EXPECT_EQ(old->playbackRate(), 0);
  engine->answerDevelop(DevelopTestEngine::image(4, 4, 1));
  settle(50);
  // Only B's own first request follows; A asks for nothing more.
  for (size_t i = sent; i < engine->developCount(); ++i)
    EXPECT_EQ(engine->developRequest(i).clip, b.source);
  if (old) {
    EXPECT_EQ(old->frame(), frame);
  }

  // Closing the host while B develops: nothing lands anywhere.
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  host->model()->setPlaybackRate(1);
  host.reset();
  const size_t after = engine->developCount();
  engine->answerDevelop();
  settle(50);
  EXPECT_EQ(engine->developCount(), after);
}

TEST_F(InlinePlayerTest, RunningAndDoneItemsAreReadOnly) {
  QueueItem running = inQueue(a.id);
  running.state = QueueItem::State::running({});
  ClipAdjustments set;
  set.kelvin = 4000;
  running.adjustments = set;
  queue.setItems_testonly({running, b});
  open(running);
  ASSERT_TRUE(waitUntil([&] { return host->model()->asShot().has_value(); }));
  settle();
  auto* panel = host->view()->panel();
  EXPECT_TRUE(panel->readOnlyCaption()->isVisible());
  EXPECT_EQ(panel->readOnlyCaption()->text(), tr("develop.locked_running"));
  panel->temperatureRow()->moveSlider(7000);
  host->adjustments()->set(ClipAdjustments{});
  EXPECT_EQ(inQueue(a.id).adjustments, set);
  // Viewing still works.
  EXPECT_TRUE(host->view()->handleKey(PreviewKey::stepForward));

  QueueItem done = inQueue(a.id);
  done.state = QueueItem::State::done({});
  queue.setItems_testonly({done, b});
  settle();
  EXPECT_EQ(panel->readOnlyCaption()->text(), tr("develop.locked_done"));
  QueueItem ready = inQueue(a.id);
  ready.state = QueueItem::State::ready();
  queue.setItems_testonly({ready, b});
  settle();
  EXPECT_FALSE(panel->readOnlyCaption()->isVisible());
  EXPECT_TRUE(panel->temperatureRow()->slider()->isEnabled());
}

TEST_F(InlinePlayerTest, ApplyIsTheCloseActionInTheMainWindow) {
  open(a);
  ASSERT_TRUE(waitUntil([&] { return host->model()->asShot().has_value(); }));
  settle();
  ASSERT_TRUE(host->view()->panel()->applyButton());
  host->view()->panel()->applyButton()->click();
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace kestrune
