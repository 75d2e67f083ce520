#include "KestruneApp/windows/DevelopPreviewView.h"

#include "KestruneApp/input/HeldKey.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/widgets/AdjustmentsPanel.h"
#include "KestruneApp/widgets/PreviewCanvas.h"
#include "KestruneApp/widgets/UnavailableView.h"
#include <cmath>

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using testing::DevelopTestEngine;
using testing::settle;
using testing::waitUntil;

class PlayerViewTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (model) model->detach();
    engine->answerEverything();
    view.reset();
    model.reset();
    settle();
  }
  void open(ClipCodec codec = ClipCodec::crm, quint32 frames = 96,
            DevelopPreviewView::Actions actions = {},
            std::optional<DevelopNavigation> navigation = std::nullopt) {
    ClipInfo info;
    info.width = 1920;
    info.height = 1080;
    info.frames = frames;
    info.fps = 24;
    info.codec = codec;
    model =
        std::make_unique<DevelopPreviewModel>(QUrl::fromLocalFile("/clips/A001.CRM"), info, engine);
    view = std::make_unique<DevelopPreviewView>(model.get(), &binding, true, navigation,
                                                std::move(actions), nullptr);
    view->resize(1200, 700);
    view->show();
    settle();
  }

  std::shared_ptr<DevelopTestEngine> engine = std::make_shared<DevelopTestEngine>();
  ValueAdjustmentsBinding binding;
  std::unique_ptr<DevelopPreviewModel> model;
  std::unique_ptr<DevelopPreviewView> view;
};

TEST_F(PlayerViewTest, KeyTable) {
  int switched = 0;
  DevelopPreviewView::Actions withSwitch;
  withSwitch.onSwitchMode = [&](OutputFormat f) { switched += f == OutputFormat::raw; };
  open(ClipCodec::crm, 96, withSwitch);
  struct Row {
    PreviewKey key;
    bool consumed;
  };
  const Row rows[] = {
      {PreviewKey::zoomIn, true},
      {PreviewKey::zoomOut, true},
      {PreviewKey::fit, true},
      {PreviewKey::previousClip, true},
      {PreviewKey::nextClip, true},
      {PreviewKey::playBackward, true},
      {PreviewKey::pause, true},
      {PreviewKey::playForward, true},
      {PreviewKey::togglePlay, true},
      {PreviewKey::spaceDown, true},
      {PreviewKey::spaceUp, true},
      {PreviewKey::showPlayer, false},
      {PreviewKey::showCompressor, true},
      {PreviewKey::stepBackward, true},
      {PreviewKey::stepForward, true},
      {PreviewKey::toggleTimecode, true},
  };
  for (const Row& r : rows) EXPECT_EQ(view->handleKey(r.key), r.consumed) << name(r.key);
  EXPECT_EQ(switched, 1);
}

TEST_F(PlayerViewTest, CompressorKeyPassesOnWithoutTheModeSwitch) {
  open();
  EXPECT_FALSE(view->handleKey(PreviewKey::showCompressor));
  EXPECT_FALSE(view->handleKey(PreviewKey::showPlayer));
  EXPECT_EQ(view->compressorButton(), nullptr);
  EXPECT_EQ(view->backButton(), nullptr);
  EXPECT_EQ(view->newWindowButton(), nullptr);
}

TEST_F(PlayerViewTest, PlaybackKeys) {
  open();
  view->handleKey(PreviewKey::playForward);
  EXPECT_EQ(model->playbackRate(), 1);
  view->handleKey(PreviewKey::playForward);
  EXPECT_EQ(model->playbackRate(), 2);
  view->handleKey(PreviewKey::pause);
  EXPECT_EQ(model->playbackRate(), 0);
  view->handleKey(PreviewKey::playBackward);
  EXPECT_EQ(model->playbackRate(), -1);
  view->handleKey(PreviewKey::spaceDown);
  EXPECT_EQ(model->playbackRate(), 0);
  view->handleKey(PreviewKey::spaceUp);
  EXPECT_EQ(model->playbackRate(), 0);
  // Within the grace period a press continues the hold (an X11 repeat pair).
  view->handleKey(PreviewKey::spaceDown);
  EXPECT_EQ(model->playbackRate(), 0);
  view->handleKey(PreviewKey::spaceUp);
  ASSERT_TRUE(testing::waitFor([&] { return !view->spaceHold()->isDown(); }));
  view->handleKey(PreviewKey::spaceDown);
  EXPECT_EQ(model->playbackRate(), 1);
  const qint64 frame = model->frame();
  view->handleKey(PreviewKey::stepForward);
  EXPECT_EQ(model->playbackRate(), 0);
  EXPECT_EQ(model->frame(), frame + 1);
}

TEST_F(PlayerViewTest, ControlsAndTextsOfACrmClip) {
  int closed = 0;
  int previous = 0;
  DevelopPreviewView::Actions actions;
  actions.onClose = [&] { ++closed; };
  actions.onSwitchMode = [](OutputFormat) {};
  actions.openInWindow = [] {};
  DevelopNavigation navigation{2, 5, [&] { ++previous; }, {}};
  open(ClipCodec::crm, 96, actions, navigation);
  EXPECT_EQ(view->frameLabel()->text(), QString::fromUtf8("49／96"));
  EXPECT_EQ(view->positionLabel()->text(), QString::fromUtf8("2／5"));
  EXPECT_TRUE(view->previousButton()->isEnabled());
  EXPECT_FALSE(view->nextButton()->isEnabled());
  view->handleKey(PreviewKey::previousClip);
  view->handleKey(PreviewKey::nextClip);  // none: consumed, nothing happens
  EXPECT_EQ(previous, 1);
  EXPECT_EQ(view->badgeText(), "Rec.709");
  EXPECT_FALSE(view->viewAssistToggle()->isVisible());
  EXPECT_EQ(view->panel()->width(), 272);
  ASSERT_TRUE(view->backButton());
  // Escape as the window system sends it, held: Back once.
  for (const bool repeat : {false, true, true})
    QTest::simulateEvent(view->windowHandle(), true, Qt::Key_Escape, {}, "\x1b", repeat);
  QTest::simulateEvent(view->windowHandle(), false, Qt::Key_Escape, {}, "\x1b", false);
  EXPECT_EQ(closed, 1);
}

TEST_F(PlayerViewTest, ViewAssistForLogCurves) {
  open(ClipCodec::nraw);
  EXPECT_TRUE(view->viewAssistToggle()->isVisible());
  EXPECT_EQ(view->badgeText(), "N-Log (View Assist)");
  view->viewAssistToggle()->click();
  EXPECT_FALSE(model->view709());
  settle();
  EXPECT_EQ(view->badgeText(), "N-Log");
  ClipAdjustments a;
  a.output = DevelopOutput::rec709;
  binding.set(a);
  settle();
  EXPECT_FALSE(view->viewAssistToggle()->isVisible());
  EXPECT_EQ(view->badgeText(), "Rec.709");
}

TEST_F(PlayerViewTest, PublishesTheRequestOfTheCanvasAndRedevelopsOnAdjustments) {
  open();
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 1; }));
  const auto first = engine->developRequest(0);
  EXPECT_EQ(first.frame, 48);
  EXPECT_GT(first.pixelWidth, 16);
  EXPECT_EQ(model->viewPixelWidth(), view->canvas()->width());
  engine->answerDevelop(DevelopTestEngine::image(first.pixelWidth, first.pixelWidth * 9 / 16));
  ASSERT_TRUE(waitUntil([&] { return !model->image().isNull(); }));
  ClipAdjustments a;
  a.kelvin = 3200;
  binding.set(a);
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 2; }));
  EXPECT_EQ(engine->developRequest(1).adjustments, a);
}

TEST_F(PlayerViewTest, WhiteBalanceClickAtTheCentreOfAFitView) {
  open();
  ASSERT_TRUE(waitUntil([&] { return engine->developCount() == 1; }));
  const auto first = engine->developRequest(0);
  engine->answerDevelop(DevelopTestEngine::image(first.pixelWidth, first.pixelWidth * 9 / 16));
  ASSERT_TRUE(waitUntil([&] { return !model->image().isNull(); }));
  settle();
  const QPointF centre = view->canvas()->pictureRect().center();
  // Not armed: a click measures nothing.
  QTest::mouseClick(view->canvas(), Qt::LeftButton, {}, centre.toPoint());
  settle();
  EXPECT_EQ(engine->whiteBalanceCount(), 0u);
  model->setPickingWhiteBalance(true);
  QTest::mouseClick(view->canvas(), Qt::LeftButton, {}, centre.toPoint());
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 1; }));
  EXPECT_NEAR(engine->whiteBalanceRequest(0).x, 0.5, 0.01);
  EXPECT_NEAR(engine->whiteBalanceRequest(0).y, 0.5, 0.01);
  ClipAdjustments before;
  before.exposure = 1;
  binding.set(before);
  engine->answerWhiteBalance(WhiteBalanceResult{4700, -3, 0, 0});
  ASSERT_TRUE(waitUntil([&] { return binding.get().kelvin.has_value(); }));
  EXPECT_EQ(binding.get().kelvin, 4700);
  EXPECT_EQ(binding.get().tint, -3);
  EXPECT_EQ(binding.get().exposure, 1);
}

TEST_F(PlayerViewTest, ShortClipsGetASliderOfZeroToOneAndADragPauses) {
  open(ClipCodec::crm, 2);
  EXPECT_EQ(view->frameSlider()->minimum(), 0);
  EXPECT_EQ(view->frameSlider()->maximum(), 1);
  model->setPlaybackRate(1);
  Q_EMIT view->frameSlider()->sliderPressed();
  EXPECT_EQ(model->playbackRate(), 0);
  view->frameSlider()->setValue(0);
  EXPECT_EQ(model->frame(), 0);
}

TEST_F(PlayerViewTest, TimecodeToggle) {
  DevelopInfo shot;
  shot.timecode = Timecode(86400, 24, false);
  engine->setAsShot(shot);
  open();
  ASSERT_TRUE(waitUntil([&] { return model->asShot().has_value(); }));
  EXPECT_EQ(view->frameLabel()->text(), QString::fromUtf8("49／96"));
  view->handleKey(PreviewKey::toggleTimecode);
  EXPECT_EQ(view->frameLabel()->text(), "01:00:02:00");
}

// WCAG contrast of two opaque colours.
double contrast(const QColor& x, const QColor& y) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double a = luminance(x);
  const double b = luminance(y);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A colour with alpha drawn over an opaque one.
QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                          float(top.greenF() * a + bottom.greenF() * (1 - a)),
                          float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

TEST_F(PlayerViewTest, CannotPreviewPanelIsDrawnInThePalettesColours) {
  const QPalette original = QApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(45, 45, 45));
  dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
  dark.setColor(QPalette::PlaceholderText, QColor(230, 230, 230, 128));
  for (const QPalette& palette : {original, dark}) {
    QApplication::setPalette(palette);
    engine = std::make_shared<DevelopTestEngine>();
    open();
    ASSERT_TRUE(engine->answerDevelop(
        std::unexpected(EngineError::failed(QStringLiteral("Frame 48 is damaged")))));
    ASSERT_TRUE(waitUntil([&] { return model->errorMessage().has_value(); }));
    settle();
    UnavailableView* panel = view->canvas()->failure();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->detail(), QStringLiteral("Frame 48 is damaged"));

    // The under-page colour, as behind the compression preview's picture.
    const QImage shot = view->canvas()->grab().toImage();
    const QColor background = shot.pixelColor(2, shot.height() - 3);
    EXPECT_EQ(background.rgb(), underPageColor(palette).rgb());
    // Title and detail in the palette's own colours, readable on it.
    const QPalette used = panel->palette();
    EXPECT_EQ(used.color(QPalette::WindowText), palette.color(QPalette::WindowText));
    EXPECT_GE(contrast(used.color(QPalette::WindowText), background), 4.5);
    EXPECT_GE(contrast(over(used.color(QPalette::PlaceholderText), background), background), 3.0);
    // The icon is drawn in the text colour too: its darkest (or lightest)
    // pixel stands out from the background as much as the title does.
    QLabel* icon = nullptr;
    for (QLabel* label : panel->findChildren<QLabel*>())
      if (!label->pixmap().isNull()) icon = label;
    ASSERT_TRUE(icon);
    const QRect iconArea(icon->mapTo(view->canvas(), QPoint(0, 0)), icon->size());
    double best = 1;
    for (int y = iconArea.top(); y <= iconArea.bottom(); ++y)
      for (int x = iconArea.left(); x <= iconArea.right(); ++x)
        best = std::max(best, contrast(shot.pixelColor(x, y), background));
    EXPECT_GE(best, 4.5);

    model->detach();
    engine->answerEverything();
    view.reset();
    model.reset();
    settle();
  }
  QApplication::setPalette(original);
}

}  // namespace
}  // namespace kestrune
