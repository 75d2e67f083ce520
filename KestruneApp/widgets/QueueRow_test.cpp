/*
 * Checks StatusCell, QueueRow and ThumbnailView with Google Test, mostly through their static text
 * and layout helpers and in a few places through painting or showing a widget. itemIn builds every
 * item from the same local clip path, so cases differ only in state and probed ClipInfo.
 * Table-driven tests run each row through the same expectations. The painting test renders a row
 * into an image and compares its name cell with the same text drawn directly in the palette's text
 * colour. The ThumbnailView tests count calls to the request callback to pin down when a picture
 * is asked for.
 */
#include "KestruneApp/widgets/QueueRow.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <limits>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/widgets/StatusCell.h"
#include "KestruneApp/widgets/ThumbnailView.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
using Column = QueueRow::Column;

// Builds a manually added item for one fixed clip path. The state is moved in and the optional
// info assigned, so a case sets only what it passes.
QueueItem itemIn(QueueItem::State state, std::optional<ClipInfo> info = std::nullopt) {
  QueueItem it = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/A001_C001.CRM")));
  it.state = std::move(state);
  it.info = info;
  return it;
}

TEST(StatusCell, ProgressTexts) {
  // Each case pairs a progress fraction and frame rate with the expected list text and the
  // expected compact grid text.
  struct Case {
    double fraction, fps;
    const char* list;
    const char* grid;
  } cases[] = {
      {0.07, 24, "  7% · 24 fps", "7% · 24 fps"},    {0.004, 23.6, "  0% · 24 fps", "0% · 24 fps"},
      {0.12, 24.4, " 12% · 24 fps", "12% · 24 fps"}, {1.0, 100, "100% · 100 fps", "100% · 100 fps"},
      {1.25, 0, "125% · 0 fps", "125% · 0 fps"},  // unclamped in the text
  };
  // The list text pads the percent to three places (0.07 gives "  7%", 0.12 gives " 12%") and the
  // compact text has no padding. Both round the fraction and the rate, so 0.004 with 23.6 gives
  // "0% · 24 fps", and 1.25 is shown as 125% without clamping.
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCell::progressText({c.fraction, c.fps}), QString::fromUtf8(c.list));
    EXPECT_EQ(StatusCell::compactProgressText({c.fraction, c.fps}), QString::fromUtf8(c.grid));
  }
}

TEST(StatusCell, ResultAndChangeTexts) {
  struct Case {
    quint64 in, out;
    const char* change;
  } cases[] = {
      {1000, 750, "\u221225.0%"}, {1000, 1032, "+3.2%"}, {1000, 1000, "+0.0%"},
      {0, 10, "\u2014"},          {3, 1, "\u221266.7%"},
  };
  // The change is (out − in) / in, shown with a sign and one decimal. For example 1000 to 750
  // gives −25.0%, 1000 to 1032 gives +3.2% and 3 to 1 gives −66.7%. An input of zero gives a dash
  // instead of a division.
  for (const Case& c : cases)
    EXPECT_EQ(StatusCell::changeText(c.in, c.out), QString::fromUtf8(c.change));

  // 3,066,667 in and 2,300,000 out round to the same −25.0% as 1000 to 750. The result shows the
  // output as 2.3 MB followed by the change.
  const TranscodeResult r{3'066'667, 2'300'000, 10, 1, 10, "x"};
  EXPECT_EQ(StatusCell::resultText(r, false), QString::fromUtf8("2.3 MB（\u221225.0%）"));
  // With the trash flag the note about the moved original is appended after the size and change.
  EXPECT_EQ(StatusCell::resultText(r, true),
            QString::fromUtf8("2.3 MB（\u221225.0%） · original moved to the Trash"));
  // An output of the largest quint64 against an input of 1 must still produce some text.
  const TranscodeResult huge{1, std::numeric_limits<quint64>::max(), 1, 1, 1, "x"};
  EXPECT_FALSE(StatusCell::resultText(huge, false).isEmpty());
}

TEST(StatusCell, TextsAndHelpByState) {
  using State = QueueItem::State;
  EXPECT_EQ(StatusCell::text(itemIn(State::probing())), QStringLiteral("Reading…"));
  EXPECT_EQ(StatusCell::text(itemIn(State::ready())), QStringLiteral("Pending"));
  // A failure message with a line break comes back as the tooltip unchanged.
  QueueItem failed = itemIn(State::failed(QStringLiteral("bad header\nat 0x10")));
  EXPECT_EQ(StatusCell::toolTip(failed), QStringLiteral("bad header\nat 0x10"));
  // In a 300×48 cell only a failed item gets a retry area; a ready item gets an empty rect.
  EXPECT_FALSE(StatusCell::retryRect(QRect(0, 0, 300, 48), failed, nullptr).isEmpty());
  EXPECT_TRUE(
      StatusCell::retryRect(QRect(0, 0, 300, 48), itemIn(State::ready()), nullptr).isEmpty());
  // A finished item has no tooltip until its output URL is set. After that the tooltip is the
  // output's local path.
  QueueItem done = itemIn(State::done({100, 75, 1, 1, 1, "x"}));
  EXPECT_EQ(StatusCell::toolTip(done), QString());
  done.output = QUrl::fromLocalFile(QStringLiteral("/clips/Compressed Light/A001_C001.CRM"));
  EXPECT_EQ(StatusCell::toolTip(done), QStringLiteral("/clips/Compressed Light/A001_C001.CRM"));
}

TEST(QueueRow, ColumnsFollowWidthAndRenames) {
  struct Case {
    bool renames, compact;
    int columns;
  } cases[] = {{false, true, 8}, {true, true, 9}, {false, false, 11}, {true, false, 12}};
  for (const Case& c : cases) {
    const auto cells = QueueRow::cells(1340, c.renames, c.compact);
    EXPECT_EQ(cells.size(), c.columns);
    const bool hasSize =
        std::any_of(cells.begin(), cells.end(), [](auto& x) { return x.column == Column::size; });
    EXPECT_EQ(hasSize, !c.compact);
    // The columns fill the row between its paddings.
    EXPECT_EQ(cells.last().x + cells.last().width, 1340 - QueueRow::kPadding);
  }
}

TEST(QueueRow, FactsAndDashes) {
  QueueItem probing = itemIn(QueueItem::State::probing());
  // Before probing, every fact column shows a dash.
  for (const QString& s :
       {QueueRow::formatText(probing), QueueRow::sizeText(probing), QueueRow::framesText(probing),
        QueueRow::fileSizeText(probing), QueueRow::bppText(probing)})
    EXPECT_EQ(s, QStringLiteral("\u2014"));

  const ClipInfo info{1920, 1080, 48, 24, 2'300'000, 2'000'000, 1'990'656, ClipCodec::crm, 0};
  QueueItem ready = itemIn(QueueItem::State::ready(), info);
  EXPECT_EQ(QueueRow::formatText(ready), QStringLiteral("CRM"));
  EXPECT_EQ(QueueRow::sizeText(ready), QString::fromUtf8("1920 × 1080"));
  EXPECT_EQ(QueueRow::framesText(ready), QStringLiteral("48"));
  EXPECT_EQ(QueueRow::fileSizeText(ready), QStringLiteral("2.3 MB"));
  // bppText shows two decimals. A width of zero gives 0.00 instead of a division result.
  EXPECT_EQ(QueueRow::bppText(ready), QStringLiteral("0.16"));
  ready.info->width = 0;
  EXPECT_EQ(QueueRow::bppText(ready), QStringLiteral("0.00"));
}

TEST(QueueRow, ButtonsAppearOnlyWithToolsAndFollowState) {
  QueueRow row;
  // A running item at half progress; the empty ClipInfo only makes it probed.
  row.item = itemIn(QueueItem::State::running({0.5, 20}), ClipInfo{});
  const QRect rect(0, 0, 1340, 48);
  const QPoint trash = row.buttonRect(QueueRow::Part::trash, rect).center();
  // Until showsTools is set, a point over the trash button hits the row itself.
  EXPECT_EQ(row.hitTest(trash, rect, nullptr), QueueRow::Part::row);
  row.showsTools = true;
  EXPECT_EQ(row.hitTest(trash, rect, nullptr), QueueRow::Part::trash);
  EXPECT_FALSE(row.enabled(QueueRow::Part::trash));  // the running item stays
  EXPECT_FALSE(row.enabled(QueueRow::Part::eye));
  row.canPreview = true;
  // The eye button follows canPreview, and the trash button follows the state: it is disabled
  // while running and enabled once ready.
  EXPECT_TRUE(row.enabled(QueueRow::Part::eye));
  row.item.state = QueueItem::State::ready();
  EXPECT_TRUE(row.enabled(QueueRow::Part::trash));
}

TEST(QueueRow, EqualityIgnoresNothingThatIsShown) {
  QueueRow a;
  a.item = itemIn(QueueItem::State::running({0.5, 20}));
  QueueRow b = a;
  EXPECT_EQ(a, b);
  // A progress step of 0.01 already counts as a different row.
  b.item.state = QueueItem::State::running({0.51, 20});
  EXPECT_NE(a, b);
  b = a;
  // The dodge offset is part of equality too.
  b.dodge = 48;
  EXPECT_NE(a, b);
  // A new picture object is a change even with the same pixels.
  b = a;
  a.thumbnail.image = QImage(16, 9, QImage::Format_RGB32);
  a.thumbnail.image.fill(Qt::red);
  b.thumbnail.image = a.thumbnail.image.copy();
  EXPECT_NE(a, b);
}

// A file name is drawn as it is: markup in a name is not interpreted. (A
// file name cannot hold "/", so the closing tag is left out.)
TEST(QueueRow, NameWithMarkupIsDrawnLiterally) {
  const QString hostile = QStringLiteral("<b>x<br>&amp;.CRM");
  QueueRow row;
  row.item = itemIn(QueueItem::State::ready());
  row.item.source = QUrl::fromLocalFile(QStringLiteral("/clips/") + hostile);
  // nameText returns the last path component with its markup characters untouched.
  EXPECT_EQ(QueueRow::nameText(row.item), hostile);

  const QRect rect(0, 0, 1340, 48);
  QImage drawn(rect.size(), QImage::Format_ARGB32_Premultiplied);
  drawn.fill(Qt::transparent);
  {
    QPainter p(&drawn);
    row.paint(p, rect, nullptr);
  }
  const QRect name = row.cellRect(Column::name, rect).adjusted(0, 4, 0, -4);  // above the divider
  QImage expected(rect.size(), QImage::Format_ARGB32_Premultiplied);
  expected.fill(Qt::transparent);
  {
    QPainter p(&expected);
    p.setPen(QApplication::palette().color(QPalette::Text));
    p.drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, hostile);
  }
  // Only the name cell is compared. Equal pixels there mean the markup was drawn as plain text in
  // the palette's text colour, not rendered as rich text.
  EXPECT_EQ(drawn.copy(name), expected.copy(name));
  // The tooltip over the name must not carry the raw tag either.
  EXPECT_FALSE(row.toolTip(name.center(), rect, nullptr).contains(QStringLiteral("<b>")));

  // As a path, "<b>x</b>.CRM" is a folder "<b>x<" holding "b>.CRM": the help
  // text shows the whole path, escaped.
  row.item.source = QUrl::fromLocalFile(QStringLiteral("/clips/<b>x</b>.CRM"));
  EXPECT_EQ(QueueRow::nameText(row.item), QStringLiteral("b>.CRM"));
  const QString tip = row.toolTip(name.center(), rect, nullptr);
  // The tooltip has <, > and / turned into entities, so the whole path shows as typed.
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;.CRM"))) << tip.toStdString();
  EXPECT_FALSE(tip.contains(QStringLiteral("<b>")));
}

TEST(ThumbnailView, ContentByState) {
  using Content = ThumbnailView::Content;
  ThumbnailLook look;
  // Content depends on the look. Without both info and a store it is a placeholder. With both it
  // is a spinner while waiting, and a placeholder again once rendering failed. Whenever an image
  // exists it is a picture, even after a failure.
  EXPECT_EQ(ThumbnailView::content(look), Content::placeholder);
  look.hasInfo = true;
  EXPECT_EQ(ThumbnailView::content(look), Content::placeholder);  // no store: never a spinner
  look.hasStore = true;
  EXPECT_EQ(ThumbnailView::content(look), Content::spinner);
  look.renderFailed = true;  // nothing more is on its way: no endless spinner
  EXPECT_EQ(ThumbnailView::content(look), Content::placeholder);
  look.image = QImage(4, 3, QImage::Format_RGB32);
  EXPECT_EQ(ThumbnailView::content(look), Content::picture);  // an older picture stays
  // A 16:9 frame fits a 64×48 box at full width: 64 × 9 / 16 = 36 high, leaving (48 − 36) / 2 = 6
  // above and below.
  EXPECT_EQ(ThumbnailView::frame(QRectF(0, 0, 64, 48)), QRectF(0, 6, 64, 36));
}

// The view asks for its picture when first shown and whenever the clip's
// probed state changes; other changes ask nothing.
TEST(ThumbnailView, RequestsWhenShownAndWhenProbed) {
  ThumbnailView view;
  int requests = 0;
  view.setRequest([&] { ++requests; });
  ThumbnailLook look;
  // A look set before the view is shown asks for nothing.
  view.setLook(look);
  EXPECT_EQ(requests, 0);
  // The first show makes the first request.
  view.show();
  EXPECT_EQ(requests, 1);
  look.adjusted = true;
  // An adjusted flag alone asks for nothing, though it does change the tooltip.
  view.setLook(look);
  EXPECT_EQ(requests, 1);
  EXPECT_FALSE(view.toolTip().isEmpty());  // the adjusted badge explains itself
  look.hasInfo = true;
  // Gaining probe info counts as a change of probed state and asks again.
  view.setLook(look);
  EXPECT_EQ(requests, 2);
  view.hide();
  view.show();
  // Hiding and showing again does not repeat the request.
  EXPECT_EQ(requests, 2);
  // A change of the wanted look asks again (a switch to H.265); the same look does not.
  look.wanted = ThumbnailStore::Look::develop(ClipAdjustments::asShot(), ClipCodec::crm);
  view.setLook(look);
  EXPECT_EQ(requests, 3);
  view.setLook(look);
  EXPECT_EQ(requests, 3);
  look.wanted = ThumbnailStore::Look::asShot();
  view.setLook(look);
  EXPECT_EQ(requests, 4);
}

}  // namespace
}  // namespace kestrune
