#include "KestruneApp/preview/ThumbnailStore.h"

#include <QColorSpace>
#include <QSignalSpy>
#include <QThreadPool>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

using Call = testing::GatedPreviewEngine::Call;
using Look = ThumbnailStore::Look;

QueueItem probedItem(const QString& name, quint32 frames = 10) {
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/") + name));
  item.info = ClipInfo{.width = 1920, .height = 1080, .frames = frames};
  item.state = QueueItem::State::ready();
  return item;
}

Look developedLook(double exposure = 0) {
  ClipAdjustments adjustments;
  adjustments.exposure = exposure;
  return Look::develop(adjustments, ClipCodec::crm);
}

// A store over a gated engine; the gate starts closed. Every call still held
// at the gate is let through before the store goes, so no thread waits for
// ever.
struct StoreFixture {
  std::shared_ptr<testing::GatedPreviewEngine> engine =
      std::make_shared<testing::GatedPreviewEngine>();
  std::unique_ptr<ThumbnailStore> store = std::make_unique<ThumbnailStore>(engine);

  StoreFixture() {
    engine->setThumbnailResult(testing::GatedPreviewEngine::picture(16, 9));
    engine->setDevelopFrameResult(testing::GatedPreviewEngine::picture(16, 9));
  }
  ~StoreFixture() {
    engine->setOpen(true);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    store.reset();
  }
  // Lets the render in flight answer and waits until the store has taken it.
  bool completeOne() {
    if (!engine->waitForWaiting(1)) return false;
    const int before = engine->calls().size();
    const auto flying = store->inFlight();
    engine->releaseOne();
    return testing::waitFor(
        [&] { return store->inFlight() != flying || engine->calls().size() > before; });
  }
  bool settle() {
    engine->setOpen(true);
    return testing::waitFor([&] { return !store->inFlight() && store->pending().isEmpty(); });
  }
};

TEST(ThumbnailStore, ItemWithoutClipInformationRendersNothing) {
  StoreFixture f;
  QueueItem item = probedItem(QStringLiteral("a.CRM"));
  item.info.reset();
  f.store->request(item, Look::asShot());
  EXPECT_FALSE(f.store->inFlight());
  EXPECT_TRUE(f.store->pending().isEmpty());
  EXPECT_FALSE(f.store->frame(item.source));
  QTest::qWait(20);
  EXPECT_TRUE(f.engine->calls().isEmpty());
}

TEST(ThumbnailStore, SameLookTwiceRendersOnce) {
  StoreFixture f;
  const QueueItem item = probedItem(QStringLiteral("a.CRM"));
  f.store->request(item, Look::asShot());
  f.store->request(item, Look::asShot());
  ASSERT_TRUE(f.settle());
  f.store->request(item, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls(), QList<Call>{Call::thumbnail});
  EXPECT_TRUE(f.store->hasImage(item.source));
}

TEST(ThumbnailStore, RendersOneAtATimeInRequestOrder) {
  StoreFixture f;
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  const QueueItem b = probedItem(QStringLiteral("b.CRM"));
  const QueueItem c = probedItem(QStringLiteral("c.CRM"));
  f.store->request(a, Look::asShot());
  f.store->request(b, Look::asShot());
  f.store->request(c, Look::asShot());
  f.store->request(b, developedLook());  // keeps its place
  ASSERT_TRUE(f.engine->waitForWaiting(1));
  QTest::qWait(20);
  EXPECT_EQ(f.engine->waiting(), 1);
  EXPECT_EQ(f.store->inFlight(), a.source);
  EXPECT_EQ(f.store->pending(), (QList<QUrl>{b.source, c.source}));
  ASSERT_TRUE(f.completeOne());
  ASSERT_TRUE(f.engine->waitForWaiting(1));
  EXPECT_EQ(f.engine->waiting(), 1);
  EXPECT_EQ(f.store->inFlight(), b.source);
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls(), (QList<Call>{Call::thumbnail, Call::developFrame, Call::thumbnail}));
  EXPECT_EQ(f.engine->thumbnailClips(), (QList<QUrl>{a.source, c.source}));
}

TEST(ThumbnailStore, MiddleFrameAndDevelopedRequest) {
  struct Case {
    quint32 frames;
    qint64 frame;
  };
  for (const Case& c : {Case{101, 50}, Case{1, 0}, Case{0, 0}, Case{4294967295u, 2147483647}}) {
    StoreFixture f;
    f.engine->setOpen(true);
    const QueueItem item = probedItem(QStringLiteral("a.CRM"), c.frames);
    ClipAdjustments adjustments;
    adjustments.exposure = 1.5;
    adjustments.kelvin = 4300;
    f.store->request(item, Look::develop(adjustments, ClipCodec::crm));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.store->frame(item.source), c.frame) << c.frames;
    ASSERT_EQ(f.engine->developFrameRequests().size(), 1);
    const DevelopPreviewRequest request = f.engine->developFrameRequests().front();
    EXPECT_EQ(request.clip, item.source);
    EXPECT_EQ(request.codec, ClipCodec::crm);
    EXPECT_EQ(request.frame, c.frame);
    EXPECT_EQ(request.adjustments, adjustments);
    EXPECT_EQ(request.crop, PreviewCrop::full());
    EXPECT_EQ(request.pixelWidth, 640);
    EXPECT_TRUE(request.view709);
    EXPECT_FALSE(request.nextFrame);
  }
}

TEST(ThumbnailStore, LookChangedBackWhilePendingRendersNothing) {
  StoreFixture f;
  const QueueItem clip = probedItem(QStringLiteral("a.CRM"));
  const QueueItem blocker = probedItem(QStringLiteral("b.CRM"));
  f.store->request(clip, Look::asShot());
  ASSERT_TRUE(f.completeOne());
  ASSERT_TRUE(testing::waitFor([&] { return !f.store->inFlight(); }));
  f.store->request(blocker, Look::asShot());
  f.store->request(clip, developedLook());
  f.store->request(clip, Look::asShot());
  EXPECT_EQ(f.store->pending(), QList<QUrl>{clip.source});
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls(), (QList<Call>{Call::thumbnail, Call::thumbnail}));
  EXPECT_EQ(f.engine->thumbnailClips(), (QList<QUrl>{clip.source, blocker.source}));
}

TEST(ThumbnailStore, LookChangedBackWhileInFlightShowsItThenRendersAgain) {
  StoreFixture f;
  const QueueItem clip = probedItem(QStringLiteral("a.CRM"));
  f.store->request(clip, Look::asShot());
  ASSERT_TRUE(f.completeOne());
  ASSERT_TRUE(testing::waitFor([&] { return !f.store->inFlight(); }));
  const qint64 first = f.store->image(clip.source).cacheKey();
  f.store->request(clip, developedLook());
  ASSERT_TRUE(f.engine->waitForWaiting(1));
  f.store->request(clip, Look::asShot());
  EXPECT_TRUE(f.store->pending().isEmpty());
  QSignalSpy changed(f.store.get(), &ThumbnailStore::imageChanged);
  ASSERT_TRUE(f.completeOne());
  ASSERT_TRUE(testing::waitFor([&] { return changed.size() == 1; }));
  EXPECT_NE(f.store->image(clip.source).cacheKey(), first);  // the developed picture shows
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls(), (QList<Call>{Call::thumbnail, Call::developFrame, Call::thumbnail}));
}

TEST(ThumbnailStore, FailureKeepsThePictureAndTheQueueGoesOn) {
  StoreFixture f;
  f.engine->setOpen(true);
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  const QueueItem b = probedItem(QStringLiteral("b.CRM"));
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  const qint64 before = f.store->image(a.source).cacheKey();
  f.engine->setDevelopFrameResult(
      std::unexpected(EngineError{.message = QStringLiteral("helper died")}));
  f.store->request(a, developedLook());
  f.store->request(b, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.store->image(a.source).cacheKey(), before);
  EXPECT_TRUE(f.store->hasImage(b.source));
  // The failed look counts as rendered: asking again right away does nothing.
  f.store->request(a, developedLook());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls().size(), 3);
}

TEST(ThumbnailStore, ReplyOfTheWrongSizeRemovesThePicture) {
  StoreFixture f;
  f.engine->setOpen(true);
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  ASSERT_TRUE(f.store->hasImage(a.source));
  f.engine->setDevelopFrameResult(ThumbnailImage{16, 9, QByteArray(16 * 9 * 4 - 1, '\x40')});
  f.store->request(a, developedLook());
  ASSERT_TRUE(f.settle());
  EXPECT_FALSE(f.store->hasImage(a.source));
  EXPECT_EQ(f.store->imageBytes(), 0);
}

TEST(ThumbnailStore, PictureOwnsItsBytesAndChecksItsSize) {
  struct Case {
    qint64 width;
    qint64 height;
    qsizetype bytes;
    bool ok;
  };
  const Case cases[] = {
      {2, 1, 8, true},
      {2, 1, 7, false},
      {2, 1, 9, false},
      {0, 0, 0, false},
      {-2, -1, 8, false},
      {1, -4, 0, false},
      {qint64(1) << 40, qint64(1) << 40, 0, false},
      {qint64(1) << 62, 4, 0, false},
  };
  for (const Case& c : cases) {
    QByteArray bytes(c.bytes, '\x10');
    QImage image = ThumbnailStore::picture(ThumbnailImage{c.width, c.height, bytes});
    EXPECT_EQ(!image.isNull(), c.ok) << c.width << "x" << c.height << " " << c.bytes;
  }
  QByteArray bytes = QByteArray::fromHex(
      "ff000000"
      "00ff0080");
  const QImage image = ThumbnailStore::picture(ThumbnailImage{2, 1, bytes});
  bytes.fill('\0');  // the reply's buffer going away leaves the picture intact
  EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(image.pixel(1, 0), qRgb(0, 255, 0));  // the fourth byte is not alpha
  EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
}

TEST(ThumbnailStore, ClipsLeavingTheQueueAreDroppedAndRenderAgainWhenBack) {
  StoreFixture f;
  f.engine->setOpen(true);
  CompressionQueue queue(std::make_shared<testing::FakeCompressionEngine>());
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  const QueueItem b = probedItem(QStringLiteral("b.CRM"));
  queue.setItems_testonly({a, b});
  f.store->follow(queue);
  f.store->request(a, Look::asShot());
  f.store->request(b, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.store->imageCount(), 2);
  queue.setItems_testonly({b});
  EXPECT_FALSE(f.store->hasImage(a.source));
  EXPECT_TRUE(f.store->hasImage(b.source));
  EXPECT_EQ(f.store->imageBytes(), f.store->image(b.source).sizeInBytes());
  queue.setItems_testonly({b, a});
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.store->hasImage(a.source));
  EXPECT_EQ(f.engine->thumbnailClips(), (QList<QUrl>{a.source, b.source, a.source}));
}

// The store hears a removal before the views do. A view still showing the
// removed row, asked to repaint when the picture goes, must not bring its
// render back.
TEST(ThumbnailStore, AViewStillShowingARemovedRowDoesNotRenderItAgain) {
  StoreFixture f;
  f.engine->setOpen(true);
  CompressionQueue queue(std::make_shared<testing::FakeCompressionEngine>());
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  const QueueItem b = probedItem(QStringLiteral("b.CRM"));
  const QueueItem c = probedItem(QStringLiteral("c.CRM"));
  queue.setItems_testonly({a, b, c});
  f.store->follow(queue);  // first, as in the application
  QList<QueueItem> shown = queue.items();
  QObject::connect(&queue, &CompressionQueue::itemsRemoved,
                   [&](const QList<CompressionQueue::Rows>& runs) {
                     for (const CompressionQueue::Rows& run : runs)
                       shown.remove(run.first, run.last - run.first + 1);
                   });
  QObject::connect(f.store.get(), &ThumbnailStore::imageChanged, [&] {
    for (const QueueItem& item : shown) f.store->request(item, Look::asShot());
  });
  for (const QueueItem& item : shown) f.store->request(item, Look::asShot());
  ASSERT_TRUE(f.settle());
  // Two runs, one operation.
  queue.setItems_testonly({b});
  ASSERT_TRUE(f.settle());
  EXPECT_FALSE(f.store->hasImage(a.source));
  EXPECT_FALSE(f.store->hasImage(c.source));
  EXPECT_EQ(f.store->imageCount(), 1);
  EXPECT_EQ(f.engine->thumbnailClips(), (QList<QUrl>{a.source, b.source, c.source}));
}

TEST(ThumbnailStore, ClipRemovedWhileRenderingGetsNoStalePicture) {
  StoreFixture f;
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.engine->waitForWaiting(1));
  f.store->retain({});
  ASSERT_TRUE(f.completeOne());
  ASSERT_TRUE(testing::waitFor([&] { return !f.store->inFlight(); }));
  EXPECT_FALSE(f.store->hasImage(a.source));
  // Back in the queue, it renders again.
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.store->hasImage(a.source));
  EXPECT_EQ(f.engine->thumbnailClips().size(), 2);
}

TEST(ThumbnailStore, PicturesStayUnderTheCapLeastRecentlyRequestedFirst) {
  StoreFixture f;
  f.engine->setOpen(true);
  const qint64 one = 16 * 9 * 4;
  f.store->setByteCap(2 * one + one / 2);
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  const QueueItem b = probedItem(QStringLiteral("b.CRM"));
  const QueueItem c = probedItem(QStringLiteral("c.CRM"));
  f.store->request(a, Look::asShot());
  f.store->request(b, Look::asShot());
  ASSERT_TRUE(f.settle());
  f.store->request(a, Look::asShot());  // asked for again: now the newest
  f.store->request(c, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.store->hasImage(a.source));
  EXPECT_FALSE(f.store->hasImage(b.source));
  EXPECT_TRUE(f.store->hasImage(c.source));
  EXPECT_LE(f.store->imageBytes(), 2 * one + one / 2);
  // An evicted picture is rendered again when a view asks for it.
  f.store->request(b, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(f.store->hasImage(b.source));
  EXPECT_EQ(f.engine->thumbnailClips().size(), 4);
  EXPECT_EQ(f.store->imageCount(), 2);
}

TEST(ThumbnailStore, FailedRenderIsRetriedAtMostOncePerInterval) {
  StoreFixture f;
  f.engine->setOpen(true);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  f.store->setClock([&] { return now; });
  f.engine->setThumbnailResult(
      std::unexpected(EngineError{.message = QStringLiteral("timed out")}));
  const QueueItem a = probedItem(QStringLiteral("a.CRM"));
  QSignalSpy failed(f.store.get(), &ThumbnailStore::imageChanged);
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(failed.count(), 1);
  // The views hear of the failure (they stop waiting) and of the retry.
  EXPECT_TRUE(f.store->hasFailed(a.source));
  QSignalSpy changed(f.store.get(), &ThumbnailStore::imageChanged);
  now += std::chrono::seconds(29);
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls().size(), 1);
  EXPECT_EQ(changed.count(), 0);
  now += std::chrono::seconds(1);
  f.engine->setThumbnailResult(testing::GatedPreviewEngine::picture(16, 9));
  f.store->request(a, Look::asShot());
  f.store->request(a, Look::asShot());
  EXPECT_FALSE(f.store->hasFailed(a.source));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls().size(), 2);
  EXPECT_TRUE(f.store->hasImage(a.source));
  EXPECT_GE(changed.count(), 2);  // on its way again, then the picture
  // A success is not rendered again, however long ago it was.
  now += std::chrono::minutes(5);
  f.store->request(a, Look::asShot());
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.engine->calls().size(), 2);
}

TEST(ThumbnailStore, LookFollowsTheBatchFormat) {
  CompressionQueue queue(std::make_shared<testing::FakeCompressionEngine>());
  QueueItem item = probedItem(QStringLiteral("a.CRM"));
  item.adjustments.exposure = 2;
  queue.setFormat(OutputFormat::raw);
  EXPECT_EQ(thumbnailLook(queue, item), Look::asShot());
  queue.setFormat(OutputFormat::hevc);
  EXPECT_EQ(thumbnailLook(queue, item), Look::develop(item.adjustments, ClipCodec::crm));
  EXPECT_NE(thumbnailLook(queue, item), Look::develop(ClipAdjustments::asShot(), ClipCodec::crm));
  EXPECT_NE(Look::develop(ClipAdjustments::asShot(), ClipCodec::crm), Look::asShot());
}

}  // namespace
}  // namespace kestrune
