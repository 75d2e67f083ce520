#include <gtest/gtest.h>

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include "KestruneApp/preview/ThumbnailStore.h"
#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/testing/GatedPreviewEngine_testonly.h"
#include "KestruneApp/widgets/QueueGrid.h"
#include "KestruneApp/widgets/QueueList.h"
#include "KestruneApp/widgets/SegmentedControl.h"
#include "KestruneApp/windows/ContentView.h"
#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class ContentViewLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    previews->setOpen(true);
    services.queue = &queue;
    services.viewSettings = &viewSettings;
    services.thumbnails = &thumbnails;
    thumbnails.follow(queue);
    view = std::make_unique<ContentView>(services);
    view->resize(1360, 760);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
    // The key monitor clears the first focus (a settings control) one turn
    // after the window is active, so keys go to the queue.
    ASSERT_TRUE(testing::waitFor([&] { return !view->window()->focusWidget(); }));
  }
  void TearDown() override {
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    ProductConfig::override(std::nullopt);
  }
  void fill(int count) {
    QList<QueueItem> items;
    for (int i = 0; i < count; ++i) {
      QueueItem it = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/%1.CRM").arg(i)));
      it.info = testing::FakeCompressionEngine::defaultClip();
      it.state = QueueItem::State::ready();
      items.append(it);
    }
    queue.setItems_testonly(items);
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ViewSettings viewSettings{store};
  std::shared_ptr<testing::GatedPreviewEngine> previews =
      std::make_shared<testing::GatedPreviewEngine>();
  ThumbnailStore thumbnails{previews};
  CompressionQueue queue{std::make_shared<testing::FakeCompressionEngine>()};
  AppServices services;
  std::unique_ptr<ContentView> view;
};

TEST_F(ContentViewLayoutTest, PickerAndKeysSwitchLayoutAndTheChoiceIsStored) {
  EXPECT_FALSE(view->layoutPicker()->isVisible());  // nothing queued: no picker
  fill(3);
  EXPECT_TRUE(view->layoutPicker()->isVisible());
  EXPECT_TRUE(view->list()->isVisible());
  EXPECT_EQ(view->layoutPicker()->selectedIndex(), 0);

  QTest::keyClick(view->window(), Qt::Key_G);
  EXPECT_EQ(viewSettings.layout(), QueueLayout::grid);
  EXPECT_TRUE(view->grid()->isVisible());
  EXPECT_EQ(view->layoutPicker()->selectedIndex(), 1);
  EXPECT_EQ(ViewSettings(store).layout(), QueueLayout::grid);  // survives a restart

  QTest::mouseClick(view->layoutPicker()->button(0), Qt::LeftButton);
  EXPECT_EQ(viewSettings.layout(), QueueLayout::list);
  EXPECT_TRUE(view->list()->isVisible());
  QTest::keyClick(view->window(), Qt::Key_G);
  QTest::keyClick(view->window(), Qt::Key_L);
  EXPECT_EQ(viewSettings.layout(), QueueLayout::list);
}

TEST_F(ContentViewLayoutTest, GridColumnsFollowTheWidthAndArrowsStepByThem) {
  fill(14);
  viewSettings.setLayout(QueueLayout::grid);
  ASSERT_TRUE(view->grid()->isVisible());
  EXPECT_EQ(view->gridColumns(), 6);  // 1360 wide
  QTest::keyClick(view->window(), Qt::Key_Down);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(0).id});
  QTest::keyClick(view->window(), Qt::Key_Down);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(6).id});
  QTest::keyClick(view->window(), Qt::Key_Right);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(7).id});
  view->resize(980, 760);
  EXPECT_EQ(view->gridColumns(), 4);
  QTest::keyClick(view->window(), Qt::Key_Up);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{queue.items().at(3).id});
}

TEST_F(ContentViewLayoutTest, PickerHidesWhileAClipIsPreviewedInPlace) {
  view.reset();
  services.previewEngine = previews;
  view = std::make_unique<ContentView>(services);
  view->resize(1360, 760);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::kWaitLimitMs));
  ASSERT_TRUE(testing::waitFor([&] { return !view->window()->focusWidget(); }));
  fill(3);
  viewSettings.setLayout(QueueLayout::grid);
  EXPECT_TRUE(view->layoutPicker()->isVisible());
  const QPoint tile = view->grid()->slotRect(1).center().toPoint();
  QTest::mouseDClick(view->grid()->viewport(), Qt::LeftButton, {}, tile);
  ASSERT_NE(view->inlinePreview(), nullptr);
  EXPECT_FALSE(view->layoutPicker()->isVisible());
}

TEST_F(ContentViewLayoutTest, RowsShowTheStoresPicturesAndReaddedClipsRenderAgain) {
  fill(3);
  ASSERT_TRUE(testing::waitFor([&] { return thumbnails.imageCount() == 3; }));
  ASSERT_TRUE(
      testing::waitFor([&] { return !view->list()->rows().at(2).thumbnail.image.isNull(); }));
  const QList<QueueItem> all = queue.items();
  queue.remove({all.at(1).id});
  EXPECT_EQ(thumbnails.imageCount(), 2);
  queue.setItems_testonly(all);
  ASSERT_TRUE(testing::waitFor([&] { return thumbnails.imageCount() == 3; }));
  EXPECT_EQ(previews->thumbnailClips().count(all.at(1).source), 2);
}

// The grid's scroll bar shows only while its tiles overflow, at the main
// window's default and smallest sizes; the tiles always fit beside it.
TEST_F(ContentViewLayoutTest, TheGridScrollBarShowsOnlyWhenTheTilesOverflow) {
  struct Case {
    int tiles;
    QSize window;
    bool bar;
  };
  const QSize standard(1360, 760), smallest(980, 520);
  const Case cases[] = {
      {3, standard, false}, {6, standard, false}, {60, standard, true},
      {3, smallest, false}, {60, smallest, true}, {3, standard, false},  // and gone again
  };
  viewSettings.setLayout(QueueLayout::grid);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.tiles << " tiles in " << c.window.width() << " × " << c.window.height());
    fill(c.tiles);
    view->resize(c.window);
    QueueGrid* grid = view->grid();
    ASSERT_TRUE(testing::waitFor([&] { return grid->isVisible(); }));
    QScrollBar* bar = grid->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), c.bar);
    EXPECT_EQ(bar->maximum() > 0, c.bar);  // never an empty bar, never hidden content
    const int lastColumn = grid->columns() - 1;
    EXPECT_LE(grid->slotRect(lastColumn).right(), grid->viewport()->width());
  }
}

// Clear Finished among failed clips: the finished rows stand apart, yet the
// list and the hidden grid hear one reset, not one removal per run; they show
// the clips that stay, the selection on those stays, and the pictures of the
// cleared clips go.
TEST_F(ContentViewLayoutTest, ClearFinishedApartRebuildsTheViewsOnceAndKeepsTheSelection) {
  fill(9);
  QList<QueueItem> items = queue.items();
  for (int i = 0; i < items.size(); i += 2)
    items[i].state = i % 4 == 0 ? QueueItem::State::done({}) : QueueItem::State::failed("x");
  queue.setItems_testonly(items);
  ASSERT_TRUE(testing::waitFor([&] { return thumbnails.imageCount() == 9; }));
  const QUuid kept = items.at(3).id;
  view->selection().set({kept, items.at(5).id}, kept, items.at(5).id);
  auto* model = view->findChild<QueueListModel*>();
  ASSERT_NE(model, nullptr);
  QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(model, &QAbstractItemModel::modelReset);

  queue.clearFinished();

  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(reset.count(), 1);
  QList<QUuid> ids, listed, tiled;
  for (const QueueItem& it : queue.items()) ids.append(it.id);
  for (const QueueRow& row : view->list()->rows()) listed.append(row.item.id);
  for (const GridTile& tile : view->grid()->tiles()) tiled.append(tile.item.id);
  ASSERT_EQ(ids.size(), 4);
  EXPECT_EQ(listed, ids);
  EXPECT_EQ(tiled, ids);
  EXPECT_TRUE(view->list()->rows().at(1).selected);
  EXPECT_TRUE(view->grid()->tiles().at(2).selected);
  EXPECT_EQ(view->selection().anchor(), kept);
  EXPECT_EQ(view->selection().cursor(), items.at(5).id);
  EXPECT_EQ(thumbnails.imageCount(), 4);
  // The keys go on from the cursor.
  QTest::keyClick(view->window(), Qt::Key_Down);
  EXPECT_EQ(view->selection().ids(), QSet<QUuid>{items.at(7).id});
}

}  // namespace
}  // namespace kestrune
