#include "KestruneApp/windows/PreviewView.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QSlider>
#include <QThreadPool>
#include <QToolButton>

#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/preview/PreviewTestSupport_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/widgets/SegmentedControl.h"

namespace kestrune {
namespace {

using testing::GatedPreviewEngine;

KESTRUNE_WIDGET_TESTS();

class PreviewViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine->setOpen(true);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }

  std::unique_ptr<PreviewModel> makeModel(quint32 frames = 101, CompressionSetting setting = {}) {
    return testing::makeGatedModel(engine, QUrl::fromLocalFile("/clips/A001.CRM"),
                                   testing::clipInfoOf(frames), setting);
  }

  std::shared_ptr<GatedPreviewEngine> engine = std::make_shared<GatedPreviewEngine>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ViewSettings settings{store};
};

// What one key did to the model and the host.
struct Effect {
  bool consumed = false;
  qint64 frame = 50;
  PreviewZoom zoom = PreviewZoom::percent(100);
  bool showsOriginal = false;
  int previous = 0;
  int next = 0;
  int switches = 0;
  bool showsTimecode = false;
  friend bool operator==(const Effect&, const Effect&) = default;
};

void PrintTo(const Effect& e, std::ostream* os) {
  *os << "consumed " << e.consumed << " frame " << e.frame << " zoom "
      << (e.zoom.isFit() ? -1 : e.zoom.percentValue()) << " original " << e.showsOriginal
      << " previous " << e.previous << " next " << e.next << " switches " << e.switches
      << " timecode " << e.showsTimecode;
}

TEST_F(PreviewViewTest, PreviewKeys) {
  enum Host { full, bare, onlyNext };
  struct Case {
    PreviewKey key;
    Host host;
    Effect effect;
  };
  auto with = [](auto change) {
    Effect e;
    e.consumed = true;
    change(e);
    return e;
  };
  const Effect passed{};
  const Case cases[] = {
      {PreviewKey::zoomIn, full, with([](Effect& e) { e.zoom = PreviewZoom::percent(200); })},
      {PreviewKey::zoomOut, full, with([](Effect& e) { e.zoom = PreviewZoom::percent(50); })},
      {PreviewKey::fit, full, with([](Effect& e) { e.zoom = PreviewZoom::fit(); })},
      {PreviewKey::previousClip, full, with([](Effect& e) { e.previous = 1; })},
      {PreviewKey::nextClip, full, with([](Effect& e) { e.next = 1; })},
      {PreviewKey::previousClip, bare, with([](Effect&) {})},
      {PreviewKey::nextClip, bare, with([](Effect&) {})},
      {PreviewKey::previousClip, onlyNext, with([](Effect&) {})},
      {PreviewKey::playBackward, full, passed},
      {PreviewKey::pause, full, passed},
      {PreviewKey::playForward, full, passed},
      {PreviewKey::togglePlay, full, passed},
      {PreviewKey::showCompressor, full, passed},
      {PreviewKey::showPlayer, full, with([](Effect& e) { e.switches = 1; })},
      {PreviewKey::showPlayer, bare, passed},
      {PreviewKey::stepBackward, full, with([](Effect& e) { e.frame = 49; })},
      {PreviewKey::stepForward, full, with([](Effect& e) { e.frame = 51; })},
      {PreviewKey::toggleTimecode, full, with([](Effect& e) { e.showsTimecode = true; })},
      {PreviewKey::spaceDown, full, with([](Effect& e) { e.showsOriginal = true; })},
      {PreviewKey::spaceUp, full, with([](Effect&) {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << name(c.key) << " host " << c.host);
    settings.setShowsTimecode(false);
    auto model = makeModel();
    model->setViewPixelSize(1600, 900);
    model->setZoom(PreviewZoom::percent(100));
    Effect seen;
    PreviewViewOptions options;
    if (c.host != bare) {
      PreviewNavigation navigation{2, 3, {}, [&] { ++seen.next; }};
      if (c.host == full) navigation.previous = [&] { ++seen.previous; };
      options.navigation = navigation;
    }
    if (c.host == full)
      options.onSwitchMode = [&](OutputFormat f) { seen.switches += f == OutputFormat::hevc; };
    PreviewView view(model.get(), &settings, options);
    seen.consumed = view.handleKey({c.key, false});
    QCoreApplication::processEvents();  // navigation runs from the event loop
    seen.frame = model->frame();
    seen.zoom = model->zoom();
    seen.showsOriginal = model->showsOriginal();
    seen.showsTimecode = settings.showsTimecode();
    EXPECT_EQ(seen, c.effect);
  }
}

TEST_F(PreviewViewTest, TimecodeChoiceIsStoredAndSharedByEveryPreview) {
  auto model = makeModel();
  PreviewView first(model.get(), &settings, {});
  PreviewView second(model.get(), &settings, {});
  EXPECT_TRUE(first.handleKey({PreviewKey::toggleTimecode, false}));
  EXPECT_TRUE(second.showsTimecode());
  EXPECT_EQ(store->value(ViewSettings::kShowsTimecode), QVariant(true));
  EXPECT_TRUE(second.handleKey({PreviewKey::toggleTimecode, false}));
  EXPECT_FALSE(first.showsTimecode());
}

TEST_F(PreviewViewTest, EmbeddedHasNoAmountPickerNorApplyButton) {
  auto model = makeModel();
  PreviewViewOptions embedded;
  embedded.embedded = true;
  PreviewView inline_(model.get(), &settings, embedded);
  EXPECT_EQ(inline_.amountPicker(), nullptr);
  EXPECT_EQ(inline_.footer()->applyButton(), nullptr);
  EXPECT_EQ(inline_.canvas()->minimumSizeHint().height(), 180);
  EXPECT_EQ(inline_.backButton(), nullptr);
  EXPECT_EQ(inline_.playerButton(), nullptr);
  EXPECT_EQ(inline_.newWindowButton(), nullptr);
  EXPECT_TRUE(inline_.navigationControls()->isHidden());

  PreviewViewOptions own;
  own.onClose = [] {};
  PreviewView window(model.get(), &settings, own);
  ASSERT_NE(window.amountPicker(), nullptr);
  EXPECT_NE(window.footer()->applyButton(), nullptr);
  EXPECT_EQ(window.canvas()->minimumSizeHint().height(), 270);
  ASSERT_NE(window.backButton(), nullptr);
  EXPECT_EQ(window.backButton()->focusPolicy(), Qt::NoFocus);
}

TEST_F(PreviewViewTest, AmountPickerOffersPresetsAndAManualAmount) {
  EXPECT_EQ(PreviewView::amounts(CompressionAmount::preset(Preset::medium)).size(), 4);
  const auto manual = CompressionAmount::manual(BppTarget::fromTenths(15));
  const auto offered = PreviewView::amounts(manual);
  ASSERT_EQ(offered.size(), 5);
  EXPECT_EQ(PreviewView::amountName(offered.back()), QString("1.5 bpp"));
  EXPECT_EQ(PreviewView::amountName(offered.front()), QString("Lossless"));

  auto model = makeModel(101, {manual, OutputResolution::original});
  PreviewView view(model.get(), &settings, {});
  SegmentedControl* picker = view.amountPicker();
  EXPECT_EQ(picker->selectedIndex(), 4);
  EXPECT_EQ(picker->button(4)->text(), QString("1.5 bpp"));
  picker->button(3)->click();
  EXPECT_EQ(model->amount(), CompressionAmount::preset(Preset::strong));
  EXPECT_TRUE(picker->button(4)->isHidden());  // the manual entry leaves with it
  EXPECT_EQ(picker->selectedIndex(), 3);
}

TEST_F(PreviewViewTest, FrameSliderCoversTheClip) {
  struct Case {
    quint32 frames;
    int maximum;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{240, 239}}) {
    SCOPED_TRACE(c.frames);
    auto model = makeModel(c.frames);
    PreviewView view(model.get(), &settings, {});
    EXPECT_EQ(view.frameSlider()->minimum(), 0);
    EXPECT_EQ(view.frameSlider()->maximum(), c.maximum);
  }
  auto model = makeModel(240);
  PreviewView view(model.get(), &settings, {});
  view.frameSlider()->setValue(17);
  EXPECT_EQ(model->frame(), 17);
  EXPECT_EQ(view.frameLabel()->text(), QString("18／240"));
  model->step(1);
  EXPECT_EQ(view.frameSlider()->value(), 18);
}

TEST_F(PreviewViewTest, SpaceAndTheOriginalLabelEachReleaseTheOriginal) {
  auto model = makeModel();
  std::chrono::steady_clock::time_point now{};
  PreviewViewOptions options;
  options.clock = [&] { return now; };
  PreviewView view(model.get(), &settings, options);
  view.handleKey({PreviewKey::spaceDown, false});
  QTest::mousePress(view.originalLabel(), Qt::LeftButton);
  EXPECT_TRUE(model->showsOriginal());
  QTest::mouseRelease(view.originalLabel(), Qt::LeftButton);
  EXPECT_FALSE(model->showsOriginal());

  QTest::mousePress(view.originalLabel(), Qt::LeftButton);
  view.handleKey({PreviewKey::spaceDown, false});
  view.handleKey({PreviewKey::spaceUp, false});
  now += HeldKey::kGrace;
  view.spaceHold()->settle();
  EXPECT_FALSE(model->showsOriginal());
  QTest::mouseRelease(view.originalLabel(), Qt::LeftButton);
}

TEST_F(PreviewViewTest, HeldSpaceRepeatsKeepTheOriginalWithoutFlicker) {
  auto model = makeModel();
  std::chrono::steady_clock::time_point now{};
  PreviewViewOptions options;
  options.clock = [&] { return now; };
  PreviewView view(model.get(), &settings, options);
  view.show();
  QApplication::setActiveWindow(&view);
  view.setFocus();
  QSignalSpy flips(model.get(), &PreviewModel::showsOriginalChanged);
  QTest::keyPress(&view, Qt::Key_Space);
  for (int i = 0; i < 5; ++i) {
    // X11 while a key is held: auto-repeated release/press pairs.
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ", true);
    QApplication::sendEvent(&view, &release);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
    QApplication::sendEvent(&view, &press);
    EXPECT_TRUE(model->showsOriginal());
  }
  // Under load a pair is not recognised as a repeat, and its press comes
  // late: 1 and 30 ms after the release the original stays.
  for (const auto apart : {std::chrono::milliseconds(1), std::chrono::milliseconds(30)}) {
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ", false);
    QApplication::sendEvent(&view, &release);
    now += apart;
    view.spaceHold()->settle();
    EXPECT_TRUE(model->showsOriginal()) << apart.count() << " ms";
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", false);
    QApplication::sendEvent(&view, &press);
    EXPECT_TRUE(model->showsOriginal()) << apart.count() << " ms";
  }
  EXPECT_EQ(flips.count(), 1);
  // A release that stands 200 ms ends the hold.
  QTest::keyRelease(&view, Qt::Key_Space);
  EXPECT_TRUE(model->showsOriginal());
  now += std::chrono::milliseconds(200);
  view.spaceHold()->settle();
  EXPECT_FALSE(model->showsOriginal());
  EXPECT_EQ(flips.count(), 2);
}

TEST_F(PreviewViewTest, ModeSwitchRendersNothingAndOtherChangesRefresh) {
  auto model = makeModel();
  engine->setRenderResult(testing::resultOf(100, 50));
  engine->setOpen(true);
  PreviewView view(model.get(), &settings, {});
  view.resize(1000, 700);
  view.show();
  // The window's first sizes settle and the last of them is on screen.
  ASSERT_TRUE(testing::waitFor([&] {
    return !model->isRendering() && model->request() && model->lastRendered() == model->request();
  }));
  const auto renders = engine->renderRequests().size();
  model->setMode(PreviewModel::Mode::sigma);
  view.modePicker()->button(0)->click();
  EXPECT_EQ(model->mode(), PreviewModel::Mode::split);
  QTest::qWait(20);
  EXPECT_EQ(engine->renderRequests().size(), renders);

  view.handleKey({PreviewKey::stepForward, false});
  ASSERT_TRUE(testing::waitFor([&] { return engine->renderRequests().size() == renders + 1; }));
  EXPECT_EQ(engine->renderRequests().back().frame, 51);
}

}  // namespace
}  // namespace kestrune
