/*
 * Checks TileStatus against queue items in each state. It covers captions and ring arcs while
 * running, result captions when done, the empty overlay while probing or ready, and the failure's
 * Retry rectangle and help. It also checks that painting stays inside the picture. withState
 * builds every item from the same manual source and swaps in the state under test.
 */
#include "KestruneApp/widgets/TileStatus.h"

#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <limits>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/widgets/StatusCell.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

QueueItem withState(QueueItem::State state) {
  QueueItem item = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/a.CRM")));
  item.state = std::move(state);
  return item;
}

TEST(TileStatus, ProgressCaptionIsUnpaddedAndRingIsClamped) {
  struct Case {
    double fraction;
    double fps;
    const char* text;
    double arc;
  };
  // The caption rounds the fraction and rate (0.004 gives 0%, 23.6 gives 24 fps) but does not
  // clamp them (125%, -10%, nan%). The ring's arc is clamped to 0 through 1, and NaN gives an
  // empty arc.
  const Case cases[] = {
      {0.07, 24, "7% · 24 fps", 0.07},      {0.004, 23.6, "0% · 24 fps", 0.004},
      {1.25, 30, "125% · 30 fps", 1},       {-0.1, 0, "-10% · 0 fps", 0},
      {std::nan(""), 0, "nan% · 0 fps", 0},
  };
  for (const Case& c : cases) {
    const QueueItem item = withState(QueueItem::State::running({c.fraction, c.fps}));
    EXPECT_EQ(TileStatus::caption(item), QString::fromUtf8(c.text)) << c.fraction;
    const auto ring = TileStatus::ring(item);
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->isDone);
    EXPECT_DOUBLE_EQ(ring->arcFraction(), c.arc) << c.fraction;
  }
}

TEST(TileStatus, ResultCaptionShowsSizeAndSignedChangeWithoutTrashNote) {
  struct Case {
    quint64 input;
    quint64 output;
    const char* text;
  };
  // A decrease is written with a minus sign, equal sizes as +0.0%, and a zero input has no ratio
  // and shows a dash.
  const Case cases[] = {
      {100'000'000, 75'000'000, "75 MB（−25.0%）"},
      {1'000'000, 1'032'000, "1 MB（+3.2%）"},
      {2'000'000, 2'000'000, "2 MB（+0.0%）"},
      {0, 500, "500 bytes（—）"},
  };
  for (const Case& c : cases) {
    QueueItem item =
        withState(QueueItem::State::done({.inputBytes = c.input, .outputBytes = c.output}));
    // Setting this proves the grid caption leaves out the Trash note even when the original was
    // trashed.
    item.originalTrashed = true;
    EXPECT_EQ(TileStatus::caption(item), QString::fromUtf8(c.text)) << c.text;
    const auto ring = TileStatus::ring(item);
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->isDone);
    EXPECT_EQ(ring->arcFraction(), 1);
  }
  // A decrease must not be written with an ASCII hyphen.
  EXPECT_FALSE(StatusCell::changeText(10, 5).contains(QLatin1Char('-')));
  // Sizes beyond the signed range are shown capped, never negative.
  const QString huge = StatusCell::resultText(
      {.inputBytes = 1, .outputBytes = std::numeric_limits<quint64>::max()}, false);
  EXPECT_FALSE(huge.contains(QChar(0x2212)));
  EXPECT_TRUE(huge.contains(QLatin1Char('+')));
}

TEST(TileStatus, ProbingAndPendingShowNothingFailedShowsMessageAndRetry) {
  QWidget widget;
  widget.resize(300, 200);
  const QRect picture(0, 0, 300, 169);
  // Neither probing nor ready gives a ring, a caption or a Retry rectangle.
  for (const auto& state : {QueueItem::State::probing(), QueueItem::State::ready()}) {
    const QueueItem item = withState(state);
    EXPECT_FALSE(TileStatus::ring(item));
    EXPECT_TRUE(TileStatus::caption(item).isEmpty());
    EXPECT_TRUE(TileStatus::retryRect(picture, item, &widget).isEmpty());
  }
  // The line break and markup check that the help returns the message exactly as stored.
  const QString message = QStringLiteral("Decoding failed\nat frame 12 <b>bold</b>");
  const QueueItem failed = withState(QueueItem::State::failed(message));
  EXPECT_FALSE(TileStatus::ring(failed));
  const QRect retry = TileStatus::retryRect(picture, failed, &widget);
  ASSERT_FALSE(retry.isEmpty());
  EXPECT_TRUE(picture.contains(retry));
  EXPECT_GT(retry.top(), picture.center().y());  // along the bottom edge
  // A point five pixels above the picture's bottom at x 30 lies inside the banner and left of
  // Retry, so the full message is the help.
  EXPECT_EQ(TileStatus::toolTip(QPoint(30, picture.bottom() - 5), picture, failed, &widget),
            message);
  EXPECT_TRUE(TileStatus::toolTip(retry.center(), picture, failed, &widget).isEmpty());
  // The picture's centre is above the banner, so it gives no help.
  EXPECT_TRUE(TileStatus::toolTip(picture.center(), picture, failed, &widget).isEmpty());
}

TEST(TileStatus, PaintsEveryStateWithoutTouchingOutsideThePicture) {
  QWidget widget;
  // The picture sits 10 pixels inside the 220 by 132 image on every side. The two sampled pixels
  // (0,0) and (215,128) therefore lie outside it and must stay transparent for each state.
  const QRect picture(10, 10, 200, 112);
  const QueueItem items[] = {
      withState(QueueItem::State::probing()),
      withState(QueueItem::State::running({0.5, 24})),
      withState(QueueItem::State::done({.inputBytes = 10, .outputBytes = 5})),
      withState(QueueItem::State::failed(QStringLiteral("x"))),
  };
  for (const QueueItem& item : items) {
    QImage image(220, 132, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    TileStatus::paint(painter, picture, item, &widget);
    painter.end();
    EXPECT_EQ(image.pixel(0, 0), 0u);
    EXPECT_EQ(image.pixel(215, 128), 0u);
  }
}

}  // namespace
}  // namespace kestrune
