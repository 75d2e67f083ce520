#include "KestruneApp/preview/DevelopPreviewModel.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QPointer>

#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

using testing::DevelopTestEngine;
using testing::ManualClock;
using testing::settle;
using testing::waitUntil;

KESTRUNE_WIDGET_TESTS();

ClipInfo developClipInfo(quint32 frames, double fps = 25, quint32 width = 4096,
                         quint32 height = 2160) {
  ClipInfo info;
  info.width = width;
  info.height = height;
  info.frames = frames;
  info.fps = fps;
  info.codec = ClipCodec::crm;
  return info;
}

class DevelopModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine->answerEverything();
    models.clear();
    settle();
  }

  // A model on a 1600 × 900 canvas whose view publishes like the player's:
  // the request for the given adjustments, then a refresh.
  DevelopPreviewModel* make(ClipInfo info, qint64 viewWidth = 1600, qint64 viewHeight = 900) {
    models.push_back(std::make_unique<DevelopPreviewModel>(
        QUrl::fromLocalFile("/clips/A.CRM"), info, engine, nullptr, nullptr, clock.function()));
    DevelopPreviewModel* m = models.back().get();
    m->setViewPixelSize(viewWidth, viewHeight);
    return m;
  }
  void publish(DevelopPreviewModel* m, const ClipAdjustments& a = {}) {
    m->setWanted(m->request(a));
    m->refresh();
  }
  // Answers the develop in flight and waits until the model has taken it.
  void answer(DevelopPreviewModel* m,
              EngineResult<ThumbnailImage> reply = DevelopTestEngine::image(32, 18)) {
    ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
    const DevelopPreviewRequest pending = engine->developRequest(engine->developCount() - 1);
    ASSERT_TRUE(engine->answerDevelop(std::move(reply)));
    ASSERT_TRUE(waitUntil([&] {
      return m->lastRendered() == pending && !(m->inFlight() && *m->inFlight() == pending);
    }));
    settle(5);
  }

  std::shared_ptr<DevelopTestEngine> engine = std::make_shared<DevelopTestEngine>();
  ManualClock clock;
  std::vector<std::unique_ptr<DevelopPreviewModel>> models;
};

TEST_F(DevelopModelTest, StartsOnTheMiddleFrameAndStepsInsideTheClip) {
  struct Row {
    quint32 frames;
    qint64 start;
  };
  for (const Row r : {Row{0, 0}, Row{1, 0}, Row{2, 1}, Row{7, 3}, Row{96, 48}}) {
    DevelopPreviewModel* m = make(developClipInfo(r.frames));
    EXPECT_EQ(m->frame(), r.start) << r.frames;
    m->step(-1000);
    EXPECT_EQ(m->frame(), 0);
    m->step(-1);
    EXPECT_EQ(m->frame(), 0);
    m->step(1000);
    EXPECT_EQ(m->frame(), PlaybackTiming::lastFrame(r.frames));
    m->step(1);
    EXPECT_EQ(m->frame(), PlaybackTiming::lastFrame(r.frames));
  }
}

TEST_F(DevelopModelTest, NoPixelsNoRequest) {
  DevelopPreviewModel* m = make(developClipInfo(10), 0, 900);
  EXPECT_EQ(m->request({}), std::nullopt);
  publish(m);
  settle();
  EXPECT_EQ(engine->developCount(), 0u);
}

TEST_F(DevelopModelTest, RequestCarriesTheViewAndTheGivenAdjustments) {
  DevelopPreviewModel* m = make(developClipInfo(10));
  ClipAdjustments a;
  a.kelvin = 4300;
  const auto r = m->request(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->frame, 5);
  EXPECT_EQ(r->adjustments, a);
  EXPECT_EQ(r->crop, PreviewCrop::full());
  EXPECT_EQ(r->pixelWidth, 1600);
  EXPECT_TRUE(r->view709);
  EXPECT_EQ(r->nextFrame, std::nullopt);
}

TEST_F(DevelopModelTest, OneRequestInFlightAndTheNewestWins) {
  DevelopPreviewModel* m = make(developClipInfo(10));
  publish(m);
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 1; }));
  EXPECT_TRUE(m->isRendering());
  m->setFrame(2);
  publish(m);
  m->setFrame(3);
  publish(m);
  settle();
  EXPECT_EQ(engine->developCount(), 1u);
  answer(m);
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 2; }));
  EXPECT_EQ(engine->developRequest(1).frame, 3);
  answer(m);
  settle();
  EXPECT_EQ(engine->developCount(), 2u);
  EXPECT_FALSE(m->isRendering());
  EXPECT_FALSE(m->image().isNull());
}

TEST_F(DevelopModelTest, EqualityIgnoresThePrefetchHint) {
  DevelopPreviewModel* m = make(developClipInfo(10));
  publish(m);
  answer(m);
  auto again = m->request({});
  again->nextFrame = 7;
  m->setWanted(again);
  m->refresh();
  settle();
  EXPECT_EQ(engine->developCount(), 1u);
}

TEST_F(DevelopModelTest, FailureKeepsThePictureAndIsNotRetriedUntilSomethingChanges) {
  DevelopPreviewModel* m = make(developClipInfo(10));
  publish(m);
  answer(m, DevelopTestEngine::image(8, 4, 200));
  const QImage first = m->image();
  ASSERT_FALSE(first.isNull());
  EXPECT_EQ(first.pixelColor(0, 0).red(), 200);

  m->setFrame(1);
  publish(m);
  ThumbnailImage shortReply = DevelopTestEngine::image(8, 4);
  shortReply.rgba.chop(1);
  answer(m, shortReply);
  EXPECT_EQ(m->errorMessage(), tr("preview.cannot_create_image"));
  EXPECT_EQ(m->image(), first);

  publish(m);
  settle();
  EXPECT_EQ(engine->developCount(), 2u);

  m->setFrame(2);
  publish(m);
  answer(m, std::unexpected(EngineError::failed("helper gone")));
  EXPECT_EQ(m->errorMessage(), "helper gone");
  m->setFrame(3);
  publish(m);
  answer(m);
  EXPECT_EQ(m->errorMessage(), std::nullopt);
}

TEST_F(DevelopModelTest, CarriesZoomViewAssistAndSizeButNotFrameOrCentre) {
  DevelopPreviewModel* a = make(developClipInfo(10));
  a->setZoom(PreviewZoom::percent(200));
  a->pan(300, 100);
  a->setView709(false);
  a->setFrame(9);
  DevelopPreviewModel b(QUrl::fromLocalFile("/clips/B.CRM"), developClipInfo(40), engine, a);
  EXPECT_EQ(b.zoom(), PreviewZoom::percent(200));
  EXPECT_FALSE(b.view709());
  EXPECT_EQ(b.viewPixelWidth(), 1600);
  EXPECT_EQ(b.viewPixelHeight(), 900);
  EXPECT_EQ(b.frame(), 20);
  EXPECT_EQ(b.centerX(), 0.5);
  EXPECT_EQ(b.centerY(), 0.5);
}

TEST_F(DevelopModelTest, Timecode) {
  DevelopInfo shot;
  shot.timecode = Timecode(1000, 30, true);
  engine->setAsShot(shot);
  DevelopPreviewModel* m = make(developClipInfo(10, 29.97));
  EXPECT_EQ(m->timecode(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return m->asShot().has_value(); }));
  EXPECT_EQ(m->timecode(), Timecode(1005, 30, true));

  DevelopPreviewModel* slow = make(developClipInfo(10, 0));
  ASSERT_TRUE(waitUntil([&] { return slow->asShot().has_value(); }));
  EXPECT_EQ(slow->timecode()->framesPerSecond, 1);

  engine->setAsShot(DevelopInfo{});
  DevelopPreviewModel* none = make(developClipInfo(10));
  ASSERT_TRUE(waitUntil([&] { return none->asShot().has_value(); }));
  EXPECT_EQ(none->timecode(), std::nullopt);

  engine->setAsShot(std::unexpected(EngineError::failed("no helper")));
  DevelopPreviewModel* failed = make(developClipInfo(10));
  ASSERT_TRUE(waitUntil([&] { return failed->errorMessage().has_value(); }));
  EXPECT_EQ(failed->errorMessage(), "no helper");
}

TEST(DevelopedPicture, BytesMustMakeTheWholePicture) {
  struct Row {
    qint64 width, height, bytes;
    bool ok;
  };
  const Row rows[] = {
      {4, 2, 32, true},
      {4, 2, 31, false},
      {4, 2, 33, false},
      {0, 2, 0, false},
      {-4, -2, 32, false},
      {16385, 1, 16385 * 4, false},
      {qint64(1) << 31, qint64(1) << 31, 32, false},  // product overflows 32 bits
  };
  for (const Row& r : rows) {
    ThumbnailImage reply{r.width, r.height, QByteArray(r.bytes, char(7))};
    const auto picture = developedPicture(reply);
    EXPECT_EQ(picture.has_value(), r.ok) << r.width << "x" << r.height << " " << r.bytes;
    if (!picture) {
      EXPECT_EQ(picture.error(), tr("preview.cannot_create_image"));
    }
  }
  ThumbnailImage reply{2, 1, QByteArray("\x10\x20\x30\x00\x40\x50\x60\x00", 8)};
  const QImage image = *developedPicture(reply);
  EXPECT_EQ(image.pixelColor(1, 0), QColor(0x40, 0x50, 0x60));
  EXPECT_EQ(image.pixelColor(1, 0).alpha(), 255);  // the fourth byte is not alpha
  EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
}

// --- Playback -----------------------------------------------------------------

TEST_F(DevelopModelTest, PlaysAt25FpsWithStridesTwoThreeTwoThree) {
  DevelopPreviewModel* m = make(developClipInfo(200, 25));
  m->setFrame(10);
  publish(m);
  answer(m);
  m->setPlaybackRate(1);
  // The first cycle develops the current frame at the playing width.
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 2; }));
  EXPECT_EQ(engine->developRequest(1).frame, 10);
  EXPECT_EQ(engine->developRequest(1).pixelWidth, 1003);
  EXPECT_EQ(engine->developRequest(1).nextFrame, 11);
  std::vector<qint64> frames;
  for (int i = 0; i < 5; ++i) {
    clock.advance(0.1);
    answer(m);
    ASSERT_TRUE(waitUntil([&] { return engine->developCount() == size_t(3 + i); }));
    frames.push_back(engine->developRequest(2 + i).frame);
  }
  EXPECT_EQ(frames, (std::vector<qint64>{11, 13, 16, 18, 21}));
  EXPECT_DOUBLE_EQ(*m->renderSeconds(), 0.1);
  EXPECT_DOUBLE_EQ(*m->renderedFPS(), 10);
  EXPECT_EQ(engine->developRequest(6).nextFrame, 23);
}

TEST_F(DevelopModelTest, CycleTimesAreSmoothed) {
  DevelopPreviewModel* m = make(developClipInfo(200, 25));
  m->setPlaybackRate(1);
  publish(m);  // as the view does when the rate changes
  clock.advance(0.1);
  answer(m);
  clock.advance(0.2);
  answer(m);
  EXPECT_DOUBLE_EQ(*m->renderSeconds(), 0.3 * 0.2 + 0.7 * 0.1);
  EXPECT_DOUBLE_EQ(*m->renderedFPS(), 1 / (0.3 * 0.2 + 0.7 * 0.1));
  // A speed change restarts the measurement.
  m->play(1);
  EXPECT_EQ(m->playbackRate(), 2);
  EXPECT_EQ(m->renderSeconds(), std::nullopt);
  EXPECT_EQ(m->renderedFPS(), std::nullopt);
  EXPECT_EQ(m->strideRemainder(), 0);
}

TEST_F(DevelopModelTest, EightTimesReachesTheEndWithALargeStrideAndStopsOnTheLastFrame) {
  DevelopPreviewModel* m = make(developClipInfo(40, 25));
  m->setFrame(0);
  publish(m);
  answer(m);
  m->setPlaybackRate(8);
  std::vector<qint64> frames;
  for (int i = 0; i < 10 && m->playbackRate() != 0; ++i) {
    ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
    frames.push_back(engine->developRequest(engine->developCount() - 1).frame);
    const auto hint = engine->developRequest(engine->developCount() - 1).nextFrame;
    if (hint) {
      EXPECT_LE(*hint, 39);
    }
    clock.advance(0.1);
    answer(m);
  }
  // 0 first, then strides of 8 (no measurement) and 16 (clamped).
  EXPECT_EQ(frames, (std::vector<qint64>{0, 8, 24}));
  EXPECT_EQ(m->playbackRate(), 0);
  EXPECT_EQ(m->frame(), 39);
  // The last planned step runs past the end: no hint outside the clip.
  EXPECT_EQ(engine->developRequest(engine->developCount() - 1).nextFrame, std::nullopt);
  // Paused again: the view's next request develops the last frame at full width.
  publish(m);
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  EXPECT_EQ(engine->developRequest(engine->developCount() - 1).frame, 39);
  EXPECT_EQ(engine->developRequest(engine->developCount() - 1).pixelWidth, 1600);
}

TEST_F(DevelopModelTest, PlaybackWaitsForTheViewsFirstRequest) {
  DevelopPreviewModel* m = make(developClipInfo(100, 25));
  m->setPlaybackRate(1);
  settle();
  EXPECT_EQ(engine->developCount(), 0u);
  EXPECT_EQ(m->plannedNext(), 51);
  publish(m);
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 1; }));
  EXPECT_EQ(engine->developRequest(0).pixelWidth, 1003);
}

TEST_F(DevelopModelTest, FastDevelopingStillPlaysAtTheClipsSpeed) {
  DevelopPreviewModel* m = make(developClipInfo(200, 25));
  publish(m);
  answer(m);
  m->setPlaybackRate(1);
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  // Developed in 0.02 s, less than the clip's 0.04 s a frame: each frame
  // stays its 0.04 s before the next is asked for.
  for (int cycle = 0; cycle < 6; ++cycle) {
    const size_t sent = engine->developCount();
    clock.advance(0.02);
    answer(m);
    settle(60);
    EXPECT_EQ(engine->developCount(), sent) << cycle;
    clock.advance(0.02);
    ASSERT_TRUE(waitUntil([&] { return engine->developCount() == sent + 1; })) << cycle;
    EXPECT_EQ(engine->developRequest(sent).frame, engine->developRequest(sent - 1).frame + 1);
  }
  // Drawn at about the clip's 25 frames a second, not at the 50 developing allows.
  EXPECT_LT(*m->renderedFPS(), 30);
  // A pause during a hold ends it.
  const size_t sent = engine->developCount();
  clock.advance(0.02);
  answer(m);
  m->pause();
  clock.advance(1);
  settle(80);
  EXPECT_EQ(engine->developCount(), sent);
}

TEST_F(DevelopModelTest, PlayWrapsAtTheEnds) {
  DevelopPreviewModel* m =
      make(developClipInfo(10, 25), 0, 0);  // no pixels: frames move, nothing sent
  m->setFrame(9);
  m->play(1);
  EXPECT_EQ(m->frame(), 0);
  m->setFrame(0);
  m->play(-1);
  EXPECT_EQ(m->playbackRate(), -1);
  EXPECT_EQ(m->frame(), 9);
  EXPECT_EQ(engine->developCount(), 0u);

  DevelopPreviewModel* one = make(developClipInfo(1, 25));
  publish(one);
  answer(one);
  one->play(1);
  clock.advance(0.1);
  answer(one);
  EXPECT_EQ(one->playbackRate(), 0);
  EXPECT_EQ(one->frame(), 0);
}

TEST_F(DevelopModelTest, NarrowCanvasSkipsRedevelopingTheFirstFrame) {
  // 400 pixels is narrower than the playing width: the paused picture
  // already is the playing picture.
  DevelopPreviewModel* m = make(developClipInfo(100, 25), 400, 300);
  publish(m);
  answer(m);
  m->setPlaybackRate(1);
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 2; }));
  EXPECT_EQ(engine->developRequest(1).frame, 51);
}

TEST_F(DevelopModelTest, StepAndTogglePause) {
  DevelopPreviewModel* m = make(developClipInfo(100, 25));
  m->setPlaybackRate(-4);
  m->step(1);
  EXPECT_EQ(m->playbackRate(), 0);
  EXPECT_EQ(m->plannedNext(), std::nullopt);
}

TEST_F(DevelopModelTest, FailingFrameDoesNotStopPlayback) {
  DevelopPreviewModel* m = make(developClipInfo(100, 25));
  m->setPlaybackRate(1);
  publish(m);
  clock.advance(0.1);
  answer(m, std::unexpected(EngineError::failed("bad frame")));
  EXPECT_EQ(m->playbackRate(), 1);
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  EXPECT_EQ(m->errorMessage(), "bad frame");
}

// --- White balance --------------------------------------------------------------

TEST_F(DevelopModelTest, WhiteBalancePick) {
  DevelopPreviewModel* m = make(developClipInfo(10));
  m->setPickingWhiteBalance(true);
  std::vector<WhiteBalanceResult> applied;
  ClipAdjustments a;
  a.exposure = 1;
  m->pickWhiteBalance(0.25, 0.75, a, [&](const WhiteBalanceResult& r) { applied.push_back(r); });
  m->pickWhiteBalance(0.5, 0.5, a, [&](const WhiteBalanceResult& r) { applied.push_back(r); });
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 1; }));
  settle();
  EXPECT_EQ(engine->whiteBalanceCount(), 1u);  // the second click was ignored
  const WhiteBalanceRequest sent = engine->whiteBalanceRequest(0);
  EXPECT_EQ(sent.x, 0.25);
  EXPECT_EQ(sent.y, 0.75);
  EXPECT_EQ(sent.frame, 5);
  EXPECT_EQ(sent.adjustments, a);
  EXPECT_TRUE(m->isMeasuringWhiteBalance());
  engine->answerWhiteBalance(WhiteBalanceResult{4800, 7, 0, 0});
  ASSERT_TRUE(waitUntil([&] { return !applied.empty(); }));
  EXPECT_EQ(applied[0].kelvin, 4800);
  EXPECT_FALSE(m->isMeasuringWhiteBalance());
  EXPECT_FALSE(m->isPickingWhiteBalance());

  m->setPickingWhiteBalance(true);
  m->pickWhiteBalance(0.5, 0.5, a, [&](const WhiteBalanceResult& r) { applied.push_back(r); });
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 2; }));
  engine->answerWhiteBalance(std::unexpected(EngineError::failed("too dark")));
  ASSERT_TRUE(waitUntil([&] { return !m->isMeasuringWhiteBalance(); }));
  EXPECT_EQ(m->whiteBalanceMessage(), "too dark");
  EXPECT_FALSE(m->isPickingWhiteBalance());
  EXPECT_EQ(applied.size(), 1u);
}

// --- Lifetime ---------------------------------------------------------------------

TEST_F(DevelopModelTest, DetachedModelSendsNothingAppliesNothingAndNeverSteps) {
  DevelopPreviewModel* m = make(developClipInfo(100, 25));
  publish(m);
  answer(m);
  const QImage shown = m->image();
  m->setPlaybackRate(1);
  ASSERT_TRUE(waitUntil([&] { return engine->pendingDevelops() == 1; }));
  bool applied = false;
  m->setPickingWhiteBalance(true);
  m->pickWhiteBalance(0.5, 0.5, {}, [&](const WhiteBalanceResult&) { applied = true; });
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 1; }));
  const qint64 frame = m->frame();

  m->detach();
  EXPECT_EQ(m->playbackRate(), 0);
  clock.advance(0.1);
  engine->answerDevelop(DevelopTestEngine::image(8, 8, 10));
  engine->answerWhiteBalance(WhiteBalanceResult{3000, 0, 0, 0});
  settle(50);
  EXPECT_EQ(m->image(), shown);
  EXPECT_EQ(m->frame(), frame);
  EXPECT_FALSE(applied);
  EXPECT_EQ(engine->developCount(), 2u);

  m->setFrame(3);
  publish(m);
  m->setPlaybackRate(2);
  m->pickWhiteBalance(0.5, 0.5, {}, {});
  settle();
  EXPECT_EQ(engine->developCount(), 2u);
  EXPECT_EQ(engine->whiteBalanceCount(), 1u);
  EXPECT_EQ(m->playbackRate(), 0);
}

TEST_F(DevelopModelTest, ModelDestroyedWithRepliesOutstanding) {
  auto* m = make(developClipInfo(100, 25));
  m->setPlaybackRate(1);
  publish(m);
  m->pickWhiteBalance(0.5, 0.5, {}, [](const WhiteBalanceResult&) { FAIL(); });
  ASSERT_TRUE(waitUntil(
      [&] { return engine->pendingDevelops() == 1 && engine->whiteBalanceCount() == 1; }));
  m->detach();
  models.clear();
  engine->answerDevelop();
  engine->answerWhiteBalance(WhiteBalanceResult{3000, 0, 0, 0});
  settle(50);
  EXPECT_EQ(engine->developCount(), 1u);
}

}  // namespace
}  // namespace kestrune
