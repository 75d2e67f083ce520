#include "KestruneApp/widgets/QueueList.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <QTest>

#include "KestruneApp/models/QueueListModel.h"
#include "KestruneApp/models/QueueSelection.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
constexpr int kNone = -1;

TEST(QueueListRules, ClickSelection) {
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier,
                              none = Qt::NoModifier;
  struct Case {
    const char* name;
    int clicked;
    Qt::KeyboardModifiers modifiers;
    std::initializer_list<int> selection;
    int anchor;  // 9: an item that left the queue
    std::initializer_list<int> want;
    int wantAnchor;
  } cases[] = {
      {"plain click", 3, none, {1, 2}, 1, {3}, 3},
      {"shift without anchor acts as a click", 3, shift, {}, kNone, {3}, 3},
      {"shift range upwards keeps the anchor", 2, shift, {5}, 5, {2, 3, 4, 5}, 5},
      {"shift range downwards", 6, shift, {1}, 4, {4, 5, 6}, 4},
      {"shift with a departed anchor is a click", 2, shift, {5}, 9, {2}, 2},
      {"shift+ctrl with a departed anchor toggles", 2, shift | ctrl, {5}, 9, {2, 5}, 2},
      {"shift+ctrl with an anchor selects the range", 2, shift | ctrl, {0}, 4, {2, 3, 4}, 4},
      {"ctrl adds", 3, ctrl, {1}, 1, {1, 3}, 3},
      {"ctrl on the only selected empties", 3, ctrl, {3}, 3, {}, 3},
  };
  QList<QUuid> ids;
  for (int i = 0; i < 10; ++i) ids.append(QUuid::createUuid());
  const QList<QUuid> items = ids.first(8);
  auto set = [&](std::initializer_list<int> p) {
    QSet<QUuid> out;
    for (int i : p) out.insert(ids.at(i));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        QueueList::click(ids.at(c.clicked), c.modifiers, items, set(c.selection),
                         c.anchor == kNone ? std::nullopt : std::optional(ids.at(c.anchor)));
    EXPECT_EQ(result.selection, set(c.want));
    EXPECT_EQ(result.anchor, std::optional(ids.at(c.wantAnchor)));
  }
}

TEST(QueueListRules, DragTargetsAndDodges) {
  EXPECT_EQ(QueueList::dragTarget(1, 23, 5), 1);
  EXPECT_EQ(QueueList::dragTarget(1, 24, 5), 2);
  EXPECT_EQ(QueueList::dragTarget(1, -24, 5), 0);
  EXPECT_EQ(QueueList::dragTarget(0, 500, 3), 2);
  EXPECT_EQ(QueueList::dragTarget(2, 500, 3), 2);
  EXPECT_EQ(QueueList::dragTarget(2, -500, 3), 0);
  // Dragging row 1 down to 3: rows 2 and 3 move up, the dragged row follows the pointer.
  EXPECT_EQ(QueueList::dodge(1, 1, 3, 100), 100);
  EXPECT_EQ(QueueList::dodge(2, 1, 3, 100), -48);
  EXPECT_EQ(QueueList::dodge(3, 1, 3, 100), -48);
  EXPECT_EQ(QueueList::dodge(4, 1, 3, 100), 0);
  EXPECT_EQ(QueueList::dodge(0, 2, 0, -100), 48);
  EXPECT_EQ(QueueList::dodge(1, 2, 0, -100), 48);
  EXPECT_EQ(QueueList::dodge(3, 2, 0, -100), 0);
}

class QueueListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductConfig::override(ProductKind::vantoc);
    QList<QueueItem> items;
    for (const char* name : {"A", "B", "C", "D", "E"}) {
      QueueItem it =
          QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/%1.CRM").arg(name)));
      it.info = testing::FakeCompressionEngine::defaultClip();
      it.state = QueueItem::State::ready();
      items.append(it);
    }
    queue.setItems_testonly(items);
    list.resize(1360, 600);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list, testing::kWaitLimitMs));
  }
  void TearDown() override { ProductConfig::override(std::nullopt); }

  QString order() const {
    QString out;
    for (const QueueItem& it : queue.items()) out += it.source.fileName().left(1);
    return out;
  }
  QUuid id(int row) const { return queue.items().at(row).id; }
  QPoint centre(int row) const { return list.rowRect(row).center(); }

  std::shared_ptr<testing::FakeCompressionEngine> engine =
      std::make_shared<testing::FakeCompressionEngine>();
  CompressionQueue queue{engine};
  QueueListModel model{queue};
  QueueSelection selection;
  QueueList list{queue, model, selection};
};

TEST_F(QueueListTest, DragsCommitByRowsPassed) {
  struct Case {
    int row;
    double translation;
    const char* want;
  } cases[] = {
      {1, 23, "ABCDE"},  {1, 24, "ACBDE"},  {0, 500, "BCDEA"},
      {4, 500, "ABCDE"}, {3, -96, "ADBCE"}, {2, 0, "ABCDE"},
  };
  const QList<QueueItem> start = queue.items();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    queue.setItems_testonly(start);
    list.dragChanged(id(c.row), c.translation);
    list.endDrag();
    EXPECT_EQ(order(), QString::fromLatin1(c.want));
    EXPECT_FALSE(list.drag());
  }
}

// The queue changes under a drag: the dragged item is found again by id.
TEST_F(QueueListTest, ARemovalAboveTheDraggedRowDoesNotMoveItsNeighbour) {
  const QUuid d = id(3);
  list.dragChanged(d, -96);  // D up two rows, before B
  queue.remove({id(0)});     // A leaves meanwhile
  list.endDrag();
  EXPECT_EQ(order(), QStringLiteral("DBCE"));
  EXPECT_EQ(queue.items().first().id, d);
}

TEST_F(QueueListTest, ADraggedItemThatLeftTheQueueMovesNothing) {
  list.dragChanged(id(3), -96);
  queue.remove({id(3)});
  list.endDrag();
  EXPECT_EQ(order(), QStringLiteral("ABCE"));
}

TEST_F(QueueListTest, RowsEaseAsideAndTheDroppedRowSettles) {
  const QUuid a = id(0);
  list.dragChanged(a, 60);  // target 1: B makes way upwards
  EXPECT_TRUE(list.isAnimating());
  EXPECT_EQ(list.rows().at(1).dodge, -48);
  EXPECT_EQ(list.shownOffset(list.rows().at(0)),
            60);            // the dragged row follows the pointer at once
  list.dragChanged(a, 62);  // same target: nothing new to ease
  list.endDrag();
  ASSERT_EQ(order(), QStringLiteral("BACDE"));
  // Let go 14 points below its new slot, it starts there and ends in the slot.
  EXPECT_TRUE(list.isAnimating());
  EXPECT_NEAR(list.shownOffset(list.rows().at(1)), 14, 0.5);
  ASSERT_TRUE(testing::waitFor([&] { return !list.isAnimating(); }));
  EXPECT_EQ(list.shownOffset(list.rows().at(1)), 0);
}

TEST_F(QueueListTest, RowsBelowARemovalSlideUp) {
  const QUuid c = id(2);
  queue.remove({id(1)});
  ASSERT_EQ(order(), QStringLiteral("ACDE"));
  EXPECT_TRUE(list.isAnimating());
  EXPECT_EQ(list.rows().at(1).item.id, c);
  EXPECT_NEAR(list.shownOffset(list.rows().at(1)), 48, 0.5);  // still where it stood
  EXPECT_EQ(list.shownOffset(list.rows().at(0)), 0);          // the row above stays
  ASSERT_TRUE(testing::waitFor([&] { return !list.isAnimating(); }));
  EXPECT_EQ(list.shownOffset(list.rows().at(1)), 0);
}

TEST_F(QueueListTest, PointerDragReordersAndClicksSelect) {
  QTest::mousePress(list.viewport(), Qt::LeftButton, {}, centre(0));
  for (int dy = 4; dy <= 100; dy += 16)
    QTest::mouseMove(list.viewport(), centre(0) + QPoint(0, dy));
  QTest::mouseMove(list.viewport(), centre(0) + QPoint(0, 100));
  EXPECT_TRUE(list.drag());
  QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, centre(0) + QPoint(0, 100));
  EXPECT_EQ(order(), QStringLiteral("BCADE"));

  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, centre(1));
  EXPECT_EQ(selection.ids(), QSet<QUuid>{id(1)});
  QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::ShiftModifier, centre(3));
  EXPECT_EQ(selection.ids(), (QSet<QUuid>{id(1), id(2), id(3)}));
  EXPECT_EQ(selection.anchor(), id(1));
  EXPECT_FALSE(selection.cursor());  // clicks never move the keyboard cursor
}

TEST_F(QueueListTest, AStatusChangeRepaintsOnlyItsRow) {
  list.takeRepaintedRows();
  QList<QueueItem> items = queue.items();
  items[2].state = QueueItem::State::running({0.12, 24});
  queue.setItems_testonly(items);
  EXPECT_EQ(list.takeRepaintedRows(), QList<int>{2});
  items[2].state = QueueItem::State::running({0.12, 24});  // the same value: nothing
  queue.setItems_testonly(items);
  EXPECT_EQ(list.takeRepaintedRows(), QList<int>{});
  selection.set({id(4)}, id(4));
  EXPECT_EQ(list.takeRepaintedRows(), QList<int>{4});
}

TEST_F(QueueListTest, HoverShowsToolsAndTrashRemovesFromQueueAndSelection) {
  selection.set({id(1), id(2)}, id(1));
  // Qt drops a move to where the pointer last moved, which is here when the
  // test has run before in this process: a pixel aside first.
  QTest::mouseMove(list.viewport(), centre(1) + QPoint(1, 0));
  QTest::mouseMove(list.viewport(), centre(1));
  EXPECT_EQ(list.hovered(), id(1));
  EXPECT_TRUE(list.rows().at(1).showsTools);
  EXPECT_FALSE(list.rows().at(2).showsTools);
  const QPoint trash =
      list.rows().at(1).buttonRect(QueueRow::Part::trash, list.rowRect(1)).center();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, trash);
  EXPECT_EQ(order(), QStringLiteral("ACDE"));
  EXPECT_EQ(selection.ids().size(), 1);
}

TEST_F(QueueListTest, OutputNamesBesideTheOriginalsFollowTheQueue) {
  EXPECT_FALSE(list.rows().first().renames);
  EXPECT_FALSE(list.rows().first().output);
  queue.setLocation(OutputLocation::sameFolder());
  ASSERT_TRUE(list.rows().first().renames);
  ASSERT_TRUE(list.rows().first().output);
  EXPECT_EQ(list.rows().first().output->fileName(), QStringLiteral("A_Light.CRM"));
  // A new clip gets its planned name shortly after it arrives.
  QList<QueueItem> items = queue.items();
  QueueItem f = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/F.CRM")));
  f.info = testing::FakeCompressionEngine::defaultClip();
  f.state = QueueItem::State::ready();
  items.append(f);
  queue.setItems_testonly(items);
  ASSERT_TRUE(testing::waitFor([&] { return list.rows().last().output.has_value(); }));
  EXPECT_EQ(list.rows().last().output->fileName(), QStringLiteral("F_Light.CRM"));
  queue.setLocation(OutputLocation::subfolder());
  EXPECT_FALSE(list.rows().first().output);
}

// Names planned after a batch of changes: a name taken on disk or earlier in
// the queue gets the next number, and a row whose own item did not change
// still shows the name it moves to when an earlier one fails.
TEST_F(QueueListTest, PlannedNamesFollowABatchOfProbes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QList<QUrl> clips;
  for (const char* name : {"P.CRM", "Q.CRM", "R.CRM", "take.CRM"}) {
    QFile file(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    clips.append(QUrl::fromLocalFile(file.fileName()));
  }
  clips.removeLast();  // take.CRM is only in the way
  queue.setItems_testonly({});
  queue.setNameFormat(FileNameFormat(QStringLiteral("take")));
  queue.setLocation(OutputLocation::sameFolder());
  const auto names = [&] {
    QStringList out;
    for (const QueueRow& row : list.rows())
      out.append(row.output ? row.output->fileName() : QStringLiteral("-"));
    return out.join(u' ');
  };
  const auto ready = [&] {
    return queue.items().size() == 3 && std::ranges::all_of(queue.items(), [](const QueueItem& it) {
             return it.state.is(QueueItem::State::Kind::ready);
           });
  };
  queue.add(clips);
  ASSERT_TRUE(testing::waitFor(ready));
  const QString all = QStringLiteral("take-2.CRM take-3.CRM take-4.CRM");
  ASSERT_TRUE(testing::waitFor([&] { return names() == all; })) << names().toStdString();
  QList<QueueItem> items = queue.items();
  items[1].state = QueueItem::State::failed(QStringLiteral("unreadable"));
  queue.setItems_testonly(items);
  const QString after = QStringLiteral("take-2.CRM - take-3.CRM");
  EXPECT_TRUE(testing::waitFor([&] { return names() == after; })) << names().toStdString();
}

// Every name, each change in its turn: the rows from the first one changed
// show the names they move to, up or down, and the rows before it keep theirs.
TEST_F(QueueListTest, PlannedNamesFollowEachKindOfChange) {
  queue.setNameFormat(FileNameFormat(QStringLiteral("take")));
  queue.setLocation(OutputLocation::sameFolder());
  const auto names = [&] {
    QStringList out;
    for (const QueueRow& row : list.rows())
      out.append(row.output ? row.output->fileName() : QStringLiteral("-"));
    return out.join(u' ');
  };
  const QList<QueueItem> start = queue.items();  // A B C D E
  const QString startNames = QStringLiteral("take.CRM take-2.CRM take-3.CRM take-4.CRM take-5.CRM");
  ASSERT_EQ(names(), startNames);
  QueueItem f = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/F.CRM")));
  f.info = testing::FakeCompressionEngine::defaultClip();
  f.state = QueueItem::State::ready();
  const auto failed = [](QueueItem item) {
    item.state = QueueItem::State::failed(QStringLiteral("unreadable"));
    return item;
  };
  struct Case {
    const char* name;
    std::function<QList<QueueItem>(QList<QueueItem>)> change;
    const char* want;
  } cases[] = {
      {"a failure moves the names after it",
       [&](QList<QueueItem> l) {
         l[1] = failed(l[1]);
         return l;
       },
       "take.CRM - take-2.CRM take-3.CRM take-4.CRM"},
      {"the last one failing moves none",
       [&](QList<QueueItem> l) {
         l[4] = failed(l[4]);
         return l;
       },
       "take.CRM take-2.CRM take-3.CRM take-4.CRM -"},
      {"a move up",
       [](QList<QueueItem> l) {
         l.move(3, 0);
         return l;
       },
       "take.CRM take-2.CRM take-3.CRM take-4.CRM take-5.CRM"},
      {"a move down",
       [](QList<QueueItem> l) {
         l.move(0, 3);
         return l;
       },
       "take.CRM take-2.CRM take-3.CRM take-4.CRM take-5.CRM"},
      {"a removal",
       [](QList<QueueItem> l) {
         l.removeAt(2);
         return l;
       },
       "take.CRM take-2.CRM take-3.CRM take-4.CRM"},
      {"an insertion",
       [&](QList<QueueItem> l) {
         l.insert(1, f);
         return l;
       },
       "take.CRM take-2.CRM take-3.CRM take-4.CRM take-5.CRM take-6.CRM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.setItems_testonly(start);
    ASSERT_TRUE(testing::waitFor([&] { return names() == startNames; })) << names().toStdString();
    queue.setItems_testonly(c.change(start));
    const QString want = QString::fromLatin1(c.want);
    EXPECT_TRUE(testing::waitFor([&] { return names() == want; })) << names().toStdString();
    // Each row shows its own item's plan.
    const QHash<QUuid, QUrl> planned = queue.plannedOutputs();
    for (const QueueRow& row : list.rows())
      EXPECT_EQ(row.output, planned.contains(row.item.id)
                                ? std::optional(planned.value(row.item.id))
                                : std::nullopt);
  }
}

TEST_F(QueueListTest, CompactBelow1150) {
  list.resize(1149, 400);
  EXPECT_TRUE(list.compact());
  EXPECT_TRUE(list.rows().first().compact);
  list.resize(1150 + list.width() - list.viewport()->width(), 400);
  EXPECT_FALSE(list.compact());
  list.resize(1150, 400);
  EXPECT_FALSE(list.compact());
}

// The list's own width decides, its scroll bar included, so a scroll bar
// appearing never switches the columns; and the titles, drawn for the
// viewport's width, are drawn again when the scroll bar takes its share.
TEST_F(QueueListTest, AScrollBarNeitherSwitchesColumnsNorLeavesTitlesBehind) {
  QList<QueueItem> items;
  for (int i = 0; i < 200; ++i) {
    QueueItem it = QueueItem::manual(QUrl::fromLocalFile(QStringLiteral("/clips/C%1.CRM").arg(i)));
    it.info = testing::FakeCompressionEngine::defaultClip();
    it.state = QueueItem::State::ready();
    items.append(it);
  }
  QWidget* header = nullptr;
  for (QWidget* child : list.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child != list.viewport() && child->geometry().top() == list.contentsRect().top() &&
        child->height() < 60 && child->width() > 600)
      header = child;
  }
  ASSERT_NE(header, nullptr);
  struct Paints : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++count;
      return false;
    }
  } paints;
  header->installEventFilter(&paints);
  struct Case {
    int width;
    bool compact;
  } cases[] = {{1150, false}, {1163, false}, {1149, true}, {900, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    queue.setItems_testonly(items.mid(0, 5));
    list.resize(c.width, 600);
    ASSERT_TRUE(testing::waitFor([&] { return !list.verticalScrollBar()->isVisible(); }));
    EXPECT_EQ(list.compact(), c.compact);
    QTest::qWait(20);
    paints.count = 0;
    const int before = list.viewport()->width();
    queue.setItems_testonly(items);
    ASSERT_TRUE(testing::waitFor([&] { return list.verticalScrollBar()->isVisible(); }));
    ASSERT_LT(list.viewport()->width(), before);
    EXPECT_EQ(list.compact(), c.compact);
    EXPECT_EQ(list.rows().first().compact, c.compact);
    EXPECT_TRUE(testing::waitFor([&] { return paints.count > 0; }));
  }
}

}  // namespace
}  // namespace kestrune
