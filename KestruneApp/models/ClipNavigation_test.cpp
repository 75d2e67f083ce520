#include "KestruneApp/models/ClipNavigation.h"

#include <gtest/gtest.h>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/testing/FakeCompressionEngine_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

QUrl clipNamed(char letter) {
  return QUrl::fromLocalFile(QStringLiteral("/clips/%1.CRM").arg(QLatin1Char(letter)));
}

// "A B c D": lower case is still being probed (no clip facts), so it cannot
// be previewed and is stepped over.
QList<QueueItem> queued(const QString& letters) {
  QList<QueueItem> items;
  for (const QChar letter : letters) {
    if (letter == u' ') continue;
    QueueItem item = QueueItem::manual(clipNamed(letter.toUpper().toLatin1()));
    if (letter.isUpper()) {
      item.info = testing::FakeCompressionEngine::defaultClip();
      item.state = QueueItem::State::ready();
    }
    items.append(item);
  }
  return items;
}

TEST(ClipNavigation, StepsOverTheProbedClipsInQueueOrder) {
  struct Case {
    const char* queue;
    char shown;
    bool found;
    int position, count;
    char previous, next;  // 0: no step that way
  };
  const Case cases[] = {
      {"A B c D", 'A', true, 1, 3, 0, 'B'}, {"A B c D", 'B', true, 2, 3, 'A', 'D'},
      {"A B c D", 'D', true, 3, 3, 'B', 0}, {"A B c D", 'C', false, 0, 0, 0, 0},
      {"A B c D", 'X', false, 0, 0, 0, 0},  {"A", 'A', true, 1, 1, 0, 0},
      {"b A c", 'A', true, 1, 1, 0, 0},     {"", 'A', false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " at " + c.shown);
    CompressionQueue queue(std::make_shared<testing::FakeCompressionEngine>());
    queue.setItems_testonly(queued(QString::fromLatin1(c.queue)));
    QList<QUrl> went;
    const auto navigation =
        clipNavigation(queue, clipNamed(c.shown), [&](const QUrl& clip) { went.append(clip); });
    ASSERT_EQ(navigation.has_value(), c.found);
    if (!navigation) continue;
    EXPECT_EQ(navigation->position, c.position);
    EXPECT_EQ(navigation->count, c.count);
    EXPECT_EQ(bool(navigation->previous), c.previous != 0);
    EXPECT_EQ(bool(navigation->next), c.next != 0);
    if (navigation->previous) navigation->previous();
    if (navigation->next) navigation->next();
    QList<QUrl> expected;
    if (c.previous) expected.append(clipNamed(c.previous));
    if (c.next) expected.append(clipNamed(c.next));
    EXPECT_EQ(went, expected);
  }
}

TEST(ClipNavigation, OnlyRowsInOrOutOrMovedProbesAndNewClipsCanMoveTheNeighbours) {
  using C = CompressionQueue::ItemChange;
  for (const C change : {C::inserted, C::removed, C::moved, C::info, C::other})
    EXPECT_TRUE(changesNavigation(change));
  for (const C change : {C::state, C::progress, C::adjustments})
    EXPECT_FALSE(changesNavigation(change));
}

}  // namespace
}  // namespace kestrune
