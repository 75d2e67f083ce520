#include "KestruneApp/input/HeldKey.h"

#include <gtest/gtest.h>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

KESTRUNE_WIDGET_TESTS();

struct Fixture {
  std::chrono::steady_clock::time_point t{};
  HeldKey key{nullptr, [this] { return t; }};
  int ended = 0;
  Fixture() {
    QObject::connect(&key, &HeldKey::ended, [this] { ++ended; });
  }
};

// What X11 sends for a held key, with the pair's press arriving late.
TEST(HeldKey, AReleaseFollowedByAPressWithinTheGracePeriodKeepsTheHold) {
  const struct {
    std::chrono::milliseconds apart;
    bool held;
  } cases[] = {{1ms, true}, {30ms, true}, {200ms, false}};
  for (const auto& c : cases) {
    // The press arrives before the grace timer has run.
    {
      Fixture f;
      ASSERT_TRUE(f.key.press());
      f.t += 500ms;
      f.key.release();
      f.t += c.apart;
      const bool starts = f.key.press();
      EXPECT_EQ(starts, !c.held) << c.apart.count() << " ms";
      EXPECT_EQ(f.ended, c.held ? 0 : 1) << c.apart.count() << " ms";
      EXPECT_TRUE(f.key.isDown());
    }
    // The grace timer runs between the release and the press.
    {
      Fixture f;
      f.key.press();
      f.key.release();
      f.t += c.apart;
      f.key.settle();
      EXPECT_EQ(f.key.isDown(), c.held) << c.apart.count() << " ms";
      EXPECT_EQ(f.ended, c.held ? 0 : 1) << c.apart.count() << " ms";
      if (c.held) {
        EXPECT_FALSE(f.key.press()) << "the pair's press continues the hold";
      }
    }
  }
}

TEST(HeldKey, ARealReleaseEndsTheHoldOnceAfterTheGracePeriod) {
  Fixture f;
  EXPECT_TRUE(f.key.press());
  EXPECT_FALSE(f.key.press());  // a repeat
  f.key.release();
  f.key.release();  // a second release changes nothing
  EXPECT_TRUE(f.key.isDown());
  EXPECT_TRUE(f.key.releasePending());
  f.t += HeldKey::kGrace;
  f.key.settle();
  f.key.settle();
  EXPECT_FALSE(f.key.isDown());
  EXPECT_EQ(f.ended, 1);
  // A release without a hold does nothing; the next press starts a new one.
  f.key.release();
  EXPECT_FALSE(f.key.releasePending());
  EXPECT_TRUE(f.key.press());
}

TEST(HeldKey, TheGraceTimerEndsAStandingRelease) {
  HeldKey key;
  int ended = 0;
  QObject::connect(&key, &HeldKey::ended, [&] { ++ended; });
  key.press();
  key.release();
  EXPECT_TRUE(testing::waitFor([&] { return ended == 1; }));
  EXPECT_FALSE(key.isDown());
}

}  // namespace
}  // namespace kestrune
