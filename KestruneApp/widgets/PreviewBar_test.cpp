#include "KestruneApp/widgets/PreviewBar.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QToolButton>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

const QString kNoTimecodeHelp =
    "Frame / total. This clip has no timecode track. ← / → step one frame";

TEST(FrameLabel, ShowsTheFrameOrTheTimecode) {
  struct Case {
    const char* name;
    qint64 frame;
    qint64 count;
    std::optional<Timecode> timecode;
    bool showsTimecode;
    QString text;
  };
  const Case cases[] = {
      {"one-frame clip without timecode", 0, 1, std::nullopt, true, "1／1"},
      {"frame index 11 of 240", 11, 240, std::nullopt, false, "12／240"},
      {"timecode not asked for", 11, 240, Timecode(110, 24, false), false, "12／240"},
      {"timecode", 11, 240, Timecode(24 * 3600 + 24 * 61 + 5, 24, false), true, "01:01:01:05"},
      {"drop-frame", 0, 240, Timecode(1800, 30, true), true, "00:01:00;02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameLabel label;
    label.setState(c.frame, c.count, c.timecode, c.showsTimecode);
    EXPECT_EQ(label.text(), c.text);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    if (c.timecode) {
      EXPECT_TRUE(label.toolTip().contains(c.timecode->text())) << label.toolTip().toStdString();
      EXPECT_TRUE(label.toolTip().contains("press T")) << label.toolTip().toStdString();
    } else {
      EXPECT_EQ(label.toolTip(), kNoTimecodeHelp);
    }
  }
}

TEST(ZoomPicker, NamesFitByItsPercentAndSelectsTheBoundZoom) {
  EXPECT_EQ(ZoomPicker::fitText(37.5), QString("Fit (38%)"));
  EXPECT_EQ(ZoomPicker::fitText(100), QString("Fit (100%)"));
  testing::useLanguage(AppLanguage::Choice::chinese);
  EXPECT_EQ(ZoomPicker::fitText(37.5), QString("符合視窗（38%）"));
  testing::useLanguage(AppLanguage::Choice::english);

  ZoomPicker picker;
  ASSERT_EQ(picker.count(), 6);
  EXPECT_EQ(picker.itemText(4), QString("200%"));
  picker.setZoom(PreviewZoom::percent(100));
  EXPECT_EQ(picker.currentText(), QString("100%"));
  picker.setZoom(PreviewZoom::fit());
  picker.setFitPercent(37.5);
  EXPECT_EQ(picker.currentIndex(), 0);
  EXPECT_EQ(picker.currentText(), QString("Fit (38%)"));
  picker.setFitPercent(52);  // the window was resized
  EXPECT_EQ(picker.currentText(), QString("Fit (52%)"));

  QSignalSpy chosen(&picker, &ZoomPicker::zoomChosen);
  Q_EMIT picker.activated(5);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).value<PreviewZoom>(), PreviewZoom::percent(400));
}

TEST(ClipNameLabel, ShowsHostileNamesAsPlainText) {
  for (const QString& name : {QString("A001_<b>bold<b>.CRM"), QString("R&D [*] clip.CRM"),
                              QString("<img src=x onerror=1>.CRM")}) {
    SCOPED_TRACE(name.toStdString());
    ClipNameLabel label;
    label.resize(600, 30);
    label.setClip(QUrl::fromLocalFile("/footage/day 1/" + name));
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.fileName(), name);
    EXPECT_EQ(label.text(), name);
    EXPECT_FALSE(label.toolTip().contains("<b>"));
    EXPECT_TRUE(label.toolTip().contains("/footage/day 1/"));
    EXPECT_EQ(label.accessibleName(), "Clip " + name);
  }
}

TEST(ClipNameLabel, CutsLongNamesInTheMiddle) {
  ClipNameLabel label;
  const QString name = "A001_C002_0101XY_VERY_LONG_NAME_OF_A_CLIP_001.CRM";
  label.setClip(QUrl::fromLocalFile("/f/" + name));
  label.resize(120, 30);
  EXPECT_EQ(label.text(), name);  // the whole name for accessibility
  const QString shown = label.shownText();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_TRUE(shown.startsWith("A0"));
  EXPECT_TRUE(shown.endsWith(".CRM"));
}

TEST(PreviewNavigationControls, ShowsThePositionAndOffersOnlyExistingNeighbours) {
  PreviewNavigationControls controls;
  int nexts = 0;
  controls.setNavigation({1, 5, {}, [&] { ++nexts; }});
  EXPECT_EQ(controls.positionText(), QString("1／5"));
  EXPECT_FALSE(controls.previousButton()->isEnabled());
  EXPECT_TRUE(controls.nextButton()->isEnabled());
  EXPECT_EQ(controls.nextButton()->focusPolicy(), Qt::NoFocus);
  controls.nextButton()->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(nexts, 1);
}

}  // namespace
}  // namespace kestrune
