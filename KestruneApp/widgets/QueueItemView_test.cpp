// The rules the list and the grid share, driven through the pointer on both
// views: the same tables must hold for each.
#include "KestruneApp/widgets/QueueItemView.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>
#include <memory>

#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"
#include "KestruneApp/widgets/QueueGrid.h"
#include "KestruneApp/widgets/QueueList.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

// Five clips A…E in a view shown large enough for all (the grid: four columns).
template <class View>
class QueueViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    for (const char* name : {"A", "B", "C", "D", "E"})
      start.append(testing::probedClip(QString::fromLatin1(name) + QStringLiteral(".CRM")));
    queue.setItems_testonly(start);
    if constexpr (std::is_same_v<View, QueueGrid>)
      view = std::make_unique<QueueGrid>(queue, model, selection, nullptr);
    else
      view = std::make_unique<QueueList>(queue, model, selection);
    view->resize(1360, 800);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), testing::kWaitLimitMs));
  }
  void TearDown() override {
    view.reset();
    QThreadPool::globalInstance()->waitForDone();
    ProductConfig::override(std::nullopt);
  }

  QRectF slot(int index) const {
    if constexpr (std::is_same_v<View, QueueGrid>)
      return view->slotRect(index);
    else
      return view->rowRect(index);
  }
  QPoint centre(int index) const { return slot(index).center().toPoint(); }
  QString order() const {
    QString out;
    for (const QueueItem& it : queue.items()) out += it.source.fileName().left(1);
    return out;
  }
  QUuid id(int index) const { return queue.items().at(index).id; }

  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  QueueListModel model{queue};
  QueueSelection selection;
  std::unique_ptr<View> view;
  QList<QueueItem> start;
};

using Views = ::testing::Types<QueueList, QueueGrid>;
TYPED_TEST_SUITE(QueueViews, Views);

TYPED_TEST(QueueViews, PointerClicksSelect) {
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier,
                              none = Qt::NoModifier;
  struct Click {
    int index;
    Qt::KeyboardModifiers modifiers;
  };
  struct Case {
    const char* name;
    std::initializer_list<Click> clicks;
    std::initializer_list<int> want;
    int wantAnchor;
  } cases[] = {
      {"a click selects one", {{1, none}, {3, none}}, {3}, 3},
      {"ctrl adds and moves the anchor", {{1, none}, {3, ctrl}}, {1, 3}, 3},
      {"ctrl on the only selected empties", {{2, none}, {2, ctrl}}, {}, 2},
      {"shift ranges from the anchor", {{3, none}, {0, shift}}, {0, 1, 2, 3}, 3},
      {"shift after ctrl ranges from the ctrl click",
       {{0, none}, {4, ctrl}, {2, shift}},
       {2, 3, 4},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->selection.set({}, std::nullopt);
    for (const Click& click : c.clicks)
      QTest::mouseClick(this->view->viewport(), Qt::LeftButton, click.modifiers,
                        this->centre(click.index));
    QSet<QUuid> want;
    for (int i : c.want) want.insert(this->id(i));
    EXPECT_EQ(this->selection.ids(), want);
    EXPECT_EQ(this->selection.anchor(), this->id(c.wantAnchor));
  }
}

TYPED_TEST(QueueViews, PointerDragsReorderTheItemFoundAtTheDrop) {
  struct Case {
    int from;
    int to;       // the slot the pointer is let go over
    int removed;  // an item that leaves the queue during the drag, or -1
    const char* want;
  } cases[] = {
      {0, 1, -1, "BACDE"},
      {0, 4, -1, "BCDEA"},
      {4, 0, -1, "EABCD"},
      {2, 2, -1, "ABCDE"},
      {3, 1, 0, "DBCE"},  // A leaves: D still lands one slot up from where it
                          // stands at the drop
      {3, 1, 3, "ABCE"},  // the dragged item itself leaves: nothing moves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    this->queue.setItems_testonly(this->start);
    const QPoint from = this->centre(c.from);
    const QPoint to = this->centre(c.to);
    QTest::mousePress(this->view->viewport(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 8; ++step)
      QTest::mouseMove(this->view->viewport(), from + (to - from) * step / 8);
    if (c.from != c.to) {
      EXPECT_TRUE(this->view->drag());
    }
    if (c.removed >= 0) this->queue.remove({this->id(c.removed)});
    QTest::mouseRelease(this->view->viewport(), Qt::LeftButton, {}, to);
    EXPECT_EQ(this->order(), QString::fromLatin1(c.want));
    EXPECT_FALSE(this->view->drag());
  }
}

}  // namespace
}  // namespace kestrune
