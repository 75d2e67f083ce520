#include "KestruneApp/platform/ToolTipDelay.h"

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(ToolTipDelay, RegisteredDefaultUnlessTheStoreHoldsAValue) {
  const struct {
    QVariantMap stored;
    int delay;
  } cases[] = {
      {{}, 3000},
      {{{"NSInitialToolTipDelay", 500}}, 500},
      {{{"NSInitialToolTipDelay", 0}}, 0},
      {{{"NSInitialToolTipDelay", -20}}, 0},
      {{{"NSInitialToolTipDelay", "fast"}}, 3000},
  };
  for (const auto& c : cases) {
    MemoryStore store(c.stored);
    EXPECT_EQ(ToolTipDelay::fromStore(store), c.delay);
    EXPECT_EQ(store.snapshot().size(), c.stored.size());  // reading registers nothing
  }
  ToolTipDelayStyle style(1234);
  EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 1234);
}

}  // namespace
}  // namespace kestrune
