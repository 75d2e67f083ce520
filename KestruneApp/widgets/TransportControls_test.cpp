/*
 * Tests the rate label's texts, including the localized paused text. It also checks that the three
 * buttons drive a DevelopPreviewModel backed by a test engine, and that the label and play/pause
 * help follow the model.
 */
#include "KestruneApp/widgets/TransportControls.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(TransportControls, RateTexts) {
  struct Row {
    int rate;
    std::optional<double> fps;
    const char* text;
  };
  // A half rounds up (29.5 gives 30), a zero fps is left out, and rate 0 shows the Frame text
  // whatever the fps.
  const Row rows[] = {
      {2, 23.6, "▶︎ 2×（24 fps）"},
      {-4, std::nullopt, "◀︎ 4×"},
      {1, 0.0, "▶︎ 1×"},
      {1, 29.5, "▶︎ 1×（30 fps）"},
      {-8, 3.2, "◀︎ 8×（3 fps）"},
      {0, 24.0, "Frame"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(TransportControls::rateText(r.rate, r.fps), QString::fromUtf8(r.text)) << r.rate;
  EXPECT_EQ(TransportControls::rateText(1, std::nullopt), QStringLiteral("\u25B6\uFE0E 1\u00D7"));
  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_EQ(TransportControls::rateText(0, std::nullopt), QString::fromUtf8("影格"));
  // English is restored so later tests read English texts.
  testing::useLanguage(AppLanguage::Choice::english);
}

TEST(TransportControls, ButtonsDriveThePlayback) {
  auto engine = std::make_shared<testing::DevelopTestEngine>();
  ClipInfo info;
  info.frames = 96;
  info.fps = 24;
  DevelopPreviewModel model(QUrl::fromLocalFile("/c/A.CRM"), info, engine);
  TransportControls controls(&model);
  EXPECT_EQ(controls.rateLabel()->text(), "Frame");
  EXPECT_EQ(controls.playPauseButton()->toolTip().contains("Play (space)"), true);

  // Each forward click steps the model's rate: two clicks reach 2×, three more bring it back to
  // 1×, and backward then gives -1×.
  controls.forwardButton()->click();
  controls.forwardButton()->click();
  EXPECT_EQ(model.playbackRate(), 2);
  controls.forwardButton()->click();
  controls.forwardButton()->click();
  controls.forwardButton()->click();
  EXPECT_EQ(model.playbackRate(), 1);
  controls.backwardButton()->click();
  EXPECT_EQ(model.playbackRate(), -1);
  // settle() lets pending events run before the label and help are read.
  testing::settle();
  EXPECT_EQ(controls.rateLabel()->text(), QString::fromUtf8("◀︎ 1×"));
  EXPECT_TRUE(controls.playPauseButton()->toolTip().contains("Pause (space or K)"));
  controls.playPauseButton()->click();
  EXPECT_EQ(model.playbackRate(), 0);
  testing::settle();
  EXPECT_EQ(controls.rateLabel()->text(), "Frame");
  // Paused after playing backward: play starts forward at 1×.
  controls.playPauseButton()->click();
  EXPECT_EQ(model.playbackRate(), 1);
  // The model is detached and the engine's outstanding requests are answered before the locals are
  // destroyed.
  model.detach();
  engine->answerEverything();
}

}  // namespace
}  // namespace kestrune
