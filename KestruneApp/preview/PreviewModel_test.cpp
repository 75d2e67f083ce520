#include "KestruneApp/preview/PreviewModel.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <cmath>
#include <limits>

#include "KestruneApp/preview/PreviewTestSupport_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

using testing::GatedPreviewEngine;
using testing::resultOf;

KESTRUNE_WIDGET_TESTS();

ClipInfo clipInfo(quint32 frames, double fps = 25) { return testing::clipInfoOf(frames, fps); }

const QUrl kClipA = QUrl::fromLocalFile("/clips/A001.CRM");
const QUrl kClipB = QUrl::fromLocalFile("/clips/B002.CRM");

class PreviewModelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine->setOpen(true);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }

  std::unique_ptr<PreviewModel> makeModel(quint32 frames = 101, const PreviewModel* from = nullptr,
                                          QUrl clip = kClipA) {
    return testing::makeGatedModel(engine, clip, clipInfo(frames), CompressionSetting{}, from);
  }

  // Waits until the model has applied its in-flight render.
  static bool settle(const PreviewModel& model) {
    return testing::waitFor([&] { return !model.isRendering(); });
  }

  void reply(EngineResult<PreviewResult> result) { testing::replyWith(*engine, std::move(result)); }
  bool waitForRenders(int count) { return testing::waitForRenders(*engine, count); }
  int renderCount() const { return static_cast<int>(engine->renderRequests().size()); }
  PreviewRequest renderRequest(int index) const { return engine->renderRequests().value(index); }

  std::shared_ptr<GatedPreviewEngine> engine = std::make_shared<GatedPreviewEngine>();
};

// --- Frames -------------------------------------------------------------------

TEST_F(PreviewModelTest, StartsOnTheMiddleFrameAndStepsInsideTheClip) {
  struct Case {
    quint32 frames;
    qint64 start;
    qint64 afterForward;
    qint64 afterBack;
  };
  for (const Case& c :
       {Case{0, 0, 0, 0}, Case{1, 0, 0, 0}, Case{2, 1, 1, 0}, Case{101, 50, 51, 49}}) {
    SCOPED_TRACE(c.frames);
    auto model = makeModel(c.frames);
    EXPECT_EQ(model->frame(), c.start);
    EXPECT_EQ(model->frameCount(), qint64(c.frames));
    model->step(1);
    EXPECT_EQ(model->frame(), c.afterForward);
    model->setFrame(c.start);
    model->step(-1);
    EXPECT_EQ(model->frame(), c.afterBack);
  }
}

TEST_F(PreviewModelTest, SteppingAgainstAnEndNotifiesNobody) {
  auto model = makeModel(101);
  QSignalSpy frames(model.get(), &PreviewModel::frameChanged);
  QSignalSpy requests(model.get(), &PreviewModel::requestChanged);
  model->setViewPixelSize(800, 600);
  requests.clear();

  struct Case {
    qint64 from;
    qint64 delta;
    qint64 to;
    bool notifies;
  };
  for (const Case& c : {Case{100, 1, 100, false}, Case{0, -1, 0, false}, Case{50, 5, 55, true},
                        Case{50, 1000, 100, true}, Case{50, -1000, 0, true},
                        Case{50, std::numeric_limits<qint64>::max(), 100, true},
                        Case{50, std::numeric_limits<qint64>::min(), 0, true}}) {
    SCOPED_TRACE(::testing::Message() << c.from << " + " << c.delta);
    model->setFrame(c.from);
    frames.clear();
    requests.clear();
    model->step(c.delta);
    EXPECT_EQ(model->frame(), c.to);
    EXPECT_EQ(frames.count(), c.notifies ? 1 : 0);
    EXPECT_EQ(requests.count(), c.notifies ? 1 : 0);
  }
}

// --- View choices -------------------------------------------------------------

TEST_F(PreviewModelTest, SplitPositionIsClamped) {
  auto model = makeModel();
  struct Case {
    double written;
    double stored;
  };
  for (const Case& c :
       {Case{0, 0.05}, Case{1, 0.95}, Case{0.3, 0.3}, Case{-5, 0.05},
        Case{std::numeric_limits<double>::infinity(), 0.95}, Case{std::nan(""), 0.5}}) {
    SCOPED_TRACE(c.written);
    model->setSplitPosition(c.written);
    EXPECT_DOUBLE_EQ(model->splitPosition(), c.stored);
  }
  QSignalSpy spy(model.get(), &PreviewModel::splitPositionChanged);
  model->setSplitPosition(0.7);
  model->setSplitPosition(0.7);
  model->setSplitPosition(2);
  model->setSplitPosition(3);  // still 0.95
  EXPECT_EQ(spy.count(), 2);
}

TEST_F(PreviewModelTest, ANewClipCarriesTheViewChoicesButNotTheCentreOrAmount) {
  auto old = makeModel(101);
  old->setViewPixelSize(1600, 900);
  old->setMode(PreviewModel::Mode::sigma);
  old->setSplitPosition(0.3);
  old->setZoom(PreviewZoom::percent(200));
  old->pan(-300, -200);
  old->setAmount(CompressionAmount::preset(Preset::strong));
  ASSERT_NE(old->centerX(), 0.5);
  ASSERT_NE(old->centerY(), 0.5);

  CompressionSetting setting;
  setting.amount = CompressionAmount::preset(Preset::medium);
  PreviewModel next(kClipB, clipInfo(240), setting, engine, old.get());
  EXPECT_EQ(next.mode(), PreviewModel::Mode::sigma);
  EXPECT_DOUBLE_EQ(next.splitPosition(), 0.3);
  EXPECT_EQ(next.zoom(), PreviewZoom::percent(200));
  EXPECT_EQ(next.viewPixelWidth(), 1600);
  EXPECT_EQ(next.viewPixelHeight(), 900);
  EXPECT_EQ(next.centerX(), 0.5);
  EXPECT_EQ(next.centerY(), 0.5);
  EXPECT_EQ(next.amount(), CompressionAmount::preset(Preset::medium));
  EXPECT_EQ(next.frame(), 120);
  EXPECT_FALSE(next.showsOriginal());
  EXPECT_TRUE(next.after().isNull());
  EXPECT_EQ(next.sourceFrameBytes(), 0u);
}

TEST_F(PreviewModelTest, ZoomStepsFromWhatFitShows) {
  auto model = makeModel();
  model->setViewPixelSize(1600, 900);  // fit shows 1600 of 2048 quads: 39 %
  ASSERT_NEAR(model->viewport().percent, 39.0625, 1e-9);
  model->zoomIn();
  EXPECT_EQ(model->zoom(), PreviewZoom::percent(50));
  model->setZoom(PreviewZoom::fit());
  model->zoomOut();
  EXPECT_EQ(model->zoom(), PreviewZoom::percent(25));
  model->setZoom(PreviewZoom::percent(400));
  QSignalSpy spy(model.get(), &PreviewModel::zoomChanged);
  model->zoomIn();  // nothing above 400 %
  EXPECT_EQ(model->zoom(), PreviewZoom::percent(400));
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(PreviewModelTest, PanStartsFromTheCentreShown) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->pan(100, 100);  // fit: nothing moves
  EXPECT_EQ(model->centerX(), 0.5);
  model->setZoom(PreviewZoom::percent(100));
  model->pan(1e7, 0);  // far past the left edge
  const double pinned = model->viewport().centerX;
  model->pan(-100, 0);  // the way back starts at the edge, not beyond it
  EXPECT_GT(model->viewport().centerX, pinned);
}

// --- Requests and the render loop --------------------------------------------

TEST_F(PreviewModelTest, NoRequestWithoutAViewSize) {
  auto model = makeModel();
  for (auto [w, h] : {std::pair<qint64, qint64>{0, 0}, {0, 600}, {800, 0}}) {
    model->setViewPixelSize(w, h);
    EXPECT_FALSE(model->request());
    model->refresh();
  }
  EXPECT_EQ(renderCount(), 0);
  model->setViewPixelSize(800, 600);
  ASSERT_TRUE(model->request());
  EXPECT_TRUE(model->request()->wantsSigma);  // in split mode too
  EXPECT_EQ(model->request()->frame, 50);
  EXPECT_EQ(model->request()->pixelWidth, 800);
}

TEST_F(PreviewModelTest, TwoRefreshesStartOneRender) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  EXPECT_TRUE(model->isRendering());
  reply(resultOf(800, 450));
  ASSERT_TRUE(settle(*model));
  model->refresh();  // the same request again: already shown
  QTest::qWait(20);
  EXPECT_EQ(renderCount(), 1);
  EXPECT_EQ(model->rendersStarted(), 1);
  EXPECT_FALSE(model->after().isNull());
}

TEST_F(PreviewModelTest, FrameChangesDuringARenderGiveOneMoreForTheLast) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  QObject::connect(model.get(), &PreviewModel::requestChanged, model.get(), &PreviewModel::refresh);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  model->step(1);
  model->step(1);
  model->step(1);
  QTest::qWait(20);
  EXPECT_EQ(renderCount(), 1);  // dropped, not queued
  reply(resultOf(800, 450));
  ASSERT_TRUE(waitForRenders(2));
  EXPECT_EQ(renderRequest(1).frame, 53);
  reply(resultOf(800, 450));
  ASSERT_TRUE(settle(*model));
  QTest::qWait(20);
  EXPECT_EQ(renderCount(), 2);
}

TEST_F(PreviewModelTest, ModeSwitchCostsNoRender) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  QSignalSpy requests(model.get(), &PreviewModel::requestChanged);
  model->setMode(PreviewModel::Mode::sigma);
  model->setShowsOriginal(true);
  model->setSplitPosition(0.2);
  EXPECT_EQ(requests.count(), 0);
}

TEST_F(PreviewModelTest, ACancelledRenderKeepsThePicturesAndIsNotRetried) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  reply(resultOf(800, 450, 1'000'000, 700'000));
  ASSERT_TRUE(settle(*model));
  const QImage shown = model->after();

  model->step(1);
  model->refresh();
  ASSERT_TRUE(waitForRenders(2));
  reply(std::unexpected(EngineError::cancelled()));
  ASSERT_TRUE(settle(*model));
  EXPECT_EQ(model->errorMessage(), QString("Cancelled"));
  EXPECT_EQ(model->after(), shown);
  EXPECT_EQ(model->outputFrameBytes(), 700'000u);

  model->refresh();  // the failed request is not sent again
  QTest::qWait(20);
  EXPECT_EQ(renderCount(), 2);

  model->step(1);
  model->refresh();
  ASSERT_TRUE(waitForRenders(3));
  reply(resultOf(800, 450));
  ASSERT_TRUE(settle(*model));
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(PreviewModelTest, AFailureShowsTheEngineText) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  reply(std::unexpected(EngineError::failed("helper quit")));
  ASSERT_TRUE(settle(*model));
  EXPECT_EQ(model->errorMessage(), QString("helper quit"));
  EXPECT_TRUE(model->after().isNull());
}

TEST_F(PreviewModelTest, PicturesOfTheWrongSizeBecomeNone) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  auto result = resultOf(40, 20);
  result->after.chop(1);
  reply(result);
  ASSERT_TRUE(settle(*model));
  EXPECT_FALSE(model->before().isNull());
  EXPECT_TRUE(model->after().isNull());
  EXPECT_TRUE(model->afterGray().isNull());
  EXPECT_FALSE(model->overlay().isNull());  // the σ map was whole
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(PreviewModelTest, PicturesAreBuiltFromTheResult) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  auto result = resultOf(2, 1);
  // One red pixel with a stray alpha, one green; σ 0 and 1 (2 after the gain).
  result->before = QByteArray("\xff\x00\x00\x07\x00\xff\x00\x00", 8);
  result->after = result->before;
  result->sigma = std::vector<float>{0.0f, 1.0f};
  reply(result);
  ASSERT_TRUE(settle(*model));
  ASSERT_EQ(model->after().size(), QSize(2, 1));
  EXPECT_EQ(model->after().pixel(0, 0), qRgb(255, 0, 0));  // alpha ignored
  EXPECT_EQ(model->afterGray().pixel(0, 0), qRgb(54, 54, 54));
  EXPECT_EQ(model->afterGray().pixel(1, 0), qRgb(182, 182, 182));
  EXPECT_EQ(model->overlay().format(), QImage::Format_RGBA8888_Premultiplied);
  EXPECT_EQ(qAlpha(model->overlay().pixel(0, 0)), 0);
  EXPECT_GT(qAlpha(model->overlay().pixel(1, 0)), 0);
  EXPECT_TRUE(model->after().colorSpace() == QColorSpace(QColorSpace::SRgb));
}

TEST_F(PreviewModelTest, WithoutSigmaTheReasonIsKept) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  auto result = resultOf(40, 20);
  result->sigma.reset();
  result->sigmaUnavailableReason = "difference data incomplete";
  reply(result);
  ASSERT_TRUE(settle(*model));
  EXPECT_TRUE(model->overlay().isNull());
  EXPECT_EQ(model->sigmaUnavailableReason(), QString("difference data incomplete"));
}

TEST_F(PreviewModelTest, FrameCountFollowsTheEngineOnlyWhenItKnowsOne) {
  auto model = makeModel(101);
  model->setViewPixelSize(800, 600);
  QObject::connect(model.get(), &PreviewModel::requestChanged, model.get(), &PreviewModel::refresh);
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  auto zero = resultOf(40, 20);
  zero->frames = 0;
  reply(zero);
  ASSERT_TRUE(settle(*model));
  EXPECT_EQ(model->frameCount(), 101);
  model->step(1);
  ASSERT_TRUE(waitForRenders(2));
  auto many = resultOf(40, 20);
  many->frames = 240;
  reply(many);
  ASSERT_TRUE(settle(*model));
  EXPECT_EQ(model->frameCount(), 240);
}

TEST_F(PreviewModelTest, DisplayScaleIsTheOneOfTheRequestSent) {
  auto model = makeModel();
  model->setViewPixelSize(800, 600);
  model->setZoom(PreviewZoom::percent(200));  // 4 device pixels per quad
  model->refresh();
  ASSERT_TRUE(waitForRenders(1));
  model->setZoom(PreviewZoom::fit());  // changed while rendering
  reply(resultOf(200, 150));
  // The first result is shown at its own scale while the fit render runs.
  ASSERT_TRUE(waitForRenders(2));
  EXPECT_DOUBLE_EQ(model->displayScale(), 4.0);
  EXPECT_FALSE(model->after().isNull());
  reply(resultOf(800, 422));
  ASSERT_TRUE(settle(*model));
  EXPECT_DOUBLE_EQ(model->displayScale(), 1.0);
}

// --- Timecode -----------------------------------------------------------------

TEST_F(PreviewModelTest, TimecodeCountsAtTheRoundedClipRate) {
  struct Case {
    const char* name;
    EngineResult<DevelopInfo> answer;
    std::optional<Timecode> atFrame10;
  };
  DevelopInfo withTimecode;
  withTimecode.timecode = Timecode(100, 23, false);
  const Case cases[] = {
      {"23.976 counts 24", withTimecode, Timecode(110, 24, false)},
      {"no timecode track", DevelopInfo{}, std::nullopt},
      {"helper failed", std::unexpected(EngineError::failed("no")), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->setDevelopInfoResult(c.answer);
    auto model = testing::makeGatedModel(engine, kClipA, clipInfo(101, 23.976));
    QThreadPool::globalInstance()->waitForDone();
    QTest::qWait(10);  // the answer's main-thread half
    model->setFrame(10);
    EXPECT_EQ(model->timecode(), c.atFrame10);
  }
}

// --- A model replaced while its render is in flight ---------------------------

TEST_F(PreviewModelTest, ADetachedModelAppliesNothingAndSendsNothing) {
  auto a = makeModel(101);
  a->setViewPixelSize(800, 600);
  a->refresh();
  ASSERT_TRUE(waitForRenders(1));
  // The host builds the next clip's model (its timecode load waits at the
  // gate too) and detaches the old one.
  PreviewModel b(kClipB, clipInfo(101), CompressionSetting{}, engine, a.get());
  a->detach();
  b.refresh();
  ASSERT_TRUE(waitForRenders(2));
  EXPECT_EQ(renderRequest(1).clip, kClipB);

  reply(resultOf(40, 20));  // A's late answer
  ASSERT_TRUE(testing::waitFor([&] { return !a->isRendering(); }));
  EXPECT_TRUE(a->after().isNull());
  EXPECT_EQ(a->sourceFrameBytes(), 0u);
  EXPECT_TRUE(b.after().isNull());
  a->step(1);
  a->refresh();
  QTest::qWait(20);
  EXPECT_EQ(renderCount(), 2);

  engine->setRenderResult(resultOf(40, 20));
  engine->setOpen(true);
  ASSERT_TRUE(settle(b));
  EXPECT_FALSE(b.after().isNull());
}

TEST_F(PreviewModelTest, AModelFreedWithARenderAndATimecodeLoadInFlight) {
  DevelopInfo info;
  info.timecode = Timecode(0, 25, false);
  engine->setDevelopInfoResult(info);
  // Built with the gate closed: its timecode load waits as well.
  auto a = std::make_unique<PreviewModel>(kClipA, clipInfo(101), CompressionSetting{}, engine);
  QPointer<PreviewModel> watch(a.get());
  a->setViewPixelSize(800, 600);
  a->refresh();
  ASSERT_TRUE(waitForRenders(1));
  ASSERT_TRUE(engine->waitForWaiting(2));
  PreviewModel b(kClipB, clipInfo(101), CompressionSetting{}, engine, a.get());
  a->detach();
  a.reset();  // the host frees the old model at once
  EXPECT_TRUE(watch.isNull());

  engine->setRenderResult(resultOf(40, 20));
  engine->setOpen(true);
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(20);  // the queued completions run against nothing
  EXPECT_TRUE(b.after().isNull());
  EXPECT_FALSE(b.isRendering());
  EXPECT_TRUE(b.startTimecode());  // B's own load landed on B

  b.refresh();
  ASSERT_TRUE(settle(b));
  EXPECT_FALSE(b.after().isNull());
  EXPECT_EQ(renderCount(), 2);
}

TEST_F(PreviewModelTest, TheEngineOutlivesItsLastHolderWhileARenderRuns) {
  auto a = makeModel(101);
  a->setViewPixelSize(800, 600);
  a->refresh();
  ASSERT_TRUE(waitForRenders(1));
  std::weak_ptr<GatedPreviewEngine> weak = engine;
  auto keep = engine;  // released below, after the model and the fixture drop theirs
  a.reset();
  engine.reset();
  testing::replyWith(*keep, resultOf(40, 20));
  keep.reset();
  QThreadPool::globalInstance()->waitForDone();
  QTest::qWait(10);
  EXPECT_TRUE(weak.expired());
  engine = std::make_shared<GatedPreviewEngine>();  // for TearDown
}

TEST(PreviewPictures, RejectSizesThatDoNotAddUp) {
  struct Case {
    qint64 bytes;
    qint64 width;
    qint64 height;
    bool made;
  };
  for (const Case& c :
       {Case{16, 2, 2, true}, Case{15, 2, 2, false}, Case{17, 2, 2, false}, Case{0, 0, 0, false},
        Case{16, -2, -2, false}, Case{16, std::numeric_limits<qint64>::max() / 2, 2, false},
        Case{16, 4, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " " << c.width << "x" << c.height);
    const QByteArray data(c.bytes, '\x10');
    EXPECT_EQ(!PreviewPictures::opaque(data, c.width, c.height).isNull(), c.made);
    EXPECT_EQ(!PreviewPictures::premultiplied(data, c.width, c.height).isNull(), c.made);
  }
}

}  // namespace
}  // namespace kestrune
