#include "KestruneApp/widgets/AdjustmentsPanel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "KestruneApp/preview/DevelopPreviewModel.h"
#include "KestruneApp/preview/DevelopTestEngine_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/widgets/AdjustmentRow.h"
#include "KestruneApp/widgets/SegmentedControl.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using testing::DevelopTestEngine;
using testing::waitUntil;

class PanelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    engine->answerEverything();
    panel.reset();
    model.reset();
    testing::settle();
  }
  void open(ClipCodec codec, DevelopInfo shot = defaultShot(), bool withApply = true) {
    engine->setAsShot(shot);
    ClipInfo info;
    info.width = 1920;
    info.height = 1080;
    info.frames = 96;
    info.fps = 24;
    info.codec = codec;
    model = std::make_unique<DevelopPreviewModel>(QUrl::fromLocalFile("/c/A.CRM"), info, engine);
    panel = std::make_unique<AdjustmentsPanel>(
        model.get(), &binding,
        withApply ? std::function<void()>([this] { ++applied; }) : std::function<void()>());
    panel->resize(272, 900);
    panel->show();
    ASSERT_TRUE(waitUntil([&] { return model->asShot().has_value(); }));
    testing::settle();
  }
  static DevelopInfo defaultShot() {
    DevelopInfo d;
    d.kelvin = 5600;
    d.tint = 0;
    d.exposure = 0;
    d.iso = 800;
    return d;
  }
  static bool shown(QWidget* w) { return w && w->isVisible(); }

  std::shared_ptr<DevelopTestEngine> engine = std::make_shared<DevelopTestEngine>();
  ValueAdjustmentsBinding binding;
  std::unique_ptr<DevelopPreviewModel> model;
  std::unique_ptr<AdjustmentsPanel> panel;
  int applied = 0;
};

TEST_F(PanelTest, LoadingShowsASpinnerThenTheControls) {
  engine->setAsShot(std::unexpected(EngineError::failed("no info")));
  ClipInfo info;
  info.frames = 2;
  DevelopPreviewModel m(QUrl::fromLocalFile("/c/A.CRM"), info, engine);
  AdjustmentsPanel p(&m, &binding, {});
  p.show();
  EXPECT_TRUE(shown(p.loadingSpinner()));
  EXPECT_FALSE(shown(p.whiteBalanceGroup()));
  ASSERT_TRUE(waitUntil([&] { return shown(p.loadingLabel()); }));
  EXPECT_EQ(p.loadingLabel()->text(), "no info");
  EXPECT_FALSE(shown(p.loadingSpinner()));
  EXPECT_FALSE(shown(p.temperatureRow()));
}

TEST_F(PanelTest, CrmElements) {
  open(ClipCodec::crm);
  EXPECT_EQ(panel->width(), 272);
  EXPECT_TRUE(shown(panel->estimateNote()));
  EXPECT_FALSE(shown(panel->outputGroup()));
  EXPECT_TRUE(shown(panel->whiteBalanceGroup()));
  EXPECT_TRUE(shown(panel->eyedropper()));
  EXPECT_FALSE(shown(panel->isoRow()));
  EXPECT_FALSE(shown(panel->rec709Group()));
  EXPECT_TRUE(shown(panel->saturationRow()));
  EXPECT_FALSE(shown(panel->chromaNRSwitch()));
  EXPECT_FALSE(shown(panel->lensSwitch()));
  EXPECT_FALSE(shown(panel->lutGroup()));
  EXPECT_FALSE(shown(panel->warningLine()));
  EXPECT_FALSE(shown(panel->readOnlyCaption()));
  EXPECT_EQ(panel->temperatureRow()->valueText(), "5600 K");
  EXPECT_EQ(panel->tintRow()->valueText(), "0");
  EXPECT_EQ(panel->exposureRow()->valueText(), "+0.0 EV");
  EXPECT_EQ(panel->saturationRow()->valueText(), "1.00");
  EXPECT_TRUE(panel->exposureRow()->isAsShot());
  EXPECT_FALSE(panel->resetButton()->isEnabled());
  ASSERT_TRUE(panel->applyButton());
  EXPECT_TRUE(shown(panel->applyButton()));
}

TEST_F(PanelTest, LensSwitchOnlyWhenTheClipHasLensCorrection) {
  DevelopInfo shot = defaultShot();
  shot.lensCorrection = 1;
  open(ClipCodec::crm, shot, false);
  EXPECT_TRUE(shown(panel->lensSwitch()));
  EXPECT_TRUE(panel->lensSwitch()->isChecked());
  EXPECT_EQ(panel->applyButton(), nullptr);
  panel->lensSwitch()->click();
  EXPECT_EQ(binding.get().lensCorrection, false);
}

TEST_F(PanelTest, NRawElementsAndTheRec709Group) {
  DevelopInfo shot = defaultShot();
  shot.iso = 1250;  // not a standard step: listed first
  open(ClipCodec::nraw, shot);
  EXPECT_FALSE(shown(panel->estimateNote()));
  ASSERT_TRUE(shown(panel->outputGroup()));
  EXPECT_EQ(panel->outputPicker()->count(), 3);
  EXPECT_EQ(panel->outputPicker()->selectedIndex(), 2);  // N-Log while unset
  EXPECT_TRUE(shown(panel->isoRow()));
  EXPECT_EQ(panel->isoPicker()->count(), 29);
  EXPECT_EQ(panel->isoPicker()->itemText(0), "1250");
  EXPECT_EQ(panel->isoPicker()->currentText(), "1250");
  EXPECT_TRUE(shown(panel->chromaNRSwitch()));
  EXPECT_TRUE(shown(panel->lutGroup()));
  EXPECT_EQ(panel->lutButton()->text(), "Choose .cube…");
  EXPECT_FALSE(shown(panel->rec709Group()));

  Q_EMIT panel->outputPicker()->segmentClicked(0);
  testing::settle();
  EXPECT_EQ(binding.get().output, DevelopOutput::rec709);
  EXPECT_TRUE(shown(panel->rec709Group()));
  EXPECT_EQ(panel->toneMapPicker()->currentText(), "Medium");
  EXPECT_EQ(panel->rollOffPicker()->currentText(), "Soft");
  EXPECT_TRUE(panel->resetButton()->isEnabled());

  // Back to the default curve: still explicit, so Reset stays on.
  Q_EMIT panel->outputPicker()->segmentClicked(2);
  EXPECT_EQ(binding.get().output, DevelopOutput::nlog);
  EXPECT_TRUE(panel->resetButton()->isEnabled());
  panel->resetButton()->click();
  EXPECT_TRUE(binding.get().isAsShot());
  EXPECT_FALSE(shown(panel->rec709Group()));
  EXPECT_FALSE(panel->resetButton()->isEnabled());
}

TEST_F(PanelTest, R3dShowsTwoCurvesAndAStandardIsoOnce) {
  open(ClipCodec::r3dNE);
  EXPECT_EQ(panel->outputPicker()->count(), 2);
  EXPECT_EQ(panel->outputPicker()->selectedIndex(), 1);  // Log3G10
  EXPECT_EQ(panel->isoPicker()->count(), 28);
  EXPECT_EQ(panel->isoPicker()->currentText(), "800");
}

TEST_F(PanelTest, RowsWriteAndResetTheirOwnField) {
  open(ClipCodec::crm);
  panel->temperatureRow()->moveSlider(5537);
  EXPECT_EQ(binding.get().kelvin, 5550);
  EXPECT_FALSE(panel->temperatureRow()->isAsShot());
  EXPECT_EQ(panel->temperatureRow()->valueText(), "5550 K");
  EXPECT_TRUE(panel->resetButton()->isEnabled());
  panel->exposureRow()->moveSlider(0.25);
  EXPECT_EQ(binding.get().exposure, 0.3);
  EXPECT_EQ(panel->exposureRow()->valueText(), "+0.3 EV");
  panel->temperatureRow()->resetButton()->click();
  EXPECT_EQ(binding.get().kelvin, std::nullopt);
  EXPECT_EQ(binding.get().exposure, 0.3);
  EXPECT_TRUE(panel->temperatureRow()->isAsShot());
  panel->resetButton()->click();
  EXPECT_TRUE(binding.get().isAsShot());
  panel->applyButton()->click();
  EXPECT_EQ(applied, 1);
}

TEST_F(PanelTest, EyedropperArmsThePickerAndShowsMeasuringAndWarnings) {
  open(ClipCodec::crm);
  panel->eyedropper()->click();
  EXPECT_TRUE(model->isPickingWhiteBalance());
  model->pickWhiteBalance(0.5, 0.5, {}, {});
  ASSERT_TRUE(waitUntil([&] { return shown(panel->measuringSpinner()); }));
  EXPECT_FALSE(shown(panel->eyedropper()));
  ASSERT_TRUE(waitUntil([&] { return engine->whiteBalanceCount() == 1; }));
  engine->answerWhiteBalance(std::unexpected(EngineError::failed("nothing grey here")));
  ASSERT_TRUE(waitUntil([&] { return shown(panel->warningLine()); }));
  EXPECT_EQ(panel->warningText()->text(), "nothing grey here");
  EXPECT_TRUE(shown(panel->eyedropper()));
  EXPECT_FALSE(panel->eyedropper()->isChecked());
}

TEST_F(PanelTest, ReadOnlyWhileTheItemRunsOrIsDone) {
  ClipAdjustments a;
  a.kelvin = 4000;
  binding.set(a);
  open(ClipCodec::nraw);
  binding.setReadOnlyCaption(QStringLiteral("Converting"));
  testing::settle();
  EXPECT_TRUE(shown(panel->readOnlyCaption()));
  EXPECT_EQ(panel->readOnlyCaption()->text(), "Converting");
  EXPECT_EQ(panel->temperatureRow()->valueText(), "4000 K");
  EXPECT_FALSE(panel->temperatureRow()->slider()->isEnabled());
  EXPECT_FALSE(panel->temperatureRow()->resetButton()->isEnabled());
  EXPECT_FALSE(panel->resetButton()->isEnabled());
  EXPECT_FALSE(panel->eyedropper()->isEnabled());
  EXPECT_FALSE(panel->isoPicker()->isEnabled());
  EXPECT_FALSE(panel->chromaNRSwitch()->isEnabled());
  EXPECT_FALSE(panel->lutButton()->isEnabled());
  EXPECT_FALSE(panel->outputPicker()->button(0)->isEnabled());
  panel->temperatureRow()->moveSlider(7000);
  panel->resetButton()->click();
  EXPECT_EQ(binding.get(), a);
  // Apply (leaving) still works.
  panel->applyButton()->click();
  EXPECT_EQ(applied, 1);

  binding.setReadOnlyCaption(std::nullopt);
  testing::settle();
  EXPECT_FALSE(shown(panel->readOnlyCaption()));
  EXPECT_TRUE(panel->temperatureRow()->slider()->isEnabled());
}

}  // namespace
}  // namespace kestrune
