#include "KestruneApp/widgets/PreviewCanvas.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QThreadPool>

#include "KestruneApp/preview/PreviewTestSupport_testonly.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/text/Format.h"

namespace kestrune {
namespace {

using testing::GatedPreviewEngine;
using testing::resultOf;
using Shown = PreviewCanvas::Shown;

KESTRUNE_WIDGET_TESTS();

class PreviewCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = testing::makeGatedModel(engine, QUrl::fromLocalFile("/clips/A001.CRM"),
                                    testing::clipInfoOf(101));
  }
  void TearDown() override {
    engine->setOpen(true);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
  }

  // Renders once and applies `result`.
  void render(EngineResult<PreviewResult> result) {
    if (model->viewPixelWidth() == 0) model->setViewPixelSize(800, 450);
    model->refresh();
    ASSERT_TRUE(testing::waitForRenders(*engine, ++renders));
    testing::replyWith(*engine, std::move(result));
    ASSERT_TRUE(testing::waitFor([&] { return !model->isRendering(); }));
  }

  std::shared_ptr<GatedPreviewEngine> engine = std::make_shared<GatedPreviewEngine>();
  std::unique_ptr<PreviewModel> model;
  int renders = 0;
};

void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

TEST_F(PreviewCanvasTest, DecidesWhatToShowInOrder) {
  PreviewCanvas canvas(model.get(), false);
  const QString split = "Split", difference = "Compressed + σ difference", original = "Original";

  EXPECT_EQ(canvas.shown(),
            (Shown{Shown::Content::spinner, Shown::Picture::none, false, false, difference, false}))
      << "before the first picture: a spinner";

  // Split mode, the original picture missing: the compressed one alone.
  auto noBefore = resultOf(40, 20);
  noBefore->before.clear();
  render(noBefore);
  EXPECT_EQ(canvas.shown(), (Shown{Shown::Content::picture, Shown::Picture::after, false, false,
                                   difference, false}));

  model->step(1);
  render(resultOf(40, 20));
  struct Case {
    const char* name;
    PreviewModel::Mode mode;
    bool holding;
    Shown shown;
  };
  const Case cases[] = {
      {"split",
       PreviewModel::Mode::split,
       false,
       {Shown::Content::picture, Shown::Picture::after, true, false, split, false}},
      {"difference",
       PreviewModel::Mode::sigma,
       false,
       {Shown::Content::picture, Shown::Picture::afterGray, false, true, difference, false}},
      {"holding in difference",
       PreviewModel::Mode::sigma,
       true,
       {Shown::Content::picture, Shown::Picture::before, false, false, original, false}},
      {"holding in split",
       PreviewModel::Mode::split,
       true,
       {Shown::Content::picture, Shown::Picture::before, false, false, original, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->setMode(c.mode);
    model->setShowsOriginal(c.holding);
    EXPECT_EQ(canvas.shown(), c.shown);
  }
  model->setShowsOriginal(false);

  // A failure takes precedence over the pictures still held; the badge stays.
  model->step(1);
  render(std::unexpected(EngineError::failed("helper quit")));
  EXPECT_EQ(canvas.shown().content, Shown::Content::error);
  EXPECT_EQ(canvas.shown().badge, split);
  EXPECT_FALSE(model->after().isNull());

  // The badge's spinner runs while a render is in flight.
  model->step(1);
  model->refresh();
  ASSERT_TRUE(testing::waitForRenders(*engine, ++renders));
  EXPECT_TRUE(canvas.shown().badgeSpinner);
  testing::replyWith(*engine, resultOf(40, 20));
  ASSERT_TRUE(testing::waitFor([&] { return !model->isRendering(); }));
  EXPECT_FALSE(canvas.shown().badgeSpinner);
  EXPECT_EQ(canvas.shown().content, Shown::Content::picture);
}

TEST_F(PreviewCanvasTest, ReportsItsSizeInWholeDevicePixels) {
  PreviewCanvas canvas(model.get(), true);
  canvas.resize(640, 300);
  canvas.show();
  EXPECT_EQ(model->viewPixelWidth(), 640 * canvas.devicePixelRatio());
  EXPECT_EQ(model->viewPixelHeight(), 300 * canvas.devicePixelRatio());
  EXPECT_EQ(canvas.minimumSizeHint(), QSize(480, 180));
  EXPECT_EQ(PreviewCanvas(nullptr, false).minimumSizeHint(), QSize(480, 270));
}

TEST_F(PreviewCanvasTest, PictureFitsOrShowsEachPixelAsABlock) {
  PreviewCanvas canvas(model.get(), false);
  canvas.resize(800, 600);
  canvas.show();
  render(resultOf(800, 422));
  EXPECT_EQ(canvas.pictureRect().width(), 800);  // fit fills the width, keeps the shape
  EXPECT_NEAR(canvas.pictureRect().height(), 422, 0.5);

  model->setZoom(PreviewZoom::percent(400));  // 8 view pixels per quad, rendered at 1 per quad
  model->step(1);
  render(resultOf(100, 75));
  EXPECT_DOUBLE_EQ(model->displayScale(), 8);
  EXPECT_EQ(canvas.pictureRect().size(), QSizeF(800, 600));
  EXPECT_EQ(canvas.pictureRect().topLeft(), QPointF(0, 0));
}

TEST_F(PreviewCanvasTest, TheDividerStopsAtTheEdgesAndANewDragStartsThere) {
  PreviewCanvas canvas(model.get(), false);
  canvas.resize(800, 450);
  canvas.show();
  render(resultOf(800, 450));
  ASSERT_TRUE(canvas.shown().split);
  const double y = canvas.pictureRect().center().y();
  ASSERT_DOUBLE_EQ(canvas.dividerX(), 400);

  sendMouse(&canvas, QEvent::MouseButtonPress, {401, y}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseMove, {-5000, y}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseButtonRelease, {-5000, y}, Qt::NoButton);
  EXPECT_DOUBLE_EQ(model->splitPosition(), 0.05);
  EXPECT_EQ(model->centerX(), 0.5);  // the divider, not the picture

  const double x = canvas.dividerX();
  sendMouse(&canvas, QEvent::MouseButtonPress, {x, y}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseMove, {x + 80, y}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseButtonRelease, {x + 80, y}, Qt::NoButton);
  EXPECT_NEAR(model->splitPosition(), 0.15, 1e-9);
  sendMouse(&canvas, QEvent::MouseButtonPress, {canvas.dividerX(), y}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseMove, {9000, y}, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(model->splitPosition(), 0.95);
}

TEST_F(PreviewCanvasTest, DraggingThePicturePansItAtAFixedZoom) {
  PreviewCanvas canvas(model.get(), false);
  canvas.resize(800, 450);
  canvas.show();
  model->setZoom(PreviewZoom::percent(200));
  sendMouse(&canvas, QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseMove, {105, 100}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseMove, {140, 100}, Qt::LeftButton);
  sendMouse(&canvas, QEvent::MouseButtonRelease, {140, 100}, Qt::NoButton);
  // 40 view pixels right at 4 pixels a quad of 2048 quads: the picture follows.
  EXPECT_NEAR(model->centerX(), model->viewport().centerX, 1e-12);
  EXPECT_NEAR(model->centerX(), 0.5 - 40.0 / (4 * 2048), 1e-9);
  EXPECT_EQ(model->centerY(), 0.5);
}

TEST_F(PreviewCanvasTest, FooterShowsSizesAndTheLegendInTheDifferenceView) {
  PreviewFooter footer(model.get(), true);
  EXPECT_EQ(footer.applyButton(), nullptr);  // inline: no apply button
  EXPECT_EQ(footer.sizesLabel()->text(), QString(" "));
  render(resultOf(40, 20, 3'000'000, 2'250'000));
  EXPECT_EQ(footer.sizesLabel()->text(),
            Format::byteCount(3'000'000) + " → " + Format::byteCount(2'250'000) + "（−25.0%）");
  EXPECT_TRUE(footer.legend()->isHidden());
  model->setMode(PreviewModel::Mode::sigma);
  EXPECT_FALSE(footer.legend()->isHidden());
  EXPECT_EQ(footer.legend()->lowText(), QString("0.5σ"));
  EXPECT_EQ(footer.legend()->highText(), QString("2σ"));
  EXPECT_TRUE(footer.legend()->toolTip().contains("Below 0.5σ is not marked"));

  auto noSigma = resultOf(40, 20);
  noSigma->sigma.reset();
  noSigma->sigmaUnavailableReason = "Difference data incomplete";
  model->step(1);
  render(noSigma);
  EXPECT_TRUE(footer.legend()->isHidden());
  EXPECT_FALSE(footer.reasonLabel()->isHidden());
  EXPECT_EQ(footer.reasonLabel()->text(), QString("Difference data incomplete"));
  EXPECT_EQ(footer.reasonLabel()->textFormat(), Qt::PlainText);
}

TEST(PreviewFooterText, FrameSizesAndChange) {
  struct Case {
    quint64 source;
    quint64 output;
    QString change;
  };
  for (const Case& c : {Case{1'000'000, 700'000, "−30.0%"}, Case{1'000'000, 1'000'000, "+0.0%"},
                        Case{1'000'000, 1'250'000, "+25.0%"}, Case{3, 0, "−100.0%"},
                        Case{1'000'000, 999'999, "−0.0%"}}) {
    SCOPED_TRACE(c.change.toStdString());
    EXPECT_EQ(PreviewFooter::changeText(c.source, c.output), c.change);
    EXPECT_TRUE(PreviewFooter::frameSizeText(c.source, c.output).endsWith("（" + c.change + "）"));
  }
  EXPECT_EQ(PreviewFooter::frameSizeText(0, 5), QString(" "));
  EXPECT_EQ(PreviewFooter::frameSizeText(1'000'000, 700'000), QString("1 MB → 700 KB（−30.0%）"));
}

TEST_F(PreviewCanvasTest, TheApplyButtonSaysWhyItIsDisabled) {
  PreviewFooter footer(model.get(), false);
  ASSERT_NE(footer.applyButton(), nullptr);
  EXPECT_FALSE(footer.applyButton()->isEnabled());
  EXPECT_EQ(footer.applyButton()->toolTip(),
            QString("The main window is compressing; settings can change after it finishes"));
  std::optional<CompressionAmount> applied;
  footer.setApplyAmount([&](const CompressionAmount& a) { applied = a; });
  EXPECT_TRUE(footer.applyButton()->isEnabled());
  model->setAmount(CompressionAmount::preset(Preset::strong));
  footer.applyButton()->click();
  EXPECT_EQ(applied, CompressionAmount::preset(Preset::strong));
}

}  // namespace
}  // namespace kestrune
