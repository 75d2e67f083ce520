/*
 * Tests the queue's grid view in two parts. The first checks the pure rules that size tiles, pick
 * a drop slot and slide tiles aside. The second drives a live grid over seven ready clips, A to G:
 * it clicks, drags and hovers, and feeds in queue and selection changes. The fixture builds a
 * queue, its model, a selection and a thumbnail store over a gated preview engine, then shows the
 * grid with a 1000-pixel viewport, which gives four columns of 230. Each widget test reads the
 * outcome from the queue's order, the selection, the grid's tiles or its repaint log. The last two
 * tests also show a QueueList over the same queue and store.
 */
#include "KestruneApp/widgets/QueueGrid.h"

#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/ThumbnailView.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// The cases fit these rules: usable = width − 32 with a floor of 200, a 16-pixel gap, columns =
// floor((usable + 16) / 216) with at least one, and tile = (usable − 16 × (columns − 1)) / columns
// capped at 320. For example, at 1000 the usable 968 gives 4 columns of (968 − 48) / 4 = 230. A
// single column takes the capped 320, as at 400 and 447.
TEST(QueueGridRules, GeometryByWidth) {
  struct Case {
    double width;
    double usable;
    int columns;
    double tile;
  } cases[] = {
      {0, 200, 1, 200},
      {200, 200, 1, 200},
      {400, 368, 1, 320},
      {447, 415, 1, 320},
      {448, 416, 2, 200},
      {700, 668, 3, 212},
      {1000, 968, 4, 230},
      {1400, 1368, 6, 1288.0 / 6},
      {2000, 1968, 9, 1840.0 / 9},
      {10000, 9968, 46, 9248.0 / 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const QueueGrid::Geometry g = QueueGrid::geometry(c.width);
    EXPECT_DOUBLE_EQ(g.usable, c.usable);
    EXPECT_EQ(g.columns, c.columns);
    EXPECT_NEAR(g.tile, c.tile, 1e-9);
    EXPECT_GE(g.tile, 200);  // never below the floor
    EXPECT_LE(g.tile, 320);
  }
}

// Calls target(from, offset, columns, tile, tileHeight, count) with 4 columns of 230 by 200, so
// the slot pitch is 246 across and 216 down. In the first case slot 5 is row 1, column 1. 250 /
// 246 rounds to one column right and −220 / 216 to one row up, giving row 0, column 2, which is
// slot 2. Targets run through the flat order and clamp to 0 and count − 1.
TEST(QueueGridRules, DropTargetsCarryAcrossRowsAndClamp) {
  struct Case {
    int from;
    double dx;
    double dy;
    int count;
    int want;
  } cases[] = {
      {5, 250, -220, 20, 2},                         // the worked example: one right, one up
      {5, 122, 0, 20, 5},                            // under half a slot
      {5, 123, 0, 20, 6},                            // half a slot rounds away from zero
      {5, -123, 0, 20, 4},      {3, 246, 0, 20, 4},  // past the row's end into the next row
      {4, -246, 0, 20, 3},                           // and back
      {1, -1000, -1000, 20, 0}, {18, 1000, 1000, 20, 19}, {0, 0, 108, 20, 4},  // half a row down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " " << c.dx << "," << c.dy);
    EXPECT_EQ(QueueGrid::target(c.from, {c.dx, c.dy}, 4, 230, 200, c.count), c.want);
  }
}

// Calls dodge(index, from, to, pointer, columns, tile, tileHeight). The dragged tile 5 takes the
// pointer offset, and each tile from the target up to the source shifts one slot toward the
// source. Tile 3 sits at (738, 0) and moves into slot 4 at (0, 216), so its dodge is (−738, 216).
// Tiles 1 and 6 lie outside 2..5 and keep still.
TEST(QueueGridRules, DodgesSlideOneSlotAcrossRowEnds) {
  const QPointF pointer(250, -220);
  struct Case {
    int index;
    QPointF want;
  } cases[] = {
      {5, pointer}, {2, {246, 0}}, {3, {-738, 216}}, {4, {246, 0}}, {1, {0, 0}}, {6, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(QueueGrid::dodge(c.index, 5, 2, pointer, 4, 230, 200), c.want);
  }
  // Dragging forwards: the tiles between move back one slot.
  EXPECT_EQ(QueueGrid::dodge(4, 3, 5, {300, 0}, 4, 230, 200), QPointF(738, -216));
  EXPECT_EQ(QueueGrid::dodge(5, 3, 5, {300, 0}, 4, 230, 200), QPointF(-246, 0));
  // Slot 7 is row 1, column 3: (3 × 246, 216).
  EXPECT_EQ(QueueGrid::position(7, 4, 230, 200), QPointF(738, 216));
}

class QueueGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    // With the gate open, thumbnail requests complete; AWaitingPictureTurnsAloneInTheList closes
    // it to keep one picture waiting.
    thumbEngine->setOpen(true);
    QList<QueueItem> items;
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"}) {
      QueueItem it =
          QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/%1.CRM").arg(name)));
      it.info = testing::FakeCompressionEngine::defaultClip();
      it.state = QueueItem::State::ready();
      items.append(it);
    }
    queue.setItems_testonly(items);
    grid = std::make_unique<QueueGrid>(queue, model, selection, &store);
    // reported keeps the last count the grid announced, so the tests can tell the signal fired
    // after each resize.
    QObject::connect(grid.get(), &QueueGrid::columnsChanged, [this](int n) { reported = n; });
    // By the geometry rules, a 1000-pixel viewport gives 4 columns of 230.
    resizeViewport(1000);
    grid->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get(), testing::kWaitLimitMs));
  }
  void TearDown() override {
    // The grid is destroyed first, and then every task on Qt's global thread pool is waited for
    // before the product override is cleared.
    grid.reset();
    QThreadPool::globalInstance()->waitForDone();
    ProductConfig::override(std::nullopt);
  }
  void resizeViewport(int width) {
    // Adds the difference between the grid and its viewport (frame and scroll bar), so the
    // viewport itself ends up `width` wide.
    grid->resize(width + grid->width() - grid->viewport()->width(), 800);
  }

  // Joins the first letter of each item's file name in queue order, e.g. ABCDEFG.
  QString order() const {
    QString out;
    for (const QueueItem& it : queue.items()) out += it.source.fileName().left(1);
    return out;
  }
  QUuid id(int index) const { return queue.items().at(index).id; }
  QPoint centre(int index) const { return grid->slotRect(index).center().toPoint(); }

  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  std::shared_ptr<testing::GatedPreviewEngine> thumbEngine =
      std::make_shared<testing::GatedPreviewEngine>();
  CompressionQueue queue{engine};
  QueueListModel model{queue};
  QueueSelection selection;
  ThumbnailStore store{thumbEngine};
  std::unique_ptr<QueueGrid> grid;
  int reported = 0;
};

TEST_F(QueueGridTest, ReportsItsColumnsAsTheWidthChanges) {
  EXPECT_EQ(grid->columns(), 4);
  EXPECT_EQ(reported, 4);
  // At 448 the usable 416 fits exactly two tiles of 200 and one gap; at 400 only one column fits,
  // and its tile is capped at 320.
  resizeViewport(448);
  EXPECT_EQ(grid->columns(), 2);
  EXPECT_EQ(reported, 2);
  EXPECT_DOUBLE_EQ(grid->currentGeometry().tile, 200);
  resizeViewport(400);
  EXPECT_EQ(reported, 1);
  EXPECT_DOUBLE_EQ(grid->slotRect(0).width(), 320);
}

TEST_F(QueueGridTest, ClicksSelectWithCtrlAndShift) {
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre(1));
  EXPECT_EQ(selection.ids(), QSet<QUuid>{id(1)});
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, centre(5));
  EXPECT_EQ(selection.ids(), (QSet<QUuid>{id(1), id(5)}));
  EXPECT_EQ(selection.anchor(), id(5));
  // Shift spans from the anchor F (index 5) to C, and replaces the earlier {B, F} rather than
  // adding to it.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, centre(2));
  EXPECT_EQ(selection.ids(), (QSet<QUuid>{id(2), id(3), id(4), id(5)}));
  EXPECT_TRUE(grid->tiles().at(3).selected);
}

TEST_F(QueueGridTest, PointerDragMovesATileToAnotherRow) {
  // A (slot 0) down one row and one column right: slot 5.
  const QPoint start = centre(0);
  // With four columns, one pitch across and one row pitch down from slot 0 lands in slot 5.
  const QPoint end =
      start + QPoint(int(grid->currentGeometry().tile + 16), int(grid->tileHeight() + 16));
  QTest::mousePress(grid->viewport(), Qt::LeftButton, {}, start);
  // The eight steps carry the pointer past the two-pixel threshold that starts a drag.
  for (int step = 1; step <= 8; ++step)
    QTest::mouseMove(grid->viewport(), start + (end - start) * step / 8);
  ASSERT_TRUE(grid->drag());
  EXPECT_TRUE(grid->tiles().at(0).isDragging);
  // Tiles 1 to 5 move back one slot, so tile 4, at the start of row 1, moves to the end of row 0:
  // three pitches right and one row up.
  EXPECT_EQ(grid->tiles().at(4).dodge,
            QPointF((grid->currentGeometry().tile + 16) * 3, -(grid->tileHeight() + 16)));
  QTest::mouseRelease(grid->viewport(), Qt::LeftButton, {}, end);
  EXPECT_EQ(order(), QStringLiteral("BCDEFAG"));
  EXPECT_FALSE(grid->drag());
}

TEST_F(QueueGridTest, DragCommitsByTheItemFoundAtTheDrop) {
  const QUuid f = id(5);
  // F starts at index 5. A's removal shifts it to 4, and one row up from 4 is slot 0.
  grid->dragChanged(f, {0, -(grid->tileHeight() + 16)});  // F up a row: before B
  queue.remove({id(0)});                                  // A leaves meanwhile
  grid->endDrag();
  // F moves one row up from where it stands at the drop, not from where it began.
  EXPECT_EQ(order(), QStringLiteral("FBCDEG"));
  EXPECT_EQ(queue.items().at(0).id, f);
  // C is dragged and then removed, so endDrag finds no row for its id.
  grid->dragChanged(id(2), {500, 0});
  queue.remove({id(2)});
  const QString before = order();
  grid->endDrag();
  EXPECT_EQ(order(), before);  // a dragged item that left moves nothing
}

TEST_F(QueueGridTest, TilesEaseAsideAndTheDroppedTileSettles) {
  const double pitch = grid->currentGeometry().tile + 16;
  const QUuid a = id(0);
  // 0.6 of a pitch rounds to one slot right, so A targets slot 1.
  grid->dragChanged(a, {pitch * 0.6, 0});  // target 1: B makes way backwards
  EXPECT_TRUE(grid->isAnimating());
  EXPECT_EQ(grid->tiles().at(1).dodge, QPointF(-pitch, 0));
  EXPECT_EQ(grid->shownOffset(grid->tiles().at(0)),
            QPointF(pitch * 0.6, 0));  // follows the pointer at once
  EXPECT_NE(grid->shownOffset(grid->tiles().at(1)), QPointF(-pitch, 0));  // still on its way
  grid->endDrag();
  ASSERT_EQ(order(), QStringLiteral("BACDEFG"));
  // Let go 0.4 of a slot short of its new slot, it starts there and ends in the slot.
  EXPECT_TRUE(grid->isAnimating());
  // After the move, tiles().at(1) is A. It was let go at 0.6 pitch and now stands one slot on, so
  // its easing starts at 0.6 − 1 = −0.4 pitch.
  EXPECT_NEAR(grid->shownOffset(grid->tiles().at(1)).x(), -pitch * 0.4, 0.5);
  ASSERT_TRUE(testing::waitFor([&] { return !grid->isAnimating(); }));
  EXPECT_EQ(grid->shownOffset(grid->tiles().at(1)), QPointF());
  // Lifted while dragged, it is set down again after the drop.
  ASSERT_TRUE(testing::waitFor([&] { return grid->liftOf(grid->tiles().at(1)) == 0; }));
  // A small drag of C lifts it fully to 1 while A stays down.
  grid->dragChanged(id(2), {5, 5});
  ASSERT_TRUE(testing::waitFor([&] { return grid->liftOf(grid->tiles().at(2)) == 1; }));
  EXPECT_EQ(grid->liftOf(grid->tiles().at(1)), 0);
  grid->endDrag();
  // Right after the drop C is still lifted, and it sinks back to 0 over time.
  EXPECT_GT(grid->liftOf(grid->tiles().at(2)), 0);
  ASSERT_TRUE(testing::waitFor([&] { return grid->liftOf(grid->tiles().at(2)) == 0; }));
}

TEST_F(QueueGridTest, AProgressChangeRepaintsOnlyItsTile) {
  // Discards the indexes logged before this point.
  grid->takeRepaintedTiles();
  QList<QueueItem> items = queue.items();
  items[2].state = QueueItem::State::running({0.12, 24});
  queue.setItems_testonly(items);
  EXPECT_EQ(grid->takeRepaintedTiles(), QList<int>{2});
  // Setting the same items again builds equal tiles, so nothing repaints.
  queue.setItems_testonly(items);
  EXPECT_EQ(grid->takeRepaintedTiles(), QList<int>{});
  // Only tile 6, whose selected state changes, is repainted.
  selection.set({id(6)}, id(6));
  EXPECT_EQ(grid->takeRepaintedTiles(), QList<int>{6});
}

TEST_F(QueueGridTest, HoverToolsAndTrash) {
  selection.set({id(1), id(2)}, id(1));
  // Qt drops a move to where the pointer last moved, which is here when the
  // test has run before in this process: a pixel aside first.
  QTest::mouseMove(grid->viewport(), centre(1) + QPoint(1, 0));
  QTest::mouseMove(grid->viewport(), centre(1));
  EXPECT_EQ(grid->hovered(), id(1));
  // Tools show on the hovered tile only, not on every selected one.
  EXPECT_TRUE(grid->tiles().at(1).showsTools);
  EXPECT_FALSE(grid->tiles().at(2).showsTools);
  const QPoint trash =
      grid->tiles().at(1).buttonRect(GridTile::Part::trash, grid->slotRect(1)).center().toPoint();
  // The trash removes B, and removeItems also drops B from the selection, leaving C, which is now
  // at index 1.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, trash);
  EXPECT_EQ(order(), QStringLiteral("ACDEFG"));
  EXPECT_EQ(selection.ids(), QSet<QUuid>{queue.items().at(1).id});
}

TEST_F(QueueGridTest, VisibleTilesAskForTheirPicturesAndShowThem) {
  ASSERT_TRUE(testing::waitFor([&] { return store.imageCount() == 7; }));
  EXPECT_FALSE(grid->tiles().at(0).thumbnail.image.isNull());
  // There is one thumbnail request per clip, since all seven are in view.
  EXPECT_EQ(thumbEngine->thumbnailClips().size(), 7);
  // A switch to H.265 asks again in the developed look.
  queue.setFormat(OutputFormat::hevc);
  ASSERT_TRUE(testing::waitFor([&] { return thumbEngine->developFrameRequests().size() == 7; }));
  // A tile not yet probed shows no spinner without clip information and asks nothing.
  QList<QueueItem> items = queue.items();
  QueueItem h = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/H.CRM")));
  items.append(h);
  queue.setItems_testonly(items);
  EXPECT_EQ(grid->tiles().last().detail, QStringLiteral(" "));
  EXPECT_FALSE(grid->tiles().last().thumbnail.hasInfo);
}

TEST_F(QueueGridTest, AFailedRenderShowsThePlaceholderInTheListAndTheGrid) {
  ASSERT_TRUE(testing::waitFor([&] { return store.imageCount() == 7; }));
  // A list over the same queue and store, so that both views' cells can be checked for the same
  // failed clip.
  QueueList list(queue, model, selection);
  list.setThumbnails(&store);
  list.resize(1360, 600);
  list.show();
  // From here on the engine fails every thumbnail, so the new item H gets a failed render.
  thumbEngine->setThumbnailResult(
      std::unexpected(EngineError{.message = QStringLiteral("damaged frame")}));
  QList<QueueItem> items = queue.items();
  QueueItem h = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/H.CRM")));
  h.info = testing::FakeCompressionEngine::defaultClip();
  h.state = QueueItem::State::ready();
  items.append(h);
  queue.setItems_testonly(items);
  ASSERT_TRUE(testing::waitFor([&] { return store.hasFailed(h.source); }));
  const auto shows = [&] {
    return std::pair{ThumbnailView::content(grid->tiles().last().thumbnail),
                     ThumbnailView::content(list.rows().last().thumbnail)};
  };
  const auto placeholder =
      std::pair{ThumbnailView::Content::placeholder, ThumbnailView::Content::placeholder};
  // Both views fall back to the placeholder rather than a spinner.
  ASSERT_TRUE(testing::waitFor([&] { return shows() == placeholder; }));
  // Also once the item itself has failed.
  items.last().state = QueueItem::State::failed(QStringLiteral("damaged frame"));
  queue.setItems_testonly(items);
  EXPECT_EQ(shows(), placeholder);
}

// Records the regions a widget paints.
class PaintLog : public QObject {
 public:
  explicit PaintLog(QWidget* widget) { widget->installEventFilter(this); }
  QList<QRegion> regions;

 protected:
  // Returning false lets each paint event go on to the widget after its region is logged.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) regions.append(static_cast<QPaintEvent*>(event)->region());
    return false;
  }
};

// A row waiting for its picture turns its spinner alone: the list does not
// repaint its other rows, nor the row's texts, at each turn.
TEST_F(QueueGridTest, AWaitingPictureTurnsAloneInTheList) {
  ASSERT_TRUE(testing::waitFor([&] { return store.imageCount() == 7; }));
  QueueList list(queue, model, selection);
  list.setThumbnails(&store);
  list.resize(1360, 600);
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list, testing::kWaitLimitMs));
  // While closed, the gated engine holds back H's picture so its spinner keeps turning. The guard
  // reopens it even if an assertion returns early.
  thumbEngine->setOpen(false);
  const auto reopen = qScopeGuard([&] { thumbEngine->setOpen(true); });
  QList<QueueItem> items = queue.items();
  QueueItem h = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/H.CRM")));
  h.info = testing::FakeCompressionEngine::defaultClip();
  h.state = QueueItem::State::ready();
  items.append(h);
  queue.setItems_testonly(items);
  const int last = static_cast<int>(items.size()) - 1;
  ASSERT_EQ(ThumbnailView::content(list.rows().at(last).thumbnail),
            ThumbnailView::Content::spinner);
  PaintLog log(list.viewport());
  // The row's first paint shows it whole; the turns after it are waited for.
  ASSERT_TRUE(testing::waitFor([&] { return log.regions.size() >= 4; }));
  const QRect picture =
      list.rows().at(last).cellRect(QueueRow::Column::thumbnail, list.rowRect(last));
  // Region 0 is the row's first whole paint; every later paint region must lie inside H's
  // thumbnail cell.
  for (qsizetype i = 1; i < log.regions.size(); ++i) {
    EXPECT_TRUE(picture.contains(log.regions.at(i).boundingRect())) << i;
  }
}

}  // namespace
}  // namespace kestrune
