#include "KestruneApp/models/ViewSettings.h"

#include <QSignalSpy>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(ViewSettings, ReadsStoredValuesWithDefaults) {
  const struct {
    QVariantMap stored;
    QueueLayout layout;
    bool timecode;
  } cases[] = {
      {{}, QueueLayout::list, false},
      {{{"queue.layout", "grid"}, {"showsTimecode", true}}, QueueLayout::grid, true},
      {{{"queue.layout", "list"}}, QueueLayout::list, false},
      {{{"queue.layout", "tiles"}}, QueueLayout::list, false},
      {{{"queue.layout", 1}}, QueueLayout::list, false},
      {{{"showsTimecode", 1}}, QueueLayout::list, true},
  };
  for (const auto& c : cases) {
    ViewSettings settings(std::make_shared<MemoryStore>(c.stored));
    EXPECT_EQ(settings.layout(), c.layout);
    EXPECT_EQ(settings.showsTimecode(), c.timecode);
  }
}

TEST(ViewSettings, WritesAtOnceAndSignalsOnlyChanges) {
  auto store = std::make_shared<MemoryStore>();
  ViewSettings settings(store);
  QSignalSpy layouts(&settings, &ViewSettings::layoutChanged);
  QSignalSpy timecodes(&settings, &ViewSettings::showsTimecodeChanged);

  settings.setLayout(QueueLayout::list);
  EXPECT_EQ(layouts.count(), 0);
  settings.setLayout(QueueLayout::grid);
  settings.setLayout(QueueLayout::grid);
  EXPECT_EQ(layouts.count(), 1);
  EXPECT_EQ(store->value("queue.layout"), QVariant(QStringLiteral("grid")));

  settings.setShowsTimecode(true);
  settings.setShowsTimecode(true);
  EXPECT_EQ(timecodes.count(), 1);
  EXPECT_EQ(store->boolValue("showsTimecode"), true);

  // A second reader of the same store sees what was written.
  ViewSettings again(store);
  EXPECT_EQ(again.layout(), QueueLayout::grid);
  EXPECT_TRUE(again.showsTimecode());
}

}  // namespace
}  // namespace kestrune
