#include "KestruneApp/preview/PlaybackTiming.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(PlaybackTiming, PlayDirectionTable) {
  struct Row {
    int before, forward, backward;
  };
  const Row rows[] = {
      {0, 1, -1},  {1, 2, -1},  {2, 4, -1},  {4, 8, -1}, {8, 1, -1},  {-1, 1, -2},
      {-2, 1, -4}, {-4, 1, -8}, {-8, 1, -1}, {3, 1, -1}, {-5, 1, -1}, {16, 1, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(PlaybackTiming::nextRate(r.before, +1), r.forward) << r.before;
    EXPECT_EQ(PlaybackTiming::nextRate(r.before, -1), r.backward) << r.before;
  }
}

TEST(PlaybackTiming, StridesAt25FpsWithTenthSecondCyclesAlternateTwoAndThree) {
  double remainder = 0;
  std::vector<qint64> steps;
  for (int i = 0; i < 6; ++i) {
    const auto s = PlaybackTiming::stride(25, 0.1, 1, remainder);
    steps.push_back(s.frames);
    remainder = s.remainder;
  }
  EXPECT_EQ(steps, (std::vector<qint64>{2, 3, 2, 3, 2, 3}));
}

TEST(PlaybackTiming, StrideEdgeCases) {
  struct Row {
    double fps;
    std::optional<double> seconds;
    int rate;
    double remainder;
    qint64 frames;
    double newRemainder;
  };
  const Row rows[] = {
      {25, 0.1, 8, 0, 16, 1.0},          // 20 frames owed: 16, and only one carried
      {25, 0.1, -8, 0, 16, 1.0},         // backward alike
      {25, 0.02, 1, 0, 1, 0.0},          // faster than real time: every frame
      {25, std::nullopt, 4, 0, 4, 0.0},  // no measurement yet: the speed itself
      {25, std::nullopt, 1, 0.5, 1, 0.5},
      {0, std::nullopt, 2, 0, 2, 0.0},  // unknown rate counts as 1 fps
      {0.5, 0.5, 1, 0, 1, 0.0},         // 1 fps floor: 0.5 owed → 1, nothing carried
      {25, 1e300, 8, 0, 16, 1.0},       // absurd measurement stays clamped
  };
  for (const Row& r : rows) {
    const auto s = PlaybackTiming::stride(r.fps, r.seconds, r.rate, r.remainder);
    EXPECT_EQ(s.frames, r.frames) << r.fps << " " << r.rate;
    EXPECT_DOUBLE_EQ(s.remainder, r.newRemainder) << r.fps << " " << r.rate;
  }
}

TEST(PlaybackTiming, SmoothingWeighsNewThreeTenths) {
  EXPECT_DOUBLE_EQ(PlaybackTiming::smoothed(std::nullopt, 0.25), 0.25);
  EXPECT_DOUBLE_EQ(PlaybackTiming::smoothed(0.1, 0.2), 0.3 * 0.2 + 0.7 * 0.1);
}

TEST(PlaybackTiming, PlayingWidth) {
  struct Row {
    double cropWidth;
    quint32 sensor;
    qint64 viewport;
    qint64 width;
  };
  const Row rows[] = {
      {1.0, 4096, 1600, 1003},  // ⌊0.245 × 4096⌋
      {1.0, 4096, 800, 800},    // never wider than the viewport
      {0.25, 4096, 1600, 250},  // zoomed in: the crop's sensor width
      {1.0, 40, 1600, 16},      // never below 16
      {1.0, 4096, 4, 16},
  };
  for (const Row& r : rows)
    EXPECT_EQ(PlaybackTiming::playingWidth(r.cropWidth, r.sensor, r.viewport), r.width);
}

TEST(PlaybackTiming, FrameDuration) {
  EXPECT_DOUBLE_EQ(PlaybackTiming::frameDuration(1, 25, 1), 0.04);
  EXPECT_DOUBLE_EQ(PlaybackTiming::frameDuration(2, 25, -2), 0.04);
  EXPECT_DOUBLE_EQ(PlaybackTiming::frameDuration(-16, 25, -8), 0.08);
  EXPECT_DOUBLE_EQ(PlaybackTiming::frameDuration(1, 0, 1), 1.0);
  EXPECT_DOUBLE_EQ(PlaybackTiming::frameDuration(1, 25, 0), 0.0);
}

TEST(PlaybackTiming, LastFrameAndPrefetchHint) {
  EXPECT_EQ(PlaybackTiming::lastFrame(0), 0);
  EXPECT_EQ(PlaybackTiming::lastFrame(1), 0);
  EXPECT_EQ(PlaybackTiming::lastFrame(2), 1);
  EXPECT_EQ(PlaybackTiming::lastFrame(96), 95);
  EXPECT_EQ(PlaybackTiming::prefetchHint(95, 95), 95);
  EXPECT_EQ(PlaybackTiming::prefetchHint(0, 95), 0);
  EXPECT_EQ(PlaybackTiming::prefetchHint(96, 95), std::nullopt);
  EXPECT_EQ(PlaybackTiming::prefetchHint(-1, 95), std::nullopt);
}

}  // namespace
}  // namespace kestrune
